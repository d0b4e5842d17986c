/*
 * Lists installed plug-ins by running the LV2 listing and then the VST3 listing against one shared
 * cache, which is saved only after both have run; the filtered overload makes a full listing and
 * keeps the descriptions whose synth-layer test matches the flag.
 */
#include "hosting/PluginCatalogue.h"
#include "hosting/LV2Listing.h"
#include "hosting/PluginDescriptionCache.h"
#include "hosting/PluginScanClient.h"
#include "hosting/VST3Listing.h"

PluginCatalogue::PluginCatalogue (PluginLocations where, std::function<bool()> stop)
    : locations (std::move (where)), shouldStop (std::move (stop))
{
}

std::vector<juce::PluginDescription> PluginCatalogue::listInstalled()
{
    // Both listings read and update this one cache, so it is saved once, after both.
    PluginDescriptionCache cache (locations.cacheFile);

    std::vector<juce::PluginDescription> all;
    LV2Listing (locations.lv2Folders, shouldStop).list (cache, all);
    VST3Listing (locations.vst3Folders, PluginScanClient (locations.scanHelper, locations.scanTimeoutMs, shouldStop)).list (cache, all);

    // Bundles that are gone leave the cache.
    cache.save();
    return all;
}

std::vector<juce::PluginDescription> PluginCatalogue::listInstalled (bool instruments)
{
    std::vector<juce::PluginDescription> result;

    // Each call makes a full listing; descriptions are moved out of the temporary result.
    for (auto& description : listInstalled())
        if (isForSynthLayers (description) == instruments)
            result.push_back (std::move (description));

    return result;
}

bool PluginCatalogue::isForSynthLayers (const juce::PluginDescription& description)
{
    // A plug-in not flagged as an instrument, with 0 inputs and 2 outputs, counts; one with 2
    // inputs and 2 outputs does not, and neither does one with 0 outputs.
    return description.isInstrument || (description.numInputChannels == 0 && description.numOutputChannels > 0);
}
