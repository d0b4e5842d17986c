/*
 * Builds the rack's parameter list and reads its values on the audio thread. parameterList creates
 * the parameters in a fixed order: a bypass flag for every slot, then volume, pan, mute and solo
 * for each layer, the master level and the frame finish, and finally six key-zone integers per
 * layer. layout hands that list to the value tree state. The readers load cached atomics with
 * relaxed ordering. level folds bypass, mute and solo into one layer gain, panLeft and panRight
 * split it into side gains, and zoneSettings rounds the zone values into KeyZone settings.
 */
#include "rack/ChainProcessor.h"

juce::AudioProcessorValueTreeState::ParameterLayout ChainProcessor::layout()
{
    auto list = parameterList();
    return { list.begin(), list.end() };
}

std::vector<std::unique_ptr<juce::RangedAudioParameter>> ChainProcessor::parameterList()
{
    using Float = juce::AudioParameterFloat;
    using Bool = juce::AudioParameterBool;
    using Choice = juce::AudioParameterChoice;
    using Range = juce::NormalisableRange<float>;

    std::vector<std::unique_ptr<juce::RangedAudioParameter>> result;

    // Bypass flags cover every slot, layers first and then effects, so index i here is the slot
    // index that level and the render use.
    for (int i = 0; i < numSlots; ++i)
        result.push_back (std::make_unique<Bool> (juce::ParameterID { "bypass" + juce::String (i), 1 },
                                                  "Bypass " + juce::String (i + 1), false));

    for (int i = 0; i < numLayers; ++i)
    {
        const auto digit = juce::String (i);
        const auto layerName = "Layer " + juce::String (i + 1);

        // Range (0, 1, 0, 1) is continuous (interval 0) and linear (skew 1).
        result.push_back (std::make_unique<Float> (juce::ParameterID { "volume" + digit, 1 },
                                                   layerName + " volume", Range (0.0f, 1.0f, 0.0f, 1.0f), 0.5f));
        result.push_back (std::make_unique<Float> (juce::ParameterID { "pan" + digit, 1 },
                                                   layerName + " pan", Range (-1.0f, 1.0f, 0.0f, 1.0f), 0.0f));
        result.push_back (std::make_unique<Bool> (juce::ParameterID { "mute" + digit, 1 },
                                                  layerName + " mute", false));
        result.push_back (std::make_unique<Bool> (juce::ParameterID { "solo" + digit, 1 },
                                                  layerName + " solo", false));
    }

    // The master range reaches 1.5, so the mix can be raised above unity as well as lowered.
    result.push_back (std::make_unique<Float> (juce::ParameterID { "master", 1 }, "Master",
                                               Range (0.0f, 1.5f, 0.0f, 1.0f), 0.7f));
    result.push_back (std::make_unique<Choice> (juce::ParameterID { "frameTheme", 1 }, "Frame finish",
                                                juce::StringArray { "Classic", "Black Metal", "Grey Metal" }, 0));

    // Key zones, after the rest so that the older parameters keep their
    // places. Their defaults let every note through unchanged, which is how
    // a sound saved without them plays.
    using Int = juce::AudioParameterInt;

    for (int i = 0; i < numLayers; ++i)
    {
        const auto digit = juce::String (i);
        const auto layerName = "Layer " + juce::String (i + 1);

        result.push_back (std::make_unique<Int> (juce::ParameterID { "keyLow" + digit, 1 }, layerName + " lowest key", 0, 127, 0));
        result.push_back (std::make_unique<Int> (juce::ParameterID { "keyHigh" + digit, 1 }, layerName + " highest key", 0, 127, 127));
        result.push_back (std::make_unique<Int> (juce::ParameterID { "velocityLow" + digit, 1 }, layerName + " lowest velocity", 1, 127, 1));
        result.push_back (std::make_unique<Int> (juce::ParameterID { "velocityHigh" + digit, 1 }, layerName + " highest velocity", 1, 127, 127));
        result.push_back (std::make_unique<Int> (juce::ParameterID { "transpose" + digit, 1 }, layerName + " transpose", -48, 48, 0));
        result.push_back (std::make_unique<Int> (juce::ParameterID { "channel" + digit, 1 }, layerName + " MIDI channel", 0, 16, 0));
    }

    return result;
}

// An unknown ID gives a null pointer: debug builds assert, and release builds read it as 0.
float ChainProcessor::rawValue (const juce::String& parameterID) const
{
    if (auto* value = parameters.getRawParameterValue (parameterID))
        return value->load (std::memory_order_relaxed);

    jassertfalse;
    return 0.0f;
}

bool ChainProcessor::anySolo() const
{
    // Bool parameters are stored as floats, so 0.5 separates off from on.
    for (const auto* solo : soloValues)
        if (solo->load (std::memory_order_relaxed) > 0.5f)
            return true;

    return false;
}

float ChainProcessor::level (int layer, bool anySoloed) const
{
    jassert (juce::isPositiveAndBelow (layer, numLayers));
    const auto i = (size_t) layer;

    // Bypass wins first and mute second, so a muted layer stays silent even when it is soloed.
    if (bypassValues[i]->load (std::memory_order_relaxed) > 0.5f)
        return 0.0f;

    if (muteValues[i]->load (std::memory_order_relaxed) > 0.5f)
        return 0.0f;

    // Once any layer is soloed, only the soloed layers sound.
    if (anySoloed && soloValues[i]->load (std::memory_order_relaxed) < 0.5f)
        return 0.0f;

    return volumeValues[i]->load (std::memory_order_relaxed);
}

float ChainProcessor::panLeft (float gain, float pan) noexcept
{
    // This is a linear balance, not a constant-power pan: only the far side is attenuated. With
    // gain 0.8 and pan 0.5, left is 0.4 and right stays 0.8.
    return pan > 0.0f ? gain * (1.0f - pan) : gain;
}

float ChainProcessor::panRight (float gain, float pan) noexcept
{
    // With pan -1, right is 0, and left keeps the full gain.
    return pan < 0.0f ? gain * (1.0f + pan) : gain;
}

KeyZone::Settings ChainProcessor::zoneSettings (int layer) const noexcept
{
    const auto& values = zoneValues[(size_t) layer];
    // Indices 0 to 5 are read as keyLow through channel, so a layer's zoneValues must hold them in
    // that order.
    const auto read = [&] (size_t k) { return juce::roundToInt (values[k]->load (std::memory_order_relaxed)); };

    KeyZone::Settings settings;
    settings.keyLow = read (0);
    settings.keyHigh = read (1);
    settings.velocityLow = read (2);
    settings.velocityHigh = read (3);
    settings.transpose = read (4);
    settings.channel = read (5);
    return settings;
}
