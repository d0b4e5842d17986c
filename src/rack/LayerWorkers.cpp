#include "rack/LayerWorkers.h"

#include <juce_audio_basics/juce_audio_basics.h>

#if JUCE_LINUX || JUCE_BSD || JUCE_MAC
#include <pthread.h>
#include <sched.h>
#endif

namespace
{
    // A worker that has just finished looks for the next sub-block this many
    // times (a few microseconds) before it sleeps; the audio thread spins as
    // long for a layer in a worker's hands before it sleeps on it.
    constexpr int workerSpins = 2000;
    constexpr int joinSpins = 20000;

    // How long before the next sub-block is due a worker that slept wakes:
    // enough for a timed sleep that ends late, never more than this, nor
    // more than an eighth of the time between sub-blocks. With the time it
    // stays awake after (waitForSubBlock), a worker that sleeps between
    // sub-blocks spins at most three eighths of the time, and far less while
    // they come in time; one whose gaps are no longer than its work spins
    // through them, at most as long again as it works.
    constexpr double shortestWindow = 20.0e-6;
    constexpr double longestWindow = 250.0e-6;

    constexpr double firstWakeUpGuess = 30.0e-6;
    constexpr double shortestWakeUp = 5.0e-6;

    /** Policy and priority of the calling thread, packed into one value
        (policy << 8 | priority), or `unknownScheduling` where the system
        cannot say. Read with the plain system calls, which on Linux answer
        for the calling thread: glibc's pthread_getschedparam takes a lock of
        the thread's, and this runs on the audio thread. A Mac audio device's
        thread runs under a time constraint that POSIX calls neither see nor
        give, so elsewhere the workers keep the real-time priority they were
        started with. */
    int schedulingOfThisThread() noexcept
    {
#if JUCE_LINUX
        sched_param parameters {};
        const int policy = sched_getscheduler (0);

        if (policy >= 0 && sched_getparam (0, &parameters) == 0)
            return ((policy & 0xff) << 8) | (parameters.sched_priority & 0xff);
#endif
        return LayerWorkers::unknownScheduling;
    }

    /** Gives the calling thread a packed policy and priority. Where the
        system refuses, the thread keeps the one it has. */
    void scheduleThisThread ([[maybe_unused]] int scheduling) noexcept
    {
#if JUCE_LINUX
        sched_param parameters {};
        parameters.sched_priority = scheduling & 0xff;
        pthread_setschedparam (pthread_self(), scheduling >> 8, &parameters);
#endif
    }

    /** Where the device thread's scheduling cannot be read, a worker at
        normal priority would be preempted by everything the device's thread
        is not: it asks for real-time priority instead. */
    void scheduleWhereUnknown ([[maybe_unused]] std::thread& thread)
    {
#if JUCE_MAC || JUCE_BSD
        const int lowest = sched_get_priority_min (SCHED_RR);
        const int highest = sched_get_priority_max (SCHED_RR);
        sched_param parameters {};
        parameters.sched_priority = lowest + (highest - lowest) * 4 / 5;
        pthread_setschedparam (thread.native_handle(), SCHED_RR, &parameters);
#endif
    }
}

void (*LayerWorkers::renderBegins)() noexcept = nullptr;
void (*LayerWorkers::renderEnds)() noexcept = nullptr;

//==============================================================================
LayerWorkers::LayerWorkers (Job& jobToRun)
    : job (jobToRun), wakeUp (firstWakeUpGuess)
{
}

LayerWorkers::~LayerWorkers()
{
    stop();
}

int LayerWorkers::workersForThisMachine()
{
    return juce::jlimit (0, maxLayers - 1, juce::SystemStats::getNumCpus() - 1);
}

