// The rack editor without a window: layout arithmetic, the master knob's
// texts, the initial size, the frame box, PANIC and the 4 Hz poll.

#include "editor/ChainEditor.h"

#include "EditorTestSupport.h"

using editortest::argb;
using editortest::near;

namespace
{
    // Owns a processor and an editor built over it with no library folder. The processor is
    // declared first, so it outlives the editor when the fixture is torn down.
    struct EditorFixture : ::testing::Test
    {
        ChainProcessor processor;
        std::unique_ptr<ChainEditor> editor { std::make_unique<ChainEditor> (processor, juce::File()) };

        // The processor is told about the editor before the editor is reset, the same order every
        // test here uses when it ends an editor.
        ~EditorFixture() override
        {
            processor.editorBeingDeleted (editor.get());
            editor = nullptr;
        }
    };

    using ChainEditorTest = EditorFixture;

    // One expected placement: the component, the bounds it should have within the editor, and a
    // name for the failure message.
    struct Box
    {
        const char* name;
        juce::Component* component;
        juce::Rectangle<int> expected;
    };

    // Compares each component's bounds, relative to its parent, with the expected rectangle; the
    // size string tells which editor size failed.
    void expectBoxes (const std::vector<Box>& rows, const char* size)
    {
        for (const auto& row : rows)
            EXPECT_EQ (row.component->getBounds(), row.expected) << row.name << " at " << size;
    }
}

// At 1120 wide the two tile columns are 516 wide with a 10 pixel gap: 39 + 516 = 555, + 10 = 565,
// and 565 + 516 = 1081, leaving the same 39 on the right. Tile rows follow the same way: 129 + 155
// + 10 = 294. The mixer spans both columns (1081 - 39 = 1042), and the keyboard reaches 12 pixels
// further out on each side (27 to 1093).
TEST_F (ChainEditorTest, LayoutAt1120By900)
{
    editor->setSize (1120, 900);
    auto& e = *editor;

    expectBoxes ({
                     { "soundMenu", &e.soundMenu, { 39, 72, 161, 28 } },
                     { "previousSoundButton", &e.previousSoundButton, { 204, 72, 28, 28 } },
                     { "nextSoundButton", &e.nextSoundButton, { 236, 72, 28, 28 } },
                     { "openSoundButton", &e.openSoundButton, { 274, 72, 104, 28 } },
                     { "saveSoundButton", &e.saveSoundButton, { 388, 72, 110, 28 } },
                     { "frameBox", &e.frameBox, { 508, 72, 142, 28 } },
                     { "panicButton", &e.panicButton, { 660, 72, 74, 28 } },
                     { "masterKnob", &e.masterKnob, { 983, 29, 89, 88 } },
                     { "SYNTH 1", e.tiles[0].get(), { 39, 129, 516, 155 } },
                     { "SYNTH 2", e.tiles[1].get(), { 565, 129, 516, 155 } },
                     { "SYNTH 3", e.tiles[2].get(), { 39, 294, 516, 155 } },
                     { "SYNTH 4", e.tiles[3].get(), { 565, 294, 516, 155 } },
                     { "mixer", &e.mixer, { 39, 474, 1042, 150 } },
                     { "FX 1", e.tiles[4].get(), { 39, 655, 516, 160 } },
                     { "FX 2", e.tiles[5].get(), { 565, 655, 516, 160 } },
                     { "keyboard", &e.keyboard, { 27, 827, 1066, 46 } },
                     { "statusLabel", &e.statusLabel, { 39, 878, 1042, 14 } },
                 },
                 "1120x900");

    // The keyboard's width is shared by 43 key widths, so 1066 / 43 is about 24.79 pixels per key.
    EXPECT_FLOAT_EQ (e.keyboard.getKeyWidth(), 1066.0f / 43.0f);
}

// At the smallest allowed size each tile is (980 - 2 * 39 - 10) / 2 = 446 wide. The synth tiles
// drop to 88 high and the effect tiles to 115, while the mixer keeps its height of 150.
TEST_F (ChainEditorTest, LayoutAtTheMinimumSize)
{
    editor->setSize (980, 720);
    auto& e = *editor;

    expectBoxes ({
                     { "masterKnob", &e.masterKnob, { 843, 29, 89, 88 } },
                     { "SYNTH 1", e.tiles[0].get(), { 39, 129, 446, 88 } },
                     { "SYNTH 4", e.tiles[3].get(), { 495, 227, 446, 88 } },
                     { "mixer", &e.mixer, { 39, 339, 902, 150 } },
                     { "FX 1", e.tiles[4].get(), { 39, 520, 446, 115 } },
                     { "FX 2", e.tiles[5].get(), { 495, 520, 446, 115 } },
                     { "keyboard", &e.keyboard, { 27, 647, 926, 46 } },
                     { "statusLabel", &e.statusLabel, { 39, 698, 902, 14 } },
                 },
                 "980x720");

    // 926 / 43 is about 21.53 pixels per key.
    EXPECT_FLOAT_EQ (e.keyboard.getKeyWidth(), 926.0f / 43.0f);
    // The white keys end exactly at the keyboard's right edge.
    EXPECT_NEAR (e.keyboard.getKeyStartPosition (96) + e.keyboard.getKeyWidth(), 926.0f, 0.5f);
}

