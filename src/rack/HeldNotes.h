#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <bitset>

/** The keys held down and the sustain pedals held, per MIDI channel, as a
    stream of MIDI has left them. Audio thread; a fixed table, nothing
    allocated. */
class HeldNotes
{
public:
    /** Follows the note-ons, note-offs and sustain pedal changes of `midi`. */
    void follow (const juce::MidiBuffer& midi) noexcept;

    /** Forgets everything held: after a reset, or once another rack took it over. */
    void clear() noexcept;

    /** Whether this event ends something held here (the release of a held key,
        or of a held sustain pedal); if so, it is no longer held. */
    bool release (const juce::uint8* data, int numBytes) noexcept;

    /** Whether any key or sustain pedal is held. */
    bool any() const noexcept;

    bool isHeld (int channel, int key) const noexcept { return keys[(size_t) channel][(size_t) key]; }
    bool isSustained (int channel) const noexcept { return sustain[(size_t) channel]; }

private:
    std::array<std::bitset<128>, 16> keys;
    std::bitset<16> sustain;
};
