#pragma once

// Waiting for the rack's loads, for tests and benchmarks alike. A load ends
// on the message thread, so whoever waits for one has to pump the message
// loop meanwhile; these helpers do, in steps of a few milliseconds.

#include "rack/ChainProcessor.h"

#include <functional>

namespace loading
{
    /** Runs the message loop until the predicate holds; false on time-out. */
    bool pumpUntil (const std::function<bool()>& done, int timeoutMs = 10000);

    /** Runs the message loop until no slot of the rack is loading; false when
        one still is after the time-out. */
    bool settle (ChainProcessor& rack, int timeoutMs = 20000);
}
