/*
 * Reports a transport that is always playing at 120 bpm, positioned at the sample count held in
 * time.
 */
#include "Transport.h"
#include "BenchSettings.h"

juce::Optional<juce::AudioPlayHead::PositionInfo> Transport::getPosition() const
{
    PositionInfo position;
    position.setIsPlaying (true);
    position.setBpm (120.0);
    position.setTimeInSamples (time);
    position.setTimeInSeconds ((double) time / BenchSettings::sampleRate);
    // At 120 beats a minute two beats pass each second, so one second of samples gives a PPQ
    // position of 2.0.
    position.setPpqPosition ((double) time / BenchSettings::sampleRate * 2.0);
    return position;
}
