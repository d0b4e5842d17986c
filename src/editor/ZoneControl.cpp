/*
 * Builds a layer's zone controls: bars for the key range, velocity range, transpose and MIDI
 * channel, each a LinearBar slider attached to the parameter whose ID is the field name followed
 * by the layer number, plus a LEARN button. The key and channel bars get their own text
 * conversions in place of the parameters' texts. While learning, the control listens to the
 * processor's keyboard state: the first note-on is remembered, and the second sets keyLow and
 * keyHigh to the lower and higher of the two notes. The listener is added in the constructor and
 * removed in the destructor.
 */
#include "editor/ZoneControl.h"

namespace
{
    // These arrays are indexed by field number, so their order must match the order of the field
    // constants used below.
    const char* const fieldIds[] = { "keyLow", "keyHigh", "velocityLow", "velocityHigh", "transpose", "channel" };
    const char* const fieldTips[] = { "Lowest key", "Highest key", "Lowest velocity", "Highest velocity",
                                      "Transpose (semitones)", "MIDI channel" };
    const char* const noteNames[] = { "C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B" };
}

ZoneControl::ZoneControl (ChainProcessor& processorToControl, int layerIndex)
    : processor (processorToControl), layer (layerIndex)
{
    // The control only hosts its bars; clicks between them reach the mixer.
    setInterceptsMouseClicks (false, true);

    // The layer number is appended to each field ID: layer 2 gives "keyLow2".
    const auto digit = juce::String (layer);

    for (size_t f = 0; f < (size_t) numFields; ++f)
    {
        auto& field = fields[f];
        field.setSliderStyle (juce::Slider::LinearBar);
        field.setTextBoxIsEditable (true);
        field.setTooltip (fieldTips[f]);
        field.setComponentID (fieldIds[f] + digit);
        field.setVelocityBasedMode (false);
        field.setMouseDragSensitivity (300);
        addAndMakeVisible (field);
        attachments[f] = std::make_unique<juce::AudioProcessorValueTreeState::SliderAttachment> (processor.parameters,
                                                                                                 fieldIds[f] + digit, field);
    }

    // The attachments install the parameters' own texts; these replace them.
    for (auto f : { keyLow, keyHigh })
    {
        fields[(size_t) f].textFromValueFunction = noteText;
        fields[(size_t) f].valueFromTextFunction = noteValue;
    }

    fields[transpose].textFromValueFunction = transposeText;
    fields[channel].textFromValueFunction = channelText;
    fields[channel].valueFromTextFunction = channelValue;

    // Redraws each bar's text with the conversions just installed.
    for (auto& field : fields)
        field.updateText();

    learnButton.setTooltip ("Play the lowest and then the highest key of this layer");
    learnButton.setClickingTogglesState (false);
    learnButton.onClick = [this] {
        // A second click cancels learning and forgets any first note.
        learning = ! learning;
        firstLearned = -1;
        learnButton.setToggleState (learning, juce::dontSendNotification);
    };
    addAndMakeVisible (learnButton);

    processor.keyboardState.addListener (this);
}

ZoneControl::~ZoneControl()
{
    processor.keyboardState.removeListener (this);
}

void ZoneControl::resized()
{
    // Keys left of the strip's title, velocities right of it, transpose,
    // channel and LEARN between the volume and pan knobs.
    const int cx = getWidth() / 2;

    fields[keyLow].setBounds (cx - 34 - 2 * barWidth - 2, 5, barWidth, barHeight);
    fields[keyHigh].setBounds (cx - 34 - barWidth, 5, barWidth, barHeight);
    fields[velocityLow].setBounds (cx + 34, 5, barWidth, barHeight);
    fields[velocityHigh].setBounds (cx + 36 + barWidth, 5, barWidth, barHeight);
    fields[transpose].setBounds (cx - barWidth / 2, 30, barWidth, barHeight);
    fields[channel].setBounds (cx - barWidth / 2, 50, barWidth, barHeight);
    learnButton.setBounds (cx - barWidth / 2, 70, barWidth, barHeight);
}

juce::String ZoneControl::noteText (double note)
{
    const int n = juce::jlimit (0, 127, juce::roundToInt (note));
    // Octaves start at -2 for note 0: note 60 gives "C3", note 0 "C-2" and note 127 "G8".
    return noteNames[n % 12] + juce::String (n / 12 - 2);
}

double ZoneControl::noteValue (const juce::String& text)
{
    const auto trimmed = text.trim().toUpperCase();

    if (trimmed.isEmpty())
        return 0.0;

    // A bare number is taken as a MIDI note number.
    if (juce::CharacterFunctions::isDigit (trimmed[0]))
        return juce::jlimit (0, 127, trimmed.getIntValue());

    // Indexed by letter - 'A', so A is 9 and G is 7 semitones above C.
    const int letters[] = { 9, 11, 0, 2, 4, 5, 7 }; // A to G
    const auto letter = trimmed[0];

    if (letter < 'A' || letter > 'G')
        return 0.0;

    int semitone = letters[letter - 'A'];
    auto rest = trimmed.substring (1);

    // After upper-casing, a flat written as "b" reads as "B": "Eb3" gives 4 - 1 = 3, then (3 + 2)
    // * 12 + 3 = 63.
    if (rest.startsWith ("#"))
    {
        ++semitone;
        rest = rest.substring (1);
    }
    else if (rest.startsWith ("B"))
    {
        --semitone;
        rest = rest.substring (1);
    }

    // The octave is shifted back by 2 to match noteText, and the result is clamped: "C#-2" gives
    // 1.
    return juce::jlimit (0, 127, (rest.getIntValue() + 2) * 12 + semitone);
}

juce::String ZoneControl::transposeText (double semitones)
{
    const int n = juce::roundToInt (semitones);
    // Positive shifts get a plus sign, so 3 reads "+3"; 0 and negatives show as plain numbers.
    return n > 0 ? "+" + juce::String (n) : juce::String (n);
}

juce::String ZoneControl::channelText (double channelNumber)
{
    const int n = juce::roundToInt (channelNumber);
    // Channel 0 means every channel.
    return n == 0 ? juce::String ("All") : juce::String (n);
}

double ZoneControl::channelValue (const juce::String& text)
{
    // Any text containing "all" gives 0; anything else is clamped to 0 to 16.
    return text.containsIgnoreCase ("all") ? 0.0 : juce::jlimit (0, 16, text.getIntValue());
}

void ZoneControl::handleNoteOn (juce::MidiKeyboardState*, int, int note, float)
{
    // Keys come on the message thread: from the on-screen keyboard, and from
    // the MIDI inputs as the processor shows them on it.
    if (! learning)
        return;

    // The first key is only remembered; the second completes the range in either order.
    if (firstLearned < 0)
    {
        firstLearned = note;
        return;
    }

    setKeyParameter ("keyLow", juce::jmin (firstLearned, note));
    setKeyParameter ("keyHigh", juce::jmax (firstLearned, note));
    learning = false;
    firstLearned = -1;
    learnButton.setToggleState (false, juce::dontSendNotification);
}

void ZoneControl::setKeyParameter (const juce::String& id, int note)
{
    if (auto* parameter = processor.parameters.getParameter (id + juce::String (layer)))
    {
        // The gesture around the change lets the host record it as one edit, and the note is
        // converted to the parameter's normalised value first.
        parameter->beginChangeGesture();
        parameter->setValueNotifyingHost (parameter->convertTo0to1 ((float) note));
        parameter->endChangeGesture();
    }
}
