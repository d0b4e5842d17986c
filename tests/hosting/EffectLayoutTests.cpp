// Effects that are not a stereo pair, in an FX slot: a mono effect as two
// instances, one for each side; mono in / stereo out; stereo in / mono out;
// side-chains and extra outputs. An impulse on one side goes in, and the
// exact samples that come out are checked, with latency and with bypass.

#include "LoadingTestSupport.h"
#include "hosting/StereoAdapter.h"
#include "rack/RackRendering.h"

using namespace loading;

namespace
{
    constexpr double rate = 48000.0;
    constexpr int impulseAt = 10;
    constexpr int length = 400;

    struct EffectRack
    {
        EffectRack (int blockSize)
        {
            installFixtureVst3Folder();
            addFixtureLv2Folder (processor.formatManager);
            processor.prepareToPlay (rate, blockSize);
            installInstrument (processor, 0);
            setParameter (processor, "volume0", 1.0f);
            setParameter (processor, "master", 1.0f);
        }

        ~EffectRack() { processor.releaseResources(); }

        juce::PluginDescription fixture (const juce::String& format, const juce::String& product)
        {
            return format == "VST3" ? describe (processor.formatManager, "VST3", fixtureVst3 (product).getFullPathName())
                                    : describe (processor.formatManager, "LV2", fixtureLv2Uri (product));
        }

        /** The impulse instrument's note, panned hard to one side. */
        juce::AudioBuffer<float> renderImpulse (bool onLeft, int blockSize)
        {
            setParameter (processor, "pan0", onLeft ? -1.0f : 1.0f);
            renderRack (processor, rampSamples (rate) + blockSize, blockSize);
            return renderRack (processor, length, blockSize, { { impulseAt, juce::MidiMessage::noteOn (1, 60, 1.0f) } });
        }

        ChainProcessor processor;
    };

    struct Row
    {
        const char* format;
        const char* product;
        bool impulseOnLeft;
        float left, right; // what comes out of each side at the impulse's sample plus the latency
        bool twoInstances;
    };
}

TEST (EffectLayouts, EveryLayoutIsHeardOnTheRightSidesOnTheSameSampleWithAndWithoutBypass)
{
    // clang-format off
    const Row rows[] = {
        // A mono effect: each side through its own instance, nothing crosses over.
        { "VST3", "FixtureMonoEffect",   true,  1.0f,  0.0f,  true  },
        { "VST3", "FixtureMonoEffect",   false, 0.0f,  1.0f,  true  },
        { "LV2",  "FixtureMonoEffect",   true,  1.0f,  0.0f,  true  },
        { "LV2",  "FixtureMonoEffect",   false, 0.0f,  1.0f,  true  },
        // Mono in, stereo out (left = in, right = in / 2): the sides summed at half gain.
        { "VST3", "FixtureMonoToStereo", true,  0.5f,  0.25f, false },
        { "VST3", "FixtureMonoToStereo", false, 0.5f,  0.25f, false },
        { "LV2",  "FixtureMonoToStereo", true,  0.5f,  0.25f, false },
        // Stereo in, mono out (left + right / 4): heard on both sides.
        { "VST3", "FixtureStereoToMono", true,  1.0f,  1.0f,  false },
        { "VST3", "FixtureStereoToMono", false, 0.25f, 0.25f, false },
        { "LV2",  "FixtureStereoToMono", false, 0.25f, 0.25f, false },
        // A side-chain that hears silence and an aux output (0.9) that is dropped.
        { "VST3", "FixtureSideChain",    true,  1.0f,  0.0f,  false },
        { "VST3", "FixtureSideChain",    false, 0.0f,  1.0f,  false },
        // The stereo effect as it always played.
        { "VST3", "FixtureEffect",       false, 0.0f,  1.0f,  false },
    };
    // clang-format on

    for (const int blockSize : { 64, 37 })
    {
        for (const int latency : { 0, 7 })
        {
            for (const auto& row : rows)
            {
                SCOPED_TRACE (juce::String (row.format) + " " + row.product + (row.impulseOnLeft ? " left" : " right")
                              + ", latency " + juce::String (latency) + ", blocks of " + juce::String (blockSize));

                EffectRack rack (blockSize);
                auto& processor = rack.processor;
                const auto description = rack.fixture (row.format, row.product);
                ASSERT_TRUE (description.fileOrIdentifier.isNotEmpty()) << "fixture not built";

                processor.load (4, description,
                                fixtureHostState (processor.formatManager, description,
                                                  "latency=\"" + juce::String (latency) + "\""),
                                false, {});
                ASSERT_TRUE (settle (processor));

                const auto view = viewSlot (processor, 4);
                ASSERT_NE (view.hosted, nullptr) << view.message;
                EXPECT_TRUE (view.message.isEmpty());
                EXPECT_EQ (view.description.name, description.name);

                auto* adapter = dynamic_cast<StereoAdapter*> (view.hosted->instance.get());
                EXPECT_EQ (adapter != nullptr && adapter->rightSide() != nullptr, row.twoInstances);

                // JUCE's LV2 host learns the latency from the first blocks,
                // its VST3 host from a later notice; the rack's timer follows.
                renderRack (processor, 256, blockSize);
                EXPECT_TRUE (pumpUntil ([&] { return processor.getLatencySamples() == latency; }, 2000))
                    << processor.getLatencySamples();

                const auto out = rack.renderImpulse (row.impulseOnLeft, blockSize);
                const auto expectSide = [&] (int channel, float value) {
                    if (value == 0.0f)
                        expectPeaks (out, channel, {});
                    else
                        expectPeaks (out, channel, { { impulseAt + latency, value } });
                };

                expectSide (0, row.left);
                expectSide (1, row.right);

                // Bypassed, the dry impulse lands on the very same sample.
                setParameter (processor, "bypass4", 1.0f);
                const auto bypassed = rack.renderImpulse (row.impulseOnLeft, blockSize);
                expectPeaks (bypassed, row.impulseOnLeft ? 0 : 1, { { impulseAt + latency, 1.0f } });
                expectPeaks (bypassed, row.impulseOnLeft ? 1 : 0, {});
            }
        }
    }
}