void LayerWorkers::start (int numWorkers)
{
    numWorkers = juce::jlimit (0, maxLayers - 1, numWorkers);

    if ((int) workers.size() == numWorkers)
        return;

    stop();
    quitting.store (false);
    renderThread = {};
    interval.store (0);
    wokenAt.store (0);
    recentGaps.fill (0);
    nextGap = 0;

    // Plain threads, joined where they end, so that a thread sanitizer sees
    // every worker finish before the state it used goes.
    for (int i = 0; i < numWorkers; ++i)
    {
        workers.emplace_back ([this, i] {
            // Linux refuses a thread name longer than 15 characters outright.
            juce::Thread::setCurrentThreadName ("VELLIX layer " + juce::String (i + 1));
            workerLoop();
        });

        scheduleWhereUnknown (workers.back());
    }

    running.store ((int) workers.size(), std::memory_order_release);
}

void LayerWorkers::stop()
{
    if (workers.empty())
        return;

    running.store (0, std::memory_order_release);
    quitting.store (true);

    for (size_t i = 0; i < workers.size(); ++i)
        wake.post();

    // Each worker finishes the layer it holds, sees the flag and returns.
    for (auto& worker : workers)
        worker.join();

    workers.clear();

    while (wake.tryWait()) {}
}

bool LayerWorkers::claim (int layer) noexcept
{
    int expected = open;
    return claims[(size_t) layer].compare_exchange_strong (expected, taken, std::memory_order_acq_rel,
                                                           std::memory_order_relaxed);
}

void LayerWorkers::render (unsigned layers) noexcept
{
    // The workers run as the thread that renders does. Helping a device
    // thread at real-time priority, they need the same; above it, their
    // spinning could hold off what that thread itself makes way for (the
    // audio server, the sound card's interrupt thread). The thread is looked
    // at again now and then: a device may raise or lower its own, or render
    // on a new thread that the system gave an old one's identity.
    if (const auto self = std::this_thread::get_id(); self != renderThread || --untilSchedulingLook <= 0)
    {
        renderThread = self;
        untilSchedulingLook = subBlocksBetweenSchedulingLooks;
        renderScheduling.store (schedulingOfThisThread(), std::memory_order_relaxed);
    }

    int numOpen = 0;

    // The job's data for this sub-block is written before the layers open:
    // a worker that claims one sees it.
    for (int i = 0; i < maxLayers; ++i)
    {
        const bool wanted = (layers >> i) & 1u;
        claims[(size_t) i].store (wanted ? open : idle, std::memory_order_release);
        numOpen += wanted ? 1 : 0;
    }

    const int numToWake = juce::jmin (running.load (std::memory_order_relaxed), numOpen - 1);

    if (numToWake > 0)
    {
        const auto now = juce::Time::getHighResolutionTicks();

        // The next to shortest of the last eight times between sub-blocks:
        // a worker awake for the short gaps is worth more than one asleep
        // for all of them. The gaps need not be one value: a host that
        // renders other work between the rack's calls makes a few short
        // ones and a long one in turn, and a long gap must not move the
        // expected time, or the worker naps through the short gaps after it
        // and has to be woken. Nor may one short gap, as after a late call
        // that the next one follows on time: the worker would be awake too
        // early, and asleep again when the calls come, for the next eight.
        // A pause in playing leaves the gaps before it; a longer period is
        // taken up once it fills most of the history.
        if (const auto previous = wokenAt.load (std::memory_order_relaxed); previous > 0)
        {
            recentGaps[(size_t) nextGap] = now - previous;
            nextGap = (nextGap + 1) % gapsRemembered;
            interval.store (expectedGap (recentGaps), std::memory_order_relaxed);
        }

        wokenAt.store (now, std::memory_order_relaxed);

        for (int i = 0; i < numToWake; ++i)
            wake.post();
    }

    int mine = 0;

    for (int i = 0; i < maxLayers; ++i)
    {
        if (claim (i))
        {
            job.renderLayer (i);
            ++mine;
        }
    }

    // Only layers that a worker has started are waited for; each is posted
    // once when done.
    for (int i = mine; i < numOpen; ++i)
        finished.wait (joinSpins);
}

juce::int64 LayerWorkers::expectedGap (const Gaps& recent) noexcept
{
    juce::int64 shortest = 0, nextShortest = 0;

    for (const auto gap : recent)
    {
        if (gap <= 0)
            continue;

        if (shortest == 0 || gap < shortest)
        {
            nextShortest = shortest;
            shortest = gap;
        }
        else if (nextShortest == 0 || gap < nextShortest)
        {
            nextShortest = gap;
        }
    }

    return nextShortest > 0 ? nextShortest : shortest;
}

