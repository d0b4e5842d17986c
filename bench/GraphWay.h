#pragma once

#include "PlugInSet.h"

/** The rack's job done the way a JUCE developer would build it, as a
    juce::AudioProcessorGraph: a gain/pan node per layer smoothed over 20 ms,
    the layers summed, two effects in series, a master gain node, and the
    graph's own latency compensation. */
class GraphWay
{
public:
    GraphWay (const PlugInSet& set, int blockSize, juce::AudioPlayHead& transport);

    void process (juce::AudioBuffer<float>& output, juce::MidiBuffer& midi);

private:
    using Node = juce::AudioProcessorGraph::Node;

    Node::Ptr addPlugin (const PlugInSet& set, int slot);
    void connect (const Node::Ptr& from, int fromChannel, const Node::Ptr& to, int toChannel);
    void connectStereo (const Node::Ptr& from, const Node::Ptr& to);

    juce::AudioProcessorGraph graph;
};
