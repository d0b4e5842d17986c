// vellix-plugin-try --list [--folder DIR]... [--cache FILE]
// vellix-plugin-try --try URI [--folder DIR]... [--cache FILE] [--isolated HOST]
//
// Tries installed LV2 plug-ins in the rack, one per process, so that a sweep
// over all of them (scripts/sweep-lv2-plugins.sh) survives a plug-in that
// crashes or hangs.
//
// --list prints one line per installed LV2 plug-in: its URI, a tab, its name.
// --try loads one plug-in into the slot a user would pick for it (the first
// synth layer for an instrument or a generator, the first effect slot
// otherwise), plays a chord for a second through an offline render and
// prints one outcome line as the last line of standard output:
//   plays               loaded and rendered; a layer's output was not silent
//   silent              loaded into a layer, but its output stayed silent
//   refused: MESSAGE    the slot did not take it; MESSAGE is the slot's text
//   no slot: WHY        no slot can make sound of it (it has no audio
//                       output); WHY ends with what the slot said
//   stopped: MESSAGE    (--isolated) the plug-in's child process crashed or
//                       stopped answering; the rack, in this process, played
//                       on, and MESSAGE is what the slot says
// Plug-ins may print on standard output themselves, so a reader takes the
// last line. Details (the peak level) go to standard error.
//
// The folders default to the standard LV2 folders. Without --cache the
// plug-ins' descriptions are read from their bundles on every run. With
// --isolated the rack hosts the plug-in in a child process of HOST (a
// vellix-plugin-host), as the application does.
//
// Exit status: 0 an outcome was printed, 1 no such plug-in, 2 usage.

#include "hosting/IsolatedPlugin.h"
#include "hosting/LV2Listing.h"
#include "hosting/OfflineRenderer.h"
#include "hosting/PluginCatalogue.h"
#include "hosting/PluginDescriptionCache.h"
#include "hosting/PluginLocations.h"
#include "rack/ChainProcessor.h"
#include "rack/Hosted.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cmath>
#include <cstdio>
#include <vector>

namespace
{
    constexpr const char* usage = "usage: vellix-plugin-try (--list | --try URI) [--folder DIR]... [--cache FILE] [--isolated HOST]\n";

    /** Below the sweep's own timeout, so that a slow load is told as such. */
    constexpr int loadTimeoutMs = 20000;

    constexpr double rate = 48000.0;
    constexpr int blockSize = 512;

    /** Quieter than any instrument meant to be heard (-100 dBFS). */
    constexpr float silenceLevel = 1.0e-5f;

    struct Arguments
    {
        bool list = false;
        juce::String uri;
        juce::Array<juce::File> folders;
        juce::File cache;
        juce::File host; // isolated: the plug-in host executable
    };

    bool parseArguments (const juce::StringArray& args, Arguments& result)
    {
        const auto cwd = juce::File::getCurrentWorkingDirectory();
        bool trying = false;

        for (int i = 0; i < args.size(); ++i)
        {
            const auto& arg = args[i];
            const bool hasValue = i + 1 < args.size();

            if (arg == "--list")
                result.list = true;
            else if (arg == "--try" && hasValue)
                trying = true, result.uri = args[++i];
            else if (arg == "--folder" && hasValue)
                result.folders.add (cwd.getChildFile (args[++i]));
            else if (arg == "--cache" && hasValue)
                result.cache = cwd.getChildFile (args[++i]);
            else if (arg == "--isolated" && hasValue)
                result.host = cwd.getChildFile (args[++i]);
            else
                return false;
        }

        if (result.list == trying)
            return false;

        if (result.folders.isEmpty())
            result.folders = PluginLocations::standard().lv2Folders;

        return true;
    }

    std::vector<juce::PluginDescription> listPlugins (const Arguments& args)
    {
        // A cache file that does not exist yet is simply empty. Only a listing
        // writes it: the sweep's children read it, several at once.
        PluginDescriptionCache cache (args.cache);
        std::vector<juce::PluginDescription> found;
        LV2Listing (args.folders).list (cache, found);

        if (args.list && args.cache != juce::File())
            cache.save();

        return found;
    }

    void outcome (const juce::String& line)
    {
        std::fflush (stdout);
        std::printf ("\n%s\n", line.toRawUTF8());
        std::fflush (stdout);
    }

    /** What a slot whose plug-in's child process stopped says; empty while it plays. */
    juce::String stoppedMessage (ChainProcessor& rack, int slotIndex)
    {
        std::shared_ptr<ChainProcessor::Hosted> hosted;
        {
            const juce::ScopedLock sl (rack.lock);
            hosted = rack.slots[(size_t) slotIndex].hosted;
        }

        if (hosted == nullptr || hosted->isolated == nullptr)
            return {};

        // A child that missed blocks may be hanging: it is given up a second
        // after the block it did not answer.
        if (hosted->isolated->missedBlocks() > 0)
        {
            const auto end = juce::Time::getMillisecondCounter() + 1500;

            while (hosted->isolated->stopReason() == IsolatedPlugin::Stop::none && juce::Time::getMillisecondCounter() < end)
                juce::MessageManager::getInstance()->runDispatchLoopUntil (10);
        }

        // What the slot says once the rack's tick has seen it.
        if (hosted->isolated->stopReason() != IsolatedPlugin::Stop::none)
            return hosted->isolated->stopMessage();

        return {};
    }

