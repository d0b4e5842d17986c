#include "TwoThreadFloor.h"
#include "BenchSettings.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <pthread.h>
#include <sched.h>
#include <thread>
#include <utility>

namespace
{
    using Clock = std::chrono::steady_clock;

    /** As the rendering thread of the other ways: real-time where allowed. */
    void makeRealTime()
    {
        sched_param parameters {};
        parameters.sched_priority = 70;
        pthread_setschedparam (pthread_self(), SCHED_FIFO, &parameters);
    }

    constexpr int rounds = 5;
}

TwoThreadFloor::TwoThreadFloor (const PlugInSet& set, int blockSizeToUse, juce::AudioPlayHead& transport)
    : blockSize (blockSizeToUse)
{
    constexpr auto sampleRate = BenchSettings::sampleRate;

    // The first group plays on one thread, the second on two.
    for (int i = 0; i < 2 * perGroup; ++i)
    {
        instruments.push_back (set.create (i % perGroup));
        auto& instrument = *instruments.back();
        instrument.setPlayHead (&transport);
        PlugInSet::negotiateBuses (instrument, false);
        instrument.setRateAndBufferSizeDetails (sampleRate, blockSize);
        instrument.prepareToPlay (sampleRate, blockSize);
        buffers.emplace_back (juce::jmax (2, instrument.getTotalNumOutputChannels(), instrument.getTotalNumInputChannels()), blockSize);
        midi.emplace_back();
        midi.back().ensureSize (65536);
        nextEvent.push_back (0);
    }
}

void TwoThreadFloor::render (int first, int last, juce::int64 from, int numBlocks, const Chords& chords)
{
    for (int b = 0; b < numBlocks; ++b)
    {
        for (int i = first; i < last; ++i)
        {
            auto& buffer = buffers[(size_t) i];
            buffer.clear();
            chords.fill (midi[(size_t) i], from + (juce::int64) b * blockSize, blockSize, nextEvent[(size_t) i]);
            instruments[(size_t) i]->processBlock (buffer, midi[(size_t) i]);
        }
    }
}

double TwoThreadFloor::measure (const Chords& chords, double secondsPerRound)
{
    const int numBlocks = juce::jmax (1, (int) (secondsPerRound * BenchSettings::sampleRate) / blockSize);
    const auto length = (juce::int64) numBlocks * blockSize;
    std::vector<std::pair<double, double>> ratios; // two threads over one, one thread's time

    for (int round = 0; round < rounds; ++round)
    {
        double one = 0.0, two = 0.0;

        // One thread and two over the same stretch of chords, each group of
        // instruments on its own; which goes first alternates, so that
        // neither always finds the caches as the other left them.
        const auto from = position;
        position += length;

        for (const int numThreads : { 1 + round % 2, 2 - round % 2 })
        {
            std::atomic<int> ready { 0 };
            std::array<Clock::time_point, 2> started, ended;

            // The threads meet before they start, so that neither waits for
            // this one, which does not run at real-time priority.
            const auto playHalf = [&] (int thread) {
                makeRealTime();
                ready.fetch_add (1);

                // Yielding, so that a thread waiting on the core the other
                // needs (one core, or both placed on one) lets it run.
                while (ready.load() < numThreads)
                    std::this_thread::yield();

                started[(size_t) thread] = Clock::now();
                const int first = numThreads == 1 ? 0 : perGroup + thread * perGroup / 2;
                render (first, first + perGroup / numThreads, from, numBlocks, chords);
                ended[(size_t) thread] = Clock::now();
            };

            std::vector<std::thread> threads;

            for (int t = 0; t < numThreads; ++t)
                threads.emplace_back (playHalf, t);

            for (auto& thread : threads)
                thread.join();

            const auto first = numThreads == 1 ? started[0] : std::min (started[0], started[1]);
            const auto last = numThreads == 1 ? ended[0] : std::max (ended[0], ended[1]);
            (numThreads == 1 ? one : two) = std::chrono::duration<double> (last - first).count();
        }

        // The chords end; the instruments go on from the start.
        if (position + length > (juce::int64) (BenchSettings::secondsPerRun * BenchSettings::sampleRate))
        {
            position = 0;
            std::fill (nextEvent.begin(), nextEvent.end(), (size_t) 0);
        }

        ratios.emplace_back (two / one, one);
    }

    std::sort (ratios.begin(), ratios.end());
    const auto& median = ratios[ratios.size() / 2];
    oneThreadMicrosPerBlock = median.second * 1.0e6 / numBlocks;
    return median.first;
}