TEST_F (ChainEditorTest, ShortEditorsUseFixedEffectHeight)
{
    // Below 708 pixels the effect row is 112 high whatever the height.
    editor->setSize (1000, 700);
    // The 112 stays fixed however high the editor is, as long as it is under 708.
    EXPECT_EQ (editor->tiles[4]->getHeight(), 112);
    // The expected y is 503: the tile's bottom sits 73 + 12 pixels above the editor's bottom edge.
    EXPECT_EQ (editor->tiles[4]->getY(), 700 - 73 - 112 - 12);
}

// setBoundsConstrained clamps the size to between 980 x 720 and 1800 x 1300. The rows ask for a
// size below that range, one above it, and one inside it that is kept unchanged.
TEST_F (ChainEditorTest, ResizeLimits)
{
    struct Row
    {
        juce::Rectangle<int> asked, got;
    };
    // The x and y stay at 0 in each row, so only the clamping of width and height is checked.
    const Row rows[] = {
        { { 0, 0, 500, 500 }, { 0, 0, 980, 720 } },
        { { 0, 0, 3000, 3000 }, { 0, 0, 1800, 1300 } },
        { { 0, 0, 1300, 1000 }, { 0, 0, 1300, 1000 } },
    };

    ASSERT_TRUE (editor->isResizable());

    for (const auto& row : rows)
    {
        editor->setBoundsConstrained (row.asked);
        EXPECT_EQ (editor->getBounds(), row.got) << row.asked.toString();
    }
}

// The expected heights are the user area's height minus 150, held between 720 and 900. For
// example, 1000 gives 850, 870 gives 720, 800 is raised to 720, and 1050 is capped at 900. With no
// display at all, the result is 900.
TEST (ChainEditorSize, InitialHeightByDisplayUserArea)
{
    struct Row
    {
        int userAreaHeight;
        int height;
    };
    const Row rows[] = { { 1200, 900 }, { 1050, 900 }, { 1000, 850 }, { 870, 720 }, { 800, 720 } };

    for (const auto& row : rows)
    {
        juce::Displays::Display display;
        display.userArea = { 0, 25, 1920, row.userAreaHeight };
        display.totalArea = { 0, 0, 1920, row.userAreaHeight + 25 };
        EXPECT_EQ (ChainEditor::initialHeight (&display), row.height) << "user area " << row.userAreaHeight;
    }

    EXPECT_EQ (ChainEditor::initialHeight (nullptr), 900);
}

// The expected height comes from the machine's own primary display, so this holds on any screen
// size.
TEST (ChainEditorSize, StartsAt1120WideWithTheDisplaysHeight)
{
    ChainProcessor other;
    ChainEditor fresh (other, juce::File());
    EXPECT_EQ (fresh.getWidth(), 1120);
    EXPECT_EQ (fresh.getHeight(), ChainEditor::initialHeight (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay()));
    other.editorBeingDeleted (&fresh);
}

// Gain is shown in decibels with one decimal. 0.7 gives 20 * log10 (0.7), about -3.098, shown as
// "-3.1 dB"; 1.5 gives about 3.52, shown as "3.5 dB". Zero or negative gain shows "-inf dB". A
// gain of 1e-6 (-120 dB) is shown no lower than "-100.0 dB".
TEST (ChainEditorText, MasterValueToText)
{
    struct Row
    {
        double value;
        const char* text;
    };
    const Row rows[] = {
        { 0.0, "-inf dB" },
        { -0.2, "-inf dB" },
        { 1.0e-6, "-100.0 dB" },
        { 1.0e-5, "-100.0 dB" },
        { 1.0, "0.0 dB" },
        { 0.7, "-3.1 dB" },
        { 1.5, "3.5 dB" },
        { 0.5, "-6.0 dB" },
    };

    for (const auto& row : rows)
        EXPECT_EQ (ChainEditor::masterText (row.value), juce::String (row.text)) << row.value;
}

