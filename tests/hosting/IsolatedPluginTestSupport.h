#pragma once

// What the tests of plug-ins in child processes share: the built host, the
// fixture plug-ins described and configured, a render of a few blocks with
// notes, and the host processes this process has started.

#include "LoadingTestSupport.h"
#include "hosting/IsolatedPlugin.h"
#include "support/ChildProcesses.h"

#include <unistd.h>

#include <chrono>

namespace isolated
{
    inline juce::File hostExecutable()
    {
        return juce::File (VELLIX_PLUGIN_HOST_PATH);
    }

    inline juce::AudioPluginFormatManager& formats()
    {
        static juce::AudioPluginFormatManager manager;

        if (manager.getNumFormats() == 0)
        {
            manager.addDefaultFormats();
            loading::addFixtureLv2Folder (manager);
        }

        return manager;
    }

    /** Where the child finds the LV2 fixtures. */
    inline juce::Array<juce::File> lv2Folders()
    {
        return { loading::fixtureFolder().getChildFile ("lv2") };
    }

    inline juce::PluginDescription lv2 (const juce::String& product)
    {
        auto d = loading::describe (formats(), "LV2", loading::fixtureLv2Uri (product));
        EXPECT_TRUE (d.fileOrIdentifier.isNotEmpty()) << "fixture not found: " << product;
        return d;
    }

    inline juce::PluginDescription vst3 (const juce::String& product)
    {
        auto d = loading::describe (formats(), "VST3", loading::fixtureVst3 (product).getFullPathName());
        EXPECT_TRUE (d.fileOrIdentifier.isNotEmpty()) << "fixture not built: " << product;
        return d;
    }

    /** Child processes of this one that still exist, reaped or not (a
        zombie counts): the tests start no others than hosts. */
    inline int childHosts()
    {
        return (int) processes::childrenOf (::getpid()).size();
    }

    /** A child that stops on request (a fixture setting), why it stops, and
        what the tile then says. */
    struct StopCase
    {
        const char* name;
        const char* settings;
        IsolatedPlugin::Stop reason;
        const char* message;
    };

    inline void PrintTo (const StopCase& row, std::ostream* out)
    {
        *out << row.name;
    }

    /** A plain moving position, as the rack's play head gives. */
    struct FixedPlayHead : public juce::AudioPlayHead
    {
        juce::Optional<PositionInfo> getPosition() const override
        {
            PositionInfo info;
            info.setTimeInSamples (samples);
            info.setBpm (120.0);
            info.setIsPlaying (true);
            return info;
        }

        juce::int64 samples = 0;
    };

    /** The audio and MIDI of block `index` of a test run: a tone on every
        input channel, and notes on and off at odd places. */
    inline void fillBlock (int index, juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
    {
        midi.clear();

        for (int c = 0; c < buffer.getNumChannels(); ++c)
            for (int i = 0; i < buffer.getNumSamples(); ++i)
                buffer.setSample (c, i, 0.3f * std::sin (0.01f * (float) (index * buffer.getNumSamples() + i) + (float) c));

        if (index == 1)
            midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 10);

        if (index == 3)
            midi.addEvent (juce::MidiMessage::noteOff (1, 60), buffer.getNumSamples() / 2);

        if (index == 4)
            midi.addEvent (juce::MidiMessage::noteOn (1, 64, (juce::uint8) 50), 0);
    }

    inline std::vector<juce::AudioBuffer<float>> render (juce::AudioProcessor& processor, int numBlocks, int blockSize)
    {
        std::vector<juce::AudioBuffer<float>> blocks;
        const int channels = juce::jmax (processor.getTotalNumInputChannels(), processor.getTotalNumOutputChannels());
        juce::MidiBuffer midi;

        for (int b = 0; b < numBlocks; ++b)
        {
            juce::AudioBuffer<float> buffer (channels, blockSize);
            fillBlock (b, buffer, midi);
            processor.processBlock (buffer, midi);
            blocks.push_back (buffer);
        }

        return blocks;
    }

    /** The first sample where two renders differ, or an empty text. */
    inline juce::String firstDifference (const std::vector<juce::AudioBuffer<float>>& a,
                                         const std::vector<juce::AudioBuffer<float>>& b)
    {
        if (a.size() != b.size())
            return "block counts differ";

        for (size_t block = 0; block < a.size(); ++block)
        {
            if (a[block].getNumChannels() != b[block].getNumChannels())
                return "channel counts differ in block " + juce::String ((int) block);

            for (int c = 0; c < a[block].getNumChannels(); ++c)
                for (int i = 0; i < a[block].getNumSamples(); ++i)
                    if (a[block].getSample (c, i) != b[block].getSample (c, i))
                        return "block " + juce::String ((int) block) + " channel " + juce::String (c) + " sample "
                            + juce::String (i) + ": " + juce::String (a[block].getSample (c, i)) + " vs "
                            + juce::String (b[block].getSample (c, i));
        }

        return {};
    }

    inline bool waitFor (const std::function<bool()>& condition, int ms)
    {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds (ms);

        while (! condition())
        {
            if (std::chrono::steady_clock::now() > giveUp)
                return false;

            loading::pumpFor (5);
        }

        return true;
    }
}
