#include "rack/KeyboardQueue.h"

namespace
{
    // Notes played longer ago than this before the newest one are not
    // replayed when the render starts late, as the keyboard state itself
    // forgets them.
    constexpr juce::uint32 stalePlayMilliseconds = 500;
}

bool KeyboardQueue::Fifo::push (const Event& event) noexcept
{
    const auto scope = fifo.write (1);

    if (scope.blockSize1 > 0)
        events[(size_t) scope.startIndex1] = event;
    else if (scope.blockSize2 > 0)
        events[(size_t) scope.startIndex2] = event;
    else
        return false;

    return true;
}

bool KeyboardQueue::Fifo::pop (Event& event) noexcept
{
    const auto scope = fifo.read (1);

    if (scope.blockSize1 > 0)
        event = events[(size_t) scope.startIndex1];
    else if (scope.blockSize2 > 0)
        event = events[(size_t) scope.startIndex2];
    else
        return false;

    return true;
}

KeyboardQueue::KeyboardQueue (juce::MidiKeyboardState& stateToFollow)
    : state (stateToFollow)
{
    state.addListener (this);
}

KeyboardQueue::~KeyboardQueue()
{
    state.removeListener (this);
}

void KeyboardQueue::handleNoteOn (juce::MidiKeyboardState*, int channel, int note, float velocity)
{
    played (juce::MidiMessage::noteOn (channel, note, velocity));
}

void KeyboardQueue::handleNoteOff (juce::MidiKeyboardState*, int channel, int note, float velocity)
{
    played (juce::MidiMessage::noteOff (channel, note, velocity));
}

void KeyboardQueue::played (const juce::MidiMessage& message)
{
    // Notes the render reported are already in the render.
    if (showing)
        return;

    Event event {};
    std::copy (message.getRawData(), message.getRawData() + 3, event.bytes);
    event.milliseconds = juce::Time::getMillisecondCounter();

    // A full queue means the render has not run for a long while; the
    // keyboard state still shows what is held, and the next PANIC resets it.
    fromKeyboard.push (event);
}

void KeyboardQueue::processNextMidiBuffer (juce::MidiBuffer& midi, int numSamples) noexcept
{
    for (const auto metadata : midi)
    {
        if (metadata.numBytes != 3)
            continue;

        const int status = metadata.data[0] & 0xf0;

        if (status != 0x80 && status != 0x90)
            continue;

        Event event {};
        std::copy (metadata.data, metadata.data + 3, event.bytes);
        toKeyboard.push (event);
    }

    int start1, size1, start2, size2;
    fromKeyboard.fifo.prepareToRead (capacity, start1, size1, start2, size2);

    if (size1 + size2 == 0)
        return;

    // The keyboard's notes are spread over the block as they were played:
    // the first at sample 0, the others at their distance from it, scaled so
    // that the newest lands inside the block.
    const auto firstTime = fromKeyboard.at (start1).milliseconds;
    const auto lastTime = (size2 > 0 ? fromKeyboard.at (start2 + size2 - 1) : fromKeyboard.at (start1 + size1 - 1)).milliseconds;
    const double scale = numSamples / (double) ((lastTime - firstTime) + 1);

    const auto add = [&] (int start, int size) {
        for (int i = start; i < start + size; ++i)
        {
            const auto& event = fromKeyboard.at (i);

            if (lastTime - event.milliseconds > stalePlayMilliseconds)
                continue;

            const int position = juce::jlimit (0, numSamples - 1,
                                               juce::roundToInt ((double) (event.milliseconds - firstTime) * scale));
            midi.addEvent (event.bytes, 3, position);
        }
    };

    add (start1, size1);
    add (start2, size2);
    fromKeyboard.fifo.finishedRead (size1 + size2);
}

bool KeyboardQueue::showIncomingNotes()
{
    const juce::ScopedValueSetter<bool> reporting (showing, true);
    Event event;
    bool any = false;

    while (toKeyboard.pop (event))
    {
        state.processNextMidiEvent (juce::MidiMessage (event.bytes[0], event.bytes[1], event.bytes[2]));
        any = true;
    }

    return any;
}
