// The plug-in tile against a real processor: what it shows for each state of
// its slot, its layout and painting, and what it makes of a chosen bundle.

#include "editor/PluginTile.h"

#include "EditorTestSupport.h"

using editortest::argb;

namespace
{
    // The fixture pairs a real ChainProcessor with an empty catalogue; both helpers reach the
    // slots only while holding processor.lock.
    struct PluginTileTest : ::testing::Test
    {
        ChainProcessor processor;
        std::vector<juce::PluginDescription> catalogue;

        bool showEditorRequest (int slot)
        {
            const juce::ScopedLock sl (processor.lock);
            return processor.slots[(size_t) slot].showEditor;
        }

        // This runs the given callable on one slot under the lock, so a test can set message,
        // loading or showEditor the way the processor would.
        template <typename Change>
        void changeSlot (int slot, Change&& change)
        {
            const juce::ScopedLock sl (processor.lock);
            change (processor.slots[(size_t) slot]);
        }
    };

    juce::File fixtureBundle (const char* name)
    {
        // Fixture bundles are looked up in fixtures/vst3 under the parent of
        // VELLIX_TEST_BINARY_DIR.
        return juce::File (VELLIX_TEST_BINARY_DIR).getParentDirectory().getChildFile ("fixtures/vst3").getChildFile (name);
    }
}

TEST_F (PluginTileTest, TitlesBySlot)
{
    // The expected titles name slots 0 to 3 as synth layers and slots 4 and 5 as effects.
    const char* titles[] = { "SYNTH 1", "SYNTH 2", "SYNTH 3", "SYNTH 4", "FX 1", "FX 2" };

    for (int slot = 0; slot < 6; ++slot)
        EXPECT_EQ (PluginTile (processor, slot, catalogue).title(), titles[slot]) << "slot " << slot;
}

TEST_F (PluginTileTest, ChildLayoutIncludingNarrowTiles)
{
    PluginTile tile (processor, 0, catalogue);

    struct Row
    {
        int width;
        int statusWidth;
    };
    // The status label runs from x = 77 to 9 px before the open button at width - 88. At width 516
    // that gives 516 - 88 - 9 - 77 = 342; at 175 it gives 1, and at 174 and 120 the sum is 0 or
    // less but the width stays at 1.
    const Row rows[] = { { 516, 342 }, { 175, 1 }, { 174, 1 }, { 120, 1 } };

    for (const auto& row : rows)
    {
        tile.setSize (row.width, 155);
        EXPECT_EQ (tile.loadButton.getBounds(), juce::Rectangle<int> (10, 9, 60, 26)) << row.width;
        EXPECT_EQ (tile.status.getBounds(), juce::Rectangle<int> (77, 9, row.statusWidth, 26)) << row.width;
        // The open and clear buttons keep fixed offsets from the right edge, so they move with the
        // width while the load button stays put.
        EXPECT_EQ (tile.openButton.getBounds(), juce::Rectangle<int> (row.width - 88, 9, 60, 26)) << row.width;
        EXPECT_EQ (tile.clearButton.getBounds(), juce::Rectangle<int> (row.width - 25, 9, 20, 26)) << row.width;
    }
}

