#pragma once

// What the benchmarks share about the plug-ins installed on the machine.

#include <juce_audio_processors/juce_audio_processors.h>

/** The description of an installed LV2 plug-in, found by URI through the
    manager's LV2 format; empty when it is not installed. */
inline juce::PluginDescription describeInstalledLv2 (juce::AudioPluginFormatManager& formats, const juce::String& uri)
{
    for (auto* format : formats.getFormats())
    {
        if (format->getName() != "LV2")
            continue;

        juce::OwnedArray<juce::PluginDescription> found;
        format->findAllTypesForFile (found, uri);

        if (! found.isEmpty())
            return *found.getFirst();
    }

    return {};
}
