/*
 * Builds one rack slot's panel: buttons that ask the ChainProcessor to load, open, restart or
 * clear the slot, and a screen that draws the slot's stored preview picture, or else its title
 * with a hint or message. The tile learns the slot's state only through update, which swaps the
 * hosted plug-in and raises generation so that late callbacks for an older plug-in are dropped.
 * openEditor shows either an in-process editor in a NativePluginWindow or the child process's own
 * window. A one-second timer and a first shot after 400 ms call preview, which captures the editor
 * and hands the picture to processor.setPreview. A close also goes through preview, so the window
 * stays until that capture delivers or 1200 ms pass, and disposeEditor tears everything down.
 */
#include "editor/PluginTile.h"
#include "editor/PluginPreview.h"

#include "editor/NativePluginWindow.h"
#include "editor/EffectPicker.h"
#include "hosting/PluginCatalogue.h"
#include "hosting/IsolatedPlugin.h"
#include "hosting/PluginTrust.h"
#include "hosting/StereoAdapter.h"
#include "rack/Hosted.h"

namespace
{
    // Shown in the status label whenever the tile holds no plug-in.
    const juce::String noPluginText ("No plug-in loaded");

#if JUCE_MAC
    const juce::String instrumentItemText ("Choose AU instrument");
    const juce::String effectItemText ("Choose AU effect");
    const juce::String fileItemText ("Choose AU / VST3 file");
    const juce::String chooserTitle ("Load AU or VST3 plug-in");
    const juce::String chooserPatterns ("*.component;*.vst3");

    juce::File chooserStart()
    {
        return juce::File ("/Library/Audio/Plug-Ins");
    }
#else
    const juce::String instrumentItemText ("Choose instrument");
    const juce::String effectItemText ("Choose effect");
    const juce::String fileItemText ("Choose VST3 file");
    const juce::String chooserTitle ("Load VST3 plug-in");
    const juce::String chooserPatterns ("*.vst3");

    // The usual VST3 folders on Linux, the user's own first.
    juce::File chooserStart()
    {
        const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory);

        for (const auto& folder : { home.getChildFile (".vst3"),
                                    juce::File ("/usr/local/lib/vst3"),
                                    juce::File ("/usr/lib/vst3") })
            if (folder.isDirectory())
                return folder;

        // When none of the folders exists, the chooser opens in the home folder.
        return home;
    }
#endif
}

PluginTile::PluginTile (ChainProcessor& processorToUse, int slotIndex,
                        const std::vector<juce::PluginDescription>& catalogueToOffer)
    : processor (processorToUse),
      slot (slotIndex),
      catalogue (catalogueToOffer)
{
    addAndMakeVisible (loadButton);
    addAndMakeVisible (openButton);
    addAndMakeVisible (clearButton);
    addAndMakeVisible (status);

    status.setText (noPluginText, juce::dontSendNotification);
    status.setColour (juce::Label::textColourId, juce::Colour (0xffe9dfc4));
    status.setFont (juce::Font (13.0f, juce::Font::bold));

    loadButton.onClick = [this] { choose(); };
    openButton.onClick = [this] {
        // A stopped plug-in is restarted by the processor; the button's text and the tile's state
        // change only when the next update reports it running.
        if (stopped)
            processor.restartStopped (slot);
        else
            openEditor();
    };
    // The processor empties the slot; the tile drops its plug-in and editor once update sees the
    // empty slot.
    clearButton.onClick = [this] { processor.clear (slot); };
}

PluginTile::~PluginTile()
{
    // Raising generation marks queued captures and delayed closes as stale, and the editor is
    // disposed while hosted still holds the instance, because disposeEditor tells that instance
    // its editor is going.
    stopTimer();
    ++generation;
    disposeEditor();
    hosted = nullptr;
    chooser = nullptr;
}

juce::String PluginTile::title() const
{
    // Slots below numLayers are synth layers, the rest effects: slot 0 gives "SYNTH 1", and slot 4
    // gives "FX 1" (4 - 3).
    return slot < ChainProcessor::numLayers ? "SYNTH " + juce::String (slot + 1)
                                            : "FX " + juce::String (slot - 3);
}