// Parsing is the reverse, 10^(dB / 20), so -6 gives 0.501187 and 3.5 gives 1.496236. A trailing "
// dB" is accepted, and "-inf" is matched in any case. Text with no number gives 1.0 (0 dB), and
// -100 or lower gives 0.
TEST (ChainEditorText, MasterTextToValue)
{
    struct Row
    {
        const char* text;
        double value;
    };
    const Row rows[] = {
        { "-6", 0.501187 },
        { "-6 dB", 0.501187 },
        { "0", 1.0 },
        { "no number", 1.0 },
        { "-inf", 0.0 },
        { "-INF dB", 0.0 },
        { "-120", 0.0 },
        { "-100", 0.0 },
        { "6", 1.995262 },
        { "3.5 dB", 1.496236 },
    };

    for (const auto& row : rows)
        EXPECT_NEAR (ChainEditor::masterValue (row.text), row.value, 1.0e-5) << row.text;
}

// Values typed into the knob's text box pass through the knob's range as well as the conversion.
// "6" parses to 1.995 but settles at 1.5. The processor's "master" parameter must follow each
// value the knob takes.
TEST_F (ChainEditorTest, MasterKnobTextBoxUsesTheDecibelTexts)
{
    auto& knob = editor->masterKnob;
    EXPECT_EQ (knob.getComponentID(), "master");
    EXPECT_EQ (knob.getTextFromValue (0.7), "-3.1 dB");
    EXPECT_EQ (knob.getTextFromValue (0.0), "-inf dB");

    // Typing into the text box goes through the conversion and the knob's range.
    auto* box = editortest::textBoxOf (knob);
    ASSERT_NE (box, nullptr);
    EXPECT_TRUE (box->isEditable());

    struct Row
    {
        const char* typed;
        double value;
    };
    const Row rows[] = { { "-6", 0.501187 }, { "6", 1.5 }, { "-inf", 0.0 }, { "junk", 1.0 }, { "-120", 0.0 } };

    for (const auto& row : rows)
    {
        box->setText (row.typed, juce::sendNotificationSync);
        EXPECT_NEAR (knob.getValue(), row.value, 1.0e-4) << row.typed;
        EXPECT_NEAR (processor.parameters.getRawParameterValue ("master")->load(), row.value, 1.0e-4) << row.typed;
    }

    // After the last row (-120, which parses to 0), the box shows the knob's text for zero.
    EXPECT_EQ (box->getText(), "-inf dB");
    // A double click returns the knob to 0.7, which is about -3.1 dB.
    EXPECT_NEAR (knob.getDoubleClickReturnValue(), 0.7, 1.0e-6);
}

// Combo box ids are the theme plus one. Picking id 2 stores theme 1 in both the property and the
// parameter, and parameter value 2 selects "Grey Metal".
TEST_F (ChainEditorTest, FrameBoxKeepsPropertyAndParameterTogether)
{
    EXPECT_EQ ((int) editor->getProperties()["frameTheme"], 0);
    EXPECT_EQ (editor->frameBox.getSelectedId(), 1);
    EXPECT_EQ (editor->frameBox.getTooltip(), "Frame finish");

    // A user choice moves the parameter and the property.
    juce::Component parent;
    parent.addAndMakeVisible (*editor);
    editor->frameBox.setSelectedId (2, juce::sendNotificationSync);
    EXPECT_EQ ((int) editor->getProperties()["frameTheme"], 1);
    EXPECT_EQ (juce::roundToInt (processor.parameters.getRawParameterValue ("frameTheme")->load()), 1);

    // An opened sound sets the parameter; box and property follow.
    auto* parameter = processor.parameters.getParameter ("frameTheme");
    parameter->setValueNotifyingHost (parameter->convertTo0to1 (2.0f));
    EXPECT_EQ (editor->frameBox.getText(), "Grey Metal");
    EXPECT_EQ ((int) editor->getProperties()["frameTheme"], 2);
    parent.removeChildComponent (editor.get());
}

// An editor built after the parameter has changed takes its property and box text from that
// parameter: 1 shows "Black Metal".
TEST (ChainEditorFrame, PropertyStartsFromTheParameter)
{
    ChainProcessor processor;
    auto* parameter = processor.parameters.getParameter ("frameTheme");
    parameter->setValueNotifyingHost (parameter->convertTo0to1 (1.0f));

    ChainEditor editor (processor, juce::File());
    EXPECT_EQ ((int) editor.getProperties()["frameTheme"], 1);
    EXPECT_EQ (editor.frameBox.getText(), "Black Metal");
    processor.editorBeingDeleted (&editor);
}

