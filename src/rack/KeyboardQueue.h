#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <atomic>

/** Carries notes between the on-screen keyboard's state and the render
    without a lock the audio thread could wait on.

    Notes played on the keyboard (on the message thread) reach the render
    through one single-reader, single-writer FIFO; notes that arrive with the
    incoming MIDI go back through another, so that the keyboard still shows
    them. Both hold plain bytes in storage reserved up front. */
class KeyboardQueue : private juce::MidiKeyboardState::Listener
{
public:
    explicit KeyboardQueue (juce::MidiKeyboardState& stateToFollow);
    ~KeyboardQueue() override;

    /** Audio thread: notes of the incoming `midi` are queued for the keyboard
        to show, then the keyboard's own notes join `midi`, spread over the
        block in the order and at the relative times they were played. */
    void processNextMidiBuffer (juce::MidiBuffer& midi, int numSamples) noexcept;

    /** Message thread: shows on the keyboard the notes that came in with the
        incoming MIDI since the last call; true when there were any. */
    bool showIncomingNotes();

    static constexpr int capacity = 1024;

private:
    struct Event
    {
        juce::uint8 bytes[3];
        juce::uint32 milliseconds;
    };

    struct Fifo
    {
        bool push (const Event& event) noexcept;
        bool pop (Event& event) noexcept;
        const Event& at (int index) const noexcept { return events[(size_t) index]; }

        juce::AbstractFifo fifo { capacity };
        std::array<Event, capacity> events {};
    };

    void handleNoteOn (juce::MidiKeyboardState*, int channel, int note, float velocity) override;
    void handleNoteOff (juce::MidiKeyboardState*, int channel, int note, float velocity) override;
    void played (const juce::MidiMessage& message);

    juce::MidiKeyboardState& state;
    Fifo fromKeyboard, toKeyboard;
    bool showing = false;

    JUCE_DECLARE_NON_COPYABLE (KeyboardQueue)
};
