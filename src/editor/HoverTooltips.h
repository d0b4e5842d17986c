#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

/** The tooltips of a component and its children, shown by a TooltipWindow
    that exists only while the mouse moves over the component or a tip is
    showing.

    A TooltipWindow polls the mouse eight times a second and, through the
    global mouse listener it adds, makes the desktop poll it ten times a
    second more, for as long as it exists: some fifty wake-ups a second of
    an idle application, wherever the mouse rests. A tip only appears after
    the mouse moved onto something, so the window is made on the first move
    over the component and let go once the mouse has rested for a while with
    no tip showing, or has left. */
class HoverTooltips : private juce::MouseListener,
                      private juce::Timer
{
public:
    HoverTooltips (juce::Component& owner, int millisecondsBeforeTipAppears);
    ~HoverTooltips() override;

    /** Whether the tooltip window exists. */
    bool isWatching() const noexcept { return window != nullptr; }

    /** How long the mouse may rest, no tip showing, before the window goes. */
    static constexpr int restMilliseconds = 2000;

private:
    void mouseEnter (const juce::MouseEvent&) override;
    void mouseMove (const juce::MouseEvent&) override;
    void mouseDrag (const juce::MouseEvent&) override;
    void mouseExit (const juce::MouseEvent&) override;
    void timerCallback() override;

    void watch();
    void leaveIfTheMouseHasGone();

    juce::Component& owner;
    const int delay;
    std::unique_ptr<juce::TooltipWindow> window;
    std::shared_ptr<HoverTooltips*> alive;

    JUCE_DECLARE_NON_COPYABLE (HoverTooltips)
};
