#include "app/SynthStandaloneWindow.h"
#include "app/SynthStandaloneContent.h"
#include "app/WindowIdentity.h"

#include "app/StandaloneHolder.h"
#include "editor/ChainEditor.h"
#include "rack/ChainProcessor.h"

namespace
{
    // Read from the settings before the holder creates the rack, which
    // restores the last session's plug-ins at once.
    bool isolatesPlugins = true;
}

SynthStandaloneWindow::SynthStandaloneWindow (juce::PropertySet* settings)
    // The window joins the desktop only once its content exists: on X11 a
    // desktop window with a native title bar is mapped at once, and showed an
    // empty 128 x 128 frame while the rack editor was being built.
    : juce::DocumentWindow ("VELLIX", juce::Colour (0xff20211e), juce::DocumentWindow::allButtons, false)
{
    setUsingNativeTitleBar (true);

    isolatesPlugins = settings == nullptr || ! settings->getBoolValue (inProcessSetting, false);

    holder = std::make_unique<juce::StandalonePluginHolder> (settings, false, juce::String(), nullptr,
                                                             juce::Array<juce::StandalonePluginHolder::PluginInOuts>(),
                                                             false);

    // The rack has no input bus, so this has no audible effect; it keeps the
    // holder from muting a processor that might one day take input.
    holder->getMuteInputValue().setValue (false);

    if (auto* rack = dynamic_cast<ChainProcessor*> (holder->processor.get()); rack != nullptr && settings != nullptr)
    {
        // Off unless asked for: without it every hosted plug-in receives the
        // program changes, as it always has.
        rack->programChangesSelectSounds = settings->getBoolValue (programChangeSetting, false);

        // Each preloaded sound holds all its plug-ins in memory.
        rack->soundsPreloadedEachSide = juce::jlimit (0, ChainProcessor::maximumPreloaded / 2,
                                                      settings->getIntValue (preloadSetting, 1));
    }

    setContentOwned (new SynthStandaloneContent (*holder), true);

    // Before the resize limits: the native window takes them only when it
    // exists as they are set.
    addToDesktop();

    setResizable (true, true);
    setResizeLimits (980, 762, 1800, 1342);

    centreWithSize (getWidth(), getHeight());

    // On the native window as it is now: JUCE makes a new one whenever a
    // setting such as the drop shadow or the resizability changes.
    WindowIdentity::apply (*this, "VELLIX", "VELLIX");
    setVisible (true);
}

SynthStandaloneWindow::~SynthStandaloneWindow()
{
    if (holder != nullptr)
        holder->player.setProcessor (nullptr);

    clearContentComponent();
    holder = nullptr;
}

void SynthStandaloneWindow::closeButtonPressed()
{
    if (auto* app = juce::JUCEApplicationBase::getInstance())
        app->systemRequestedQuit();
}

void SynthStandaloneWindow::savePluginState()
{
    if (holder != nullptr)
        holder->savePluginState();
}

// JUCE's standalone holder creates the application's processor through this
// function; the application is where the rack meets its editor.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    auto processor = std::make_unique<ChainProcessor>();

    // Without its host beside the executable (an incomplete installation),
    // plug-ins load in process rather than not at all.
    processor->isolatesPlugins = isolatesPlugins && processor->pluginLocations.pluginHost.existsAsFile();
    processor->setEditorFactory ([] (ChainProcessor& rack) -> juce::AudioProcessorEditor* { return new ChainEditor (rack, juce::File()); });
    return processor.release();
}
