#pragma once

#include "support/SilentPlugin.h"

#include <atomic>

/** The gains a JUCE developer would put after each layer and before the
    output of a processor graph: left and right factors smoothed over 20 ms. */
class GainNode : public SilentPlugin
{
public:
    GainNode (float left, float right);

    void prepareToPlay (double sampleRate, int maximumBlockSize) override;
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midiMessages) override;
    using SilentPlugin::processBlock;

    std::atomic<float> targetLeft, targetRight;

private:
    juce::SmoothedValue<float> gainLeft, gainRight;
};