TEST (EffectLayouts, AMonoPairStartsFromOneStateAndTheSoundKeepsOnlyTheFirstInstancesState)
{
    for (const auto* format : { "VST3", "LV2" })
    {
        SCOPED_TRACE (format);
        EffectRack rack (64);
        auto& processor = rack.processor;
        const auto description = rack.fixture (format, "FixtureMonoEffect");

        processor.load (5, description, fixtureHostState (processor.formatManager, description, "tail=\"2.5\""), false, {});
        ASSERT_TRUE (settle (processor));

        const auto view = viewSlot (processor, 5);
        ASSERT_NE (view.hosted, nullptr) << view.message;
        auto* adapter = dynamic_cast<StereoAdapter*> (view.hosted->instance.get());
        ASSERT_NE (adapter, nullptr);
        ASSERT_NE (adapter->rightSide(), nullptr);

        const auto left = fixtureReport (adapter->edited());
        const auto right = fixtureReport (*adapter->rightSide());
        ASSERT_NE (left, nullptr);
        ASSERT_NE (right, nullptr);
        EXPECT_EQ (left->getDoubleAttribute ("tail"), 2.5);
        EXPECT_EQ (right->getDoubleAttribute ("tail"), 2.5);
        EXPECT_EQ (left->getIntAttribute ("preparedBlock"), 64);
        EXPECT_EQ (right->getIntAttribute ("preparedBlock"), 64);

        // The sound holds one plug-in in the slot, with the first's state.
        juce::MemoryBlock sound;
        processor.getStateInformation (sound);
        const auto xml = juce::AudioProcessor::getXmlFromBinary (sound.getData(), (int) sound.getSize());
        ASSERT_NE (xml, nullptr);

        int statesInSlot = 0;

        for (auto* slotXml : xml->getChildWithTagNameIterator ("SLOT"))
            if (slotXml->getIntAttribute ("index") == 5)
                for (auto* child : slotXml->getChildWithTagNameIterator ("STATE"))
                    statesInSlot += child != nullptr ? 1 : 0;

        EXPECT_EQ (statesInSlot, 1);

        juce::MemoryBlock saved;
        adapter->getStateInformation (saved);
        juce::MemoryBlock first;
        adapter->edited().getStateInformation (first);
        EXPECT_EQ (saved, first);
    }
}

namespace
{
    /** A mono gain with one parameter, in the process: the pair's second
        instance must follow what is done to the first. */
    class MonoGain : public SilentPlugin
    {
    public:
        MonoGain()
            : SilentPlugin (BusesProperties()
                                .withInput ("In", juce::AudioChannelSet::mono(), true)
                                .withOutput ("Out", juce::AudioChannelSet::mono(), true),
                            "Mono Gain")
        {
            juce::AudioProcessor::addParameter (gain = new juce::AudioParameterFloat (juce::ParameterID { "gain", 1 }, "Gain", 0.0f, 1.0f, 1.0f));
        }

        void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override
        {
            buffer.applyGain (0, 0, buffer.getNumSamples(), gain->get());
        }
        using SilentPlugin::processBlock;

        juce::AudioParameterFloat* gain = nullptr;
    };
}

TEST (EffectLayouts, TheSecondOfAMonoPairFollowsTheFirstsParameters)
{
    auto firstOwned = std::make_unique<MonoGain>();
    auto secondOwned = std::make_unique<MonoGain>();
    auto& first = *firstOwned;
    auto& second = *secondOwned;
    StereoAdapter adapter (std::move (firstOwned), std::move (secondOwned));
    adapter.prepareToPlay (rate, 16);

    // As an editor would move it: through the first instance only.
    first.gain->setValueNotifyingHost (0.25f);
    EXPECT_FLOAT_EQ (second.gain->get(), 0.25f);

    juce::AudioBuffer<float> buffer (2, 16);
    buffer.clear();
    buffer.setSample (0, 3, 1.0f);
    buffer.setSample (1, 5, 1.0f);
    juce::MidiBuffer midi;
    adapter.processBlock (buffer, midi);

    expectPeaks (buffer, 0, { { 3, 0.25f } });
    expectPeaks (buffer, 1, { { 5, 0.25f } });
    adapter.releaseResources();
}

TEST (GeneratorLayers, AGeneratorInASynthLayerPlaysWithoutAnyNote)
{
    for (const auto* format : { "VST3", "LV2" })
    {
        SCOPED_TRACE (format);
        EffectRack rack (64);
        auto& processor = rack.processor;
        processor.clear (0);
        const auto description = rack.fixture (format, "FixtureGenerator");
        ASSERT_TRUE (description.fileOrIdentifier.isNotEmpty()) << "fixture not built";

        processor.load (2, description, {}, false, {});
        ASSERT_TRUE (settle (processor));
        ASSERT_NE (viewSlot (processor, 2).hosted, nullptr) << viewSlot (processor, 2).message;

        setParameter (processor, "volume2", 1.0f);
        renderRack (processor, rampSamples (rate) + 64, 64);
        const auto out = renderRack (processor, 256, 64);

        for (int channel = 0; channel < 2; ++channel)
            for (int k = 0; k < out.getNumSamples(); ++k)
                ASSERT_FLOAT_EQ (out.getSample (channel, k), 0.25f) << "channel " << channel << ", sample " << k;
    }
}
