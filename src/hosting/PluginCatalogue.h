#pragma once

#include "hosting/PluginLocations.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <vector>

/** The installed VST3 and LV2 plug-ins, which the picker offers on a system
    without Audio Units.

    Nothing here loads plug-in code into the application's process: LV2
    plug-ins are described from their Turtle files (LV2Listing), VST3
    plug-ins from their moduleinfo.json or by the scan helper in a process of
    its own (VST3Listing, PluginScanClient). Describing is slow, so what was
    found is kept in the cache file (PluginDescriptionCache), keyed by bundle
    and modification time; a listing only examines the bundles that changed.

    A catalogue uses nothing shared with other threads: listings may run on
    any thread, several at once. */
class PluginCatalogue
{
public:
    /** `shouldStop`, when given, is asked while plug-ins are described; once
        it says yes the listing ends early, leaving out (and not caching)
        the bundles it had not finished. */
    explicit PluginCatalogue (PluginLocations where, std::function<bool()> shouldStop = {});

    /** The installed VST3 and LV2 instruments (or effects), in no particular
        order. Reads and updates the cache. */
    std::vector<juce::PluginDescription> listInstalled (bool instruments);

    /** Whether a plug-in goes into a synth layer rather than an effect slot:
        an instrument, or a plug-in that makes sound without audio input (a
        generator), which a layer plays and an effect slot cannot feed. JUCE
        describes every LV2 generator as an instrument, audio inputs or not;
        a layer gives such inputs silence. */
    static bool isForSynthLayers (const juce::PluginDescription& description);

    /** The installed VST3 and LV2 plug-ins, instruments and effects alike, in
        no particular order; one pass over the bundles. Reads and updates
        the cache. */
    std::vector<juce::PluginDescription> listInstalled();

private:
    PluginLocations locations;
    std::function<bool()> shouldStop;
};
