// The tile's editor window: one window per tile, the first capture 400 ms after
// opening, a close that waits for its capture (at most 1200 ms), and results
// that arrive after the plug-in changed are dropped.

#include "editor/EditorTestSupport.h"
#include "editor/NativePluginWindow.h"
#include "editor/PluginTile.h"

#include <gtest/gtest.h>

namespace
{
    /** Draws a gradient, so that its pictures are never blank. */
    class PaintedEditor : public juce::AudioProcessorEditor
    {
    public:
        // The fixed 320 x 200 size gives every capture a known, non-empty area, and that size
        // stays inside the at-most-600-pixel width that the first test checks on the stored
        // preview.
        explicit PaintedEditor (juce::AudioProcessor& p) : juce::AudioProcessorEditor (p) { setSize (320, 200); }

        void paint (juce::Graphics& g) override
        {
            // The gradient runs from black at the top-left corner to orange at the bottom-right,
            // and fillAll covers every pixel, so a captured picture always differs from a freshly
            // cleared image.
            g.setGradientFill (juce::ColourGradient (juce::Colours::black, 0, 0, juce::Colours::orange,
                                                     (float) getWidth(), (float) getHeight(), false));
            g.fillAll();
        }
    };

    class PluginWithEditor : public editortest::StubPlugin
    {
    public:
        // withEditor decides both hasEditor and createEditor, so a plug-in built with false offers
        // no native editor at all and the tile must fall back to something else.
        explicit PluginWithEditor (bool withEditor) : StubPlugin ("Painted Synth", true), editorOffered (withEditor) {}

        juce::AudioProcessorEditor* createEditor() override { return editorOffered ? new PaintedEditor (*this) : nullptr; }
        bool hasEditor() const override { return editorOffered; }

    private:
        bool editorOffered;
    };

    // Only top-level desktop components that are NativePluginWindow are counted, so other windows
    // on the desktop never change the one-window and zero-window expectations.
    int windowsOnDesktop()
    {
        int count = 0;
        auto& desktop = juce::Desktop::getInstance();

        for (int i = 0; i < desktop.getNumComponents(); ++i)
            if (dynamic_cast<NativePluginWindow*> (desktop.getComponent (i)) != nullptr)
                ++count;

        return count;
    }

    struct TileEditorWindow : public ::testing::Test
    {
        void SetUp() override
        {
            // Every test in this fixture is skipped when DISPLAY is empty, since putting windows
            // on the desktop needs a display.
            if (juce::SystemStats::getEnvironmentVariable ("DISPLAY", {}).isEmpty())
                GTEST_SKIP() << "needs a display (run under scripts/headless.sh)";
        }

        // This builds a fresh hosted plug-in, places it in slot 0 and returns it for tile.update;
        // calling it again replaces the slot's plug-in, which the late-picture test relies on.
        std::shared_ptr<ChainProcessor::Hosted> install (bool withEditor)
        {
            auto hosted = std::make_shared<ChainProcessor::Hosted> (std::make_unique<PluginWithEditor> (withEditor));
            editortest::putIntoSlot (processor, 0, hosted);
            return hosted;
        }

        // This copies slot 0's stored preview while holding processor.lock; an empty block means
        // no capture has reached the slot yet.
        juce::MemoryBlock slotPreview()
        {
            const juce::ScopedLock sl (processor.lock);
            return processor.slots[0].preview;
        }

        ChainProcessor processor;
        std::vector<juce::PluginDescription> catalogue;
    };
}

TEST_F (TileEditorWindow, OpenTwiceGivesOneWindowAndTheFirstCaptureFollows)
{
    PluginTile tile (processor, 0, catalogue);
    tile.update (install (true));

    tile.openEditor();
    tile.openEditor();
    // The second openEditor must reuse the window that the first one made, not add another.
    EXPECT_EQ (windowsOnDesktop(), 1);
    ASSERT_NE (tile.window, nullptr);
    EXPECT_TRUE (tile.window->isVisible());

    // After 250 ms the 400 ms capture is not yet due; the next 600 ms brings the total to 850 ms,
    // past it.
    editortest::pump (250);
    EXPECT_TRUE (slotPreview().isEmpty()) << "no capture before 400 ms";

    editortest::pump (600);
    EXPECT_FALSE (slotPreview().isEmpty()) << "the first capture 400 ms after opening";
    EXPECT_TRUE (tile.hosted->preview.isValid());
    EXPECT_LE (tile.hosted->preview.getWidth(), 600);
}

TEST_F (TileEditorWindow, CloseWaitsForItsCaptureAndOpenCancelsIt)
{
    PluginTile tile (processor, 0, catalogue);
    tile.update (install (true));
    tile.openEditor();
    // At 50 ms the window is shown but its first capture is not yet due, so the close below has
    // nothing delivered yet.
    editortest::pump (50);

    // Close, then OPEN again before anything delivered: the window stays.
    tile.window->closeButtonPressed();
    // Opening again while a close is pending clears closeRequested. The 1500 ms pump then runs
    // past both the 400 ms capture and the 1200 ms guard, and the window must survive both.
    EXPECT_TRUE (tile.closeRequested);
    tile.openEditor();
    EXPECT_FALSE (tile.closeRequested);
    editortest::pump (1500);
    EXPECT_NE (tile.window, nullptr) << "neither the capture nor the 1200 ms guard closed it";

    // A plain close takes the last picture and then closes.
    tile.window->closeButtonPressed();
    // 300 ms is enough for the close's own capture to be delivered and for the window and editor
    // to be released.
    editortest::pump (300);
    EXPECT_EQ (tile.window, nullptr);
    EXPECT_EQ (tile.editor, nullptr);
    EXPECT_EQ (windowsOnDesktop(), 0);
    EXPECT_FALSE (slotPreview().isEmpty());
}

