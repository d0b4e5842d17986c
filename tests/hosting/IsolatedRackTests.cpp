// The rack with its plug-ins in child processes: it sounds exactly as with
// them in process, and a plug-in that crashes or hangs stops alone, says so,
// keeps what saving needs and starts again on request.

#include "IsolatedPluginTestSupport.h"

#include <cmath>

using namespace loading;

namespace
{
    constexpr double rate = 48000.0;
    constexpr int block = 128;

    struct IsolatedRack : public ::testing::Test
    {
        IsolatedRack() { installFixtureVst3Folder(); }

        static std::unique_ptr<ChainProcessor> makeRack (bool isolates)
        {
            auto rack = std::make_unique<ChainProcessor>();
            rack->pluginLocations.pluginHost = isolated::hostExecutable();
            rack->isolatesPlugins = isolates;
            rack->prepareToPlay (rate, block);
            return rack;
        }

        static juce::PluginDescription vst3 (ChainProcessor& rack, const juce::String& product)
        {
            auto d = describe (rack.formatManager, "VST3", fixtureVst3 (product).getFullPathName());
            EXPECT_TRUE (d.fileOrIdentifier.isNotEmpty()) << "fixture not built: " << product;
            return d;
        }

        static void loadFixture (ChainProcessor& rack, int slot, const juce::String& product, const juce::String& settings)
        {
            const auto description = vst3 (rack, product);
            rack.load (slot, description, fixtureHostState (rack.formatManager, description, settings), false, {});
        }

        /** One block of the rack with `midi`; the output's two channels. */
        static juce::AudioBuffer<float> render (ChainProcessor& rack, const juce::MidiBuffer& midi)
        {
            juce::AudioBuffer<float> buffer (2, block);
            buffer.clear();
            auto copy = midi;
            rack.processBlock (buffer, copy);
            return buffer;
        }

        static juce::MidiBuffer noteOn (int channel, int note, float velocity)
        {
            juce::MidiBuffer midi;
            midi.addEvent (juce::MidiMessage::noteOn (channel, note, velocity), 0);
            return midi;
        }
    };
}

TEST_F (IsolatedRack, FourLayersAndAnEffectSoundExactlyAsInProcess)
{
    ASSERT_TRUE (isolated::hostExecutable().existsAsFile()) << isolated::hostExecutable().getFullPathName();

    std::array<std::unique_ptr<ChainProcessor>, 2> racks { makeRack (false), makeRack (true) };

    // Offline, every child is waited for: a block one of them missed on this
    // shared machine would play silence (the stop tests cover that).
    for (auto& rack : racks)
        rack->setNonRealtime (true);

    for (auto& rack : racks)
    {
        // Different latencies, so that the layers are aligned by the rack.
        loadFixture (*rack, 0, "FixtureInstrument", "latency=\"0\"");
        loadFixture (*rack, 1, "FixtureInstrument", "latency=\"40\"");
        loadFixture (*rack, 2, "FixtureMonoInstrument", "latency=\"7\"");
        loadFixture (*rack, 3, "FixtureInstrument", "latency=\"130\"");
        loadFixture (*rack, 4, "FixtureEffect", "latency=\"16\"");
        ASSERT_TRUE (settle (*rack));

        for (int slot = 0; slot < 5; ++slot)
        {
            const auto view = viewSlot (*rack, slot);
            ASSERT_NE (view.hosted, nullptr) << "slot " << slot << ": " << view.message;
        }
    }

    ASSERT_NE (viewSlot (*racks[1], 0).hosted->isolated, nullptr);
    ASSERT_EQ (viewSlot (*racks[0], 0).hosted->isolated, nullptr);
    EXPECT_EQ (racks[1]->getLatencySamples(), racks[0]->getLatencySamples());

    for (int b = 0; b < 60; ++b)
    {
        juce::MidiBuffer midi;

        if (b == 2)
            midi = noteOn (1, 60, 0.5f);
        else if (b == 20)
            midi = noteOn (1, 64, 0.9f);
        else if (b == 40)
            midi.addEvent (juce::MidiMessage::noteOff (1, 64), 17);

        const auto inProcess = render (*racks[0], midi);
        const auto isolated = render (*racks[1], midi);

        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < block; ++i)
                ASSERT_EQ (isolated.getSample (c, i), inProcess.getSample (c, i))
                    << "block " << b << ", channel " << c << ", sample " << i;
    }

    for (auto& rack : racks)
        rack->releaseResources();
}

namespace
{
    class IsolatedRackStops : public IsolatedRack,
                              public ::testing::WithParamInterface<isolated::StopCase>
    {
    };
}

