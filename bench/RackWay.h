#pragma once

#include "PlugInSet.h"
#include "rack/ChainProcessor.h"

/** The rack: ChainProcessor::processBlock, with the set's plug-ins in its
    six slots, its layers rendered on the given threads. Trivial plug-ins are
    put in directly; real ones go through the rack's own loading. */
class RackWay
{
public:
    /** `isolated`: real plug-ins each in a child process of the build's
        vellix-plugin-host. */
    RackWay (const PlugInSet& set, int blockSize, juce::AudioPlayHead& transport, ChainProcessor::LayerThreads threads,
             bool isolated = false);

    void process (juce::AudioBuffer<float>& output, juce::MidiBuffer& midi);

    ChainProcessor rack;
};