// The accent line is W - 220 = 900 wide from x 39, so its last column is 938. It is 2 rows high
// (61 and 62), so column 939 and row 63 lie outside it.
TEST_F (ChainEditorTest, PaintsFrameTitleLineAndFinish)
{
    editor->setSize (1120, 900);

    const auto classic = editortest::snapshot (*editor);
    // The accent line under the title: (39, 61, W - 220, 2).
    EXPECT_EQ (argb (classic, 39, 61), 0xffd3553du);
    EXPECT_EQ (argb (classic, 938, 62), 0xffd3553du);
    EXPECT_NE (argb (classic, 939, 61), 0xffd3553du);
    EXPECT_NE (argb (classic, 39, 63), 0xffd3553du);
    // Panel face beside the title, left cheek wood.
    EXPECT_EQ (argb (classic, 450, 110), 0xff181a16u);
    // Classic wood at the left cheek is reddish, so its red channel is above its blue.
    EXPECT_EQ (classic.getPixelAt (5, 450).getRed() > classic.getPixelAt (5, 450).getBlue(), true);

    // Id 3 is theme 2. Its panel face matches the grey metal face checked in the frame tests.
    editor->frameBox.setSelectedId (3, juce::sendNotificationSync);
    const auto grey = editortest::snapshot (*editor);
    EXPECT_EQ (argb (grey, 450, 110), 0xff303336u);
    EXPECT_GT (grey.getPixelAt (5, 450).getBrightness(), 0.4f);
}

// Each layer's bar is 2 pixels high, and the bars are stacked 3 pixels apart starting 11 pixels
// above the keyboard. Layer n sits at keyboard top - 11 + 3n. The 400 ms pump gives the 4 Hz poll
// time to pick up the new key ranges.
TEST_F (ChainEditorTest, TheKeyboardShowsEachLayersKeyRangeAsABarInItsColour)
{
    editor->setSize (1120, 900);
    const auto set = [this] (const juce::String& id, float value) {
        auto* parameter = processor.parameters.getParameter (id);
        parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));
    };

    set ("keyLow0", 36);
    set ("keyHigh0", 59);
    set ("keyLow3", 100); // above the keyboard's last key: no bar
    editortest::pump (400);

    const auto image = editortest::snapshot (*editor);
    const auto& keys = editor->keyboard;

    // Layer 1 from the left edge of C1 to the right edge of B2, above the keys.
    const auto bar = editor->zoneBar (0, processor.zoneSettings (0));
    // The bar runs from the rounded left edge of key 36 to the rounded right edge of key 59, in
    // editor coordinates.
    EXPECT_EQ (bar, juce::Rectangle<int> (keys.getX() + juce::roundToInt (keys.getRectangleForKey (36).getX()), keys.getY() - 11, juce::roundToInt (keys.getRectangleForKey (59).getRight()) - juce::roundToInt (keys.getRectangleForKey (36).getX()), 2));
    EXPECT_EQ (argb (image, bar.getCentreX(), bar.getY()), LayerMixer::layerColour (0).getARGB());
    EXPECT_EQ (argb (image, bar.getCentreX(), bar.getBottom() - 1), LayerMixer::layerColour (0).getARGB());
    EXPECT_NE (argb (image, bar.getRight() + 4, bar.getY()), LayerMixer::layerColour (0).getARGB());
    EXPECT_NE (argb (image, bar.getCentreX(), bar.getY() - 1), LayerMixer::layerColour (0).getARGB());

    // Layers 2 and 3 keep every key: their bars span the whole keyboard.
    for (int layer : { 1, 2 })
    {
        const int y = keys.getY() - 11 + 3 * layer;
        EXPECT_EQ (argb (image, keys.getX() + 2, y), LayerMixer::layerColour (layer).getARGB()) << layer;
        EXPECT_EQ (argb (image, keys.getRight() - 3, y), LayerMixer::layerColour (layer).getARGB()) << layer;
    }

    // A low key of 100 is past the last key, so the bar is empty and nothing in layer 3's colour
    // is painted on its row.
    EXPECT_TRUE (editor->zoneBar (3, processor.zoneSettings (3)).isEmpty());
    EXPECT_NE (argb (image, keys.getX() + 2, keys.getY() - 2), LayerMixer::layerColour (3).getARGB());
}

