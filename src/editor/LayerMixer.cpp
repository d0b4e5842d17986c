/*
 * A panel of four strips, one per layer, each holding volume and pan knobs, mute and solo toggles
 * and a key-zone control. Every control is bound to a parameter whose id is a word followed by the
 * layer's 0-based digit. The knobs replace the parameter texts with the percentage and left/right
 * formats defined here, and these functions also turn typed text back into values. The panel
 * itself holds only the controls and their attachments; resized and paint share the same strip
 * geometry, so labels line up under the knobs.
 */
#include "editor/LayerMixer.h"

LayerMixer::LayerMixer (ChainProcessor& processor)
{
    using SliderAttachment = juce::AudioProcessorValueTreeState::SliderAttachment;
    using ButtonAttachment = juce::AudioProcessorValueTreeState::ButtonAttachment;

    for (size_t i = 0; i < (size_t) ChainProcessor::numLayers; ++i)
    {
        // The ids count from 0 ("volume0" to "volume3"), while the painted headings count from 1
        // ("SYNTH 1").
        const auto digit = juce::String ((int) i);

        for (auto* knob : { &volume[i], &pan[i] })
        {
            addAndMakeVisible (*knob);
            knob->setSliderStyle (juce::Slider::RotaryHorizontalVerticalDrag);
            knob->setTextBoxStyle (juce::Slider::TextBoxBelow, false, 64, 18);
        }

        // A double-click resets volume to 0.5, shown as "50 %", and pan to the centre, shown as
        // "C".
        volume[i].setDoubleClickReturnValue (true, 0.5);
        pan[i].setDoubleClickReturnValue (true, 0.0);

        sliderAttachments.push_back (std::make_unique<SliderAttachment> (processor.parameters, "volume" + digit, volume[i]));
        sliderAttachments.push_back (std::make_unique<SliderAttachment> (processor.parameters, "pan" + digit, pan[i]));

        // The attachments install the parameter's own texts; these replace them.
        volume[i].textFromValueFunction = volumeText;
        volume[i].valueFromTextFunction = volumeValue;
        pan[i].textFromValueFunction = panText;
        pan[i].valueFromTextFunction = panValue;
        volume[i].updateText();
        pan[i].updateText();

        mute[i].setButtonText ("MUTE");
        solo[i].setButtonText ("SOLO");
        addAndMakeVisible (mute[i]);
        addAndMakeVisible (solo[i]);
        buttonAttachments.push_back (std::make_unique<ButtonAttachment> (processor.parameters, "mute" + digit, mute[i]));
        buttonAttachments.push_back (std::make_unique<ButtonAttachment> (processor.parameters, "solo" + digit, solo[i]));

        // The zone control is given the whole strip in resized and, being added last, it lies in
        // front of the strip's other controls.
        zones[i] = std::make_unique<ZoneControl> (processor, (int) i);
        addAndMakeVisible (*zones[i]);
    }
}

juce::Colour LayerMixer::layerColour (int layer)
{
    // The layer is clamped into the table's range: -1 gets the first colour and 7 gets the last.
    const juce::uint32 colours[] = { 0xffd3553d, 0xffe0b04a, 0xff6fae8f, 0xff6f95d0 };
    return juce::Colour (colours[(size_t) juce::jlimit (0, 3, layer)]);
}

LayerMixer::~LayerMixer() = default;

juce::String LayerMixer::volumeText (double value)
{
    // The value is rounded to a whole percent: 0.333 shows as "33 %".
    return juce::String (juce::roundToInt (value * 100.0)) + " %";
}

double LayerMixer::volumeValue (const juce::String& text)
{
    // getDoubleValue reads the leading number and ignores the " %": "75 %" becomes 0.75.
    return text.getDoubleValue() / 100.0;
}

juce::String LayerMixer::panText (double value)
{
    // The 0.005 threshold keeps "0 L" and "0 R" from appearing: 0.004 shows "C", while 0.006
    // rounds to "1 R".
    if (std::abs (value) < 0.005)
        return "C";

    return juce::String (juce::roundToInt (std::abs (value) * 100.0)) + (value < 0.0 ? " L" : " R");
}

double LayerMixer::panValue (const juce::String& text)
{
    // Any C anywhere in the text counts, so a typed word containing a C also gives the centre.
    if (text.containsIgnoreCase ("C"))
        return 0.0;

    const double amount = text.getDoubleValue();
    // "30 L" gives -0.3, and "30" or "30 R" give 0.3.
    return text.containsIgnoreCase ("L") ? -amount / 100.0 : amount / 100.0;
}

void LayerMixer::resized()
{
    const int strip = getWidth() / 4;

    for (size_t i = 0; i < (size_t) ChainProcessor::numLayers; ++i)
    {
        // cx is the centre of strip i. At a width of 800 the strips are 200 wide, cx is 100, 300,
        // 500 and 700, the volume knob spans cx-91 to cx-19 and the pan knob spans cx+19 to cx+91,
        // which keeps both inside their strip.
        const int cx = getWidth() / 8 + (int) i * strip;

        volume[i].setBounds (cx - 91, 26, 72, 76);
        pan[i].setBounds (cx + 19, 26, 72, 76);
        mute[i].setBounds (cx - 83, 122, 83, 24);
        solo[i].setBounds (cx + 8, 122, 83, 24);
        zones[i]->setBounds ((int) i * strip, 0, strip, getHeight());
    }
}

void LayerMixer::paint (juce::Graphics& g)
{
    const int w = getWidth();
    const int h = getHeight();
    const int strip = w / 4;

    g.fillAll (juce::Colour (0xff1c1e18));
    g.setColour (juce::Colour (0xff847e67));
    g.drawRect (getLocalBounds(), 1);

    auto font = juce::Font (12.0f, juce::Font::bold);

    for (int i = 0; i < ChainProcessor::numLayers; ++i)
    {
        const int cx = w / 8 + i * strip;

        g.setColour (juce::Colour (0xffdbd0b4));
        g.setFont (font);
        g.drawText ("SYNTH " + juce::String (i + 1), juce::Rectangle<int> (i * strip, 5, strip, 18),
                    juce::Justification::centred, true);

        g.setFont (font.withHeight (10.0f));
        // These labels use the same x spans as the knobs, and y 105 falls just below the knobs'
        // bottom edge at 26 + 76 = 102.
        g.drawText ("VOLUME", juce::Rectangle<int> (cx - 91, 105, 72, 14), juce::Justification::centred, true);
        g.drawText ("PAN", juce::Rectangle<int> (cx + 19, 105, 72, 14), juce::Justification::centred, true);

        // Dividers are drawn only between strips, so none appears at the left edge, where the
        // border already lies.
        if (i > 0)
        {
            g.setColour (juce::Colour (0xff555543));
            g.drawVerticalLine (i * strip, 10.0f, (float) (h - 10));
        }
    }
}
