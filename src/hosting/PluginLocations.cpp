/*
 * Builds the default search folders, cache file and helper paths; each field is a plain value that
 * can be replaced afterwards, as tests do. Paths starting with ~ are expanded to the home folder
 * by juce::File on Unix.
 */
#include "hosting/PluginLocations.h"

PluginLocations PluginLocations::standard()
{
    PluginLocations result;
    result.componentFolders = { juce::File ("/Library/Audio/Plug-Ins/Components"),
                                juce::File ("~/Library/Audio/Plug-Ins/Components") };

    // JUCE's VST3 and LV2 formats search these by default.
    result.vst3Folders = { juce::File ("~/.vst3"), juce::File ("/usr/lib/vst3"), juce::File ("/usr/local/lib/vst3") };

    // The lib64 LV2 folders replace the lib ones when either lib64 folder exists.
    if (juce::File ("/usr/lib64/lv2").exists() || juce::File ("/usr/local/lib64/lv2").exists())
        result.lv2Folders = { juce::File ("~/.lv2"), juce::File ("/usr/lib64/lv2"), juce::File ("/usr/local/lib64/lv2") };
    else
        result.lv2Folders = { juce::File ("~/.lv2"), juce::File ("/usr/lib/lv2"), juce::File ("/usr/local/lib/lv2") };

    // Beside the settings file (~/.VELLIX/VELLIX.settings on Linux).
    result.cacheFile = juce::File ("~/.VELLIX/PluginCatalogue.xml");
    // Both helpers are looked for beside the running executable, so they must be installed in the
    // same folder.
    result.scanHelper = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getSiblingFile ("vellix-plugin-scan");
    result.pluginHost = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getSiblingFile ("vellix-plugin-host");
    return result;
}
