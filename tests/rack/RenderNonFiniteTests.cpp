// A plug-in that renders NaN or infinity: its block is replaced by silence,
// the plug-in is reset once for each run of such blocks, the slot counts
// them, and the rest of the rack plays on with finite output.

#include "rack/RackRendering.h"

#include <iterator>
#include <limits>
#include <vector>

namespace
{
    TimedMidi noteOn (juce::int64 at, int note)
    {
        return { at, juce::MidiMessage::noteOn (1, note, (juce::uint8) 100) };
    }

    bool allFinite (const juce::AudioBuffer<float>& buffer)
    {
        for (int c = 0; c < buffer.getNumChannels(); ++c)
            for (int k = 0; k < buffer.getNumSamples(); ++k)
                if (! std::isfinite (buffer.getSample (c, k)))
                    return false;

        return true;
    }

    struct Value
    {
        const char* name;
        float value;
    };

    const Value nonFinite[] = { { "NaN", std::numeric_limits<float>::quiet_NaN() },
                                { "+inf", std::numeric_limits<float>::infinity() },
                                { "-inf", -std::numeric_limits<float>::infinity() } };
}

TEST (RackNonFinite, ALayerThatRendersNonFiniteSamplesIsSilencedAloneAndResetOnce)
{
    for (const auto& row : nonFinite)
    {
        SCOPED_TRACE (row.name);
        ChainProcessor processor;
        setParameter (processor, "master", 1.0f);
        processor.prepareToPlay (44100.0, 256);
        auto& broken = installInstrument (processor, 0, { false, 0, 0.0, 60, row.value });
        installInstrument (processor, 1, { false, 0, 0.0, 61 });

        // The broken layer fires in two blocks in a row, then in a later one.
        const auto output = renderRack (processor, 256 * 6, 256,
                                        { noteOn (10, 60), noteOn (20, 61), noteOn (256 + 5, 60), noteOn (1024 + 7, 60) });

        EXPECT_TRUE (allFinite (output));
        expectPeaks (output, 0, { { 20, 0.5f } });
        EXPECT_EQ (processor.nonFiniteBlocks[0].load(), 3);
        EXPECT_EQ (processor.nonFiniteBlocks[1].load(), 0);
        EXPECT_EQ (broken.resetCount.load(), 2) << "once per run of non-finite blocks";
        EXPECT_FALSE (processor.panicRequest.load());
    }
}

TEST (RackNonFinite, AnEffectThatRendersNonFiniteSamplesIsSilencedAndResetOnce)
{
    for (const auto& row : nonFinite)
    {
        for (const bool bypassed : { false, true })
        {
            SCOPED_TRACE (std::string (row.name) + (bypassed ? ", bypassed" : ""));
            ChainProcessor processor;
            setParameter (processor, "master", 1.0f);
            setParameter (processor, "bypass5", bypassed ? 1.0f : 0.0f);
            processor.prepareToPlay (44100.0, 256);
            installInstrument (processor, 0);
            auto& broken = installEffect (processor, 5, { 0, row.value });

            const auto output = renderRack (processor, 256 * 4, 256, { noteOn (10, 60), noteOn (600, 60) });

            EXPECT_TRUE (allFinite (output));

            // Bypassed, the dry path is heard; otherwise the effect's blocks are silent.
            if (bypassed)
                expectPeaks (output, 0, { { 10, 0.5f }, { 600, 0.5f } });
            else
                expectPeaks (output, 0, {});

            EXPECT_EQ (processor.nonFiniteBlocks[5].load(), 4);
            EXPECT_EQ (broken.resetCount.load(), 1);
        }
    }
}

// The check runs over every block of every slot as fast as the machine
// allows: a bad sample is found wherever it lies, on either channel and
// whatever the length, including the samples left over past the last whole
// vector; what lies beyond the length is not looked at, and extreme finite
// values pass.
TEST (RackNonFinite, TheCheckFindsANonFiniteSampleAnywhereInTheBlock)
{
    std::vector<Value> bad (std::begin (nonFinite), std::end (nonFinite));
    bad.push_back ({ "-NaN", -std::numeric_limits<float>::quiet_NaN() });
    bad.push_back ({ "signalling NaN", std::numeric_limits<float>::signaling_NaN() });
    const Value finite[] = { { "largest", std::numeric_limits<float>::max() },
                             { "lowest", std::numeric_limits<float>::lowest() },
                             { "denormal", std::numeric_limits<float>::denorm_min() },
                             { "-0", -0.0f } };

    for (const int length : { 1, 3, 16, 67 })
    {
        for (const int channel : { 0, 1 })
        {
            for (const int position : { 0, length / 2, length - 1 })
            {
                juce::AudioBuffer<float> block (2, length + 1);
                const auto place = [&] (float value) {
                    for (int c = 0; c < 2; ++c)
                        juce::FloatVectorOperations::fill (block.getWritePointer (c), 0.25f, length);

                    // Past the length: never part of the block.
                    block.setSample (channel, length, std::numeric_limits<float>::quiet_NaN());
                    block.setSample (channel, position, value);
                };

                SCOPED_TRACE (testing::Message() << "length " << length << ", channel " << channel << ", sample " << position);

                for (const auto& row : bad)
                {
                    place (row.value);
                    EXPECT_FALSE (ChainProcessor::Hosted::isFinite (block, length)) << row.name;
                }

                for (const auto& row : finite)
                {
                    place (row.value);
                    EXPECT_TRUE (ChainProcessor::Hosted::isFinite (block, length)) << row.name;
                }
            }
        }
    }
}
