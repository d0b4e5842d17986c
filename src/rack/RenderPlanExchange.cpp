#include "rack/RenderPlanExchange.h"

#include <algorithm>

RenderPlanExchange::RenderPlanExchange()
{
    publish (std::make_shared<RenderPlan>());
}

RenderPlanExchange::~RenderPlanExchange()
{
    // The audio thread has stopped by now: nothing is in use.
    jassert (inUse.load() == nullptr);
}

void RenderPlanExchange::publish (std::shared_ptr<const RenderPlan> plan)
{
    jassert (plan != nullptr);

    const std::lock_guard<std::mutex> guard (ownedLock);
    owned.push_back (plan);
    current.store (plan.get());
}

void RenderPlanExchange::collect()
{
    // The plans are released after the list is settled and its lock left,
    // so that a plug-in's destructor runs outside it.
    std::vector<std::shared_ptr<const RenderPlan>> released;

    {
        const std::lock_guard<std::mutex> guard (ownedLock);

        // Sequentially consistent with enter(): once `current` names the
        // newest plan, a block either has already marked its plan in use,
        // and that plan is kept here, or it finds the newest plan when it
        // checks again.
        const auto* newestPlan = current.load();
        const auto* busy = inUse.load();

        for (auto& plan : owned)
            if (plan.get() != newestPlan && plan.get() != busy)
                released.push_back (std::move (plan));

        owned.erase (std::remove (owned.begin(), owned.end(), nullptr), owned.end());
    }

    released.clear();
}

size_t RenderPlanExchange::numOwned() const
{
    const std::lock_guard<std::mutex> guard (ownedLock);
    return owned.size();
}

std::shared_ptr<const RenderPlan> RenderPlanExchange::newest() const
{
    const std::lock_guard<std::mutex> guard (ownedLock);
    const auto* newestPlan = current.load();

    for (const auto& plan : owned)
        if (plan.get() == newestPlan)
            return plan;

    jassertfalse;
    return {};
}

const RenderPlan& RenderPlanExchange::enter() noexcept
{
    // Mark the plan in use, then make sure it is still the newest: if the
    // message thread published meanwhile, it may not have seen the mark, so
    // the newer plan is taken instead. Publishing is rare, so this settles
    // at once.
    const auto* plan = current.load();

    for (;;)
    {
        inUse.store (plan);
        const auto* check = current.load();

        if (check == plan)
            return *plan;

        plan = check;
    }
}

void RenderPlanExchange::leave() noexcept
{
    inUse.store (nullptr);
}
