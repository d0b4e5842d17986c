#pragma once

#include <juce_events/juce_events.h>

/** Hands JUCE the X events that would otherwise wait in Xlib's queue.

    JUCE 7.0.5 reads X events only when the X connection's socket has data.
    Any Xlib call that waits for the server's answer (a paint, a window
    query) reads the events that arrive meanwhile into Xlib's own queue,
    where nothing looks at them until the server sends something more. A
    close request that came in while the window was being painted for the
    first time stayed there for good on an idle application: the quit never
    happened. This looks at the queue on the message thread and, when events
    wait in it, sends one event to a window of its own, whose arrival makes
    JUCE read the whole queue.

    Elsewhere than on Linux it does nothing. */
class QueuedXEventWaker : private juce::Timer
{
public:
    QueuedXEventWaker();
    ~QueuedXEventWaker() override;

    /** Looks at the queue once (the timer does it four times a second); true
        when events were waiting and the wake-up was sent. */
    bool check();

private:
    void timerCallback() override;

    unsigned long wakeWindow = 0;
    unsigned long wakeAtom = 0;

    JUCE_DECLARE_NON_COPYABLE (QueuedXEventWaker)
};
