#pragma once

#include "PlugInSet.h"

#include <memory>
#include <vector>

/** The floor: the plug-ins called directly in a tight loop, the layers
    summed, the two effects applied in place. What the plug-ins cost by
    themselves. */
class FloorWay
{
public:
    FloorWay (const PlugInSet& set, int blockSize, juce::AudioPlayHead& transport);

    void process (juce::AudioBuffer<float>& output, const juce::MidiBuffer& midi);

private:
    std::vector<std::unique_ptr<juce::AudioPluginInstance>> plugins;
    std::vector<juce::AudioBuffer<float>> buffers;
    juce::MidiBuffer layerMidi, effectMidi;
};
