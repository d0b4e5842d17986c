#include "app/SynthStandaloneApp.h"
#include "app/SessionRecovery.h"
#include "app/StandaloneHolder.h"
#include "rack/ChainProcessor.h"

#include <iostream>

SynthStandaloneApp::SynthStandaloneApp()
{
    SettingsSaver::setAsideIfUnreadable (settingsOptions().getDefaultFile());
    properties.setStorageParameters (settingsOptions());
}

SynthStandaloneApp::~SynthStandaloneApp() = default;

juce::PropertiesFile::Options SynthStandaloneApp::settingsOptions()
{
    juce::PropertiesFile::Options options;
    options.applicationName = "VELLIX";
    options.filenameSuffix = ".settings";
    options.osxLibrarySubFolder = "Application Support";
    options.folderName = {};
    return options;
}

juce::File SynthStandaloneApp::soundsFolder()
{
    return juce::File::getSpecialLocation (juce::File::userDocumentsDirectory).getChildFile ("VELLIX/Sounds");
}

juce::File SynthStandaloneApp::keptSessionFile()
{
    return SessionKeeper::fileBeside (settingsOptions().getDefaultFile());
}

const juce::String SynthStandaloneApp::getApplicationName() { return "VELLIX"; }
const juce::String SynthStandaloneApp::getApplicationVersion() { return JUCE_APPLICATION_VERSION_STRING; }
bool SynthStandaloneApp::moreThanOneInstanceAllowed()
{
#if JUCE_LINUX
    // SingleInstance keeps one VELLIX per user here. JUCE's own lock is one
    // file in /var/tmp for the whole machine: taken as well, it would still
    // turn away a second user, silently.
    return true;
#else
    return false;
#endif
}

void SynthStandaloneApp::initialise (const juce::String&)
{
    // Before the settings or the rack are touched: a later start leaves both
    // to the running instance.
    instance = std::make_unique<SingleInstance>();

    if (! instance->isFirst())
    {
        if (instance->askFirstToShow (3000))
            std::cout << "VELLIX is already running: its window was brought to the front." << std::endl;
        else
            std::cout << "VELLIX is already running but did not answer." << std::endl;

        quit();
        return;
    }

    // Before any window exists: a close request may arrive while the first
    // one is still being painted.
    xEventWaker = std::make_unique<QueuedXEventWaker>();

    auto* settings = properties.getUserSettings();

    // Every write of the settings goes through this one, whole or not at all.
    settingsSaver = std::make_unique<SettingsSaver> (*settings, settingsOptions());

    // The removal of "filterState" reaches the disk before any plug-in exists.
    const auto kept = keptSessionFile();
    const bool mayKeep = recoverSessionAtStart (*settings, *settingsSaver, soundsFolder(), kept);

    window = std::make_unique<SynthStandaloneWindow> (settings);

    instance->listen ([target = juce::Component::SafePointer<SynthStandaloneWindow> (window.get())] {
        if (target != nullptr)
        {
            // The window manager un-minimises a window it is asked to activate.
            target->setMinimised (false);
            target->toFront (true);
        }
    });

    // A kept rack that could not be made safe stays for the next start;
    // this session keeps nothing over it.
    if (auto* holder = window->getHolder(); holder != nullptr && mayKeep)
        if (auto* rack = dynamic_cast<ChainProcessor*> (holder->processor.get()))
            sessionKeeper = std::make_unique<SessionKeeper> (*rack, kept);
}

void SynthStandaloneApp::shutdown()
{
    // Before the rack it listens to; nothing is kept from here on.
    sessionKeeper = nullptr;
    window = nullptr;

    // A normal quit leaves its rack under "filterState"; once that is on
    // disk the kept one is no longer needed, and the next start knows this
    // session ended normally. Should the settings not reach the disk, the
    // kept rack is what the next start recovers.
    if (settingsSaver != nullptr && settingsSaver->saveIfNeeded().wasOk()
        && properties.getUserSettings()->containsKey ("filterState"))
        keptSessionFile().deleteFile();

    // While JUCE's display connection still exists.
    xEventWaker = nullptr;

    // Last: a start during the quit is turned away rather than share the
    // settings with this one.
    instance = nullptr;
}

void SynthStandaloneApp::systemRequestedQuit()
{
    if (window != nullptr)
        window->savePluginState();

    if (juce::ModalComponentManager::getInstance()->cancelAllModalComponents())
    {
        // Dismissed dialogs finish on the message loop; try again shortly.
        juce::Timer::callAfterDelay (100, [] {
            if (auto* app = juce::JUCEApplicationBase::getInstance())
                app->systemRequestedQuit();
        });
        return;
    }

    quit();
}

juce::JUCEApplicationBase* juce_CreateApplication();
juce::JUCEApplicationBase* juce_CreateApplication()
{
    return new SynthStandaloneApp();
}