void PluginTile::resized()
{
    const int w = getWidth();

    loadButton.setBounds (10, 9, 60, 26);
    // The label fills the gap between LOAD (ending at x 70) and OPEN: at a width of 300 it spans x
    // 77 to 203, and OPEN starts at 212; jmax keeps a narrow tile from giving a negative width.
    status.setBounds (77, 9, juce::jmax (1, w - 174), 26);
    openButton.setBounds (w - 88, 9, 60, 26);
    clearButton.setBounds (w - 25, 9, 20, 26);
}

void PluginTile::paint (juce::Graphics& g)
{
    const int w = getWidth();
    const int h = getHeight();

    g.fillAll (juce::Colour (0xff22241e));
    g.setColour (juce::Colour (0xff847e67));
    g.drawRect (getLocalBounds(), 1);

    g.setColour (juce::Colour (0xffbd4b35));
    g.fillRect (0, 0, 4, 43);

    // The screen is inset 9 px at the sides and foot and starts below the 43 px header band; the
    // jmax calls keep a tiny tile from giving negative sizes.
    const juce::Rectangle<int> screen (9, 45, juce::jmax (0, w - 18), juce::jmax (0, h - 54));
    g.setColour (juce::Colour (0xff12140f));
    g.fillRect (screen);

    const auto message = screenMessage();

    // The preview is centred and only ever shrunk to fit, never scaled up.
    if (hosted != nullptr && hosted->preview.isValid())
    {
        g.drawImage (hosted->preview, screen.toFloat(),
                     juce::RectanglePlacement::centred | juce::RectanglePlacement::onlyReduceInSize);

        // Over a preview the message sits in a band along the screen's foot.
        if (message.isNotEmpty())
        {
            // The band is the screen's bottom 34 px, or the whole screen when it is shorter than
            // that.
            const auto band = screen.withTop (screen.getBottom() - juce::jmin (screen.getHeight(), 34));
            g.setColour (juce::Colour (0xd812140f));
            g.fillRect (band);
            g.setColour (juce::Colour (0xffe0a060));
            g.setFont (juce::Font (11.0f, juce::Font::bold));
            g.drawFittedText (message, band.reduced (6, 2), juce::Justification::centred, 2);
        }

        return;
    }

    auto font = juce::Font (15.0f, juce::Font::bold);
    g.setColour (juce::Colour (0xffb9b297));
    g.setFont (font);
    // The title's area is 20 px shorter than the screen, so the name sits a little above the
    // screen's centre.
    g.drawText (title(), juce::Rectangle<int> (9, 45, juce::jmax (0, w - 18), juce::jmax (0, h - 74)),
                juce::Justification::centred, true);

    const int screenHeight = screen.getHeight();
    // The hint starts 10 px below the screen's middle: with a screen 100 px high it begins 60 px
    // down and is 40 px tall.
    const int hintTop = screenHeight / 2 + 10;

    const juce::Rectangle<int> hintArea (9, 45 + hintTop, juce::jmax (0, w - 18), juce::jmax (0, screenHeight - hintTop));
    g.setFont (font.withHeight (11.0f));

    // A message takes the hint's place, where the user looks.
    if (message.isNotEmpty())
    {
        g.setColour (juce::Colour (0xffe0a060));
        g.drawFittedText (message, hintArea.reduced (6, 0), juce::Justification::centredTop, 3);
        return;
    }

    g.setColour (juce::Colour (0xff817f6b));
    g.drawText (hosted != nullptr ? "OPEN to create or refresh preview" : "LOAD an instrument or effect",
                hintArea, juce::Justification::centredTop, true);
}

juce::String PluginTile::screenMessage() const
{
    // The slot's own message (loading or a refusal) takes precedence over the tile's notice.
    return slotMessage.isNotEmpty() ? slotMessage : notice;
}

void PluginTile::showNotice (const juce::String& text)
{
    // Repaints only when the text actually changes.
    if (notice != text)
    {
        notice = text;
        repaint();
    }
}

void PluginTile::mouseDoubleClick (const juce::MouseEvent&)
{
    openEditor();
}

void PluginTile::timerCallback()
{
    // The timer only refreshes the preview while an in-process editor sits in its window or a
    // child process's editor window is open.
    if ((window != nullptr && editor != nullptr) || childWindow != 0)
        preview (false);
}

