/*
 * Passes a layer's share of a MIDI buffer on: system messages always, other channel messages by
 * channel, note-ons only inside the zone and transposed. Each accepted note-on records its
 * transposed note in `sounding`, and later note-offs and polyphonic aftertouch for that key are
 * rewritten to it; -1 marks a key that sounds nothing, so the constructor starts from an empty
 * table.
 */
#include "rack/KeyZone.h"

KeyZone::KeyZone() noexcept
{
    forgetNotes();
}

void KeyZone::forgetNotes() noexcept
{
    for (auto& channel : sounding)
        channel.fill (-1);
}

void KeyZone::filter (const juce::MidiBuffer& source, juce::MidiBuffer& destination, const Settings& settings) noexcept
{
    for (const auto metadata : source)
    {
        const auto* data = metadata.data;
        const int position = metadata.samplePosition;
        // An empty event gets status 0 and so passes through as a system message.
        const int status = metadata.numBytes > 0 ? (data[0] & 0xf0) : 0;

        // System messages belong to every layer.
        if (status < 0x80 || status == 0xf0)
        {
            destination.addEvent (data, metadata.numBytes, position);
            continue;
        }

        const int channel = data[0] & 0x0f;
        // A note event shorter than three bytes takes the controller path and is passed on by
        // channel only.
        const bool isNote = (status == 0x80 || status == 0x90 || status == 0xa0) && metadata.numBytes >= 3;

        if (! isNote)
        {
            // Settings number channels 1-16, with 0 meaning every channel.
            if (settings.hearsChannel (channel + 1))
                destination.addEvent (data, metadata.numBytes, position);

            continue;
        }

        const int key = data[1] & 0x7f;
        const int velocity = data[2] & 0x7f;
        auto& note = sounding[(size_t) channel][(size_t) key];

        // A note-on with velocity 0 is a note-off and falls through to the release path.
        if (status == 0x90 && velocity > 0)
        {
            // Key 120 with transpose 12 gives 132, outside 0-127, so the note-on is dropped.
            const int transposed = key + settings.transpose;

            if (! settings.hearsChannel (channel + 1)
                || key < settings.keyLow || key > settings.keyHigh
                || velocity < settings.velocityLow || velocity > settings.velocityHigh
                || ! juce::isPositiveAndBelow (transposed, 128))
                continue;

            // The key struck again after the zone moved: the note it sounded
            // before would never get its note-off.
            if (note >= 0 && note != transposed)
            {
                const juce::uint8 release[] = { (juce::uint8) (0x80 | channel), (juce::uint8) note, 0 };
                destination.addEvent (release, 3, position);
            }

            const juce::uint8 bytes[] = { data[0], (juce::uint8) transposed, data[2] };
            destination.addEvent (bytes, 3, position);
            note = (juce::int8) transposed;
            continue;
        }

        // Note-offs and polyphonic aftertouch follow their note-on.
        if (note < 0)
            continue;

        // The recorded note replaces the key, so the release matches the transposition of its
        // note-on even if the transpose changed since.
        const juce::uint8 bytes[] = { data[0], (juce::uint8) note, data[2] };
        destination.addEvent (bytes, 3, position);

        // Only note-offs end the note; aftertouch leaves it sounding.
        if (status != 0xa0)
            note = -1;
    }
}
