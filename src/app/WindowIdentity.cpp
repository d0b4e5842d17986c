// JUCE declares its X11 window system (display, lock) only when asked to, and
// only the first inclusion of its headers counts: this must come first.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include "app/WindowIdentity.h"

#if JUCE_LINUX
void WindowIdentity::apply (juce::Component& window, const juce::String& title, const juce::String& className)
{
    auto* peer = window.getPeer();
    auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();
    auto* display = windowSystem != nullptr ? windowSystem->getDisplay() : nullptr;

    if (peer == nullptr || display == nullptr)
        return;

    const auto handle = (::Window) (juce::pointer_sized_uint) peer->getNativeHandle();

    juce::XWindowSystemUtilities::ScopedXLock xLock;

    const auto utf8 = XInternAtom (display, "UTF8_STRING", False);
    const auto* name = title.toRawUTF8();
    const auto length = (int) std::strlen (name);

    for (const auto* property : { "_NET_WM_NAME", "_NET_WM_ICON_NAME" })
        XChangeProperty (display, handle, XInternAtom (display, property, False), utf8, 8, PropModeReplace,
                         reinterpret_cast<const unsigned char*> (name), length);

    // The instance name first, lower case as in the desktop entry's
    // StartupWMClass; then the class.
    const auto instance = className.toLowerCase();
    XClassHint hint {};
    hint.res_name = const_cast<char*> (instance.toRawUTF8());
    hint.res_class = const_cast<char*> (className.toRawUTF8());
    XSetClassHint (display, handle, &hint);
    XFlush (display);
}
#else
void WindowIdentity::apply (juce::Component&, const juce::String&, const juce::String&) {}
#endif
