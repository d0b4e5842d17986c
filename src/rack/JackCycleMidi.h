#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#if JUCE_JACK
namespace juce
{
    /** The events of the JACK MIDI input in the cycle being processed, at
        their sample positions in the block, while JUCE's JACK device runs its
        audio callback; null on any other thread, and whenever the device is
        not JACK. Defined by cmake/patches/juce-jack-ports-and-midi.patch in
        JUCE's JACK device. */
    const MidiBuffer* getJackMidiInputOfThisCycle() noexcept;
}
#endif
