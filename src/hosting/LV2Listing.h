#pragma once

#include "hosting/PluginDescriptionCache.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <vector>

/** The LV2 plug-ins installed in some folders, described from their
    bundles' Turtle files through JUCE's LV2 format; no plug-in code is
    loaded. Describing means reading every Turtle file of a bundle, so only
    the bundles whose files changed since the cache saw them are described.

    A listing makes its own LV2 format and lilv world, shared with nobody,
    so it may run on any thread. Describing can be stopped between plug-ins;
    the bundles it had not finished are then left out and not cached. */
class LV2Listing
{
public:
    explicit LV2Listing (juce::Array<juce::File> folders, std::function<bool()> shouldStop = {});

    /** Appends the plug-ins of the bundles lying directly in the folders,
        bundle by bundle in the folders' order, reusing and updating the
        cache's entries. */
    void list (PluginDescriptionCache& cache, std::vector<juce::PluginDescription>& out) const;

private:
    bool stopRequested() const;

    juce::Array<juce::File> folders;
    std::function<bool()> shouldStop;
};
