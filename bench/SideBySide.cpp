#include "SideBySide.h"
#include "BenchSettings.h"
#include "support/AllocationWatch.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <pthread.h>
#include <sched.h>
#include <thread>

namespace
{
    /** Audio threads run at real-time priority, so that other processes on
        the machine do not preempt them; the figures are taken the same way.
        Needs the right to do so (root, or an rtprio limit); without it the
        thread runs at normal priority and the report says so. */
    bool makeRealTime()
    {
        sched_param parameters {};
        parameters.sched_priority = 70;
        return pthread_setschedparam (pthread_self(), SCHED_FIFO, &parameters) == 0;
    }
}

SideBySide::SideBySide (const PlugInSet& set, int blockSizeToUse)
    : blockSize (blockSizeToUse),
      floor (set, blockSize, transport),
      serial (set, blockSize, transport, ChainProcessor::LayerThreads::serial),
      parallel (set, blockSize, transport, ChainProcessor::LayerThreads::adaptive),
      graph (set, blockSize, transport)
{
}

SideBySide::Results SideBySide::run (const Chords& chords, Pace pace)
{
    const auto numBlocks = (int) (BenchSettings::secondsPerRun * BenchSettings::sampleRate) / blockSize;
    Results timings;
    std::array<juce::AudioBuffer<float>, numWays> outputs;
    std::array<juce::MidiBuffer, numWays> midi;
    juce::MidiBuffer blockMidi;
    blockMidi.ensureSize (65536);

    for (int w = 0; w < numWays; ++w)
    {
        timings[(size_t) w].blockMicros.reserve ((size_t) numBlocks);
        outputs[(size_t) w].setSize (2, blockSize);
        midi[(size_t) w].ensureSize (65536);
    }

    std::thread audio ([&] {
        realTimePriority = makeRealTime();
        size_t next = 0;
        const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration> (
            std::chrono::duration<double> (blockSize / BenchSettings::sampleRate));
        auto due = std::chrono::steady_clock::now();

        for (int b = 0; b < numBlocks; ++b)
        {
            chords.fill (blockMidi, (juce::int64) b * blockSize, blockSize, next);
            transport.time = (juce::int64) b * blockSize;

            for (int k = 0; k < numWays; ++k)
            {
                const int w = pace == Pace::steady ? k : (b + k) % numWays;

                // Each way in a quarter of the block's time of its own, so
                // that its blocks start a block's time apart whatever the
                // others took, and each after a pause alike. A late way does
                // not make the next ones come sooner to catch up: a device
                // that missed its time goes on at its period.
                if (pace == Pace::steady)
                {
                    std::this_thread::sleep_until (due);
                    due = std::max (due + period / numWays, std::chrono::steady_clock::now());
                }

                auto& out = outputs[(size_t) w];
                auto& events = midi[(size_t) w];
                events.clear();
                events.addEvents (blockMidi, 0, -1, 0);

                // Only this thread allocates while it watches, so the
                // counter's growth is this way's block's.
                const auto allocationsBefore = allocations::counted.load();
                std::chrono::steady_clock::time_point start, end;

                {
                    const allocations::Watch watch;
                    start = std::chrono::steady_clock::now();

                    if (w == floorWay)
                        floor.process (out, events);
                    else if (w == serialWay)
                        serial.process (out, events);
                    else if (w == parallelWay)
                        parallel.process (out, events);
                    else
                        graph.process (out, events);

                    end = std::chrono::steady_clock::now();
                }

                timings[(size_t) w].allocations += allocations::counted.load() - allocationsBefore;
                timings[(size_t) w].blockMicros.push_back (std::chrono::duration<double, std::micro> (end - start).count());
            }

            // The graph does the rack's job: their outputs should agree; the
            // parallel rack's should be the serial one's, sample for sample.
            for (const auto w : { parallelWay, graphWay })
                for (int c = 0; c < 2; ++c)
                    for (int i = 0; i < blockSize; ++i)
                        timings[(size_t) w].peakDifference = juce::jmax (timings[(size_t) w].peakDifference,
                                                                         (double) std::abs (outputs[serialWay].getSample (c, i) - outputs[(size_t) w].getSample (c, i)));
        }
    });

    audio.join();
    timings[parallelWay].parallelBlocks = parallel.rack.parallelSubBlocks.load();
    timings[parallelWay].workerLayers = parallel.rack.layersRenderedByWorkers();
    juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
    return timings;
}
