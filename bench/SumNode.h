#pragma once

#include "support/SilentPlugin.h"

/** Sums the four layers of a processor graph (eight channels in, two out).
    JUCE 7.0.5's graph cannot delay a buffer that several connections sum
    into, so layers of different latency summed by connections alone come
    out of step. */
class SumNode : public SilentPlugin
{
public:
    SumNode();

    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midiMessages) override;
    using SilentPlugin::processBlock;
};
