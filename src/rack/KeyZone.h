#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>

/** What one synth layer hears of the rack's MIDI: notes inside its key and
    velocity ranges on its channel, transposed; the controllers of its
    channel. Keeps, per channel and key, the note each key sounds on this
    layer, so that a note-off (and polyphonic aftertouch) reaches exactly the
    layers that played the note-on, transposed alike, even when the zone
    changed in between: no note hangs. Audio thread; a fixed table, nothing
    allocated. */
class KeyZone
{
public:
    struct Settings
    {
        int keyLow = 0, keyHigh = 127;           // inclusive, before transposing
        int velocityLow = 1, velocityHigh = 127; // inclusive
        int transpose = 0;                       // semitones
        int channel = 0;                         // 0 = every channel, else 1-16

        bool hearsChannel (int channelOneToSixteen) const noexcept
        {
            return channel == 0 || channel == channelOneToSixteen;
        }
    };

    KeyZone() noexcept;

    /** Adds to `destination` what this layer hears of `source`, at the same
        sample positions. */
    void filter (const juce::MidiBuffer& source, juce::MidiBuffer& destination, const Settings& settings) noexcept;

    /** Forgets every sounding note, once the layer was told to release them all. */
    void forgetNotes() noexcept;

private:
    // The note that each channel's key sounds on this layer, or -1.
    std::array<std::array<juce::int8, 128>, 16> sounding;
};