// The held notes are on channels 1 and 5, and the 0xffff mask checks all 16 channels. triggerClick
// posts the click as a message, so the pump lets it run.
TEST_F (ChainEditorTest, PanicSetsTheRequestAndReleasesKeyboardNotes)
{
    processor.keyboardState.noteOn (1, 60, 1.0f);
    processor.keyboardState.noteOn (5, 64, 1.0f);
    processor.panicRequest = false;

    editor->panicButton.triggerClick();
    editortest::pump (50);

    EXPECT_TRUE (processor.panicRequest.load());
    EXPECT_FALSE (processor.keyboardState.isNoteOnForChannels (0xffff, 60));
    EXPECT_FALSE (processor.keyboardState.isNoteOnForChannels (0xffff, 64));

    // With no note held it still asks.
    processor.panicRequest = false;
    editor->panicButton.triggerClick();
    editortest::pump (50);
    EXPECT_TRUE (processor.panicRequest.load());
}

// Slot 2 is SYNTH 3 and slot 5 is FX 2. The 400 ms pump spans more than one 250 ms poll. Once the
// slot is cleared, the tile's open button turns off again.
TEST_F (ChainEditorTest, PollShowsSlotsAndFollowsTheSoundName)
{
    EXPECT_EQ (editor->soundMenu.getText(), "Init sound");
    EXPECT_EQ (editor->tiles[2]->status.getText(), "No plug-in loaded");

    editortest::putIntoSlot (processor, 2, editortest::makeHosted ("Poly Pad"));
    editortest::putIntoSlot (processor, 5, editortest::makeHosted ("Space Echo", false));
    processor.changeProgramName (0, "Evening Strings");

    editortest::pump (400);

    EXPECT_EQ (editor->tiles[2]->status.getText(), "Poly Pad");
    EXPECT_EQ (editor->tiles[5]->status.getText(), "Space Echo");
    EXPECT_EQ (editor->tiles[0]->status.getText(), "No plug-in loaded");
    EXPECT_EQ (editor->soundMenu.getText(), "Evening Strings");

    processor.clear (2);
    editortest::pump (400);
    EXPECT_EQ (editor->tiles[2]->status.getText(), "No plug-in loaded");
    EXPECT_FALSE (editor->tiles[2]->openButton.isEnabled());
}

// The first block arrives before prepareToPlay and counts as the single lost block. The 90 blocks
// of 512 samples that follow come to 46080 samples, just over one second at 44100 Hz.
TEST_F (ChainEditorTest, StatusLineShowsTheRendersLoadAndLostBlocks)
{
    juce::AudioBuffer<float> buffer (2, 512);
    juce::MidiBuffer midi;

    // Not prepared yet: the rack cannot render, and the block is lost.
    processor.processBlock (buffer, midi);
    processor.prepareToPlay (44100.0, 512);

    // A second of audio, so that the load of a whole second is known.
    for (int block = 0; block < 90; ++block)
        processor.processBlock (buffer, midi);

    editortest::pump (400);
    const auto text = editor->statusLabel.getText();
    EXPECT_TRUE (text.startsWith ("Load ")) << text;
    EXPECT_TRUE (text.contains ("(worst ")) << text;
    EXPECT_TRUE (text.endsWith ("1 lost block")) << text;
}

// The first four tiles share the synth catalogue and the last two share the effect catalogue; the
// check compares addresses, not contents.
TEST_F (ChainEditorTest, TilesAreTitledBySlotAndOfferTheRightCatalogue)
{
    const char* titles[] = { "SYNTH 1", "SYNTH 2", "SYNTH 3", "SYNTH 4", "FX 1", "FX 2" };

    for (int i = 0; i < ChainProcessor::numSlots; ++i)
    {
        EXPECT_EQ (editor->tiles[(size_t) i]->title(), titles[i]);
        EXPECT_EQ (&editor->tiles[(size_t) i]->catalogue,
                   i < 4 ? &editor->synthCatalogue : &editor->effectCatalogue)
            << titles[i];
    }
}

// An empty folder falls back to Documents/VELLIX/Sounds; any other folder is returned unchanged.
TEST (ChainEditorLibrary, EmptyFolderMeansDocumentsVellixSounds)
{
    const auto documents = juce::File::getSpecialLocation (juce::File::userDocumentsDirectory);
    EXPECT_EQ (ChainEditor::libraryFolderFor (juce::File()), documents.getChildFile ("VELLIX").getChildFile ("Sounds"));
    EXPECT_EQ (ChainEditor::libraryFolderFor (juce::File ("/tmp/elsewhere")), juce::File ("/tmp/elsewhere"));
}
