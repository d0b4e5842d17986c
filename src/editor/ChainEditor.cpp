/*
 * Builds and drives the rack's user interface. The constructor creates six tiles, wires the sound
 * row, master knob, frame selector and keyboard, then starts a four-per-second timer. Each tick
 * moves a processor snapshot into the tiles, refreshes the sound menu's text and the status line,
 * follows program changes and repaints the zone bars when a layer's key range has moved.
 * Catalogues arrive later: listCatalogues starts a CatalogueLoader, and its SafePointer-guarded
 * callback reaches showCatalogues, which refills the vectors the tiles refer to and drops the
 * loader, so cataloguesLoaded turns true.
 */
#include "editor/ChainEditor.h"
#include "hosting/VST3Listing.h"

#include <cmath>

namespace
{
    // The keyboard spans MIDI notes 24 to 96, both C, so it starts and ends on a white key.
    constexpr int lowestKey = 24;
    constexpr int highestKey = 96;

    // Counts the white keys in 24..96: six octaves of seven, plus the top C, gives 43. resized
    // divides the keyboard width by this.
    int whiteKeyCount()
    {
        int count = 0;

        for (int note = lowestKey; note <= highestKey; ++note)
            if (! juce::MidiMessage::isMidiNoteBlack (note))
                ++count;

        return count;
    }
}

ChainEditor::ChainEditor (ChainProcessor& processorToEdit, juce::File libraryFolder)
    : juce::AudioProcessorEditor (processorToEdit),
      processor (processorToEdit),
      library (libraryFolderFor (libraryFolder)),
      mixer (processorToEdit),
      keyboard (processorToEdit.keyboardState, juce::MidiKeyboardComponent::horizontalKeyboard)
{
    setLookAndFeel (&look);

    for (int i = 0; i < ChainProcessor::numSlots; ++i)
    {
        // Slots below numLayers are synth layers and get the synth catalogue; the rest are
        // effects. Both vectors are passed by reference, so they must be refilled in place, never
        // replaced.
        tiles[(size_t) i] = std::make_unique<PluginTile> (processor, i, i < ChainProcessor::numLayers ? synthCatalogue : effectCatalogue);
        addAndMakeVisible (*tiles[(size_t) i]);
    }

    for (auto* child : std::initializer_list<juce::Component*> { &mixer, &keyboard, &soundMenu, &saveSoundButton,
                                                                 &previousSoundButton, &nextSoundButton, &openSoundButton, &frameBox, &panicButton,
                                                                 &masterKnob, &statusLabel })
        addAndMakeVisible (child);

    masterKnob.setSliderStyle (juce::Slider::RotaryHorizontalVerticalDrag);
    masterKnob.setComponentID ("master");
    masterKnob.setTextBoxStyle (juce::Slider::TextBoxBelow, false, 75, 18);
    // A double-click returns the gain to 0.7, which masterText shows as -3.1 dB.
    masterKnob.setDoubleClickReturnValue (true, 0.7);
    masterAttachment = std::make_unique<juce::AudioProcessorValueTreeState::SliderAttachment> (processor.parameters,
                                                                                               "master", masterKnob);
    // The attachment installs the parameter's own texts; these replace them.
    masterKnob.textFromValueFunction = masterText;
    masterKnob.valueFromTextFunction = masterValue;
    // Without this the knob keeps showing text formatted by the attachment's functions until the
    // value next changes.
    masterKnob.updateText();

    keyboard.setAvailableRange (lowestKey, highestKey);
    keyboard.setScrollButtonsVisible (false);
    keyboard.setLowestVisibleKey (lowestKey);

    juce::Component::SafePointer<ChainEditor> safeThis (this);
    soundMenu.beforePopup = [safeThis] {
        if (safeThis != nullptr)
            safeThis->refreshSounds();
    };
    soundMenu.onChange = [this] {
        const int id = soundMenu.getSelectedId();

        // Menu ids are one-based positions in `sounds`, so id 3 reads sounds[2]; no selection (id
        // 0) or an id from an older listing is ignored.
        if (id >= 1 && id <= (int) sounds.size())
            read (sounds[(size_t) id - 1]);
    };

    previousSoundButton.setTooltip ("Previous sound");
    nextSoundButton.setTooltip ("Next sound");
    previousSoundButton.onClick = [this] { stepSound (-1); };
    nextSoundButton.onClick = [this] { stepSound (1); };

    saveSoundButton.onClick = [this] { preset (true); };
    openSoundButton.onClick = [this] { preset (false); };

    frameBox.addItem ("Classic", 1);
    frameBox.addItem ("Black Metal", 2);
    frameBox.addItem ("Grey Metal", 3);
    frameBox.setTooltip ("Frame finish");
    frameAttachment = std::make_unique<juce::AudioProcessorValueTreeState::ComboBoxAttachment> (processor.parameters,
                                                                                                "frameTheme", frameBox);
    // Holds the zero-based finish index; box ids 1 to 3 map to 0 to 2, as in onChange below.
    getProperties().set ("frameTheme", frameTheme());

    // Installed only now, so that the attachment's first selection does not
    // run it; the property above covers that case.
    frameBox.onChange = [this] {
        getProperties().set ("frameTheme", frameBox.getSelectedId() - 1);
        repaint();

        // The main content draws its header with the same finish.
        if (auto* parent = getParentComponent())
            parent->repaint();
    };

    panicButton.onClick = [this] { panic(); };

    refreshSounds();

    setResizable (true, true);
    setResizeLimits (minimumWidth, minimumHeight, maximumWidth, maximumHeight);
    // initialHeight gives, for example, a 1000-pixel user area clamped to 1000, then 850; a
    // 1200-pixel area clamps to 1050, giving 900.
    setSize (initialWidth, initialHeight (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay()));

    // Run once at once, so the tiles and the menu show the rack before the first tick 250 ms
    // later.
    timerCallback();
    startTimerHz (4);

    for (auto& tile : tiles)
        tile->onRescan = [safeThis] {
            if (safeThis != nullptr)
                safeThis->rescanCatalogues();
        };

    listCatalogues();
}