TEST_F (PluginTileTest, StateTable)
{
    PluginTile tile (processor, 1, catalogue);
    auto hosted = editortest::makeHosted ("Warm Keys");

    // Empty.
    tile.update (nullptr);
    EXPECT_EQ (tile.status.getText(), "No plug-in loaded");
    EXPECT_EQ (tile.status.getTooltip(), "No plug-in loaded");
    EXPECT_FALSE (tile.openButton.isEnabled());
    EXPECT_FALSE (tile.clearButton.isEnabled());

    // Empty with a failure message from the last load.
    changeSlot (1, [] (auto& s) { s.message = "Choose a MIDI instrument for a synth layer"; });
    // A message from the last load becomes the tooltip and the screen message, but the label text
    // stays the same.
    tile.update (nullptr);
    EXPECT_EQ (tile.status.getText(), "No plug-in loaded");
    EXPECT_EQ (tile.status.getTooltip(), "Choose a MIDI instrument for a synth layer");
    EXPECT_EQ (tile.screenMessage(), "Choose a MIDI instrument for a synth layer");

    // Loading: only the tooltip changes.
    changeSlot (1, [] (auto& s) { s.loading = true; });
    // The failure message is still set here, so the loading notice takes precedence over it in
    // both the tooltip and the screen.
    tile.update (nullptr);
    EXPECT_EQ (tile.status.getText(), "No plug-in loaded");
    EXPECT_EQ (tile.status.getTooltip(), "Loading...");
    EXPECT_EQ (tile.screenMessage(), "Loading...");
    EXPECT_FALSE (tile.openButton.isEnabled());

    // Loaded.
    changeSlot (1, [] (auto& s) { s.loading = false; s.message.clear(); });
    // Loading and the message are cleared first, so the loaded state shows only the plug-in's
    // name.
    tile.update (hosted);
    EXPECT_EQ (tile.status.getText(), "Warm Keys");
    EXPECT_EQ (tile.status.getTooltip(), "Warm Keys");
    EXPECT_TRUE (tile.screenMessage().isEmpty());
    EXPECT_TRUE (tile.openButton.isEnabled());
    EXPECT_TRUE (tile.clearButton.isEnabled());
    EXPECT_EQ (tile.hosted, hosted);

    // Cleared again.
    tile.update (nullptr);
    EXPECT_EQ (tile.status.getText(), "No plug-in loaded");
    EXPECT_FALSE (tile.clearButton.isEnabled());
    EXPECT_EQ (tile.hosted, nullptr);
}

TEST_F (PluginTileTest, SamePluginAgainRefreshesOnlyButtonsAndTooltip)
{
    PluginTile tile (processor, 4, catalogue);
    auto hosted = editortest::makeHosted ("Tape Delay", false);

    tile.update (hosted);
    // The generation is recorded so the test can tell whether the next update counts as a change
    // of plug-in.
    const auto generation = tile.generation;

    // A message written into the label stays until the plug-in changes.
    tile.status.setText ("No matching instrument/effect", juce::dontSendNotification);
    // The label is rewritten by hand first, so the test can see whether an update with the same
    // pointer resets it.
    changeSlot (4, [] (auto& s) { s.message = "Plug-in reports a changed latency"; });
    tile.update (hosted);

    // With the same hosted pointer, the label and generation stay as they were and only the
    // tooltip picks up the new message.
    EXPECT_EQ (tile.status.getText(), "No matching instrument/effect");
    EXPECT_EQ (tile.status.getTooltip(), "Plug-in reports a changed latency");
    EXPECT_EQ (tile.generation, generation);

    // A different plug-in, even of the same name, is a change.
    tile.update (editortest::makeHosted ("Tape Delay", false));
    // The change is judged by object identity, not by name: a new object named "Tape Delay" resets
    // the label and raises the generation by one.
    EXPECT_EQ (tile.status.getText(), "Tape Delay");
    EXPECT_EQ (tile.generation, generation + 1);
}

TEST_F (PluginTileTest, OpenEditorRequestIsTakenOnceAndOnlyWithAPlugin)
{
    PluginTile tile (processor, 0, catalogue);
    changeSlot (0, [] (auto& s) { s.showEditor = true; });

    // Nothing to open yet: the request waits for the plug-in.
    tile.update (nullptr);
    // With no plug-in, the request stays set until a plug-in arrives.
    EXPECT_TRUE (showEditorRequest (0));

    auto hosted = editortest::makeHosted ("Bright Lead");
    tile.update (hosted);
    // The first update with a plug-in takes the request and clears it. The repeated update below
    // must not raise it again.
    EXPECT_FALSE (showEditorRequest (0));

    tile.update (hosted);
    EXPECT_FALSE (showEditorRequest (0));
}

