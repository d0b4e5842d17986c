// The layer workers: every opened layer is rendered exactly once per
// sub-block, by whichever thread claimed it, and is done when the audio
// thread goes on; the workers live while the rack is prepared; and the rack
// only spreads its layers when that pays.

#include "rack/RackRendering.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#if JUCE_LINUX
#include <pthread.h>
#include <sched.h>
#include <unistd.h>
#endif

namespace
{
    /** Counts, per layer, how often it was rendered and by which thread. */
    struct CountingJob : LayerWorkers::Job
    {
        void renderLayer (int layer) noexcept override
        {
            ++rendered[(size_t) layer];

            if (std::this_thread::get_id() != audioThread)
                ++byWorkers;

            // A little work, so that the threads meet.
            for (volatile int k = 0; k < spin; ++k) {}
        }

        std::thread::id audioThread = std::this_thread::get_id();
        std::array<int, LayerWorkers::maxLayers> rendered {};
        std::atomic<int> byWorkers { 0 };
        int spin = 0;
    };

    /** A layer instrument that takes a set time per block, whatever it plays. */
    class BusyInstrument : public ImpulseInstrument
    {
    public:
        explicit BusyInstrument (double secondsPerBlock) : busyFor (secondsPerBlock) {}

        void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midiMessages) override
        {
            const auto until = juce::Time::getMillisecondCounterHiRes() + busyFor * 1000.0;

            while (juce::Time::getMillisecondCounterHiRes() < until) {}

            ImpulseInstrument::processBlock (buffer, midiMessages);
        }

        using ImpulseInstrument::processBlock;

    private:
        const double busyFor;
    };
}

TEST (LayerWorkers, EveryOpenedLayerIsRenderedOnceAndDoneWhenRenderReturns)
{
    for (const int numWorkers : { 0, 1, 3 })
    {
        SCOPED_TRACE ("workers: " + std::to_string (numWorkers));
        CountingJob job;
        LayerWorkers workers (job);
        workers.start (numWorkers);
        ASSERT_EQ (workers.numRunning(), numWorkers);

        std::minstd_rand random (3);
        const bool workersCanHelp = numWorkers > 0 && juce::SystemStats::getNumCpus() > 1;

        // A worker at normal priority may not be scheduled for some
        // milliseconds: the rounds go on until one has taken a layer.
        for (int round = 0; round < 3000 || (workersCanHelp && job.byWorkers.load() == 0 && round < 1000000); ++round)
        {
            const auto layers = (unsigned) (random() % 16);
            job.rendered.fill (0);
            job.spin = (int) (random() % 3000);
            workers.render (layers);

            // Read right after the join: a layer still in a worker's hands
            // would show here as not rendered (and to a thread sanitizer as a race).
            for (int i = 0; i < LayerWorkers::maxLayers; ++i)
                ASSERT_EQ (job.rendered[(size_t) i], (int) ((layers >> i) & 1u)) << "round " << round << ", layer " << i;
        }

        if (workersCanHelp)
            EXPECT_GT (job.byWorkers.load(), 0) << "no worker ever took a layer";
        else
            EXPECT_EQ (job.byWorkers.load(), 0);

        workers.stop();
        EXPECT_EQ (workers.numRunning(), 0);

        // Without workers the audio thread renders every layer itself.
        job.rendered.fill (0);
        workers.render (0xf);
        EXPECT_EQ (job.rendered, (std::array<int, 4> { 1, 1, 1, 1 }));
    }
}

TEST (LayerWorkers, ExpectTheNextSubBlockAfterOneOfTheShortestRecentGaps)
{
    // Gaps in the order they came; zero where none was measured yet.
    struct Row
    {
        const char* name;
        LayerWorkers::Gaps recent;
        juce::int64 expected;
    };

    const Row rows[] = {
        { "none measured yet", {}, 0 },
        { "one gap", { 100 }, 100 },
        { "a steady device", { 100, 101, 99, 100, 102, 100, 101, 100 }, 100 },
        // A host that renders other work between the rack's calls: the long
        // gaps must not move the time the short ones come at.
        { "three short gaps, then a long one", { 200, 210, 205, 600, 200, 208, 203, 590 }, 200 },
        // A late call that the next follows on time makes one short gap.
        { "one short gap after a late call", { 100, 100, 160, 40, 100, 101, 100, 99 }, 99 },
        // Playing slower: once most of the history is the longer period.
        { "a longer period filling the history", { 100, 300, 300, 300, 300, 300, 300, 300 }, 300 },
    };

    for (const auto& row : rows)
        EXPECT_EQ (LayerWorkers::expectedGap (row.recent), row.expected) << row.name;
}