void LayerWorkers::forgetSlowWakeUps() noexcept
{
    const double now = wakeUp.load (std::memory_order_relaxed);
    wakeUp.store (juce::jmax (shortestWakeUp, now * 0.999), std::memory_order_relaxed);
}

void LayerWorkers::waitForSubBlock (double& napLateness) noexcept
{
    const auto ticksToSeconds = [] (juce::int64 ticks) { return juce::Time::highResolutionTicksToSeconds (ticks); };
    const auto expected = interval.load (std::memory_order_relaxed);
    const auto opened = wokenAt.load (std::memory_order_relaxed);

    if (expected > 0 && opened > 0)
    {
        const double period = ticksToSeconds (expected);
        const double window = juce::jlimit (shortestWindow, juce::jmax (shortestWindow, juce::jmin (longestWindow, period / 8.0)),
                                            2.0 * napLateness + shortestWindow);
        const auto now = juce::Time::getHighResolutionTicks();
        const double untilDue = ticksToSeconds (opened + expected - now);
        const double worked = ticksToSeconds (now - opened);

        // The time between sub-blocks varies with what the audio thread
        // does besides (the effects, a host's other work), and the expected
        // time is one of the shortest: after it, the worker stays awake for longer,
        // up to as long as a sub-block's layers took, and never more than a
        // quarter of the time between sub-blocks. When they come in time,
        // the wait ends as one arrives.
        const double after = juce::jmax (window, juce::jmin (worked, period / 4.0));

        // Past the window, or a sub-block long gone: nothing to expect.
        if (untilDue + after > 0.0 && untilDue < period)
        {
            // A gap longer than the work is slept through, but for the window.
            if (untilDue > worked + window)
            {
                const double nap = untilDue - window;

                if (wake.waitFor ((int) (nap * 1.0e6)))
                    return;

                const double late = ticksToSeconds (juce::Time::getHighResolutionTicks() - now) - nap;
                napLateness += (juce::jlimit (0.0, longestWindow, late) - napLateness) * 0.1;
            }

            const double left = ticksToSeconds (opened + expected - juce::Time::getHighResolutionTicks()) + after;

            if (left > 0.0 && wake.spinFor ((int) (left * 1.0e6) + 1))
                return;
        }
    }

    wake.wait (workerSpins);
}

void LayerWorkers::workerLoop()
{
    // The same arithmetic as the audio thread, so that a layer sounds the
    // same whichever thread renders it.
    juce::ScopedNoDenormals noDenormals;

    double napLateness = 0.0;
    int scheduling = unknownScheduling;

    for (;;)
    {
        waitForSubBlock (napLateness);

        if (quitting.load())
            return;

        const auto ticks = juce::Time::getHighResolutionTicks() - wokenAt.load (std::memory_order_relaxed);
        const double seconds = juce::Time::highResolutionTicksToSeconds (juce::jmax ((juce::int64) 0, ticks));
        // A rare wake-up of milliseconds (the system had other plans for this
        // core) counts as a few typical ones, not as the new normal.
        const double smoothed = wakeUp.load (std::memory_order_relaxed);
        const double sample = juce::jmin (seconds, 4.0 * smoothed);
        wakeUp.store (juce::jmax (shortestWakeUp, smoothed + (sample - smoothed) * 0.05), std::memory_order_relaxed);

        // Before the layers, and after the wake-up is timed: a change of
        // scheduling is a system call, no part of waking.
        if (const int wanted = renderScheduling.load (std::memory_order_relaxed);
            wanted != scheduling && wanted != unknownScheduling)
        {
            scheduleThisThread (wanted);
            scheduling = wanted;
        }

        for (int i = maxLayers; --i >= 0;)
        {
            if (! claim (i))
                continue;

            if (renderBegins != nullptr)
                renderBegins();

            job.renderLayer (i);

            if (renderEnds != nullptr)
                renderEnds();

            layersByWorkers.fetch_add (1, std::memory_order_relaxed);
            finished.post();
        }
    }
}