void PluginTile::update (std::shared_ptr<ChainProcessor::Hosted> newHosted)
{
    // Starts from the processor's current view of this slot and puts the given plug-in in it.
    auto view = processor.snapshot (false).slots[(size_t) slot];
    view.hosted = std::move (newHosted);

    if (view.hosted != nullptr)
    {
        const juce::ScopedLock sl (processor.lock);
        // The pending open-editor request is read and cleared under the processor's lock, so each
        // request opens the editor at most once.
        view.showEditor = std::exchange (processor.slots[(size_t) slot].showEditor, false);
    }

    update (std::move (view));
}

void PluginTile::update (ChainProcessor::SlotView view)
{
    // The same plug-in as before only refreshes buttons and messages below.
    if (view.hosted != hosted)
    {
        // Raised before anything else, so that captures and delayed calls started for the old
        // plug-in are ignored when they arrive.
        ++generation;

        // The old plug-in's editor goes before our reference to the plug-in,
        // so the plug-in is destroyed here on the message thread, never under
        // the rack lock.
        disposeEditor();
        hosted = std::move (view.hosted);
        notice.clear();

        status.setText (hosted != nullptr ? hosted->description.name : noPluginText, juce::dontSendNotification);
        repaint();
    }

    // OPEN and X only make sense with a plug-in in the slot.
    openButton.setEnabled (hosted != nullptr);
    clearButton.setEnabled (hosted != nullptr);

    // A stopped plug-in's editor went with its process.
    if (stopped != view.stopped)
    {
        stopped = view.stopped;
        openButton.setButtonText (stopped ? "RESTART" : "OPEN");
        openButton.setTooltip (stopped ? "Start the plug-in again with its last known settings" : juce::String());

        if (stopped)
            disposeEditor();
    }

    // A load in progress hides any earlier message; the tooltip falls back to the plug-in's name
    // when there is no message.
    const auto statusText = view.loading ? juce::String ("Loading...") : view.message;
    status.setTooltip (statusText.isNotEmpty() ? statusText : status.getText());

    if (slotMessage != statusText)
    {
        slotMessage = statusText;
        repaint();
    }

    // A request to show the editor is ignored while the plug-in is stopped.
    if (hosted != nullptr && view.showEditor && ! stopped)
        openEditor();
}

void PluginTile::load (const juce::PluginDescription& description)
{
    // The plug-in starts in its own default state, and its editor opens once loaded.
    processor.load (slot, description, {}, true, {});
}

void PluginTile::choose()
{
    juce::PopupMenu menu;
    // The item ids 1 to 3 are matched in the callback below; without a rescan handler the third
    // item is disabled.
    menu.addItem (1, slot < ChainProcessor::numLayers ? instrumentItemText : effectItemText);
    menu.addItem (2, fileItemText);
    menu.addItem (3, "Rescan plug-ins", onRescan != nullptr);

    juce::Component::SafePointer<PluginTile> safeThis (this);

    // The menu answers later, when the tile may already be gone, hence the SafePointer; a
    // dismissed menu gives 0 and does nothing.
    menu.showMenuAsync (juce::PopupMenu::Options().withTargetComponent (&loadButton), [safeThis] (int result) {
        if (safeThis == nullptr)
            return;

        if (result == 1)
            safeThis->openPicker();
        else if (result == 2)
            safeThis->browse();
        else if (result == 3 && safeThis->onRescan != nullptr)
            safeThis->onRescan();
    });
}

void PluginTile::openPicker()
{
    juce::Component::SafePointer<PluginTile> safeThis (this);

    auto newPicker = std::make_unique<EffectPicker> (catalogue, [safeThis] (juce::PluginDescription picked) {
        if (safeThis != nullptr)
            safeThis->load (picked);
    });

    // The call-out box owns the picker; the SafePointer lets catalogueChanged reach it only while
    // it is still open.
    picker = newPicker.get();
    juce::CallOutBox::launchAsynchronously (std::move (newPicker), loadButton.getScreenBounds(), nullptr);
}

void PluginTile::catalogueChanged()
{
    if (picker != nullptr)
        picker->setItems (catalogue);
}

std::vector<juce::PluginDescription> PluginTile::matchingPlugins (juce::AudioPluginFormatManager& formats,
                                                                  const juce::String& path, bool instruments)
{
    std::vector<juce::PluginDescription> matches;

    // Each registered format is asked, and one bundle may yield several plug-ins.
    for (auto* format : formats.getFormats())
    {
        if (! format->fileMightContainThisPluginType (path))
            continue;

        juce::OwnedArray<juce::PluginDescription> found;
        format->findAllTypesForFile (found, path);

        for (auto* description : found)
        {
            // The application never hosts itself.
            if (description->name.containsIgnoreCase ("VELLIX"))
                continue;

            // A plug-in is kept only when its kind matches the slot: instruments for a layer,
            // effects otherwise.
            if (PluginCatalogue::isForSynthLayers (*description) == instruments)
                matches.push_back (*description);
        }
    }

    return matches;
}