#if JUCE_LINUX
namespace
{
    /** The whole of a file of /proc, whose size reads as zero. */
    std::string readProcFile (const std::filesystem::path& path)
    {
        std::ifstream stream (path);
        return { std::istreambuf_iterator<char> (stream), std::istreambuf_iterator<char>() };
    }

    /** Processor time the layer workers of this process have used, in
        seconds, and how many there are; Linux keeps it per thread, in clock
        ticks. */
    std::pair<double, int> layerWorkersCpuSeconds()
    {
        double seconds = 0.0;
        int found = 0;

        for (const auto& task : std::filesystem::directory_iterator ("/proc/self/task"))
        {
            if (readProcFile (task.path() / "comm").rfind ("VELLIX layer", 0) != 0)
                continue;

            // The name in brackets may hold spaces; utime and stime are the
            // 12th and 13th fields after it.
            const auto stat = juce::String (readProcFile (task.path() / "stat")).fromLastOccurrenceOf (")", false, false);
            const auto fields = juce::StringArray::fromTokens (stat, " ", {});

            if (fields.size() > 13)
            {
                seconds += (double) (fields[12].getLargeIntValue() + fields[13].getLargeIntValue()) / (double) sysconf (_SC_CLK_TCK);
                ++found;
            }
        }

        return { seconds, found };
    }
}

TEST (LayerWorkers, AWorkerStopsSpinningWhenSubBlocksStopComing)
{
    if (LayerWorkers::workersForThisMachine() == 0)
        GTEST_SKIP() << "one core: no workers";

    CountingJob job;
    job.spin = 2000;
    LayerWorkers workers (job);
    workers.start (1);

    // Sub-blocks every millisecond, as a small audio buffer brings them: the
    // worker learns to be awake when the next one is due.
    auto next = std::chrono::steady_clock::now();

    for (int block = 0; block < 300; ++block)
    {
        workers.render (0xf);
        next += std::chrono::milliseconds (1);
        std::this_thread::sleep_until (next);
    }

    // Then none: a worker still spinning would use the whole time.
    const auto [before, numFound] = layerWorkersCpuSeconds();
    ASSERT_EQ (numFound, 1) << "the worker's thread was not found by its name";
    std::this_thread::sleep_for (std::chrono::milliseconds (400));
    EXPECT_LT (layerWorkersCpuSeconds().first - before, 0.05);

    workers.stop();
}

namespace
{
    struct Scheduling
    {
        int policy = -1, priority = -1;

        bool operator== (const Scheduling& other) const { return policy == other.policy && priority == other.priority; }

        friend void PrintTo (const Scheduling& scheduling, std::ostream* stream)
        {
            *stream << "policy " << scheduling.policy << ", priority " << scheduling.priority;
        }
    };

    Scheduling schedulingOfThisThread()
    {
        Scheduling scheduling;
        sched_param parameters {};

        if (pthread_getschedparam (pthread_self(), &scheduling.policy, &parameters) == 0)
            scheduling.priority = parameters.sched_priority;

        return scheduling;
    }

    // What the worker ran as when it last began a layer, packed as
    // policy << 8 | priority, and how many layers it began.
    std::atomic<int> workerScheduling { -1 };
    std::atomic<int> workerLayers { 0 };

    void watchWorkerScheduling() noexcept
    {
        const auto scheduling = schedulingOfThisThread();
        workerScheduling.store (scheduling.policy << 8 | scheduling.priority);
        workerLayers.fetch_add (1);
    }
}

TEST (LayerWorkers, AWorkerRunsAtThePolicyAndPriorityOfTheThreadThatRenders)
{
    if (LayerWorkers::workersForThisMachine() == 0)
        GTEST_SKIP() << "one core: no workers";

    // One set of workers serves device threads in turn, as when the device
    // restarts on a new thread: each time they follow the new one, down as
    // well as up. A worker above a device thread at normal priority would
    // take the core from what that thread makes way for.
    struct Row
    {
        const char* name;
        Scheduling device;
    };

    const Row rows[] = {
        { "normal priority", { SCHED_OTHER, 0 } },
        { "first in, first out at 20", { SCHED_FIFO, 20 } },
        { "round robin at 60", { SCHED_RR, 60 } },
        { "normal priority again", { SCHED_OTHER, 0 } },
    };

    CountingJob job;
    job.spin = 20000;
    LayerWorkers::renderBegins = watchWorkerScheduling;
    LayerWorkers workers (job);
    workers.start (1);
    std::string refused;

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        bool granted = false;
        int layersBefore = 0, layersAfter = 0;

        std::thread device ([&] {
            sched_param parameters {};
            parameters.sched_priority = row.device.priority;
            granted = pthread_setschedparam (pthread_self(), row.device.policy, &parameters) == 0;

            if (! granted)
                return;

            // Past the next look at the thread, until the worker has begun a
            // few layers since. A new thread may have a joined one's
            // identity, so it need not be noticed as new.
            constexpr int blocks = LayerWorkers::subBlocksBetweenSchedulingLooks + 200;
            layersBefore = workerLayers.load();

            for (int block = 0; block < blocks || workerLayers.load() < layersBefore + 4; ++block)
            {
                ASSERT_LT (block, 100000) << "the worker rendered no layer";
                workers.render (0xf);

                if (block == LayerWorkers::subBlocksBetweenSchedulingLooks)
                    layersBefore = workerLayers.load();
            }

            layersAfter = workerLayers.load();
        });

        device.join();

        if (! granted)
        {
            refused += refused.empty() ? row.name : std::string (", ") + row.name;
            continue;
        }

        if (layersAfter <= layersBefore)
        {
            ADD_FAILURE() << "the worker rendered no layer";
            continue;
        }

        const auto seen = workerScheduling.load();
        EXPECT_EQ ((Scheduling { seen >> 8, seen & 0xff }), row.device);
    }

    workers.stop();
    LayerWorkers::renderBegins = nullptr;

    if (! refused.empty())
        GTEST_SKIP() << "the system refused a device thread " << refused;
}
#endif