void ChainEditor::listCatalogues()
{
    // Listing the catalogues can take as long as the scan helper needs for
    // every bundle it has not seen, so it runs on a thread of its own and the
    // tiles offer empty catalogues until it arrives. An index without an
    // Audio Unit folder of its own means the standard sources.
    juce::Component::SafePointer<ChainEditor> safeThis (this);
    auto show = [safeThis] (CatalogueSources::Lists lists) {
        if (safeThis != nullptr)
            safeThis->showCatalogues (std::move (lists));
    };

    // The sources are built from the processor's format manager and plug-in locations. The index's
    // Audio Unit folder is passed along with them.
    catalogueLoader = std::make_unique<CatalogueLoader> (CatalogueSources (processor.formatManager, processor.pluginLocations),
                                                         library.auFolder, std::move (show));
}

void ChainEditor::rescanCatalogues()
{
    // A listing under way stops first (its helper is killed).
    catalogueLoader = nullptr;
    // Starts a new run so that bundles whose examination timed out are examined again.
    VST3Listing::startNewRun();
    listCatalogues();
}

ChainEditor::~ChainEditor()
{
    // A listing still under way stops here; a helper still at work is
    // killed rather than waited for.
    catalogueLoader = nullptr;
    // Stopped after the loader is gone, then the tiles are freed while the look and feel they may
    // use is still installed.
    stopTimer();

    for (auto& tile : tiles)
        tile = nullptr;

    setLookAndFeel (nullptr);
}

void ChainEditor::showCatalogues (CatalogueSources::Lists lists)
{
    // The tiles hold these two vectors by reference, so they are refilled in
    // place, on the message thread, and each tile is told.
    synthCatalogue = std::move (lists.instruments);
    // Moved in on the message thread, so tiles that read them there never see a half-filled
    // vector.
    effectCatalogue = std::move (lists.effects);

    // Done: the loader's thread has handed over its last result.
    catalogueLoader = nullptr;

    for (auto& tile : tiles)
        tile->catalogueChanged();
}

