#pragma once

#include "rack/ChainProcessor.h"
#include "rack/DelayLine.h"

#include <array>
#include <memory>

class PersistingRack;

/** Everything the audio thread renders in one block: the six slots' hosted
    plug-ins with the delay lines they are aligned by, and the rack's prepared
    size, and the rack of the sound it took over from while that rings out.
    Built whole on the message thread and never changed once published;
    a change of the rack is a new plan. The shared pointers keep what the
    audio thread may still be rendering alive until the plan is released,
    which always happens on the message thread. */
struct RenderPlan
{
    struct Entry
    {
        std::shared_ptr<ChainProcessor::Hosted> hosted;
        std::shared_ptr<DelayLine> latencyDelay;
        std::shared_ptr<DelayLine> alignDelay;
    };

    std::array<Entry, ChainProcessor::numSlots> slots;
    std::shared_ptr<PersistingRack> persisting;
    bool prepared = false;
    int blockSize = 512;
};
