/*
 * Follows which keys are down and which sustain pedals are held on each of the 16 MIDI channels.
 * follow updates the per-channel key bits and pedal flags from played MIDI. release tells whether
 * one event undoes something tracked and clears it. any reports whether anything is still held,
 * and clear forgets everything.
 */
#include "rack/HeldNotes.h"

namespace
{
    constexpr int sustainPedal = 64;
    constexpr int resetAllControllers = 121;
    constexpr int allSoundOff = 120;
    constexpr int allNotesOff = 123;

    bool isNoteOff (int status, const juce::uint8* data) noexcept
    {
        // A note-on with velocity 0 counts as a note-off.
        return status == 0x80 || (status == 0x90 && (data[2] & 0x7f) == 0);
    }
}

void HeldNotes::follow (const juce::MidiBuffer& midi) noexcept
{
    for (const auto metadata : midi)
    {
        const auto* data = metadata.data;

        // Only three-byte messages carry the notes and controllers tracked here.
        if (metadata.numBytes < 3)
            continue;

        const int status = data[0] & 0xf0;
        const auto channel = (size_t) (data[0] & 0x0f);

        if (status == 0x90 && (data[2] & 0x7f) > 0)
        {
            keys[channel].set ((size_t) (data[1] & 0x7f));
        }
        else if (isNoteOff (status, data))
        {
            keys[channel].reset ((size_t) (data[1] & 0x7f));
        }
        else if (status == 0xb0)
        {
            const int controller = data[1] & 0x7f;

            if (controller == sustainPedal)
                sustain[channel] = (data[2] & 0x7f) >= 64;
            else if (controller == resetAllControllers)
                sustain[channel] = false;
            else if (controller == allNotesOff || controller == allSoundOff)
                keys[channel].reset();
        }
    }
}

void HeldNotes::clear() noexcept
{
    for (auto& channel : keys)
        channel.reset();

    sustain.reset();
}

bool HeldNotes::release (const juce::uint8* data, int numBytes) noexcept
{
    if (numBytes < 3)
        return false;

    const int status = data[0] & 0xf0;
    const auto channel = (size_t) (data[0] & 0x0f);

    if (isNoteOff (status, data))
    {
        const auto key = (size_t) (data[1] & 0x7f);

        // Returns false for a key that is not held, so a note-off counts only once.
        if (! keys[channel][key])
            return false;

        keys[channel].reset (key);
        return true;
    }

    // A pedal release or a controller reset counts only while that channel's pedal is held;
    // all-notes-off is not counted here.
    if (status == 0xb0 && sustain[channel])
    {
        const int controller = data[1] & 0x7f;

        if ((controller == sustainPedal && (data[2] & 0x7f) < 64) || controller == resetAllControllers)
        {
            sustain[channel] = false;
            return true;
        }
    }

    return false;
}

bool HeldNotes::any() const noexcept
{
    if (sustain.any())
        return true;

    for (const auto& channel : keys)
        if (channel.any())
            return true;

    return false;
}
