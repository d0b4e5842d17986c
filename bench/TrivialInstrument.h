#pragma once

#include "support/InProcessPlugins.h"

/** The trivial instrument only adds its impulses, trusting the host to
    clear its buffer, as the rack and the floor do. A graph hands a node a
    buffer that may hold an earlier block, so every way gets one that writes
    its whole output, as real instruments do. */
class TrivialInstrument : public ImpulseInstrument
{
public:
    using ImpulseInstrument::ImpulseInstrument;

    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midiMessages) override;
    using ImpulseInstrument::processBlock;
};