TEST_P (IsolatedRackStops, TheLayerStopsAloneSaysSoKeepsItsStateAndRestarts)
{
    const auto& param = GetParam();
    ASSERT_TRUE (isolated::hostExecutable().existsAsFile()) << isolated::hostExecutable().getFullPathName();

    // Layer 0 plays in this process, so that what it plays is exact in every
    // block; layer 1 in a child, which stops. Both play the held note's
    // velocity at the same gain.
    auto rack = makeRack (false);
    loadFixture (*rack, 0, "FixtureInstrument", "");
    ASSERT_TRUE (settle (*rack));

    const auto first = noteOn (1, 60, 0.5f);
    render (*rack, first);
    const float alone = render (*rack, {}).getSample (0, block - 1);
    ASSERT_GT (alone, 0.05f);

    rack->isolatesPlugins = true;
    loadFixture (*rack, 1, "FixtureInstrument", param.settings);
    ASSERT_TRUE (settle (*rack));

    const auto stopping = viewSlot (*rack, 1);
    ASSERT_NE (stopping.hosted, nullptr) << stopping.message;
    ASSERT_NE (stopping.hosted->isolated, nullptr);
    ASSERT_EQ (viewSlot (*rack, 0).hosted->isolated, nullptr);
    const auto description = stopping.description;

    const auto isAlone = [&] (float level) { return std::abs (level - alone) < 1.0e-4f; };
    const auto isBoth = [&] (float level) { return std::abs (level - 2 * alone) < 1.0e-4f; };

    bool sawBoth = false, sawAlone = false;
    const auto deadline = juce::Time::getMillisecondCounter() + 5000;
    int blocks = 0;
    double slowest = 0.0;

    while (juce::Time::getMillisecondCounter() < deadline)
    {
        const auto began = juce::Time::getMillisecondCounterHiRes();
        const auto out = render (*rack, blocks == 0 ? first : juce::MidiBuffer());
        slowest = juce::jmax (slowest, juce::Time::getMillisecondCounterHiRes() - began);
        ++blocks;

        // The other layer never stops sounding, in any block; the isolated
        // one is heard, or not (a block it missed, then its stop).
        const auto level = out.getSample (0, block - 1);
        ASSERT_TRUE (isAlone (level) || isBoth (level)) << "block " << blocks << ": " << level << " (alone " << alone << ")";

        sawBoth |= isBoth (level);
        sawAlone |= sawBoth && isAlone (level);

        pumpFor (1);

        if (sawAlone && viewSlot (*rack, 1).hosted->isolated->stopReason() != IsolatedPlugin::Stop::none)
            break;
    }

    EXPECT_TRUE (sawBoth);
    EXPECT_TRUE (sawAlone);
    EXPECT_EQ (viewSlot (*rack, 1).hosted->isolated->stopReason(), param.reason);

    // No block waited for the child that stopped: a hung one is given up
    // only after a second, while each block waits at most a share of its
    // own 2.7 ms. (How long blocks take is measured by the benchmark.)
    EXPECT_LT (slowest, 500.0) << "ms";

    // The tile learns of it on the rack's next tick.
    ASSERT_TRUE (pumpUntil ([&] { return rack->snapshot (false).slots[1].stopped; }, 3000));
    const auto view = rack->snapshot (false).slots[1];
    EXPECT_EQ (view.message, juce::String (param.message));
    EXPECT_FALSE (rack->snapshot (false).slots[0].stopped);

    // Saving keeps the slot's plug-in and its last known state.
    juce::MemoryBlock saved;
    rack->getStateInformation (saved);
    auto reopened = makeRack (false);
    reopened->setStateInformation (saved.getData(), (int) saved.getSize());
    ASSERT_TRUE (settle (*reopened));
    const auto restored = viewSlot (*reopened, 1);
    ASSERT_NE (restored.hosted, nullptr) << restored.message;
    EXPECT_EQ (restored.description.fileOrIdentifier, description.fileOrIdentifier);
    const auto report = fixtureReport (*restored.hosted->instance);
    ASSERT_NE (report, nullptr);
    EXPECT_EQ (report->getDoubleAttribute ("tail"), 2.5);
    reopened->releaseResources();

    // Restarted, it plays again until its own settings stop it once more.
    EXPECT_FALSE (rack->restartStopped (0));
    ASSERT_TRUE (rack->restartStopped (1));
    ASSERT_TRUE (pumpUntil ([&] { return viewSlot (*rack, 1).hosted != stopping.hosted; }, 15000));
    ASSERT_TRUE (settle (*rack));
    EXPECT_FALSE (rack->snapshot (false).slots[1].stopped);
    EXPECT_EQ (viewSlot (*rack, 1).hosted->isolated->stopReason(), IsolatedPlugin::Stop::none);

    // A child answers its first blocks late on a busy machine; those play
    // silence, so the restarted layer is listened to for a while.
    float again = render (*rack, first).getSample (0, block - 1);

    for (int b = 0; b < 200 && ! isBoth (again); ++b)
        again = render (*rack, {}).getSample (0, block - 1);

    EXPECT_TRUE (isBoth (again)) << again;

    rack->releaseResources();
}

// clang-format off
INSTANTIATE_TEST_SUITE_P (Stops, IsolatedRackStops, ::testing::Values (
    isolated::StopCase { "Crash", "tail=\"2.5\" crashAfterBlocks=\"30\"", IsolatedPlugin::Stop::crashed,      "Plug-in stopped: it crashed" },
    isolated::StopCase { "Hang",  "tail=\"2.5\" hangAfterBlocks=\"30\"",  IsolatedPlugin::Stop::notAnswering, "Plug-in stopped: it stopped answering" }),
    [] (const auto& testInfo) { return std::string (testInfo.param.name); });
// clang-format on
