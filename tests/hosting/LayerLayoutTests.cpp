// Sound sources in a synth layer whose buses are not a stereo output alone: a
// generator that keeps audio inputs, a mono output, more outputs than two.
// Beside them an impulse layer hears the same note; the exact samples of each
// side are checked against it, with latency and with the layer bypassed.

#include "LoadingTestSupport.h"
#include "rack/RackRendering.h"

using namespace loading;

namespace
{
    constexpr double rate = 48000.0;
    constexpr int noteAt = 10;
    constexpr int length = 300;
    constexpr int layer = 2;

    struct Row
    {
        const char* format;
        const char* product;
        bool playsWithoutNote;
        float left, right; // the layer's level on each side once it sounds
    };

    /** What a side should hold: the layer's level from the note on (from the
        start for a generator), and the impulse layer's 1.0 on the note's own
        sample, both moved by the rack's latency. */
    juce::AudioBuffer<float> expected (const Row& row, int latency, bool layerHeard)
    {
        juce::AudioBuffer<float> out (2, length);
        out.clear();

        for (int channel = 0; channel < 2; ++channel)
        {
            const float level = layerHeard ? (channel == 0 ? row.left : row.right) : 0.0f;

            for (int k = 0; k < length; ++k)
            {
                const bool sounds = row.playsWithoutNote || k >= noteAt + latency;
                out.setSample (channel, k, (sounds ? level : 0.0f) + (k == noteAt + latency ? 1.0f : 0.0f));
            }
        }

        return out;
    }

    void expectSamples (const juce::AudioBuffer<float>& actual, const juce::AudioBuffer<float>& wanted)
    {
        for (int channel = 0; channel < 2; ++channel)
            for (int k = 0; k < wanted.getNumSamples(); ++k)
                ASSERT_NEAR (actual.getSample (channel, k), wanted.getSample (channel, k), 1.0e-6f)
                    << (channel == 0 ? "left" : "right") << ", sample " << k;
    }
}

TEST (LayerLayouts, EverySoundSourceIsHeardOnTheRightSidesAlignedWithTheOtherLayers)
{
    // clang-format off
    const Row rows[] = {
        // Audio inputs that hear the layer's silence: 0.25 left, 0.5 right.
        { "VST3", "FixtureGeneratorWithInput", true,  0.25f, 0.5f },
        { "LV2",  "FixtureGeneratorWithInput", true,  0.25f, 0.5f },
        // One output, heard on both sides.
        { "VST3", "FixtureMonoGenerator",      true,  0.25f, 0.25f },
        { "LV2",  "FixtureMonoGenerator",      true,  0.25f, 0.25f },
        { "VST3", "FixtureMonoInstrument",     false, 1.0f,  1.0f },
        { "LV2",  "FixtureMonoInstrument",     false, 1.0f,  1.0f },
        // The main pair (level, half of it) is heard; the aux pair's 0.9 is not.
        { "VST3", "FixtureMultiOut",           false, 1.0f,  0.5f },
        { "LV2",  "FixtureMultiOut",           false, 1.0f,  0.5f },
        // The layouts that always played.
        { "LV2",  "FixtureGenerator",          true,  0.25f, 0.25f },
        { "VST3", "FixtureInstrument",         false, 1.0f,  1.0f },
    };
    // clang-format on

    for (const int blockSize : { 64, 37 })
    {
        for (const int latency : { 0, 7 })
        {
            for (const auto& row : rows)
            {
                SCOPED_TRACE (juce::String (row.format) + " " + row.product + ", latency " + juce::String (latency)
                              + ", blocks of " + juce::String (blockSize));

                ChainProcessor processor;
                installFixtureVst3Folder();
                addFixtureLv2Folder (processor.formatManager);
                processor.prepareToPlay (rate, blockSize);
                installInstrument (processor, 0);
                setParameter (processor, "volume0", 1.0f);
                setParameter (processor, "volume" + juce::String (layer), 1.0f);
                setParameter (processor, "master", 1.0f);

                const auto description = juce::String (row.format) == "VST3"
                    ? describe (processor.formatManager, "VST3", fixtureVst3 (row.product).getFullPathName())
                    : describe (processor.formatManager, "LV2", fixtureLv2Uri (row.product));
                ASSERT_TRUE (description.fileOrIdentifier.isNotEmpty()) << "fixture not built";

                processor.load (layer, description,
                                fixtureHostState (processor.formatManager, description,
                                                  "latency=\"" + juce::String (latency) + "\""),
                                false, {});
                ASSERT_TRUE (settle (processor));

                const auto view = viewSlot (processor, layer);
                ASSERT_NE (view.hosted, nullptr) << view.message;
                EXPECT_TRUE (view.message.isEmpty());

                renderRack (processor, 256, blockSize);
                EXPECT_TRUE (pumpUntil ([&] { return processor.getLatencySamples() == latency; }, 2000))
                    << processor.getLatencySamples();

                const auto play = [&] {
                    renderRack (processor, rampSamples (rate) + blockSize, blockSize);
                    return renderRack (processor, length, blockSize,
                                       { { noteAt, juce::MidiMessage::noteOn (1, 60, 1.0f) } });
                };

                expectSamples (play(), expected (row, latency, true));

                // Bypassed, the layer is silent and the other keeps its sample.
                setParameter (processor, "bypass" + juce::String (layer), 1.0f);
                expectSamples (play(), expected (row, latency, false));

                processor.releaseResources();
            }
        }
    }
}
