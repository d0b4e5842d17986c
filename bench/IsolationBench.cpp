// vellix-isolation-bench: what hosting each plug-in in a child process costs
// the audio thread.
//
// Two racks hold the same six Debian LV2 plug-ins (four instruments, two
// effects: the "real" set of vellix-bench) and play the same chords: one
// with its plug-ins in this process, one with each in a child process of
// vellix-plugin-host. A thread paced like an audio device (one block per
// block period, at real-time priority where allowed) renders one block of
// each rack per period, alternating which goes first, at 64, 128 and 512
// frames. Per block it measures the wall time of each rack's processBlock;
// the overhead is the isolated rack's time minus the in-process one's, at
// the median and at the 99th percentile, as a share of the block period.
// The two racks' outputs are not compared: Dragonfly Room Reverb draws on
// the C library's process-wide random numbers, so it sounds slightly
// different in another process whatever the host does.
//
//   vellix-isolation-bench [seconds per block size]   (default 15)

#include "BlockStatistics.h"
#include "Chords.h"
#include "PlugInSet.h"
#include "RackWay.h"
#include "Transport.h"
#include "hosting/IsolatedPlugin.h"
#include "rack/Hosted.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <pthread.h>
#include <sched.h>
#include <thread>
#include <time.h>

namespace
{
    constexpr double sampleRate = 48000.0;

    struct Row
    {
        int block = 0;
        BlockStatistics inProcess, isolated;
        int missedBlocks = 0; // blocks the isolated rack's children missed, summed over its six
        bool realTime = false;
    };

    void sleepUntil (const timespec& when)
    {
        while (clock_nanosleep (CLOCK_MONOTONIC, TIMER_ABSTIME, &when, nullptr) != 0)
        {
        }
    }

    timespec plus (timespec t, long nanoseconds)
    {
        t.tv_nsec += nanoseconds;

        while (t.tv_nsec >= 1000000000L)
        {
            t.tv_nsec -= 1000000000L;
            ++t.tv_sec;
        }

        return t;
    }

    Row measure (const PlugInSet& set, int block, double seconds, const Chords& chords)
    {
        Transport transport;
        RackWay inProcess (set, block, transport, ChainProcessor::LayerThreads::adaptive, false);
        RackWay isolated (set, block, transport, ChainProcessor::LayerThreads::adaptive, true);

        Row row;
        row.block = block;
        const int numBlocks = (int) (seconds * sampleRate) / block;
        std::vector<double> inProcessMicros, isolatedMicros;
        inProcessMicros.reserve ((size_t) numBlocks);
        isolatedMicros.reserve ((size_t) numBlocks);

        std::thread device ([&] {
            sched_param parameters {};
            parameters.sched_priority = 70;
            row.realTime = pthread_setschedparam (pthread_self(), SCHED_FIFO, &parameters) == 0;

            juce::AudioBuffer<float> outA (2, block), outB (2, block);
            juce::MidiBuffer blockMidi, midiA, midiB;
            blockMidi.ensureSize (65536);
            midiA.ensureSize (65536);
            midiB.ensureSize (65536);
            size_t next = 0;

            const auto period = (long) std::llround (1.0e9 * block / sampleRate);
            timespec due {};
            clock_gettime (CLOCK_MONOTONIC, &due);

            for (int b = 0; b < numBlocks; ++b)
            {
                due = plus (due, period);
                sleepUntil (due);

                chords.fill (blockMidi, (juce::int64) b * block, block, next);
                transport.time = (juce::int64) b * block;

                const auto renderOne = [&] (RackWay& way, juce::AudioBuffer<float>& out, juce::MidiBuffer& midi) {
                    midi.clear();
                    midi.addEvents (blockMidi, 0, -1, 0);
                    const auto start = std::chrono::steady_clock::now();
                    way.process (out, midi);
                    return std::chrono::duration<double, std::micro> (std::chrono::steady_clock::now() - start).count();
                };

                double a = 0.0, i = 0.0;

                if (b % 2 == 0)
                {
                    a = renderOne (inProcess, outA, midiA);
                    i = renderOne (isolated, outB, midiB);
                }
                else
                {
                    i = renderOne (isolated, outB, midiB);
                    a = renderOne (inProcess, outA, midiA);
                }

                inProcessMicros.push_back (a);
                isolatedMicros.push_back (i);
            }
        });

        device.join();
        juce::MessageManager::getInstance()->runDispatchLoopUntil (20);

        {
            const juce::ScopedLock sl (isolated.rack.lock);

            for (const auto& slot : isolated.rack.slots)
                if (slot.hosted != nullptr && slot.hosted->isolated != nullptr)
                    row.missedBlocks += slot.hosted->isolated->missedBlocks();
        }
        row.inProcess = BlockStatistics (std::move (inProcessMicros));
        row.isolated = BlockStatistics (std::move (isolatedMicros));
        return row;
    }
}

int main (int argc, char* argv[])
{
    const double seconds = argc > 1 ? juce::jlimit (1.0, 600.0, juce::String (argv[1]).getDoubleValue()) : 15.0;

    juce::ScopedJuceInitialiser_GUI juce;
    PlugInSet real;

    if (! PlugInSet::real (real))
        return 1;

    const Chords chords;
    std::vector<Row> rows;

    for (const int block : { 64, 128, 512 })
        rows.push_back (measure (real, block, seconds, chords));

    std::printf ("vellix-isolation-bench: six LV2 plug-ins (set \"real\"), %.0f s per block size, one block of each rack per period\n", seconds);
    std::printf ("rendering thread: %s\n", rows.front().realTime ? "real-time priority (SCHED_FIFO)" : "normal priority (no right to real-time)");
    std::printf ("times in us per block; overhead = isolated - in-process, as a share of the block period; "
                 "missed: blocks a child of the isolated rack did not answer in time (that slot played silence), summed over the six\n\n");
    std::printf ("%5s %8s | %-26s | %-26s | %-22s | %8s\n", "block", "period", "in-process med/p99/worst", "isolated med/p99/worst",
                 "overhead med / p99", "missed");

    for (const auto& row : rows)
    {
        const auto period = 1.0e6 * row.block / sampleRate;
        const auto overheadMedian = (row.isolated.median() - row.inProcess.median()) / period;
        const auto overheadP99 = (row.isolated.percentile (0.99) - row.inProcess.percentile (0.99)) / period;

        std::printf ("%5d %8.1f | %7.1f %8.1f %9.1f | %7.1f %8.1f %9.1f | %8.1f %% / %7.1f %% | %8d\n",
                     row.block, period,
                     row.inProcess.median(), row.inProcess.percentile (0.99), row.inProcess.worst(),
                     row.isolated.median(), row.isolated.percentile (0.99), row.isolated.worst(),
                     100.0 * overheadMedian, 100.0 * overheadP99, row.missedBlocks);
    }

    for (const auto& row : rows)
    {
        if (row.block != 128)
            continue;

        const auto period = 1.0e6 * row.block / sampleRate;
        const auto overheadMedian = (row.isolated.median() - row.inProcess.median()) / period;
        const auto overheadP99 = (row.isolated.percentile (0.99) - row.inProcess.percentile (0.99)) / period;
        std::printf ("\ntarget at 128 frames: overhead median <= 10 %% (%s), p99 <= 25 %% (%s)\n",
                     overheadMedian <= 0.10 ? "met" : "NOT met", overheadP99 <= 0.25 ? "met" : "NOT met");
    }

    return 0;
}
