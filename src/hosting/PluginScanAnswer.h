#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <optional>
#include <vector>

/** What vellix-plugin-scan prints about one VST3 bundle: one line of XML, a
    PLUGINSCAN element with a PLUGIN element for each plug-in it found. The
    element is marked complete only after everything else is written, so an
    answer cut short by a crash is never taken for a whole one. */
class PluginScanAnswer
{
public:
    /** The helper's answer for the descriptions it found. */
    static juce::String write (const juce::OwnedArray<juce::PluginDescription>& found);

    /** The descriptions in an answer; nothing when the answer is incomplete
        or not the helper's. */
    static std::optional<std::vector<juce::PluginDescription>> read (const juce::String& xml);
};