TEST_F (TileEditorWindow, CloseWithACaptureThatNeverDeliversEndsAfter1200ms)
{
    PluginTile tile (processor, 0, catalogue);
    tile.update (install (true));
    tile.openEditor();

    // A capture in flight that will never answer.
    tile.capturing = true;
    // Setting capturing by hand and then calling preview with true stands for a closing capture
    // that will never answer; only the 1200 ms guard can end it.
    tile.preview (true);

    editortest::pump (900);
    // 900 ms is still under the guard. After another 600 ms (1500 ms in all) the guard has fired,
    // closed the window and reset capturing.
    EXPECT_NE (tile.window, nullptr);
    editortest::pump (600);
    EXPECT_EQ (tile.window, nullptr);
    EXPECT_FALSE (tile.capturing);
}

TEST_F (TileEditorWindow, LatePictureOfAReplacedPluginIsStoredNowhere)
{
    PluginTile tile (processor, 0, catalogue);
    auto first = install (true);
    tile.update (first);
    tile.openEditor();

    tile.preview (false);         // a capture is in flight...
    auto second = install (true); // ...when the slot changes
    tile.update (second);
    // Updating to a different hosted object closes the window at once, even though the first
    // plug-in's capture is still in flight.
    EXPECT_EQ (tile.window, nullptr) << "the old plug-in's window closes at once";

    editortest::pump (600);
    // The 600 ms pump gives the stray capture time to arrive; its picture must reach neither the
    // slot nor either plug-in.
    EXPECT_TRUE (slotPreview().isEmpty());
    EXPECT_FALSE (first->preview.isValid());
    EXPECT_FALSE (second->preview.isValid());
}

TEST_F (TileEditorWindow, PluginWithoutEditorOrParametersOpensNoWindowAndSaysSoOnTheScreen)
{
    PluginTile tile (processor, 0, catalogue);
    tile.update (install (false));

    // A second press must give the same result as the first: still no window and the same notice.
    for (int press = 0; press < 2; ++press)
    {
        tile.openEditor();
        EXPECT_EQ (tile.status.getText(), "Painted Synth") << "the header keeps naming the plug-in";
        EXPECT_EQ (tile.screenMessage(), "No native editor available");
        EXPECT_EQ (tile.window, nullptr);
        EXPECT_EQ (windowsOnDesktop(), 0);
    }

    // The notice belongs to that plug-in.
    tile.update (install (true));
    // A new plug-in that has an editor removes the earlier plug-in's notice.
    EXPECT_TRUE (tile.screenMessage().isEmpty());
}

TEST_F (TileEditorWindow, PluginWithoutEditorButWithParametersOpensTheGenericEditorInTheTilesLookAndIsCaptured)
{
    // This plug-in offers no native editor but has one parameter, so the tile is expected to open
    // a GenericAudioProcessorEditor in place of the notice.
    struct PluginWithParameter : public PluginWithEditor
    {
        PluginWithParameter() : PluginWithEditor (false)
        {
            juce::AudioProcessor::addParameter (
                new juce::AudioParameterFloat (juce::ParameterID { "cutoff", 1 }, "Cutoff", 0.0f, 1.0f, 0.5f));
        }
    };

    auto hosted = std::make_shared<ChainProcessor::Hosted> (std::make_unique<PluginWithParameter>());
    editortest::putIntoSlot (processor, 0, hosted);

    juce::LookAndFeel_V4 rackLook;
    PluginTile tile (processor, 0, catalogue);
    // The look-and-feel is set on the tile before the editor opens, and the window is expected to
    // share that same object.
    tile.setLookAndFeel (&rackLook);
    tile.update (hosted);
    tile.openEditor();

    ASSERT_NE (tile.window, nullptr);
    EXPECT_NE (dynamic_cast<juce::GenericAudioProcessorEditor*> (tile.editor.get()), nullptr);
    EXPECT_EQ (&tile.window->getLookAndFeel(), &rackLook);
    EXPECT_EQ (windowsOnDesktop(), 1);
    EXPECT_TRUE (tile.screenMessage().isEmpty());

    // Captured like any editor, 400 ms after opening.
    for (int waited = 0; waited < 3000 && slotPreview().isEmpty(); waited += 50)
        editortest::pump (50);

    // The poll above waits in 50 ms steps, up to 3000 ms, and stops as soon as the slot holds a
    // preview.
    EXPECT_FALSE (slotPreview().isEmpty());
    EXPECT_TRUE (hosted->preview.isValid());

    // The editor is disposed and the tile's look-and-feel reset so that nothing still refers to
    // rackLook when it goes out of scope.
    tile.disposeEditor();
    tile.setLookAndFeel (nullptr);
}

TEST_F (TileEditorWindow, LoadThatAskedForTheEditorOpensExactlyOneWindow)
{
    PluginTile tile (processor, 0, catalogue);
    auto hosted = install (true);
    {
        const juce::ScopedLock sl (processor.lock);
        // The request to show the editor is raised before the tile has seen the plug-in, just as a
        // load that asked for the editor would leave it.
        processor.slots[0].showEditor = true;
    }

    // Two updates with the same plug-in must open one window only, because the first update takes
    // the request and clears it.
    tile.update (hosted);
    tile.update (hosted);
    EXPECT_EQ (windowsOnDesktop(), 1);

    editortest::pump (700);
    EXPECT_FALSE (slotPreview().isEmpty());

    // Updating to no plug-in closes the window.
    tile.update (nullptr);
    EXPECT_EQ (windowsOnDesktop(), 0);
}