void PluginTile::browse()
{
    // The chooser is kept as a member so that it lives while its asynchronous dialog is open;
    // folders are selectable so that a bundle that is a folder can be picked.
    chooser = std::make_unique<juce::FileChooser> (chooserTitle, chooserStart(), chooserPatterns, true, false, nullptr);

    juce::Component::SafePointer<PluginTile> safeThis (this);
    const int browseFlags = juce::FileBrowserComponent::openMode
        | juce::FileBrowserComponent::canSelectFiles
        | juce::FileBrowserComponent::canSelectDirectories;

    chooser->launchAsync (browseFlags, [safeThis] (const juce::FileChooser& fileChooser) {
        const auto file = fileChooser.getResult();

        // A cancelled dialog gives an empty File, which loads nothing.
        if (safeThis != nullptr && file != juce::File())
            safeThis->loadFromFile (file);
    });
}

void PluginTile::loadFromFile (const juce::File& bundle)
{
    // Shared so that the menu callback below can keep the list alive.
    auto matches = std::make_shared<std::vector<juce::PluginDescription>> (
        matchingPlugins (processor.formatManager, bundle.getFullPathName(), slot < ChainProcessor::numLayers));

    if (matches->empty())
    {
        showNotice ("No matching instrument/effect");
        return;
    }

    // The user chose this file: sounds that use it may open it later.
    PluginTrust::approve (bundle);

    // A single match loads at once without asking.
    if (matches->size() == 1)
    {
        load (matches->front());
        return;
    }

    juce::PopupMenu menu;

    // Menu ids start at 1 because 0 means the menu was dismissed; id 1 picks entry 0.
    for (size_t i = 0; i < matches->size(); ++i)
        menu.addItem ((int) i + 1, (*matches)[i].name);

    juce::Component::SafePointer<PluginTile> safeThis (this);

    // The callback keeps the list alive until the menu has answered.
    menu.showMenuAsync (juce::PopupMenu::Options().withTargetComponent (&loadButton), [safeThis, matches] (int result) {
        if (result > 0 && safeThis != nullptr && result <= (int) matches->size())
            safeThis->load ((*matches)[(size_t) result - 1]);
    });
}

//==============================================================================
// The plug-in's own editor window and its preview. The window stays on screen
// until the capture that a close started has delivered (or 1200 ms), so that
// the last picture shows the editor as the user left it.