TEST_F (PluginTileTest, PaintsAccentBarScreenAndPreview)
{
    PluginTile tile (processor, 2, catalogue);
    tile.setSize (300, 160);

    const auto empty = editortest::snapshot (tile);
    // In a 300 x 160 tile the screen is (9, 45, 282, 106), covering x 9 to 290 and y 45 to 150, so
    // the pixels at x 291 and y 151 fall outside it.
    EXPECT_EQ (argb (empty, 0, 20), 0xffbd4b35u); // accent bar (0, 0, 4, 43), over the outline
    EXPECT_EQ (argb (empty, 3, 42), 0xffbd4b35u);
    EXPECT_EQ (argb (empty, 4, 20), 0xff22241eu);
    EXPECT_EQ (argb (empty, 3, 43), 0xff22241eu);
    EXPECT_EQ (argb (empty, 299, 100), 0xff847e67u); // outline
    EXPECT_EQ (argb (empty, 9, 45), 0xff12140fu);    // screen area (9, 45, w - 18, h - 54)
    EXPECT_EQ (argb (empty, 290, 150), 0xff12140fu);
    EXPECT_EQ (argb (empty, 291, 150), 0xff22241eu);
    EXPECT_EQ (argb (empty, 290, 151), 0xff22241eu);

    // A plug-in with a preview shows the picture, reduced to fit and centred.
    auto hosted = editortest::makeHosted ("Organ");
    // The 600 x 200 picture is scaled by 282 / 600 to 282 x 94. Centred in the 106-pixel screen
    // height, it leaves 6 px above and below, so it spans y 51 to 144 and y = 50 shows the screen
    // background.
    hosted->preview = juce::Image (juce::Image::RGB, 600, 200, true);
    hosted->preview.clear (hosted->preview.getBounds(), juce::Colours::red);
    tile.update (hosted);

    const auto withPreview = editortest::snapshot (tile);
    EXPECT_EQ (argb (withPreview, 150, 100), 0xffff0000u);
    EXPECT_EQ (argb (withPreview, 10, 100), 0xffff0000u); // 282 wide: fills the width
    EXPECT_EQ (argb (withPreview, 150, 50), 0xff12140fu); // 94 high, centred in 106

    // Without a preview the centre holds no picture.
    hosted->preview = juce::Image();
    // The preview is set to a null image, and a repaint is needed so the snapshot reflects that.
    tile.repaint();
    const auto withoutPreview = editortest::snapshot (tile);
    EXPECT_NE (argb (withoutPreview, 10, 100), 0xffff0000u);
}

TEST_F (PluginTileTest, PreviewIsNeverEnlarged)
{
    PluginTile tile (processor, 0, catalogue);
    tile.setSize (400, 300);

    auto hosted = editortest::makeHosted ("Small UI");
    hosted->preview = juce::Image (juce::Image::RGB, 20, 10, true);
    hosted->preview.clear (hosted->preview.getBounds(), juce::Colours::blue);
    tile.update (hosted);

    // Screen centre is (200, 168); the 20 x 10 picture sits there at its own size.
    const auto image = editortest::snapshot (tile);
    // The screen here is (9, 45, 382, 246), with its centre at (200, 168). The picture keeps its
    // own 20 x 10 size and spans x 190 to 209, so x = 215 is background.
    EXPECT_EQ (argb (image, 200, 168), 0xff0000ffu);
    EXPECT_EQ (argb (image, 215, 168), 0xff12140fu);
}

TEST_F (PluginTileTest, ClearButtonClearsTheSlotAndTheNextUpdateShowsIt)
{
    PluginTile tile (processor, 3, catalogue);
    auto hosted = editortest::makeHosted ("Choir");
    editortest::putIntoSlot (processor, 3, hosted);
    tile.update (hosted);

    tile.clearButton.triggerClick();
    // The pump lets the click's work run, since triggerClick is asynchronous in JUCE.
    editortest::pump (50);

    {
        const juce::ScopedLock sl (processor.lock);
        EXPECT_EQ (processor.slots[3].hosted, nullptr);
    }

    // Still shown until the next update.
    EXPECT_EQ (tile.status.getText(), "Choir");
    // The tile does not refresh itself after the clear; the change shows only after this update.
    tile.update (nullptr);
    EXPECT_EQ (tile.status.getText(), "No plug-in loaded");
}

