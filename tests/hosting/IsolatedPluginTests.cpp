// Plug-ins in child processes (vellix-plugin-host), against the fixture
// plug-ins loaded through the real VST3 path: the same sound as in process,
// the same latency, tail and state, and a child that crashes or hangs costs
// its own slot's sound and nothing more.

#include "IsolatedPluginTestSupport.h"
#include "hosting/StereoAdapter.h"

#include <thread>

using namespace isolated;

namespace
{
    constexpr double sampleRate = 44100.0;

    std::unique_ptr<IsolatedPlugin> startIsolated (const juce::PluginDescription& description, const juce::MemoryBlock& state,
                                                   int blockSize)
    {
        juce::String error;
        auto plugin = IsolatedPlugin::create (hostExecutable(), description, sampleRate, blockSize, error, lv2Folders());
        EXPECT_NE (plugin, nullptr) << error;

        if (plugin != nullptr && ! state.isEmpty())
            plugin->setStateInformation (state.getData(), (int) state.getSize());

        return plugin;
    }

    /** For comparing sounds sample by sample on a busy machine: rendering
        offline, a block waits for the child rather than for its deadline. */
    std::unique_ptr<IsolatedPlugin> startOffline (const juce::PluginDescription& description, const juce::MemoryBlock& state,
                                                  int blockSize)
    {
        auto plugin = startIsolated (description, state, blockSize);

        if (plugin != nullptr)
            plugin->setNonRealtime (true);

        return plugin;
    }

    std::unique_ptr<juce::AudioPluginInstance> startInProcess (const juce::PluginDescription& description,
                                                               const juce::MemoryBlock& state, int blockSize)
    {
        juce::String error;
        auto plugin = formats().createPluginInstance (description, sampleRate, blockSize, error);
        EXPECT_NE (plugin, nullptr) << error;

        if (plugin != nullptr && ! state.isEmpty())
            plugin->setStateInformation (state.getData(), (int) state.getSize());

        return plugin;
    }
}

//==============================================================================
struct SameAsInProcessCase
{
    const char* format;
    const char* product;
    const char* settings;
    int blockSize;
    int latency;
    double tail;
};

void PrintTo (const SameAsInProcessCase& row, std::ostream* out)
{
    *out << row.format << " " << row.product << " " << row.settings << " block " << row.blockSize;
}

class IsolatedSound : public ::testing::TestWithParam<SameAsInProcessCase>
{
};

