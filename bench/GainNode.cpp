/*
 * A stereo gain stage. prepareToPlay gives each side's smoother a 20 ms ramp. Each block ramps
 * toward whatever targets were last stored, the left target on channel 0 and the right on channel
 * 1.
 */
#include "GainNode.h"

GainNode::GainNode (float left, float right)
    : SilentPlugin (BusesProperties().withInput ("In", juce::AudioChannelSet::stereo(), true).withOutput ("Out", juce::AudioChannelSet::stereo(), true), "Gain"),
      targetLeft (left), targetRight (right)
{
}

void GainNode::prepareToPlay (double sampleRate, int)
{
    gainLeft.reset (sampleRate, 0.02);
    gainRight.reset (sampleRate, 0.02);
    // Jumps straight to the targets, so the first block plays at full gain with no ramp from
    // another value.
    gainLeft.setCurrentAndTargetValue (targetLeft.load());
    gainRight.setCurrentAndTargetValue (targetRight.load());
}

void GainNode::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    gainLeft.setTargetValue (targetLeft.load (std::memory_order_relaxed));
    gainRight.setTargetValue (targetRight.load (std::memory_order_relaxed));
    gainLeft.applyGain (buffer.getWritePointer (0), buffer.getNumSamples());
    gainRight.applyGain (buffer.getWritePointer (1), buffer.getNumSamples());
}
