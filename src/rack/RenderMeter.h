#pragma once

#include <juce_core/juce_core.h>

#include <atomic>

/** The render's health as a player wants to see it: how much of each block's
    period the render took (mean and worst over the last second) and how many
    blocks were lost since the start. Written by the audio thread as atomics,
    read from any thread. */
class RenderMeter
{
public:
    /** Audio thread: one rendered block of `numSamples` at `sampleRate` that
        started at `startTicks` (juce::Time's high-resolution ticks). */
    void rendered (juce::int64 startTicks, int numSamples, double sampleRate) noexcept;

    /** Audio thread: a block the rack could not render. */
    void lost() noexcept { lostBlocks.fetch_add (1, std::memory_order_relaxed); }

    struct Reading
    {
        float meanLoad = 0.0f; // share of the block period, 1 = all of it
        float worstLoad = 0.0f;
        int lostBlocks = 0;
    };

    Reading read() const noexcept;

    /** "Load 12 % (worst 30 %) · 0 lost blocks" */
    static juce::String describe (const Reading& reading);

private:
    // The audio thread's running second.
    double loadSum = 0.0;
    float worst = 0.0f;
    int blocks = 0;
    double seconds = 0.0;

    std::atomic<float> meanLoad { 0.0f }, worstLoad { 0.0f };
    std::atomic<int> lostBlocks { 0 };
};
