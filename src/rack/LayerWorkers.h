#pragma once

#include "rack/Semaphore.h"

#include <juce_core/juce_core.h>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

/** Threads that help the audio thread render the synth layers of a
    sub-block. The audio thread opens the layers to render, wakes as many
    workers as could help, and takes layers itself from the front while the
    workers take them from the back; each layer is claimed by exactly one
    thread with one atomic exchange. The audio thread then waits only for the
    layers a worker has already started: a worker that is late, or not
    scheduled at all, finds nothing left to take, so it never delays a block
    by more than the layer it holds. Nothing here allocates or takes a lock
    once the workers run.

    Waking a sleeping thread can cost a good part of a sub-block (tens of
    microseconds, more in a virtual machine), so a worker that has learnt how
    often sub-blocks come is awake when the next one is due: it sleeps
    through most of the gap, with a timeout, and spins for a short, bounded
    window around the expected time. When the gap is no longer than the
    work, it spins through it. A sub-block that does not come in the window
    finds the worker asleep, to be woken as before, so an idle or stopped
    rack costs no spinning. */
class LayerWorkers
{
public:
    static constexpr int maxLayers = 4;

    /** What a worker runs: one layer of the open sub-block. Called on the
        audio thread or on a worker, never twice for one layer of one
        sub-block. */
    struct Job
    {
        virtual ~Job() = default;
        virtual void renderLayer (int layer) noexcept = 0;
    };

    explicit LayerWorkers (Job& jobToRun);
    ~LayerWorkers();

    /** Cores minus one, at most three: the audio thread is the other one. */
    static int workersForThisMachine();

    /** Starts `numWorkers` threads, unless as many already run. They take
        the scheduling policy and priority of the thread that renders once it
        first wakes them, where the system grants it (on a Mac or BSD, where
        that is not read, real-time priority from the start). Not on the audio
        thread, and not while it renders. */
    void start (int numWorkers);

    /** Stops and joins the workers. Not while the audio thread renders. */
    void stop();

    /** How many workers run; any thread. */
    int numRunning() const noexcept { return running.load (std::memory_order_acquire); }

    /** Audio thread: renders the layers whose bits are set in `layers`, with
        the help of the workers, and returns once every one is rendered. */
    void render (unsigned layers) noexcept;

    /** The time from waking a worker to its first look for work, smoothed;
        what a sub-block must at least gain for the workers to pay. */
    double wakeUpSeconds() const noexcept { return wakeUp.load (std::memory_order_relaxed); }

    /** Lets a long serial stretch forget an old, slow wake-up, so that the
        workers are tried again. Audio thread. */
    void forgetSlowWakeUps() noexcept;

    /** How many of the last times between sub-blocks the workers remember. */
    static constexpr int gapsRemembered = 8;
    using Gaps = std::array<juce::int64, gapsRemembered>;

    /** The time between sub-blocks a worker expects from the last ones
        (zero where none was measured yet): the next to shortest, or the
        only one. */
    static juce::int64 expectedGap (const Gaps& recent) noexcept;

    /** A thread's scheduling policy and priority that could not be read. */
    static constexpr int unknownScheduling = -1;

    /** The workers take the scheduling of the thread that renders when it
        first does, and look at it again after this many sub-blocks. */
    static constexpr int subBlocksBetweenSchedulingLooks = 1024;

    /** Layers the workers (not the audio thread) rendered since the start. */
    std::atomic<long> layersByWorkers { 0 };

    /** Called on a worker around each layer it renders; set before the
        workers start. A test watches what a worker does with it. */
    static void (*renderBegins)() noexcept;
    static void (*renderEnds)() noexcept;

private:
    enum Claim : int
    {
        idle = 0,
        open = 1,
        taken = 2
    };

    Job& job;
    std::array<std::atomic<int>, maxLayers> claims {};
    Semaphore wake, finished;
    std::atomic<bool> quitting { false };
    std::atomic<int> running { 0 };
    std::atomic<juce::int64> wokenAt { 0 };
    std::atomic<juce::int64> interval { 0 }; // ticks between sub-blocks given to workers, the next to shortest of recentGaps
    Gaps recentGaps {};                      // audio thread's; zero where none was measured yet
    int nextGap = 0;
    std::thread::id renderThread;                            // the audio thread's, as it last rendered
    int untilSchedulingLook = 0;                             // sub-blocks until it is looked at again
    std::atomic<int> renderScheduling { unknownScheduling }; // its policy << 8 | priority, for the workers

    std::atomic<double> wakeUp;
    std::vector<std::thread> workers;

    bool claim (int layer) noexcept;
    void workerLoop();

    /** Worker: returns once woken for a sub-block, or told to quit.
        `napLateness` is how late this worker's timed sleeps end, smoothed. */
    void waitForSubBlock (double& napLateness) noexcept;

    JUCE_DECLARE_NON_COPYABLE (LayerWorkers)
};
