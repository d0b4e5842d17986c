// The tile of a plug-in hosted in a child process: its editor is that
// process's window, titled as the tile's own, closed through the tile; a
// stopped plug-in offers RESTART instead of OPEN.

#include "editor/EditorTestSupport.h"
#include "editor/PluginTile.h"
#include "hosting/IsolatedPlugin.h"
#include "hosting/LoadingTestSupport.h"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

namespace
{
    /** What the X server knows of a window, through a connection of the test's own. */
    struct WindowFacts
    {
        // exists is true when the window's attributes could be read; viewable is true when the map
        // state is IsViewable.
        bool exists = false, viewable = false;
        juce::String title;
        // Stays 0 when the window has no usable _NET_WM_PID.
        long pid = 0;
    };

    // Each call opens its own display connection, so this can be polled from pumpUntil; with no
    // display or a zero window, the defaults are returned.
    WindowFacts factsOf (juce::uint64 window)
    {
        WindowFacts facts;
        auto* display = XOpenDisplay (nullptr);

        if (display == nullptr || window == 0)
            return facts;

        // Swallowing errors matters because the window may already be gone: the default Xlib
        // handler would end the test process on BadWindow, whereas here the call fails and exists
        // stays false.
        const auto previous = XSetErrorHandler ([] (::Display*, XErrorEvent*) { return 0; });
        XWindowAttributes attributes {};

        if (XGetWindowAttributes (display, (::Window) window, &attributes) != 0)
        {
            facts.exists = true;
            facts.viewable = attributes.map_state == IsViewable;

            // JUCE writes the name as UTF8_STRING, which XFetchName does not read.
            XTextProperty name {};

            if (XGetWMName (display, (::Window) window, &name) != 0 && name.value != nullptr)
            {
                char** list = nullptr;
                int count = 0;

                // The property is converted to UTF-8 text and the first string is used as the
                // title.
                if (Xutf8TextPropertyToTextList (display, &name, &list, &count) == Success && count > 0)
                    facts.title = juce::String::fromUTF8 (list[0]);

                if (list != nullptr)
                    XFreeStringList (list);

                XFree (name.value);
            }

            Atom type = None;
            int format = 0;
            unsigned long count = 0, after = 0;
            unsigned char* data = nullptr;

            // One 32-bit item of _NET_WM_PID is requested.
            if (XGetWindowProperty (display, (::Window) window, XInternAtom (display, "_NET_WM_PID", False), 0, 1, False,
                                    XA_CARDINAL, &type, &format, &count, &after, &data)
                    == Success
                && data != nullptr)
            {
                // The pid is taken only if exactly one format-32 item came back; Xlib hands
                // format-32 data over as longs, so it is read as unsigned long.
                if (count == 1 && format == 32)
                    facts.pid = (long) *reinterpret_cast<unsigned long*> (data);

                XFree (data);
            }
        }

        // XSync makes any pending errors reach the swallowing handler before the previous handler
        // is restored.
        XSync (display, False);
        XSetErrorHandler (previous);
        XCloseDisplay (display);
        return facts;
    }

    struct IsolatedTile : public ::testing::Test
    {
        void SetUp() override
        {
            if (juce::SystemStats::getEnvironmentVariable ("DISPLAY", {}).isEmpty())
                GTEST_SKIP() << "needs a display (run under scripts/headless.sh)";

            loading::installFixtureVst3Folder();
            // These two settings make loads run the plug-in in the child host executable.
            processor.pluginLocations.pluginHost = juce::File (VELLIX_PLUGIN_HOST_PATH);
            processor.isolatesPlugins = true;
        }

        // Loads the fixture instrument into slot 0 with the given settings, waits for loading to
        // settle, and returns slot 0's plug-in read under the rack lock. EXPECT rather than ASSERT
        // is used because gtest ASSERT cannot return a value, so callers check for null.
        std::shared_ptr<ChainProcessor::Hosted> loadInstrument (const juce::String& settings)
        {
            const auto description = loading::describe (processor.formatManager, "VST3",
                                                        loading::fixtureVst3 ("FixtureInstrument").getFullPathName());
            EXPECT_TRUE (description.fileOrIdentifier.isNotEmpty()) << "fixture not built";

            processor.load (0, description, loading::fixtureHostState (processor.formatManager, description, settings), false, {});
            EXPECT_TRUE (loading::settle (processor));
            const juce::ScopedLock sl (processor.lock);
            return processor.slots[0].hosted;
        }

