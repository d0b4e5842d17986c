#pragma once

// Opening sounds into a playing rack, with plug-ins that live in the test
// process: a format that creates them by name (and can hold their creation
// back, like a slow plug-in), an instrument that sounds exactly as long as a
// note is held plus a known release, and sounds written as rack states.

#include "hosting/LoadingTestSupport.h"
#include "rack/RackRendering.h"
#include "support/InProcessPlugins.h"

#include <functional>
#include <map>

namespace switching
{
    /** Plays `height` on every output channel for each key held (or, as a
        drone, always), and for `release` samples after each key's note-off
        (or the sustain pedal's release, when it held the key); reports
        `tail` seconds of tail. */
    class HeldTone : public InProcessPlugin
    {
    public:
        struct Options
        {
            juce::String name { "Tone" };
            float height = 0.25f;
            int release = 0;
            double tail = 0.0;
            bool drone = false;
            int latency = 0;
        };

        explicit HeldTone (Options optionsToUse)
            : InProcessPlugin (BusesProperties().withOutput ("Out", juce::AudioChannelSet::stereo(), true), optionsToUse.name, true),
              options (std::move (optionsToUse))
        {
            tail = options.tail;
            remaining.fill (idle);
            setLatencySamples (options.latency);
            ++live();
        }

        ~HeldTone() override { --live(); }

        static std::atomic<int>& live()
        {
            static std::atomic<int> count { 0 };
            return count;
        }

        void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midiMessages) override
        {
            logBlock (buffer, midiMessages);
            buffer.clear();
            auto it = midiMessages.begin();

            for (int k = 0; k < buffer.getNumSamples(); ++k)
            {
                for (; it != midiMessages.end() && (*it).samplePosition <= k; ++it)
                {
                    const auto message = (*it).getMessage();

                    if (message.isNoteOn())
                        remaining[(size_t) message.getNoteNumber()] = held;
                    else if (message.isNoteOff() && remaining[(size_t) message.getNoteNumber()] == held)
                        remaining[(size_t) message.getNoteNumber()] = sustained ? pedalled : options.release;
                    else if (message.isSustainPedalOn())
                        sustained = true;
                    else if (message.isSustainPedalOff())
                    {
                        sustained = false;

                        for (auto& note : remaining)
                            if (note == pedalled)
                                note = options.release;
                    }
                    else if (message.isAllNotesOff() || message.isAllSoundOff())
                        remaining.fill (idle);
                }

                int sounding = options.drone ? 1 : 0;

                for (auto& note : remaining)
                {
                    if (note == held || note == pedalled)
                        ++sounding;
                    else if (note > 0)
                        ++sounding, --note;
                }

                for (int c = 0; c < buffer.getNumChannels(); ++c)
                    buffer.setSample (c, k, options.height * (float) sounding);
            }
        }
        using InProcessPlugin::processBlock;

        /** Note-ons and note-offs it received after the warm-up, as "on 60" / "off 60". */
        std::vector<juce::String> notesReceived() const
        {
            std::vector<juce::String> result;

            for (const auto& entry : midi)
                if (entry.message.isNoteOnOrOff())
                    result.push_back ((entry.message.isNoteOn() ? "on " : "off ") + juce::String (entry.message.getNoteNumber()));

            return result;
        }

        const Options options;