TEST_P (IsolatedSound, RendersLatencyTailAndStateAsInProcess)
{
    const auto row = GetParam();
    SCOPED_TRACE (juce::String (row.format) + " " + row.product + " " + row.settings + " block " + juce::String (row.blockSize));
    const bool isVst3 = juce::String (row.format) == "VST3";
    const auto description = isVst3 ? vst3 (row.product) : lv2 (row.product);
    const auto state = loading::fixtureHostState (formats(), description, row.settings);

    auto inProcess = startInProcess (description, state, row.blockSize);
    auto isolatedPlugin = startOffline (description, state, row.blockSize);
    ASSERT_TRUE (inProcess != nullptr && isolatedPlugin != nullptr);

    EXPECT_EQ (isolatedPlugin->getName(), inProcess->getName());
    EXPECT_EQ (isolatedPlugin->acceptsMidi(), inProcess->acceptsMidi());
    EXPECT_EQ (isolatedPlugin->getBusesLayout(), inProcess->getBusesLayout());
    EXPECT_TRUE (isolatedPlugin->hasEditor());
    EXPECT_EQ (isolatedPlugin->getNumPrograms(), inProcess->getNumPrograms());
    EXPECT_EQ (isolatedPlugin->getProgramName (0), inProcess->getProgramName (0));

    inProcess->prepareToPlay (sampleRate, row.blockSize);
    isolatedPlugin->prepareToPlay (sampleRate, row.blockSize);

    // Prepared, the latency is known before any block has played, and stays
    // (JUCE's LV2 host reads it only from the first block on).
    if (isVst3)
    {
        EXPECT_EQ (isolatedPlugin->getLatencySamples(), row.latency);
        loading::pumpFor (30);
        EXPECT_EQ (isolatedPlugin->getLatencySamples(), row.latency);
    }

    const auto expected = render (*inProcess, 8, row.blockSize);
    const auto actual = render (*isolatedPlugin, 8, row.blockSize);
    EXPECT_EQ (firstDifference (expected, actual), juce::String());
    EXPECT_EQ (isolatedPlugin->missedBlocks(), 0);

    // JUCE's VST3 host learns a new latency from the plug-in's later notice.
    EXPECT_TRUE (waitFor ([&] { return inProcess->getLatencySamples() == row.latency; }, 2000));
    EXPECT_TRUE (waitFor ([&] { return isolatedPlugin->getLatencySamples() == row.latency; }, 2000));
    EXPECT_DOUBLE_EQ (isolatedPlugin->getTailLengthSeconds(), row.tail);

    // The fixture's own counters travel back in the state.
    juce::MemoryBlock saved;
    isolatedPlugin->getStateInformation (saved);
    const auto report = loading::findFixtureReport (saved);
    ASSERT_NE (report, nullptr);
    const auto inProcessReport = loading::fixtureReport (*inProcess);
    ASSERT_NE (inProcessReport, nullptr);
    EXPECT_EQ (report->getIntAttribute ("blocks"), 8);

    for (const auto* counter : { "noteOns", "midiEvents", "largestBlock", "outputChannels" })
        EXPECT_EQ (report->getIntAttribute (counter), inProcessReport->getIntAttribute (counter)) << counter;

    EXPECT_EQ (report->getIntAttribute ("preparedBlock"), row.blockSize);
    EXPECT_EQ (report->getDoubleAttribute ("sampleRate"), sampleRate);
    EXPECT_EQ (report->getIntAttribute ("latency"), row.latency);
    EXPECT_EQ (isolatedPlugin->lastKnownState(), saved);

    // A state given back to a fresh child brings its settings along.
    auto restored = startOffline (description, saved, row.blockSize);
    ASSERT_NE (restored, nullptr);
    restored->prepareToPlay (sampleRate, row.blockSize);
    render (*restored, 1, row.blockSize);
    EXPECT_TRUE (waitFor ([&] { return restored->getLatencySamples() == row.latency; }, 2000));
    EXPECT_DOUBLE_EQ (restored->getTailLengthSeconds(), row.tail);
}

INSTANTIATE_TEST_SUITE_P (Fixtures, IsolatedSound,
                          ::testing::Values (SameAsInProcessCase { "VST3", "FixtureInstrument", "", 256, 0, 0.0 },
                                             SameAsInProcessCase { "VST3", "FixtureInstrument", "latency=\"37\" tail=\"2.5\"", 128, 37, 2.5 },
                                             SameAsInProcessCase { "VST3", "FixtureEffect", "", 512, 0, 0.0 },
                                             SameAsInProcessCase { "VST3", "FixtureEffect", "latency=\"300\" tail=\"0.25\"", 96, 300, 0.25 },
                                             SameAsInProcessCase { "VST3", "FixtureMultiOut", "", 64, 0, 0.0 },
                                             SameAsInProcessCase { "LV2", "FixtureInstrument", "latency=\"11\"", 256, 11, 0.0 },
                                             SameAsInProcessCase { "LV2", "FixtureEffect", "", 512, 0, 0.0 }),
                          [] (const auto& testInfo) { return std::string (testInfo.param.format) + testInfo.param.product + std::to_string (testInfo.index); });

//==============================================================================
TEST (IsolatedPlugin, AMonoEffectAdaptedInTheChildPlaysAsTheInProcessAdapter)
{
    const auto description = vst3 ("FixtureMonoEffect");
    const auto state = loading::fixtureHostState (formats(), description, "latency=\"5\"");
    constexpr int blockSize = 200;

    auto left = startInProcess (description, state, blockSize);
    auto right = startInProcess (description, state, blockSize);
    ASSERT_TRUE (left != nullptr && right != nullptr);
    StereoAdapter inProcess (std::move (left), std::move (right));

    auto isolatedPlugin = startOffline (description, state, blockSize);
    ASSERT_NE (isolatedPlugin, nullptr);
    ASSERT_TRUE (isolatedPlugin->adaptToStereo());
    EXPECT_EQ (isolatedPlugin->getMainBusNumInputChannels(), 2);
    EXPECT_EQ (isolatedPlugin->getMainBusNumOutputChannels(), 2);

    inProcess.prepareToPlay (sampleRate, blockSize);
    isolatedPlugin->prepareToPlay (sampleRate, blockSize);

    EXPECT_EQ (firstDifference (render (inProcess, 6, blockSize), render (*isolatedPlugin, 6, blockSize)), juce::String());
    EXPECT_TRUE (waitFor ([&] { return isolatedPlugin->getLatencySamples() == 5; }, 2000));
}