TEST_F (PluginTileTest, FileThatHoldsNoPlugInIsReportedAndLoadsNothing)
{
    // The temporary file name is turned into a directory that holds a .vst3-named file with plain
    // text in it.
    const auto folder = juce::File::createTempFile ("tile-bundles");
    folder.createDirectory();
    const auto notABundle = folder.getChildFile ("Broken.vst3");
    notABundle.replaceWithText ("not a plug-in");

    EXPECT_TRUE (PluginTile::matchingPlugins (processor.formatManager, notABundle.getFullPathName(), true).empty());

    PluginTile tile (processor, 0, catalogue);
    // A load with no match reports it on the screen, leaves the label as it was and never sets the
    // slot's loading flag.
    tile.loadFromFile (notABundle);
    EXPECT_EQ (tile.status.getText(), "No plug-in loaded");
    EXPECT_EQ (tile.screenMessage(), "No matching instrument/effect");

    {
        const juce::ScopedLock sl (processor.lock);
        EXPECT_FALSE (processor.slots[0].loading);
    }

    folder.deleteRecursively();
}

TEST_F (PluginTileTest, BundlesMatchOnlyTheirOwnKindOfSlot)
{
    const auto instrument = fixtureBundle ("FixtureInstrument.vst3");
    const auto effect = fixtureBundle ("FixtureEffect.vst3");

    // The bundles' folders exist before their binaries are built.
    const auto built = [] (const juce::File& bundle) {
        // A bundle counts as built only once a shared object exists somewhere under its Contents
        // folder.
        return bundle.getChildFile ("Contents").findChildFiles (juce::File::findFiles, true, "*.so").size() > 0;
    };

    if (! built (instrument) || ! built (effect))
        GTEST_SKIP() << "fixture bundles not built: expected " << instrument.getFullPathName()
                     << " and " << effect.getFullPathName();

    struct Row
    {
        const juce::File& bundle;
        bool synthSlot;
        size_t matches;
    };
    // Each row pairs a bundle with a kind of slot: each bundle yields one description on its own
    // kind of slot and none on the other.
    const Row rows[] = { { instrument, true, 1 }, { instrument, false, 0 }, { effect, false, 1 }, { effect, true, 0 } };

    for (const auto& row : rows)
    {
        const auto found = PluginTile::matchingPlugins (processor.formatManager, row.bundle.getFullPathName(), row.synthSlot);
        ASSERT_EQ (found.size(), row.matches) << row.bundle.getFileName() << (row.synthSlot ? " on a synth" : " on an effect");

        for (const auto& d : found)
            EXPECT_EQ (d.isInstrument, row.synthSlot);
    }

    // A mismatch says so on the tile; a single match starts loading at once.
    PluginTile effectTile (processor, 4, catalogue);
    // Slot 4 is an effect slot, so the instrument bundle finds no match there.
    effectTile.loadFromFile (instrument);
    EXPECT_EQ (effectTile.screenMessage(), "No matching instrument/effect");

    PluginTile synthTile (processor, 0, catalogue);
    // On the synth slot the single match starts loading straight away; the loop below then polls
    // the slot under the lock every 50 ms, for up to 10000 ms.
    synthTile.loadFromFile (instrument);

    // The load asks for the editor; the tile's next update takes that request once.
    std::shared_ptr<ChainProcessor::Hosted> loaded;

    for (int waited = 0; waited < 10000 && loaded == nullptr; waited += 50)
    {
        editortest::pump (50);
        const juce::ScopedLock sl (processor.lock);
        loaded = processor.slots[0].hosted;
    }

    ASSERT_NE (loaded, nullptr) << processor.slots[0].message;
    // The finished load leaves showEditor set. The next update takes that request, clears it and
    // shows the description's name.
    EXPECT_TRUE (showEditorRequest (0));
    synthTile.update (loaded);
    EXPECT_EQ (synthTile.status.getText(), loaded->description.name);
    EXPECT_FALSE (showEditorRequest (0));
}
