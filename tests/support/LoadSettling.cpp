/*
 * Alternates checking a predicate with five-millisecond runs of the message loop until it holds or
 * a millisecond deadline passes; settle applies this to the rack's loading state.
 */
#include "support/LoadSettling.h"

#include <juce_events/juce_events.h>

namespace loading
{
    bool pumpUntil (const std::function<bool()>& done, int timeoutMs)
    {
        // A predicate already true returns at once, before any pumping.
        const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

        while (! done())
        {
            if (juce::Time::getMillisecondCounter() > end)
                return false;

            juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
        }

        return true;
    }

    bool settle (ChainProcessor& rack, int timeoutMs)
    {
        return pumpUntil ([&] { return ! rack.anyLoading(); }, timeoutMs);
    }
}
