// The editor of a plug-in in a child process: a window of the child's, on
// the same display, titled as asked; its close button only asks VELLIX, and
// hideEditor takes it away. Windows on the shared display take turns, so
// this has an executable of its own.

#include "hosting/IsolatedPluginTestSupport.h"

#include <X11/Xlib.h>
#include <X11/Xatom.h>

using namespace isolated;

namespace
{
    int ignoreErrors (Display*, XErrorEvent*)
    {
        return 0;
    }

    /** The window's title, or nothing when the window does not exist or is
        not shown. */
    std::string shownTitle (Window window)
    {
        auto* display = XOpenDisplay (nullptr);

        if (display == nullptr)
            return {};

        const auto previous = XSetErrorHandler (ignoreErrors);
        XWindowAttributes attributes {};
        std::string title;

        if (XGetWindowAttributes (display, window, &attributes) != 0 && attributes.map_state == IsViewable)
        {
            // JUCE names its windows in UTF-8, which XFetchName does not read.
            Atom type = None;
            int format = 0;
            unsigned long count = 0, left = 0;
            unsigned char* name = nullptr;
            title = "(untitled)";

            if (XGetWindowProperty (display, window, XA_WM_NAME, 0, 1024, False, AnyPropertyType, &type, &format, &count, &left, &name)
                    == Success
                && name != nullptr)
            {
                title.assign (reinterpret_cast<const char*> (name), count);
                XFree (name);
            }
        }

        XSync (display, False);
        XSetErrorHandler (previous);
        XCloseDisplay (display);
        return title;
    }

    void askToClose (Window window)
    {
        auto* display = XOpenDisplay (nullptr);
        ASSERT_NE (display, nullptr);

        XEvent event {};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom (display, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = (long) XInternAtom (display, "WM_DELETE_WINDOW", False);
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent (display, window, False, NoEventMask, &event);
        XSync (display, False);
        XCloseDisplay (display);
    }
}

TEST (IsolatedEditor, ShowsTheChildsWindowAsksBeforeClosingAndHides)
{
    const auto* display = std::getenv ("DISPLAY");

    if (display == nullptr || *display == 0)
        GTEST_SKIP() << "no display";

    juce::String error;
    auto plugin = IsolatedPlugin::create (hostExecutable(), vst3 ("FixtureEffect"), 44100.0, 256, error);
    ASSERT_NE (plugin, nullptr) << error;
    EXPECT_EQ (plugin->createEditor(), nullptr);

    int closeRequests = 0;
    bool onMessageThread = false;
    plugin->onEditorCloseRequested = [&] {
        ++closeRequests;
        onMessageThread = juce::MessageManager::getInstance()->isThisTheMessageThread();
    };

    const auto handle = plugin->showEditor ("SYNTH 1 - Fixture Effect");
    ASSERT_NE (handle, 0u);
    const auto window = (Window) handle;
    EXPECT_TRUE (waitFor ([&] { return shownTitle (window) == "SYNTH 1 - Fixture Effect"; }, 3000)) << shownTitle (window);

    // Shown again: the same window.
    EXPECT_EQ (plugin->showEditor ("SYNTH 1 - Fixture Effect"), handle);

    askToClose (window);
    EXPECT_TRUE (waitFor ([&] { return closeRequests > 0; }, 3000));
    EXPECT_TRUE (onMessageThread);
    EXPECT_FALSE (shownTitle (window).empty()); // still up until VELLIX hides it

    plugin->hideEditor();
    EXPECT_TRUE (waitFor ([&] { return shownTitle (window).empty(); }, 3000));
    EXPECT_EQ (plugin->stopReason(), IsolatedPlugin::Stop::none);
}
