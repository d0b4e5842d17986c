/*
 * Clears the buffer first, so that only this block's impulses remain.
 */
#include "TrivialInstrument.h"

void TrivialInstrument::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midiMessages)
{
    buffer.clear();
    ImpulseInstrument::processBlock (buffer, midiMessages);
}
