#include "editor/HoverTooltips.h"

HoverTooltips::HoverTooltips (juce::Component& ownerToWatch, int millisecondsBeforeTipAppears)
    : owner (ownerToWatch),
      delay (millisecondsBeforeTipAppears),
      alive (std::make_shared<HoverTooltips*> (this))
{
    owner.addMouseListener (this, true);
}

HoverTooltips::~HoverTooltips()
{
    stopTimer();
    owner.removeMouseListener (this);
}

void HoverTooltips::watch()
{
    if (window == nullptr)
        window = std::make_unique<juce::TooltipWindow> (&owner, delay);

    // Every move puts the rest's end further off.
    startTimer (restMilliseconds);
}

void HoverTooltips::mouseEnter (const juce::MouseEvent&) { watch(); }
void HoverTooltips::mouseMove (const juce::MouseEvent&) { watch(); }
void HoverTooltips::mouseDrag (const juce::MouseEvent&) { watch(); }

void HoverTooltips::mouseExit (const juce::MouseEvent&)
{
    // Moving from one child to another is an exit before an enter: whether
    // the mouse really left is known once the exit has been dealt with.
    std::weak_ptr<HoverTooltips*> gate = alive;

    juce::MessageManager::callAsync ([gate] {
        if (const auto self = gate.lock())
            (*self)->leaveIfTheMouseHasGone();
    });
}

void HoverTooltips::timerCallback()
{
    // A tip on show stays until the mouse moves, as it would have.
    if (window != nullptr && window->isVisible())
        return;

    stopTimer();
    window = nullptr;
}

void HoverTooltips::leaveIfTheMouseHasGone()
{
    if (! owner.isMouseOverOrDragging (true))
    {
        stopTimer();
        window = nullptr;
    }
}
