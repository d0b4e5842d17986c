/*
 * Measures how much of each block's period the render took, and gathers the figures over a second
 * of audio on the audio thread. Once a second's worth of blocks has passed, it publishes the mean
 * and worst through relaxed atomics and starts the next second; read and describe serve any
 * thread.
 */
#include "rack/RenderMeter.h"

void RenderMeter::rendered (juce::int64 startTicks, int numSamples, double sampleRate) noexcept
{
    if (numSamples <= 0 || sampleRate <= 0.0)
        return;

    const auto took = juce::Time::highResolutionTicksToSeconds (juce::Time::getHighResolutionTicks() - startTicks);
    const double period = numSamples / sampleRate;
    // For example, 512 samples at 48 kHz is a period of about 10.67 ms; a render that took 2.1 ms
    // gives a load of about 0.2.
    const auto load = (float) (took / period);

    loadSum += load;
    worst = juce::jmax (worst, load);
    ++blocks;
    seconds += period;

    // `seconds` counts audio time, not wall-clock time, so the one-second window follows the
    // blocks that were rendered.
    if (seconds >= 1.0)
    {
        meanLoad.store ((float) (loadSum / blocks), std::memory_order_relaxed);
        worstLoad.store (worst, std::memory_order_relaxed);
        loadSum = 0.0;
        worst = 0.0f;
        blocks = 0;
        seconds = 0.0;
    }
}

RenderMeter::Reading RenderMeter::read() const noexcept
{
    return { meanLoad.load (std::memory_order_relaxed),
             worstLoad.load (std::memory_order_relaxed),
             lostBlocks.load (std::memory_order_relaxed) };
}

juce::String RenderMeter::describe (const Reading& reading)
{
    // Rounds to a whole percent: 0.126 becomes "13 %".
    const auto percent = [] (float share) { return juce::String (juce::roundToInt (share * 100.0f)) + " %"; };

    return "Load " + percent (reading.meanLoad) + " (worst " + percent (reading.worstLoad) + ")"
        + juce::String::fromUTF8 (" \xc2\xb7 ") + juce::String (reading.lostBlocks)
        + (reading.lostBlocks == 1 ? " lost block" : " lost blocks");
}
