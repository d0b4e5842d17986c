#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <memory>
#include <vector>

/** Makes the plug-ins of one set, four instruments (slots 0 to 3) and two
    effects (slots 4 and 5); each way gets instances of its own. */
struct PlugInSet
{
    juce::String name;
    bool denseChords = false;
    /** 6, or 4 for a set of instruments alone (no effects). */
    int numSlots = 6;
    std::function<std::unique_ptr<juce::AudioPluginInstance> (int slot)> create;
    std::vector<juce::PluginDescription> descriptions; // for the rack's own loading, when real

    /** In-process plug-ins of different latencies, so that both the rack and
        the graph align. */
    static PlugInSet trivial();

    /** Debian's LV2 plug-ins (mda JX10 and ePiano, mda Delay, a reverb);
        false, having said which one is missing, when one is not installed. */
    static bool real (PlugInSet& set);

    /** Four instances of a CPU-heavy LV2 instrument (Calf Organ) playing
        dense chords and nothing else: a rack whose layers cost far more than
        the rack. False when a plug-in is missing. */
    static bool heavy (PlugInSet& set);

    /** What the rack's loading does to an instance before it plays it. */
    static bool negotiateBuses (juce::AudioPluginInstance& plugin, bool effect);

private:
    /** The LV2 plug-ins of `uris` (four instruments, then none or two effects), found and created through the LV2 format. */
    static bool fromLv2 (PlugInSet& set, const juce::String& name, const juce::StringArray& uris);
};
