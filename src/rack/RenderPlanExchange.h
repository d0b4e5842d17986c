#pragma once

#include "rack/RenderPlan.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

/** Hands render plans from the message thread to the audio thread without
    either of them waiting for the other.

    The message thread publishes a plan; the audio thread takes the newest
    one at the start of each block and lets it go at the end. While it
    renders, the plan it holds is marked as in use (a hazard pointer), so the
    message thread, which owns every plan, releases only those that are
    neither the newest nor in use: replaced plug-ins are therefore always
    destroyed on the message thread, and the audio thread never allocates,
    frees or waits here. */
class RenderPlanExchange
{
public:
    RenderPlanExchange();
    ~RenderPlanExchange();

    //==============================================================================
    // Message thread

    /** Makes `plan` the one the next block renders. Releases nothing, so
        that it can be called under locks that a plug-in's destructor might
        want. */
    void publish (std::shared_ptr<const RenderPlan> plan);

    /** Releases every plan the audio thread no longer renders, and the
        plug-ins only they held. */
    void collect();

    /** The newest plan (the one that publish last received). */
    std::shared_ptr<const RenderPlan> newest() const;

    /** How many plans are still owned: the newest and any the audio thread
        may be rendering. */
    size_t numOwned() const;

    //==============================================================================
    // Audio thread

    /** The newest plan, held until `leave`; never null. */
    const RenderPlan& enter() noexcept;
    void leave() noexcept;

private:
    std::atomic<const RenderPlan*> current { nullptr };
    std::atomic<const RenderPlan*> inUse { nullptr };
    // Guards `owned`; only ever taken off the audio thread (the device may
    // prepare the rack from a thread of its own).
    mutable std::mutex ownedLock;
    std::vector<std::shared_ptr<const RenderPlan>> owned;

    JUCE_DECLARE_NON_COPYABLE (RenderPlanExchange)
};
