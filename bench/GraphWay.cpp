/*
 * Builds a juce::AudioProcessorGraph that does the rack's work. MIDI input feeds each of the four
 * instruments, and each instrument goes through its own gain node into one summing node, on its
 * own pair of channels. The sum passes through the two effects when the set has them, then through
 * a master gain to the audio output. The constructor wires all of this and prepares the graph;
 * process only hands each block to it.
 */
#include "GraphWay.h"
#include "BenchSettings.h"
#include "GainNode.h"
#include "SumNode.h"

#include <cstdio>

namespace
{
    // The rack's defaults, which the graph copies.
    constexpr float layerVolume = 0.5f;
    constexpr float masterLevel = 0.7f;
}

GraphWay::GraphWay (const PlugInSet& set, int blockSize, juce::AudioPlayHead& transport)
{
    using IOProcessor = juce::AudioProcessorGraph::AudioGraphIOProcessor;

    graph.setPlayHead (&transport);
    // The graph has no audio inputs and two outputs, at the benchmark's rate and this block size.
    graph.setPlayConfigDetails (0, 2, BenchSettings::sampleRate, blockSize);

    const auto midiIn = graph.addNode (std::make_unique<IOProcessor> (IOProcessor::midiInputNode));
    const auto audioOut = graph.addNode (std::make_unique<IOProcessor> (IOProcessor::audioOutputNode));
    const auto master = graph.addNode (std::make_unique<GainNode> (masterLevel, masterLevel));
    const auto sum = graph.addNode (std::make_unique<SumNode>());

    for (int i = 0; i < 4; ++i)
    {
        const auto instrument = addPlugin (set, i);
        const auto gain = graph.addNode (std::make_unique<GainNode> (layerVolume, layerVolume));
        connect (midiIn, juce::AudioProcessorGraph::midiChannelIndex, instrument, juce::AudioProcessorGraph::midiChannelIndex);
        connectStereo (instrument, gain);
        // Layer i feeds inputs 2i and 2i + 1 of the sum node; layer 3, for example, uses inputs 6
        // and 7.
        connect (gain, 0, sum, i * 2);
        connect (gain, 1, sum, i * 2 + 1);
    }

    // Sets with more than four slots hold their effects in slots 4 and 5.
    if (set.numSlots > 4)
    {
        const auto fx1 = addPlugin (set, 4);
        const auto fx2 = addPlugin (set, 5);
        connectStereo (sum, fx1);
        connectStereo (fx1, fx2);
        connectStereo (fx2, master);
    }
    else
    {
        connectStereo (sum, master);
    }
    connectStereo (master, audioOut);
    graph.prepareToPlay (BenchSettings::sampleRate, blockSize);
}

GraphWay::Node::Ptr GraphWay::addPlugin (const PlugInSet& set, int slot)
{
    auto plugin = set.create (slot);
    PlugInSet::negotiateBuses (*plugin, slot >= 4);
    return graph.addNode (std::move (plugin));
}

void GraphWay::connect (const Node::Ptr& from, int fromChannel, const Node::Ptr& to, int toChannel)
{
    // A failed connection is reported on stderr, and building carries on.
    if (! graph.addConnection ({ { from->nodeID, fromChannel }, { to->nodeID, toChannel } }))
        std::fprintf (stderr, "graph: cannot connect %s to %s\n",
                      from->getProcessor()->getName().toRawUTF8(), to->getProcessor()->getName().toRawUTF8());
}

void GraphWay::connectStereo (const Node::Ptr& from, const Node::Ptr& to)
{
    connect (from, 0, to, 0);
    connect (from, 1, to, 1);
}

void GraphWay::process (juce::AudioBuffer<float>& output, juce::MidiBuffer& midi)
{
    graph.processBlock (output, midi);
}