//==============================================================================
class IsolatedStop : public ::testing::TestWithParam<StopCase>
{
};

// Every block, before and after the child stops, is timed: none may take
// longer than its deadline (0.7 of the block's duration) plus 20 ms for a
// busy machine's scheduling: the tests run at the lowest priority beside
// other work, and a thread whose timed wait has ended was seen to wait up
// to 9 ms more for a core. On the audio thread it is not kept waiting so.
TEST_P (IsolatedStop, TheSlotGoesSilentWithoutWaitingAndTheChildIsGone)
{
    const auto row = GetParam();
    SCOPED_TRACE (row.name);
    const auto description = vst3 ("FixtureEffect");
    const auto state = loading::fixtureHostState (formats(), description, row.settings);

    // Large blocks, so that the healthy blocks before the fault meet their
    // deadline on a busy machine.
    constexpr int blockSize = 4096;
    const auto deadline = std::chrono::microseconds ((juce::int64) (0.7 * blockSize / sampleRate * 1.0e6));
    const auto allowed = deadline + std::chrono::milliseconds (20);

    auto isolatedPlugin = startIsolated (description, state, blockSize);
    ASSERT_NE (isolatedPlugin, nullptr);
    EXPECT_EQ (childHosts(), 1);

    bool stoppedOnMessageThread = false;
    int stopCalls = 0;
    isolatedPlugin->onStopped = [&] {
        ++stopCalls;
        stoppedOnMessageThread = juce::MessageManager::getInstance()->isThisTheMessageThread();
    };

    isolatedPlugin->prepareToPlay (sampleRate, blockSize);
    juce::AudioBuffer<float> buffer (2, blockSize);
    juce::MidiBuffer midi;
    std::chrono::steady_clock::time_point firstSilent {};
    std::chrono::steady_clock::duration longest {};
    int block = 0, played = 0;

    for (; block < 400 && isolatedPlugin->stopReason() == IsolatedPlugin::Stop::none; ++block)
    {
        for (int c = 0; c < 2; ++c)
            juce::FloatVectorOperations::fill (buffer.getWritePointer (c), 0.5f, blockSize);

        const auto before = std::chrono::steady_clock::now();
        isolatedPlugin->processBlock (buffer, midi);
        const auto took = std::chrono::steady_clock::now() - before;
        longest = std::max (longest, took);

        // A block plays its input, or is silence: the fault's, or one the
        // busy machine made late.
        const auto level = buffer.getMagnitude (0, blockSize);
        EXPECT_TRUE (level == 0.0f || level == 0.5f) << "block " << block << ": " << level;

        if (level > 0.0f)
        {
            ++played;
            firstSilent = {};
        }
        else if (firstSilent == std::chrono::steady_clock::time_point {})
        {
            firstSilent = before;
        }

        loading::pumpFor (5);
    }

    // The fixture plays three blocks before its fault.
    EXPECT_GE (played, 1);
    EXPECT_LE (played, 3);

    EXPECT_LE (longest, allowed) << "a block took " << std::chrono::duration_cast<std::chrono::microseconds> (longest).count() << " us";
    EXPECT_EQ (isolatedPlugin->stopReason(), row.reason);
    EXPECT_EQ (isolatedPlugin->stopMessage(), juce::String (row.message));

    // A hang is noticed a second after the first block it silenced.
    if (row.reason == IsolatedPlugin::Stop::notAnswering)
    {
        EXPECT_LE (std::chrono::steady_clock::now() - firstSilent, std::chrono::milliseconds (1500));
    }

    EXPECT_TRUE (waitFor ([&] { return stopCalls > 0; }, 2000));
    EXPECT_EQ (stopCalls, 1);
    EXPECT_TRUE (stoppedOnMessageThread);
    EXPECT_EQ (childHosts(), 0);

    // Stopped: silence at once, and the state the slot last knew.
    const auto before = std::chrono::steady_clock::now();
    juce::FloatVectorOperations::fill (buffer.getWritePointer (0), 0.5f, blockSize);
    isolatedPlugin->processBlock (buffer, midi);
    EXPECT_LT (std::chrono::steady_clock::now() - before, std::chrono::milliseconds (5)); // far below the deadline
    EXPECT_EQ (buffer.getMagnitude (0, blockSize), 0.0f);

    juce::MemoryBlock saved;
    isolatedPlugin->getStateInformation (saved);
    EXPECT_EQ (saved, state);
    EXPECT_EQ (isolatedPlugin->lastKnownState(), state);
}

