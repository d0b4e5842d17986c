#pragma once

#include "hosting/PluginDescriptionCache.h"
#include "hosting/PluginScanClient.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <vector>

/** The VST3 plug-ins installed in some folders, without loading plug-in
    code into this process: a bundle is described from its moduleinfo.json
    when it has a usable one, otherwise by the scan helper. The helper's
    answers are cached, so only bundles that changed are examined again. A
    failure (a crash, a bad answer) is cached for the VELLIX version that saw
    it and tried again by another version; a run that timed out is cached
    for this run of the process only (a busy machine says little about the
    bundle), so the next start tries it again. Without the helper, bundles
    that would need it are left out and nothing is cached for them. */
class VST3Listing
{
public:
    VST3Listing (juce::Array<juce::File> folders, PluginScanClient helper,
                 juce::String programVersion = currentVersion(), juce::String run = currentRun());

    /** The version of this build of VELLIX. */
    static juce::String currentVersion();

    /** A mark that differs from one run of the process to the next. */
    static juce::String currentRun();

    /** Starts a new run, as a restart would: bundles whose examination timed
        out are examined again by the next listing (a rescan). */
    static void startNewRun();

    /** Appends the plug-ins of the .vst3 bundles below the folders, reusing
        and updating the cache's entries. */
    void list (PluginDescriptionCache& cache, std::vector<juce::PluginDescription>& out) const;

    /** Bundles are found this many folder levels below a VST3 folder at most. */
    static constexpr int maximumDepth = 7;

private:
    juce::Array<juce::File> folders;
    PluginScanClient helper;
    juce::String version, runMark;
};
