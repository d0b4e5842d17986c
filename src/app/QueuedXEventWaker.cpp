// JUCE declares its X11 window system (display, lock) only when asked to, and
// only the first inclusion of its headers counts: this must come first.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include "app/QueuedXEventWaker.h"

#include <juce_gui_basics/juce_gui_basics.h>

#if JUCE_LINUX
namespace
{
    ::Display* juceDisplay()
    {
        auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();
        return windowSystem != nullptr ? windowSystem->getDisplay() : nullptr;
    }
}

QueuedXEventWaker::QueuedXEventWaker()
{
    auto* display = juce::XWindowSystem::getInstance()->getDisplay();

    if (display == nullptr)
        return;

    {
        juce::XWindowSystemUtilities::ScopedXLock xLock;

        // Never mapped and of no JUCE peer: JUCE drops what arrives for it.
        XSetWindowAttributes attributes {};
        // An input-only window has no depth; without a visual it takes its parent's.
        wakeWindow = XCreateWindow (display, DefaultRootWindow (display), -1, -1, 1, 1, 0, 0, InputOnly,
                                    nullptr, 0, &attributes);
        wakeAtom = XInternAtom (display, "_VELLIX_WAKE", False);
    }

    // Events are stranded only in the rare case above, so an idle
    // application looks four times a second: a stranded close request waits
    // at most a quarter of a second.
    startTimer (250);
}

QueuedXEventWaker::~QueuedXEventWaker()
{
    stopTimer();

    if (wakeWindow == 0)
        return;

    if (auto* display = juceDisplay())
    {
        juce::XWindowSystemUtilities::ScopedXLock xLock;
        XDestroyWindow (display, (::Window) wakeWindow);
        XFlush (display);
    }
}

bool QueuedXEventWaker::check()
{
    auto* display = juceDisplay();

    if (display == nullptr || wakeWindow == 0)
        return false;

    juce::XWindowSystemUtilities::ScopedXLock xLock;

    // Only what Xlib already holds: no reading, no request to the server.
    if (XEventsQueued (display, QueuedAlready) == 0)
        return false;

    XEvent wake {};
    wake.xclient.type = ClientMessage;
    wake.xclient.window = (::Window) wakeWindow;
    wake.xclient.message_type = (Atom) wakeAtom;
    wake.xclient.format = 32;

    // Sent to a window of this client with no event mask, it comes back to
    // this client only.
    XSendEvent (display, (::Window) wakeWindow, False, NoEventMask, &wake);
    XFlush (display);
    return true;
}
#else
QueuedXEventWaker::QueuedXEventWaker() = default;
QueuedXEventWaker::~QueuedXEventWaker() = default;
bool QueuedXEventWaker::check() { return false; }
#endif

void QueuedXEventWaker::timerCallback()
{
    check();
}
