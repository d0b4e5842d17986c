#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <optional>
#include <vector>

/** Reads the Contents/Resources/moduleinfo.json that a VST3 bundle may carry:
    its audio module classes become descriptions that JUCE's VST3 format can
    load, without running any of the bundle's code. The text comes from the
    bundle, so it is checked (UTF-8, nesting, number of classes) before JSON
    parsing sees it. */
class VST3ModuleInfo
{
public:
    /** moduleinfo.json files are a few kilobytes; anything far larger is not one. */
    static constexpr juce::int64 maximumFileSize = 4 * 1024 * 1024;

    /** The VST3 plug-ins that a bundle's moduleinfo.json describes; nothing
        when the text cannot be used (then the bundle is examined instead). */
    static std::optional<std::vector<juce::PluginDescription>> read (const juce::String& json, const juce::File& bundle);
};
