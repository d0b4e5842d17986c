#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** Names a top-level window for the desktop's tools.

    JUCE 7.0.5 sets only WM_NAME, as UTF8_STRING, which tools that follow the
    desktop conventions do not read: task switchers and wmctrl showed "N/A"
    and could not find the window by name. This adds _NET_WM_NAME and
    _NET_WM_ICON_NAME, and the WM_CLASS that ties the window to the desktop
    entry. Elsewhere than on Linux it does nothing. */
class WindowIdentity
{
public:
    /** Call once the window is on the desktop and before it is shown: a
        window manager reads WM_CLASS when the window is mapped. */
    static void apply (juce::Component& window, const juce::String& title, const juce::String& className);
};
