#pragma once

#include "hosting/PluginLocations.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <vector>

/** Where the picker's two catalogues come from, and how both are built in
    one pass over the installed plug-ins:
    - a library folder that exists is the only source (readAudioUnitFolder);
    - otherwise the Audio Units the system has registered, merged with the
      component folders' bundles, which supply missing manufacturer names;
    - without an Audio Unit format, the installed VST3 and LV2 plug-ins
      (PluginCatalogue) instead of the registered ones.
    Each catalogue is sorted by name and never lists the application itself.

    Made on the message thread from the processor's format manager; a
    listing may then run on any thread. */
class CatalogueSources
{
public:
    struct Lists
    {
        std::vector<juce::PluginDescription> instruments;
        std::vector<juce::PluginDescription> effects;
    };

    CatalogueSources (const juce::AudioPluginFormatManager& formats, PluginLocations where);

    /** Both catalogues for a library's Audio Unit folder. `shouldStop`, when
        given, is asked while plug-ins are examined; once it says yes the
        listing ends early and leaves out what it had not examined. */
    Lists list (const juce::File& folder, std::function<bool()> shouldStop = {}) const;

private:
    // The Audio Unit formats are only asked for the registered components and
    // their names, which JUCE answers from the system's component registry
    // without state of its own, so a listing on another thread may ask the
    // processor's. The processor outlives every listing of its catalogues.
    std::vector<juce::AudioPluginFormat*> audioUnitFormats;
    PluginLocations locations;
};
