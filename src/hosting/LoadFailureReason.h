#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

/** Why a plug-in's library does not open, in the dynamic loader's own words.

    JUCE reports a library that fails to open with a fixed text ("Unable to
    load VST-3 plug-in file", "Plugin was located, but could not be opened")
    that tells the user nothing they can act on; the loader knows the missing
    symbol or library. Only asked after a load has failed: the library was
    opened by that load already, so asking again runs nothing new. */
class LoadFailureReason
{
public:
    /** The loader's reason for `library`, shortened to what names the fault
        ("undefined symbol: foo", "libbar.so.1: cannot open shared object
        file"); empty when the library opens after all. */
    static juce::String ofLibrary (const juce::File& library);

    /** The library a VST3 bundle or an LV2 plug-in (looked up in
        `lv2Folders`) keeps its code in, if it can be found. */
    static juce::File libraryOf (const juce::PluginDescription& description, const juce::Array<juce::File>& lv2Folders);

    /** `error` with the loader's reason beside it, when it has one. */
    static juce::String explain (const juce::PluginDescription& description, const juce::String& error,
                                 const juce::Array<juce::File>& lv2Folders);
};
