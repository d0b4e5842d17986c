#pragma once

#include <juce_core/juce_core.h>

/** Where the picker's plug-ins are looked for, where what was found about
    them is kept, and the helper that examines VST3 bundles. Every rack
    processor starts with the standard locations; tests give theirs their
    own folders. */
struct PluginLocations
{
    /** Component folders read for Audio Units (their property lists). */
    juce::Array<juce::File> componentFolders;

    /** Folders whose .vst3 bundles are listed, searched recursively. */
    juce::Array<juce::File> vst3Folders;

    /** Folders whose .lv2 bundles are listed (bundles lie directly in them). */
    juce::Array<juce::File> lv2Folders;

    /** The description cache. */
    juce::File cacheFile;

    /** The helper that examines a VST3 bundle without moduleinfo.json. */
    juce::File scanHelper;

    /** The helper that runs a plug-in in a process of its own. */
    juce::File pluginHost;

    /** How long the helper may take over one bundle. */
    int scanTimeoutMs = 5000;

    /** The folders of a standard installation: the macOS component folders,
        JUCE's default VST3 and LV2 folders, the cache next to the settings
        and the helpers next to the running executable. */
    static PluginLocations standard();
};
