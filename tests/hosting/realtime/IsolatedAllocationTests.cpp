// Proof that the render of a plug-in in a child process never allocates on
// the audio thread: startBlock and finishBlock are counted, with notes going
// in and out and the rack's play head set. An executable of its own, since
// the counter replaces the process's allocation functions.

#include "hosting/IsolatedPluginTestSupport.h"
#include "support/AllocationWatch.h"

#include <thread>

using namespace isolated;

TEST (IsolatedRealtime, StartAndFinishBlockNeverAllocate)
{
    constexpr int blockSize = 256;
    const auto description = vst3 ("FixtureInstrument");
    const auto state = loading::fixtureHostState (formats(), description, "latency=\"8\"");
    juce::String error;
    auto plugin = IsolatedPlugin::create (hostExecutable(), description, 44100.0, blockSize, error);
    ASSERT_NE (plugin, nullptr) << error;
    plugin->setStateInformation (state.getData(), (int) state.getSize());

    FixedPlayHead head;
    plugin->setPlayHead (&head);
    plugin->prepareToPlay (44100.0, blockSize);

    juce::AudioBuffer<float> buffer (2, blockSize);
    juce::MidiBuffer midi;
    midi.ensureSize (4096);
    float loudest = 0.0f;

    allocations::counted = 0;

    for (int block = 0; block < 50; ++block)
    {
        buffer.clear();
        midi.clear();

        if (block % 10 == 1)
            midi.addEvent (juce::MidiMessage::noteOn (1, 60 + block / 10, (juce::uint8) 90), 3);

        if (block % 10 == 6)
            midi.addEvent (juce::MidiMessage::noteOff (1, 60 + block / 10), 7);

        {
            const allocations::Watch watch;
            plugin->startBlock (buffer, midi);
            plugin->finishBlock (buffer, midi);
        }

        loudest = std::max (loudest, buffer.getMagnitude (0, blockSize));
        head.samples += blockSize;

        // Paced like a device, so that a block the busy machine made late
        // does not leave the child behind for the rest of the run.
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }

    EXPECT_EQ (allocations::counted.load(), 0);
    EXPECT_GT (loudest, 0.5f); // it really played
}