int ChainEditor::initialHeight (const juce::Displays::Display* primaryDisplay)
{
    if (primaryDisplay == nullptr)
        return 900;

    // Example: a 900-pixel user area stays 900 and gives 750.
    return juce::jlimit (870, 1050, primaryDisplay->userArea.getHeight()) - 150;
}

juce::String ChainEditor::masterText (double gain)
{
    if (gain <= 0.0)
        return "-inf dB";

    // Example: 0.5 gives "-6.0 dB"; 0.000001 would be -120 dB and is shown as "-100.0 dB".
    return juce::String (juce::jmax (-100.0, 20.0 * std::log10 (gain)), 1) + " dB";
}

double ChainEditor::masterValue (const juce::String& text)
{
    if (text.containsIgnoreCase ("inf"))
        return 0.0;

    const double decibels = text.getDoubleValue();
    // Example: "-6 dB" gives 10^-0.3, about 0.501. Text without a leading number reads as 0 dB, a
    // gain of 1.0.
    return decibels <= -100.0 ? 0.0 : std::pow (10.0, decibels * 0.05);
}

juce::File ChainEditor::libraryFolderFor (const juce::File& given)
{
    // A default-constructed File stands for "none given".
    if (given != juce::File())
        return given;

    return juce::File::getSpecialLocation (juce::File::userDocumentsDirectory).getChildFile ("VELLIX/Sounds");
}

int ChainEditor::frameTheme() const
{
    if (auto* value = processor.parameters.getRawParameterValue ("frameTheme"))
        return juce::roundToInt (value->load());

    return 0;
}

void ChainEditor::resized()
{
    const int w = getWidth();
    const int h = getHeight();

    // At 1120 x 900: columns are 516 wide, and the right one starts at 565, ending 39 pixels from
    // the edge. Effects are min(160, 160) = 160 tall and base is 667. Synth tiles are 155 tall at
    // y 129 and 294. The mixer sits at 474 and the effects at 655, ending at 815, and the keyboard
    // at 827.
    const int columnWidth = (w - 88) / 2;
    const int rightColumn = columnWidth + 49;
    const int effectHeight = h < 708 ? 112 : juce::jmin ((h - 260) / 4, 160);
    const int base = h - 73 - effectHeight;
    const int synthHeight = (base - 356) / 2;

    soundMenu.setBounds (39, 72, 161, 28);
    previousSoundButton.setBounds (204, 72, 28, 28);
    nextSoundButton.setBounds (236, 72, 28, 28);
    openSoundButton.setBounds (274, 72, 104, 28);
    saveSoundButton.setBounds (388, 72, 110, 28);
    frameBox.setBounds (508, 72, 142, 28);
    panicButton.setBounds (660, 72, 74, 28);
    masterKnob.setBounds (w - 137, 29, 89, 88);

    tiles[0]->setBounds (39, 129, columnWidth, synthHeight);
    tiles[1]->setBounds (rightColumn, 129, columnWidth, synthHeight);
    tiles[2]->setBounds (39, synthHeight + 139, columnWidth, synthHeight);
    tiles[3]->setBounds (rightColumn, synthHeight + 139, columnWidth, synthHeight);
    mixer.setBounds (39, base - 193, w - 78, 150);
    tiles[4]->setBounds (39, base - 12, columnWidth, effectHeight);
    tiles[5]->setBounds (rightColumn, base - 12, columnWidth, effectHeight);
    keyboard.setBounds (27, h - 73, w - 54, 46);
    statusLabel.setBounds (39, h - 22, w - 78, 14);

    // The white keys fill the keyboard exactly.
    static const int whiteKeys = whiteKeyCount();
    keyboard.setKeyWidth ((float) (w - 54) / (float) whiteKeys);
}