        ChainProcessor processor;
        std::vector<juce::PluginDescription> catalogue;
    };
}

TEST_F (IsolatedTile, TheEditorIsTheChildsWindowTitledAsTheTilesAndClosedThroughIt)
{
    const auto hosted = loadInstrument ({});
    ASSERT_NE (hosted, nullptr);
    // A non-null isolated part means the plug-in runs in a child process.
    ASSERT_NE (hosted->isolated, nullptr);

    PluginTile tile (processor, 0, catalogue);
    tile.update (hosted);
    tile.openEditor();

    // No window of this process: the editor lives in the child.
    EXPECT_EQ (tile.window, nullptr);
    // The editor is known only by its X window id.
    ASSERT_NE (tile.childWindow, (juce::uint64) 0);
    const auto window = tile.childWindow;

    // The child maps its window asynchronously, so mapping is polled before the facts are read.
    ASSERT_TRUE (loading::pumpUntil ([&] { return factsOf (window).viewable; }, 5000));
    const auto facts = factsOf (window);
    EXPECT_EQ (facts.title, hosted->description.name);

    // The pid is compared only when the window publishes one.
    if (facts.pid != 0)
    {
        EXPECT_NE (facts.pid, (long) getpid());
    }

    // Opening again keeps the one window.
    tile.openEditor();
    // A second open reuses the existing child window instead of making a new one.
    EXPECT_EQ (tile.childWindow, window);

    // A close waits for its capture (at most 1200 ms), then the window goes.
    tile.preview (true);
    // childWindow returns to 0 when the close has finished; the X window may unmap a little later.
    ASSERT_TRUE (loading::pumpUntil ([&] { return tile.childWindow == 0; }, 3000));
    EXPECT_TRUE (loading::pumpUntil ([&] { return ! factsOf (window).viewable; }, 3000));
}

TEST_F (IsolatedTile, AStoppedPlugInOffersRestartAndIsLoadedAgain)
{
    // The settings ask the fixture to crash after ten blocks; the forty processed below go well
    // past that.
    const auto hosted = loadInstrument ("crashAfterBlocks=\"10\"");
    ASSERT_NE (hosted, nullptr);
    ASSERT_NE (hosted->isolated, nullptr);

    PluginTile tile (processor, 0, catalogue);
    // Before the crash the tile offers OPEN.
    tile.update (processor.snapshot (false).slots[0]);
    EXPECT_EQ (tile.openButton.getButtonText(), "OPEN");

    // Blocks reach the child only after prepareToPlay; 40 blocks of 128 samples are processed.
    processor.prepareToPlay (48000.0, 128);
    juce::AudioBuffer<float> buffer (2, 128);
    juce::MidiBuffer midi;

    for (int b = 0; b < 40; ++b)
    {
        buffer.clear();
        processor.processBlock (buffer, midi);
    }

    // The stop is noticed asynchronously, so the snapshot is polled.
    ASSERT_TRUE (loading::pumpUntil ([&] { return processor.snapshot (false).slots[0].stopped; }, 5000));
    tile.update (processor.snapshot (false).slots[0]);
    EXPECT_EQ (tile.openButton.getButtonText(), "RESTART");
    EXPECT_EQ (tile.screenMessage(), "Plug-in stopped: it crashed");

    tile.openButton.triggerClick();
    // The tile is refreshed on every poll because nothing updates it here. The loop is done when
    // slot 0 holds a plug-in other than the crashed one and nothing is still loading.
    ASSERT_TRUE (loading::pumpUntil ([&] {
        tile.update (processor.snapshot (false).slots[0]);
        return tile.hosted != hosted && ! processor.anyLoading();
    },
                                     15000));

    EXPECT_EQ (tile.openButton.getButtonText(), "OPEN");
    EXPECT_TRUE (tile.screenMessage().isEmpty()) << tile.screenMessage();
    // Pairs with the prepareToPlay above.
    processor.releaseResources();
}