TEST (LayerWorkers, RunWhileTheRackIsPrepared)
{
    ChainProcessor processor;
    EXPECT_EQ (processor.numLayerWorkers(), 0);

    processor.prepareToPlay (48000.0, 256);
    EXPECT_EQ (processor.numLayerWorkers(), LayerWorkers::workersForThisMachine());
    EXPECT_LE (processor.numLayerWorkers(), 3);
    EXPECT_EQ (LayerWorkers::workersForThisMachine(), juce::jmin (3, juce::SystemStats::getNumCpus() - 1));

    // Prepared again at another size: still as many, not more.
    processor.prepareToPlay (44100.0, 512);
    EXPECT_EQ (processor.numLayerWorkers(), LayerWorkers::workersForThisMachine());

    processor.releaseResources();
    EXPECT_EQ (processor.numLayerWorkers(), 0);

    processor.prepareToPlay (48000.0, 256);
    EXPECT_EQ (processor.numLayerWorkers(), LayerWorkers::workersForThisMachine());
}

TEST (LayerWorkers, TheRackSpreadsItsLayersOnlyWhenThatPays)
{
    if (LayerWorkers::workersForThisMachine() == 0)
        GTEST_SKIP() << "one core: no workers";

    using Threads = ChainProcessor::LayerThreads;

    // The adaptive choice learns from measured times, and on a machine whose
    // other core is busy those times include waits for the core: heavy layers
    // may rightly stop spreading after a while, and a preempted cheap layer
    // may look heavy for a few blocks. So heavy layers are only asked to have
    // spread at all, cheap ones to have stayed mostly serial. One layer or a
    // forced choice never depends on times.
    enum class Spread
    {
        never,
        rarely,
        sometimes,
        mostly
    };

    struct Row
    {
        const char* name;
        Threads threads;
        int numLayers;
        double secondsPerBlock; // of each layer
        Spread spread;
    };

    const Row rows[] = {
        { "adaptive, four heavy layers", Threads::adaptive, 4, 400.0e-6, Spread::sometimes },
        { "adaptive, two heavy layers", Threads::adaptive, 2, 400.0e-6, Spread::sometimes },
        { "adaptive, one heavy layer", Threads::adaptive, 1, 400.0e-6, Spread::never },
        { "adaptive, four cheap layers", Threads::adaptive, 4, 0.0, Spread::rarely },
        { "serial, four heavy layers", Threads::serial, 4, 400.0e-6, Spread::never },
        { "parallel, four cheap layers", Threads::parallel, 4, 0.0, Spread::mostly },
    };

    constexpr int blockSize = 256, numBlocks = 200;

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        ChainProcessor processor;
        processor.setLayerThreads (row.threads);
        processor.prepareToPlay (48000.0, blockSize);

        for (int i = 0; i < row.numLayers; ++i)
            installPlugin (processor, i, std::make_unique<BusyInstrument> (row.secondsPerBlock));

        renderRack (processor, blockSize * numBlocks, blockSize);
        const auto spread = processor.parallelSubBlocks.load();

        switch (row.spread)
        {
            case Spread::never:
                EXPECT_EQ (spread, 0);
                break;
            case Spread::rarely:
                EXPECT_LT (spread, numBlocks / 4);
                break;
            case Spread::sometimes:
                EXPECT_GT (spread, 0);
                break;
            case Spread::mostly:
                EXPECT_GT (spread, numBlocks / 2);
                break;
        }
    }
}
