// The editor's tooltips with the mouse moved over a real window: a tip still
// appears where the mouse rests, and the tooltip window (whose timers poll
// the mouse) is gone once the mouse rests with no tip or leaves.

#include "editor/HoverTooltips.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace
{
    struct TippedWindow : juce::Component
    {
        TippedWindow()
        {
            tipped.setTooltip ("A tip");
            addAndMakeVisible (tipped);
            addAndMakeVisible (plain);
            setBounds (100, 100, 400, 200);
            tipped.setBounds (0, 0, 200, 200);
            plain.setBounds (200, 0, 200, 200);
            addToDesktop (juce::ComponentPeer::windowHasTitleBar);
            setVisible (true);

            // Tips show only in the application in front.
            toFront (true);
        }

        ~TippedWindow() override { removeFromDesktop(); }

        juce::TextButton tipped { "tipped" };
        juce::Label plain;
    };

    void pump (int milliseconds)
    {
        juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
    }

    bool pumpUntil (const std::function<bool()>& done, int milliseconds)
    {
        const auto until = juce::Time::getMillisecondCounter() + (juce::uint32) milliseconds;

        while (! done() && juce::Time::getMillisecondCounter() < until)
            pump (20);

        return done();
    }

    /** Moves the pointer as a hand would, through the X server's test
        extension, so that the window hears of it as of a real move. */
    void moveMouseTo (juce::Point<int> target)
    {
        juce::ChildProcess tool;

        if (tool.start (juce::StringArray { "xdotool", "mousemove", juce::String (target.x), juce::String (target.y) }))
            tool.waitForProcessToFinish (5000);

        pump (100);
    }

    const juce::TooltipWindow* tooltipWindowOf (const juce::Component& owner)
    {
        for (auto* child : owner.getChildren())
            if (auto* window = dynamic_cast<juce::TooltipWindow*> (child))
                return window;

        return nullptr;
    }
}

TEST (HoverTooltips, ATipShowsWhereTheMouseRestsAndThePollingEndsWhenItRestsWithoutOneOrLeaves)
{
    const auto* display = std::getenv ("DISPLAY");

    if (display == nullptr || *display == 0)
        GTEST_SKIP() << "no X display (run under scripts/headless.sh)";

    if (! juce::File ("/usr/bin/xdotool").existsAsFile())
        GTEST_SKIP() << "xdotool is not installed (scripts/install-deps.sh)";

    TippedWindow window;
    HoverTooltips tooltips (window, 300);
    pump (300);

    moveMouseTo (window.getScreenBounds().getBottomRight() + juce::Point<int> (100, 100));
    pump (100);
    ASSERT_FALSE (tooltips.isWatching());

    // Onto the button with a tip: the window is made and shows the tip.
    moveMouseTo (window.tipped.getScreenBounds().getCentre());
    ASSERT_TRUE (pumpUntil ([&] { return tooltips.isWatching(); }, 2000)) << "the move was not seen";
    EXPECT_TRUE (pumpUntil ([&] { return tooltipWindowOf (window) != nullptr && tooltipWindowOf (window)->isVisible(); }, 3000))
        << "no tip appeared";

    // A tip on show stays while the mouse rests.
    pump (HoverTooltips::restMilliseconds + 500);
    ASSERT_NE (tooltipWindowOf (window), nullptr);
    EXPECT_TRUE (tooltipWindowOf (window)->isVisible());

    // Resting where there is no tip: the window goes after the rest.
    moveMouseTo (window.plain.getScreenBounds().getCentre());
    EXPECT_TRUE (pumpUntil ([&] { return ! tooltips.isWatching(); }, HoverTooltips::restMilliseconds + 2000));
    EXPECT_EQ (tooltipWindowOf (window), nullptr);

    // Back over the window, then out of it: gone at once.
    moveMouseTo (window.tipped.getScreenBounds().getCentre());
    ASSERT_TRUE (pumpUntil ([&] { return tooltips.isWatching(); }, 2000));
    moveMouseTo (window.getScreenBounds().getBottomRight() + juce::Point<int> (100, 100));
    EXPECT_TRUE (pumpUntil ([&] { return ! tooltips.isWatching(); }, 500));
}
