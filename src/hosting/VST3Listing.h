#pragma once

#include "hosting/PluginDescriptionCache.h"
#include "hosting/PluginScanClient.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <vector>

/** The VST3 plug-ins installed in some folders, without loading plug-in
    code into this process: a bundle is described from its moduleinfo.json
    when it has a usable one, otherwise by the scan helper. The helper's
    answers (its failures too) are cached, so only bundles that changed are
    examined again; without the helper, bundles that would need it are left
    out and nothing is cached for them. */
class VST3Listing
{
public:
    VST3Listing (juce::Array<juce::File> folders, PluginScanClient helper);

    /** Appends the plug-ins of the .vst3 bundles below the folders, reusing
        and updating the cache's entries. */
    void list (PluginDescriptionCache& cache, std::vector<juce::PluginDescription>& out) const;

    /** Bundles are found this many folder levels below a VST3 folder at most. */
    static constexpr int maximumDepth = 7;

private:
    juce::Array<juce::File> folders;
    PluginScanClient helper;
};
