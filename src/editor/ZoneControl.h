#pragma once

#include "rack/ChainProcessor.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <memory>

/** One synth layer's key zone in its mixer strip: lowest and highest key as
    note names, lowest and highest velocity, transpose and MIDI channel, each
    a small bar that is dragged or clicked to type into, and "LEARN", after
    which the next two keys played (on the on-screen keyboard or a MIDI
    input) become the lowest and highest key. */
class ZoneControl : public juce::Component,
                    private juce::MidiKeyboardState::Listener
{
public:
    ZoneControl (ChainProcessor& processor, int layer);
    ~ZoneControl() override;

    void resized() override;

    /** Where the controls go, in the coordinates of the mixer strip whose
        centre is `centreX`; the control itself covers the whole strip. */
    static constexpr int barWidth = 36, barHeight = 16;

    /** "C3" for 60, as the keyboard names keys. */
    static juce::String noteText (double note);
    /** A note name with an octave ("C#3", "Eb-1"), or a note number. */
    static double noteValue (const juce::String& text);
    static juce::String transposeText (double semitones);
    static juce::String channelText (double channel);
    static double channelValue (const juce::String& text);

    enum Field
    {
        keyLow,
        keyHigh,
        velocityLow,
        velocityHigh,
        transpose,
        channel,
        numFields
    };

    ChainProcessor& processor;
    const int layer;
    std::array<juce::Slider, numFields> fields;
    juce::TextButton learnButton { "LEARN" };

    /** Whether LEARN waits for keys, and the first key it heard (-1: none yet). */
    bool learning = false;
    int firstLearned = -1;

    // Declared after the controls so that they go first.
    std::array<std::unique_ptr<juce::AudioProcessorValueTreeState::SliderAttachment>, numFields> attachments;

private:
    void handleNoteOn (juce::MidiKeyboardState*, int channel, int note, float velocity) override;
    void handleNoteOff (juce::MidiKeyboardState*, int, int, float) override {}
    void setKeyParameter (const juce::String& id, int note);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ZoneControl)
};
