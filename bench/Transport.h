#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

/** The host's transport, the same for the three ways: playing at 120 beats
    a minute from the start of the current block, which the rendering thread
    sets in `time` before each block. */
class Transport : public juce::AudioPlayHead
{
public:
    juce::Optional<PositionInfo> getPosition() const override;

    juce::int64 time = 0;
};