    private:
        static constexpr int idle = -1, held = -2, pedalled = -3;
        std::array<int, 128> remaining {};
        bool sustained = false;
    };

    /** The plug-ins the format creates, by name; and the newest of each made. */
    struct Catalogue
    {
        std::map<juce::String, HeldTone::Options> tones;
        std::map<juce::String, HeldTone*> made;
        bool hold = false;
        std::vector<std::function<void()>> held;

        static Catalogue& get()
        {
            static Catalogue catalogue;
            return catalogue;
        }

        /** Lets every held creation finish, in order, and creations run at once again. */
        void releaseHeld()
        {
            hold = false;
            auto pending = std::move (held);
            held.clear();

            for (auto& finish : pending)
                finish();
        }
    };

    /** "inprocess:<name>" creates the catalogue's tone of that name;
        "inprocess:fail" fails like a plug-in that does not open. */
    class ToneFormat : public loading::InProcessFormat
    {
    public:
        ToneFormat() : InProcessFormat ("InProcess", "inprocess") {}

    protected:
        void createPluginInstance (const juce::PluginDescription& description, double, int,
                                   PluginCreationCallback callback) override
        {
            const auto toneName = description.fileOrIdentifier.fromFirstOccurrenceOf ("inprocess:", false, false);

            auto finish = [toneName, callback = std::move (callback)] {
                auto& catalogue = Catalogue::get();
                const auto found = catalogue.tones.find (toneName);

                if (found == catalogue.tones.end())
                    return callback (nullptr, "Plug-in crashed while loading");

                auto tone = std::make_unique<HeldTone> (found->second);
                catalogue.made[toneName] = tone.get();
                callback (std::move (tone), {});
            };

            if (Catalogue::get().hold)
                Catalogue::get().held.push_back (std::move (finish));
            else
                finish();
        }
    };

    inline juce::PluginDescription described (const juce::String& name, bool instrument = true)
    {
        juce::PluginDescription description;
        description.name = name;
        description.descriptiveName = name;
        description.pluginFormatName = "InProcess";
        description.fileOrIdentifier = "inprocess:" + name;
        description.isInstrument = instrument;
        return description;
    }

    /** A sound's rack state: its name and the named plug-ins by slot, every
        parameter at its default. */
    inline juce::MemoryBlock sound (const juce::String& name, const std::map<int, juce::String>& plugins)
    {
        juce::XmlElement root ("VELLIX");
        root.setAttribute ("name", name);
        root.setAttribute ("synthLayers", ChainProcessor::numLayers);

        for (const auto& [index, plugin] : plugins)
        {
            auto* slot = root.createNewChildElement ("SLOT");
            slot->setAttribute ("index", index);
            slot->addChildElement (described (plugin).createXml().release());
            slot->createNewChildElement ("STATE");
        }

        juce::MemoryBlock bytes;
        juce::AudioProcessor::copyXmlToBinary (root, bytes);
        return bytes;
    }

    /** Opens a sound and waits until it plays: creations are posted to the
        message loop, which this runs meanwhile. */
    inline void open (ChainProcessor& rack, const juce::MemoryBlock& bytes)
    {
        rack.setStateInformation (bytes.getData(), (int) bytes.getSize());
        EXPECT_TRUE (loading::settle (rack));
    }

    /** Opens a sound whose plug-ins' creation is held back until
        Catalogue::releaseHeld (then settle); returns once all were asked for. */
    inline void openHeld (ChainProcessor& rack, const juce::MemoryBlock& bytes, size_t numPlugIns)
    {
        auto& catalogue = Catalogue::get();
        catalogue.hold = true;
        rack.setStateInformation (bytes.getData(), (int) bytes.getSize());
        EXPECT_TRUE (loading::pumpUntil ([&] { return catalogue.held.size() == numPlugIns; }));
    }

    /** Plays the rack like a host on the test's thread: blocks of a fixed
        size, a running sample clock, MIDI at absolute times. */
    class Player
    {
    public:
        Player (ChainProcessor& rackToPlay, int hostBlockSize) : rack (rackToPlay), hostBlock (hostBlockSize)
        {
            midi.ensureSize (4096);
        }

        /** Renders at least `numSamples`, in whole host blocks; returns them. */
        juce::AudioBuffer<float> play (int numSamples, const std::vector<TimedMidi>& events = {})
        {
            const int numBlocks = (numSamples + hostBlock - 1) / hostBlock;
            juce::AudioBuffer<float> output (2, numBlocks * hostBlock);
            juce::AudioBuffer<float> block (2, hostBlock);

            for (int b = 0; b < numBlocks; ++b)
            {
                midi.clear();

                for (const auto& event : events)
                    if (event.at >= now && event.at < now + hostBlock)
                        midi.addEvent (event.message, (int) (event.at - now));

                rack.processBlock (block, midi);

                for (int c = 0; c < 2; ++c)
                    output.copyFrom (c, b * hostBlock, block, c, 0, hostBlock);

                now += hostBlock;
            }

            return output;
        }

        ChainProcessor& rack;
        const int hostBlock;
        juce::int64 now = 0;
        juce::MidiBuffer midi;
    };
}