INSTANTIATE_TEST_SUITE_P (Fixtures, IsolatedStop,
                          ::testing::Values (StopCase { "crash", "crashAfterBlocks=\"3\"", IsolatedPlugin::Stop::crashed, "Plug-in stopped: it crashed" },
                                             StopCase { "hang", "hangAfterBlocks=\"3\"", IsolatedPlugin::Stop::notAnswering, "Plug-in stopped: it stopped answering" }),
                          [] (const auto& testInfo) { return std::string (testInfo.param.name); });

//==============================================================================
TEST (IsolatedPlugin, ABlockTheChildIsStillBusyWithIsSilenceAtOnce)
{
    const auto description = vst3 ("FixtureEffect");
    constexpr int blockSize = 4096; // a deadline of 65 ms, far above a block that does not wait
    auto isolatedPlugin = startIsolated (description, loading::fixtureHostState (formats(), description, "hangAfterBlocks=\"1\""), blockSize);
    ASSERT_NE (isolatedPlugin, nullptr);
    isolatedPlugin->prepareToPlay (sampleRate, blockSize);

    juce::AudioBuffer<float> buffer (2, blockSize);
    juce::MidiBuffer midi;

    for (int block = 0; block < 5; ++block)
    {
        for (int c = 0; c < 2; ++c)
            juce::FloatVectorOperations::fill (buffer.getWritePointer (c), 0.5f, blockSize);

        const auto before = std::chrono::steady_clock::now();
        isolatedPlugin->processBlock (buffer, midi);
        const auto took = std::chrono::steady_clock::now() - before;

        EXPECT_EQ (buffer.getMagnitude (0, blockSize) == 0.0f, block >= 1) << "block " << block;

        // The blocks after the one that hangs do not wait for it at all.
        if (block >= 2)
        {
            EXPECT_LT (took, std::chrono::milliseconds (5)) << "block " << block;
        }
    }

    EXPECT_EQ (isolatedPlugin->missedBlocks(), 4);
    EXPECT_EQ (isolatedPlugin->stopReason(), IsolatedPlugin::Stop::none);
}

TEST (IsolatedPlugin, MidiOfBlocksSkippedWhileTheChildIsLateReachesItWithTheNextBlock)
{
    // The child is 60 ms late once, on the block after the first; the notes
    // struck and let go meanwhile must not be lost, or a note would hang.
    const auto description = vst3 ("FixtureInstrument");
    constexpr int blockSize = 256;
    auto isolatedPlugin = startIsolated (description, loading::fixtureHostState (formats(), description, "slowBlock=\"1\" slowMs=\"60\""), blockSize);
    ASSERT_NE (isolatedPlugin, nullptr);
    isolatedPlugin->prepareToPlay (sampleRate, blockSize);

    juce::AudioBuffer<float> buffer (2, blockSize);
    juce::MidiBuffer midi;
    midi.ensureSize (4096);
    float level = 0.0f;

    for (int block = 0; block < 400; ++block)
    {
        midi.clear();

        if (block == 2)
            midi.addEvent (juce::MidiMessage::noteOn (1, 60, 0.5f), 10);
        else if (block == 3)
            midi.addEvent (juce::MidiMessage::noteOn (1, 64, 0.75f), 20);
        else if (block == 4)
            midi.addEvent (juce::MidiMessage::noteOff (1, 64), 30);

        buffer.clear();
        isolatedPlugin->processBlock (buffer, midi);
        level = buffer.getSample (0, blockSize - 1);

        // Paced roughly like a device, so that the late block ends while
        // blocks still come.
        std::this_thread::sleep_for (std::chrono::milliseconds (2));

        if (block > 4 && isolatedPlugin->missedBlocks() > 0 && level > 0.0f)
            break;
    }

    EXPECT_GT (isolatedPlugin->missedBlocks(), 1);

    // Every event reached the plug-in, late: both notes and the note-off.
    EXPECT_GT (level, 0.0f);
    const auto report = loading::fixtureReport (*isolatedPlugin);
    ASSERT_NE (report, nullptr);
    EXPECT_EQ (report->getIntAttribute ("noteOns"), 2);
    EXPECT_EQ (report->getIntAttribute ("midiEvents"), 3);
}