void PluginTile::openEditor()
{
    if (hosted == nullptr)
        return;

    if (window != nullptr)
    {
        // A close that is still waiting for its capture is cancelled.
        closeRequested = false;
        // The open window is only raised, so no second editor is created.
        window->toFront (true);
        return;
    }

    if (auto* child = hosted->isolated)
    {
        // The plug-in's editor is a window of its child process; it is
        // shown, captured and closed as the tile's own window is.
        closeRequested = false;

        // With the child's window already open it is only asked to show again.
        if (childWindow != 0)
        {
            child->showEditor (hosted->description.name);
            return;
        }

        childWindow = child->showEditor (hosted->description.name);

        // A 0 window id means the child process had no editor to show.
        if (childWindow == 0)
        {
            showNotice ("No native editor available");
            return;
        }

        const juce::Component::SafePointer<PluginTile> safeThis (this);
        // The close handler carries the current generation, so a close from an editor of an older
        // plug-in does nothing.
        child->onEditorCloseRequested = [safeThis, expected = generation] {
            if (safeThis != nullptr && safeThis->generation == expected)
                safeThis->preview (true);
        };

        // As for an in-process editor, the preview follows the child's window once a second and
        // first after 400 ms.
        startTimer (1000);

        juce::Timer::callAfterDelay (400, [safeThis] {
            if (safeThis != nullptr && safeThis->childWindow != 0)
                safeThis->preview (false);
        });
        return;
    }

    // An editor never outlives its window; should one be left, it goes first
    // so that the instance hands out a fresh one.
    if (editor != nullptr)
        disposeEditor();

    auto& instance = *hosted->instance;
    // The tile owns the editor it gets from the instance, and returns it through disposeEditor.
    editor.reset (instance.hasEditor() ? instance.createEditorIfNeeded() : nullptr);
    bool isGeneric = false;

    // A plug-in without an editor of its own (or one JUCE cannot embed) is
    // edited through its parameters; the one that is saved is the one shown.
    if (editor == nullptr)
    {
        auto& edited = StereoAdapter::editedInstance (instance);

        if (! edited.getParameters().isEmpty())
        {
            editor = std::make_unique<juce::GenericAudioProcessorEditor> (edited);
            isGeneric = true;
        }
    }

    if (editor == nullptr)
    {
        showNotice ("No native editor available");
        return;
    }

    window = std::make_unique<NativePluginWindow> (hosted->description.name);

    // The generic editor is drawn by us, so it wears the rack's look.
    if (isGeneric)
        window->setLookAndFeel (&getLookAndFeel());

    // The window shows the editor without owning it, since the tile deletes it itself; the window
    // takes the editor's size.
    window->setContentNonOwned (editor.get(), true);

    const juce::Component::SafePointer<PluginTile> safeThis (this);
    // Closing the window does not close it at once: it starts a last capture, and the window goes
    // once that capture has delivered.
    window->onClose = [safeThis] {
        if (safeThis != nullptr)
            safeThis->preview (true);
    };

    // The window is centred only when a primary display exists; otherwise it is placed at a fixed
    // position.
    if (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr)
        window->centreWithSize (editor->getWidth(), editor->getHeight());
    else
        window->setTopLeftPosition (100, 100);

    window->setVisible (true);

    // The preview follows the open editor once a second; with no editor open
    // the tile has nothing to do, and an idle application nothing to wake for.
    startTimer (1000);

    juce::Timer::callAfterDelay (400, [safeThis] {
        if (safeThis != nullptr && safeThis->editor != nullptr)
            safeThis->preview (false);
    });
}

void PluginTile::preview (bool closeAfterwards)
{
    // With no editor in or out of process there is nothing to capture.
    if (editor == nullptr && childWindow == 0)
        return;

    const juce::Component::SafePointer<PluginTile> safeThis (this);

    if (closeAfterwards)
    {
        closeRequested = true;

        // A capture that never completes must not keep the window open.
        juce::Timer::callAfterDelay (1200, [safeThis, expected = generation] {
            if (safeThis != nullptr && safeThis->generation == expected && safeThis->closeRequested)
                safeThis->disposeEditor();
        });
    }

    // Only one capture runs at a time; a close requested meanwhile is honoured when the running
    // capture delivers.
    if (capturing)
        return;

    capturing = true;

    // The callback holds the plug-in that was shown and the generation, so a picture arriving
    // after the plug-in changed is dropped rather than stored for the wrong plug-in.
    auto captured = [safeThis, shown = hosted, expected = generation] (juce::Image picture) {
        if (safeThis == nullptr || safeThis->generation != expected)
            return;

        safeThis->capturing = false;
        safeThis->processor.setPreview (safeThis->slot, shown, picture);
        safeThis->repaint();

        if (safeThis->closeRequested)
            safeThis->disposeEditor();
    };

    // A child process's window is captured by its window id; an in-process editor is captured
    // through its component.
    if (childWindow != 0)
        captureWindowPreview (childWindow, std::move (captured));
    else
        capturePluginPreview (*editor, std::move (captured));
}

void PluginTile::disposeEditor()
{
    // With the editor gone the preview timer has nothing left to follow.
    stopTimer();

    if (childWindow != 0)
    {
        // The close handler is cleared before the child's window is hidden, so a late close
        // request from it cannot start another capture.
        childWindow = 0;

        if (hosted != nullptr && hosted->isolated != nullptr)
        {
            hosted->isolated->onEditorCloseRequested = nullptr;
            hosted->isolated->hideEditor();
        }
    }

    if (window != nullptr)
    {
        // The editor is detached from the window before the window is destroyed, because the
        // window never owned it.
        window->clearContentComponent();
        window = nullptr;
    }

    if (editor != nullptr)
    {
        // The instance is told before the editor is deleted, so that it can forget the editor it
        // handed out.
        if (hosted != nullptr)
            hosted->instance->editorBeingDeleted (editor.get());

        editor = nullptr;
    }

    capturing = false;
    closeRequested = false;
}