void ChainEditor::paint (juce::Graphics& g)
{
    const int w = getWidth();

    drawAnalogFrame (g, getLocalBounds(), frameTheme());

    const auto light = juce::Colour (0xffeee0bc);
    const auto caption = juce::Font (11.0f, juce::Font::bold);

    g.setColour (light);
    g.setFont (juce::Font (27.0f, juce::Font::bold));
    g.drawText ("VELLIX", juce::Rectangle<int> (39, 22, 430, 35), juce::Justification::centredLeft, true);

    g.setColour (juce::Colour (0xffbdb499));
    g.setFont (caption);
    g.drawText ("FOUR LAYERS  /  ONE SOUND", juce::Rectangle<int> (490, 28, w - 665, 23),
                juce::Justification::centredLeft, true);

    g.setColour (juce::Colour (0xffd3553d));
    g.fillRect (39, 61, w - 220, 2);

    g.setColour (light);
    g.drawText ("MASTER", juce::Rectangle<int> (w - 137, 13, 89, 17), juce::Justification::centred, true);
    g.drawText ("SYNTHS  /  PARALLEL", juce::Rectangle<int> (39, 108, 400, 18), juce::Justification::centredLeft, true);
    g.drawText ("MIX", juce::Rectangle<int> (39, mixer.getY() - 21, 400, 17), juce::Justification::centredLeft, true);
    g.drawText ("FX 1 > FX 2  /  SERIAL", juce::Rectangle<int> (39, tiles[4]->getY() - 22, 400, 18),
                juce::Justification::centredLeft, true);

    paintZoneBars (g);
}

juce::Rectangle<int> ChainEditor::zoneBar (int layer, const KeyZone::Settings& zone) const
{
    const int low = juce::jmax (zone.keyLow, lowestKey);
    const int high = juce::jmin (zone.keyHigh, highestKey);

    if (low > high)
        return {};

    // Four thin bars in the gap between the effect tiles and the keyboard.
    const auto first = keyboard.getRectangleForKey (low).toNearestInt();
    const auto last = keyboard.getRectangleForKey (high).toNearestInt();
    // Layers 0 to 3 get 2-pixel bars at 11, 8, 5 and 2 pixels above the keyboard. The repaint in
    // timerCallback covers those 12 pixels.
    const int y = keyboard.getY() - 11 + layer * 3;
    return { keyboard.getX() + first.getX(), y, last.getRight() - first.getX(), 2 };
}

void ChainEditor::paintZoneBars (juce::Graphics& g)
{
    for (int i = 0; i < ChainProcessor::numLayers; ++i)
    {
        // Records what is actually drawn, so timerCallback compares the processor's zones with the
        // painted bars rather than with the last tick.
        paintedZones[(size_t) i] = processor.zoneSettings (i);
        g.setColour (LayerMixer::layerColour (i));
        g.fillRect (zoneBar (i, paintedZones[(size_t) i]));
    }
}

void ChainEditor::timerCallback()
{
    // One copy of the rack per tick.
    auto snapshot = processor.snapshot (true);

    for (size_t i = 0; i < snapshot.slots.size(); ++i)
        tiles[i]->update (std::move (snapshot.slots[i]));

    if (const auto text = menuText (snapshot); soundMenu.getText() != text)
        soundMenu.setText (text, juce::dontSendNotification);

    followProgramChange();

    showStatus();

    // The keyboard's range bars follow the zones.
    for (int i = 0; i < ChainProcessor::numLayers; ++i)
    {
        const auto zone = processor.zoneSettings (i);
        const auto& painted = paintedZones[(size_t) i];

        if (zone.keyLow != painted.keyLow || zone.keyHigh != painted.keyHigh)
        {
            repaint (keyboard.getX(), keyboard.getY() - 12, keyboard.getWidth(), 12);
            // One repaint covers every bar, so the first differing layer is enough.
            break;
        }
    }
}

void ChainEditor::showStatus()
{
    // Unsigned subtraction keeps the elapsed time right even when the millisecond counter wraps.
    if (saveFailed && juce::Time::getMillisecondCounter() - saveFailedAt < saveFailureMilliseconds)
    {
        statusLabel.setText (saveFailedText, juce::dontSendNotification);
        return;
    }

    // Once 8000 ms have passed, the flag clears and the render meter's description returns.
    saveFailed = false;
    statusLabel.setText (RenderMeter::describe (processor.meter.read()), juce::dontSendNotification);
}

void ChainEditor::panic()
{
    processor.panicRequest.store (true, std::memory_order_release);
    // Channel 0 tells MidiKeyboardState to release held notes on every channel, including those
    // held on the on-screen keyboard.
    processor.keyboardState.allNotesOff (0);
}
