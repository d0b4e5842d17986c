// X events that Xlib has already read from the server while nothing more is
// on the way: the state a paint leaves behind when a close request comes in
// while it waits for the server's answer.

// JUCE declares its X11 window system (display, lock) only when asked to, and
// only the first inclusion of its headers counts: this must come first.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include "app/QueuedXEventWaker.h"

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "support/LoadSettling.h"

#include <poll.h>

namespace
{
    /** A desktop window that notes the window manager's close request. It is
        never shown, so that no paint or exposure of its own reaches the
        connection while the test looks at it. */
    struct ClosingWindow : juce::Component
    {
        ClosingWindow()
        {
            setSize (200, 100);
            addToDesktop (juce::ComponentPeer::windowHasTitleBar | juce::ComponentPeer::windowHasCloseButton);
        }

        ~ClosingWindow() override { removeFromDesktop(); }

        void userTriedToCloseWindow() override { ++closeRequests; }

        int closeRequests = 0;
    };

}

TEST (QueuedXEvents, ACloseRequestLeftInXlibsQueueReachesTheWindow)
{
    if (juce::SystemStats::getEnvironmentVariable ("DISPLAY", {}).isEmpty())
        GTEST_SKIP() << "needs a display; run under scripts/headless.sh";

    auto* display = juce::XWindowSystem::getInstance()->getDisplay();
    ASSERT_NE (display, nullptr);

    QueuedXEventWaker waker;
    ClosingWindow window;
    ASSERT_NE (window.getPeer(), nullptr);

    juce::MessageManager::getInstance()->runDispatchLoopUntil (100);

    {
        juce::XWindowSystemUtilities::ScopedXLock xLock;
        const auto handle = (::Window) window.getPeer()->getNativeHandle();

        XEvent close {};
        close.xclient.type = ClientMessage;
        close.xclient.window = handle;
        close.xclient.message_type = XInternAtom (display, "WM_PROTOCOLS", False);
        close.xclient.format = 32;
        close.xclient.data.l[0] = (long) XInternAtom (display, "WM_DELETE_WINDOW", False);
        close.xclient.data.l[1] = CurrentTime;

        // The request reaches this client as the window manager's would; the
        // wait for the answer to XSync reads it into Xlib's queue.
        XSendEvent (display, handle, False, NoEventMask, &close);
        XSync (display, False);

        ASSERT_GT (XEventsQueued (display, QueuedAlready), 0);

        pollfd connection { ConnectionNumber (display), POLLIN, 0 };
        ASSERT_EQ (poll (&connection, 1, 0), 0) << "the request must wait in Xlib's queue, not on the connection";
    }

    EXPECT_TRUE (waker.check());
    EXPECT_TRUE (loading::pumpUntil ([&] { return window.closeRequests > 0; })) << "the close request never reached the window";
    EXPECT_EQ (window.closeRequests, 1);

    // The wake-up itself is dropped by JUCE and leaves nothing behind.
    juce::MessageManager::getInstance()->runDispatchLoopUntil (100);
    EXPECT_FALSE (waker.check());
    EXPECT_EQ (window.closeRequests, 1);
}
