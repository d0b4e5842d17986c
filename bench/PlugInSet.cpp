/*
 * Defines the benchmark's plug-in sets. Each set holds a name, a slot count and a create function
 * that makes a fresh instance for a slot: slots 0 to 3 are instruments and any further slots are
 * effects. The trivial set builds its processors in code. The others look up installed LV2
 * plug-ins by URI through one shared format manager and fail if any of them is missing.
 * negotiateBuses then gives each instance a stereo main output, plus a stereo input for effects.
 */
#include "PlugInSet.h"
#include "BenchSettings.h"
#include "InstalledPlugins.h"
#include "TrivialInstrument.h"

#include <cstdio>
#include <cstdlib>

namespace
{
    juce::AudioPluginFormatManager& lv2Formats()
    {
        // A single function-local manager serves the whole program; its default formats are added
        // on first use only.
        static juce::AudioPluginFormatManager manager;

        if (manager.getNumFormats() == 0)
            manager.addDefaultFormats();

        return manager;
    }

    juce::PluginDescription describeLv2 (const juce::String& uri)
    {
        return describeInstalledLv2 (lv2Formats(), uri);
    }
}

PlugInSet PlugInSet::trivial()
{
    PlugInSet set;
    set.name = "trivial";
    set.create = [] (int slot) -> std::unique_ptr<juce::AudioPluginInstance> {
        // Each instrument reports its own latency, and the effects below report theirs: slot 2
        // reports 128 samples, and slot 5 reports 48.
        const int instrumentLatency[] = { 0, 64, 128, 32 };

        if (slot < 4)
        {
            ImpulseInstrument::Options options;
            options.latency = instrumentLatency[slot];
            options.height = 0.25f;
            return std::make_unique<TrivialInstrument> (options);
        }

        DelayEffect::Options options;
        options.latency = slot == 4 ? 16 : 48;
        return std::make_unique<DelayEffect> (options);
    };
    return set;
}

namespace
{
    juce::String reverbUri()
    {
        // Uses Dragonfly Room when it is installed, and the Calf reverb otherwise.
        return describeLv2 ("urn:dragonfly:room").fileOrIdentifier.isNotEmpty()
            ? "urn:dragonfly:room"
            : "http://calf.sourceforge.net/plugins/Reverb";
    }
}

bool PlugInSet::real (PlugInSet& set)
{
    return fromLv2 (set, "real", { "http://drobilla.net/plugins/mda/JX10", "http://drobilla.net/plugins/mda/EPiano", "http://drobilla.net/plugins/mda/JX10", "http://drobilla.net/plugins/mda/EPiano", "http://drobilla.net/plugins/mda/Delay", reverbUri() });
}

bool PlugInSet::heavy (PlugInSet& set)
{
    const juce::String organ ("http://calf.sourceforge.net/plugins/Organ");
    // The heavy set plays the dense chords on four copies of one organ and has no effect slots.
    set.denseChords = true;
    return fromLv2 (set, "heavy", { organ, organ, organ, organ });
}

bool PlugInSet::fromLv2 (PlugInSet& set, const juce::String& name, const juce::StringArray& uris)
{
    set.name = name;
    set.numSlots = uris.size();

    for (const auto& uri : uris)
    {
        const auto description = describeLv2 (uri);

        // Returns false at the first URI that is not installed, leaving set only partly filled.
        if (description.fileOrIdentifier.isEmpty())
        {
            std::fprintf (stderr, "LV2 plug-in %s not installed (scripts/install-deps.sh with VELLIX_WITH_TEST_PLUGINS=1)\n",
                          uri.toRawUTF8());
            return false;
        }

        set.descriptions.push_back (description);
    }

    // The lambda holds its own copy of the descriptions. A plug-in that cannot be created ends the
    // program, so create never returns null.
    set.create = [descriptions = set.descriptions] (int slot) {
        juce::String error;
        auto instance = lv2Formats().createPluginInstance (descriptions[(size_t) slot], BenchSettings::sampleRate, 512, error);

        if (instance == nullptr)
        {
            std::fprintf (stderr, "cannot create %s: %s\n", descriptions[(size_t) slot].name.toRawUTF8(), error.toRawUTF8());
            std::exit (1);
        }

        return instance;
    };

    std::printf ("%s plug-ins: %s, %s, %s, %s; effects %s, %s\n", name.toRawUTF8(),
                 set.descriptions[0].name.toRawUTF8(), set.descriptions[1].name.toRawUTF8(),
                 set.descriptions[2].name.toRawUTF8(), set.descriptions[3].name.toRawUTF8(),
                 set.numSlots > 4 ? set.descriptions[4].name.toRawUTF8() : "none",
                 set.numSlots > 5 ? set.descriptions[5].name.toRawUTF8() : "none");
    return true;
}

bool PlugInSet::negotiateBuses (juce::AudioPluginInstance& plugin, bool effect)
{
    plugin.disableNonMainBuses();
    auto layout = plugin.getBusesLayout();

    // An instrument needs an output bus, and an effect needs an input bus as well. Otherwise this
    // returns false without setting any layout.
    if (layout.outputBuses.isEmpty() || (effect && layout.inputBuses.isEmpty()))
        return false;

    // Instruments get every input bus disabled; effects get a stereo input.
    for (auto& input : layout.inputBuses)
        input = effect ? juce::AudioChannelSet::stereo() : juce::AudioChannelSet::disabled();

    layout.outputBuses.getReference (0) = juce::AudioChannelSet::stereo();
    return plugin.setBusesLayout (layout);
}
