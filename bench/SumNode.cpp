/*
 * Folds the eight input channels, four stereo layers, into channels 0 and 1 in place, which the
 * node's stereo output then reads.
 */
#include "SumNode.h"

SumNode::SumNode()
    : SilentPlugin (BusesProperties().withInput ("In", juce::AudioChannelSet::discreteChannels (8), true).withOutput ("Out", juce::AudioChannelSet::stereo(), true), "Sum")
{
}

void SumNode::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const int n = buffer.getNumSamples();

    // Layer 0 already sits in channels 0 and 1, so only layers 1 to 3 are added.
    for (int layer = 1; layer < 4; ++layer)
    {
        buffer.addFrom (0, 0, buffer, layer * 2, 0, n);
        buffer.addFrom (1, 0, buffer, layer * 2 + 1, 0, n);
    }
}