//==============================================================================
TEST (IsolatedPlugin, FourChildrenWokenTogetherRenderAsInProcess)
{
    constexpr int blockSize = 128;
    const char* settings[] = { "", "latency=\"3\"", "latency=\"17\"", "" };
    const auto description = vst3 ("FixtureInstrument");
    std::vector<std::unique_ptr<juce::AudioPluginInstance>> inProcess;
    std::vector<std::unique_ptr<IsolatedPlugin>> children;

    for (const auto* setting : settings)
    {
        const auto state = loading::fixtureHostState (formats(), description, setting);
        inProcess.push_back (startInProcess (description, state, blockSize));
        children.push_back (startOffline (description, state, blockSize));
        ASSERT_TRUE (inProcess.back() != nullptr && children.back() != nullptr);
        inProcess.back()->prepareToPlay (sampleRate, blockSize);
        children.back()->prepareToPlay (sampleRate, blockSize);
    }

    EXPECT_EQ (childHosts(), 4);

    for (int block = 0; block < 8; ++block)
    {
        std::vector<juce::AudioBuffer<float>> expected (4, juce::AudioBuffer<float> (2, blockSize));
        std::vector<juce::AudioBuffer<float>> actual (4, juce::AudioBuffer<float> (2, blockSize));
        std::vector<juce::MidiBuffer> midi (4);

        for (size_t i = 0; i < 4; ++i)
        {
            juce::MidiBuffer expectedMidi;
            fillBlock (block, expected[i], expectedMidi);
            inProcess[i]->processBlock (expected[i], expectedMidi);
            fillBlock (block, actual[i], midi[i]);
            children[i]->startBlock (actual[i], midi[i]);
        }

        for (size_t i = 0; i < 4; ++i)
        {
            children[i]->finishBlock (actual[i], midi[i]);
            EXPECT_EQ (firstDifference ({ expected[i] }, { actual[i] }), juce::String()) << "child " << i << " block " << block;
        }
    }

    children.clear();
    EXPECT_EQ (childHosts(), 0);
}

//==============================================================================
TEST (IsolatedPlugin, WhatCannotBeLoadedIsNullWithAClearError)
{
    juce::PluginDescription notThere;
    notThere.pluginFormatName = "VST3";
    notThere.name = "Not There";
    notThere.fileOrIdentifier = loading::fixtureFolder().getChildFile ("vst3/NotThere.vst3").getFullPathName();

    struct Row
    {
        const char* name;
        juce::File host;
        juce::PluginDescription description;
        const char* errorHas;
    };

    // A host that answers with a length no message may have.
    // In the build folder: a temporary folder may not allow running programs.
    const auto garbling = juce::File (VELLIX_TEST_BINARY_DIR).getNonexistentChildFile ("garbling-host", ".sh");
    ASSERT_TRUE (garbling.replaceWithText ("#!/bin/sh\nprintf '\\377\\377\\377\\377' >&3\nexec sleep 30\n", false, false, "\n"));
    ASSERT_TRUE (garbling.setExecutePermission (true));

    const Row rows[] = {
        { "missing host", loading::fixtureFolder().getChildFile ("no-such-host"), vst3 ("FixtureEffect"), "plug-in host is missing" },
        { "missing plug-in", hostExecutable(), notThere, "" },
        { "host that answers garbage", garbling, vst3 ("FixtureEffect"), "stopped while loading" },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        juce::String error;
        const auto plugin = IsolatedPlugin::create (row.host, row.description, sampleRate, 256, error);
        EXPECT_EQ (plugin, nullptr);
        EXPECT_TRUE (error.isNotEmpty());
        EXPECT_TRUE (error.contains (row.errorHas)) << error;
        EXPECT_EQ (childHosts(), 0);
    }

    garbling.deleteFile();
}

//==============================================================================
TEST (IsolatedPlugin, RendersWithTheRacksPlayHead)
{
    // The position is copied into the render block each block.
    const auto description = vst3 ("FixtureInstrument");
    auto isolatedPlugin = startOffline (description, {}, 64);
    ASSERT_NE (isolatedPlugin, nullptr);
    FixedPlayHead head;
    isolatedPlugin->setPlayHead (&head);
    isolatedPlugin->prepareToPlay (sampleRate, 64);
    EXPECT_EQ (render (*isolatedPlugin, 4, 64).size(), 4u);
    EXPECT_EQ (isolatedPlugin->missedBlocks(), 0);
}