    int tryPlugin (const juce::PluginDescription& description, const juce::File& host)
    {
        // A plug-in without audio output (a MIDI or control filter) still
        // goes where the picker lists it, so that a crash on loading shows.
        const bool silentByDesign = description.numOutputChannels == 0;
        const bool layer = PluginCatalogue::isForSynthLayers (description);
        const int slotIndex = layer ? 0 : ChainProcessor::numLayers;

        ChainProcessor rack;
        rack.pluginLocations.pluginHost = host;
        rack.isolatesPlugins = host != juce::File();
        rack.load (slotIndex, description, {}, false, {});

        const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) loadTimeoutMs;

        while (rack.anyLoading() && juce::Time::getMillisecondCounter() < end)
            juce::MessageManager::getInstance()->runDispatchLoopUntil (5);

        // A plug-in may tell the host about its latency from its own queue.
        juce::MessageManager::getInstance()->runDispatchLoopUntil (50);

        {
            const juce::ScopedLock sl (rack.lock);
            const auto& slot = rack.slots[(size_t) slotIndex];

            if (slot.hosted == nullptr)
            {
                const auto why = slot.loading ? juce::String ("did not finish loading")
                                              : (slot.message.isNotEmpty() ? slot.message : juce::String ("not loaded"));

                // A child that died or hung while loading took only itself down.
                if (rack.isolatesPlugins
                    && (why.startsWith ("The plug-in host stopped") || why.startsWith ("The plug-in did not finish loading")))
                    outcome ("stopped: " + why);
                else
                    outcome ((silentByDesign ? "no slot: it has no audio output; the slot says " : "refused: ") + why);
                return 0;
            }
        }

        // A chord for a second; an effect hears the empty layers' silence,
        // so for it the render only shows that it runs.
        juce::MidiMessageSequence chord;

        for (const int note : { 48, 60, 64, 67 })
        {
            chord.addEvent (juce::MidiMessage::noteOn (1, note, (juce::uint8) 100), 0.0);
            chord.addEvent (juce::MidiMessage::noteOff (1, note), 1.0);
        }

        chord.updateMatchedPairs();

        float peak = 0.0f;
        bool finite = true;

        {
            OfflineRenderer renderer (rack, chord, rate, blockSize, 0.5);
            juce::AudioBuffer<float> block (2, blockSize);

            while (const int count = renderer.renderNext (block))
            {
                for (int channel = 0; channel < block.getNumChannels(); ++channel)
                {
                    const auto range = block.findMinMax (channel, 0, count);

                    if (! std::isfinite (range.getStart()) || ! std::isfinite (range.getEnd()))
                        finite = false;
                }

                peak = juce::jmax (peak, block.getMagnitude (0, count));
            }
        }

        // A plug-in may still post to its host from releasing.
        juce::MessageManager::getInstance()->runDispatchLoopUntil (30);

        if (rack.isolatesPlugins)
        {
            if (const auto stopped = stoppedMessage (rack, slotIndex); stopped.isNotEmpty())
            {
                outcome ("stopped: " + stopped);
                return 0;
            }
        }

        std::fprintf (stderr, "vellix-plugin-try: %s in %s, peak %g%s\n", description.name.toRawUTF8(),
                      layer ? "SYNTH 1" : "FX 1", (double) peak, finite ? "" : ", not finite");

        outcome (layer && finite && peak < silenceLevel ? "silent" : "plays");
        return 0;
    }

    int run (const Arguments& args)
    {
        const auto plugins = listPlugins (args);

        if (args.list)
        {
            for (const auto& description : plugins)
                std::printf ("%s\t%s\n", description.fileOrIdentifier.toRawUTF8(), description.name.toRawUTF8());

            return 0;
        }

        for (const auto& description : plugins)
            if (description.fileOrIdentifier == args.uri)
                return tryPlugin (description, args.host);

        std::fprintf (stderr, "vellix-plugin-try: no installed LV2 plug-in %s\n", args.uri.toRawUTF8());
        return 1;
    }
}

int main (int argc, char* argv[])
{
    juce::StringArray argList;

    for (int i = 1; i < argc; ++i)
        argList.add (juce::String::fromUTF8 (argv[i]));

    Arguments args;

    if (! parseArguments (argList, args))
    {
        std::fputs (usage, stderr);
        return 2;
    }

    juce::ScopedJuceInitialiser_GUI juce;
    return run (args);
}
