// Proof that the render never allocates. This executable links the allocation
// counter of test support, which replaces the global allocation functions, and
// counts the calls made by the rendering thread while it is inside
// processBlock, and by a layer worker while it renders a layer; other threads
// allocate freely and are not counted. It has an executable of its own so
// that no other test runs on the replaced allocator.

#include "rack/RackRendering.h"
#include "support/AllocationWatch.h"
#include "hosting/StereoAdapter.h"
#include "hosting/SwitchingTestSupport.h"

#include <cstdlib>
#include <random>
#include <thread>

namespace
{
    // A worker's watch, held from the start of each layer it renders to the
    // end. Plain thread-local storage: nothing is registered, so nothing is
    // allocated, when a worker first uses it.
    alignas (allocations::Watch) thread_local unsigned char workerWatch[sizeof (allocations::Watch)];

    void watchWorker() noexcept { new (workerWatch) allocations::Watch(); }
    void stopWatchingWorker() noexcept { reinterpret_cast<allocations::Watch*> (workerWatch)->~Watch(); }

    struct WorkerWatching
    {
        WorkerWatching()
        {
            LayerWorkers::renderBegins = watchWorker;
            LayerWorkers::renderEnds = stopWatchingWorker;
        }

        ~WorkerWatching()
        {
            LayerWorkers::renderBegins = nullptr;
            LayerWorkers::renderEnds = nullptr;
        }
    };
}

//==============================================================================
TEST (RackRealtime, TheCounterSeesAllocationsOnTheWatchedThreadOnly)
{
    allocations::counted = 0;

    {
        const allocations::Watch watch;

        // Kept in a volatile: the compiler drops an allocation that is only
        // freed again, now that the counting allocator lives in another file.
        int* volatile number = new int (3);
        delete number;
        std::vector<float> grown (100);
        juce::String text ("made on the watched thread");
        text << 12345;
    }

    const auto watched = allocations::counted.load();
    EXPECT_GE (watched, 3);

#if VELLIX_COUNT_MALLOC
    {
        const allocations::Watch watch;
        void* volatile block = std::malloc (64);
        std::free (block);
    }

    EXPECT_EQ (allocations::counted.load(), watched + 1);
#endif

    // Another thread's allocations are not counted, even while this one
    // watches. (Starting a thread allocates, so it starts before the watch.)
    std::atomic<bool> go { false }, done { false };
    std::thread other ([&] {
        while (! go)
            std::this_thread::yield();

        std::vector<int> elsewhere (1000);
        done = true;
    });

    long before = 0, after = 0;

    {
        const allocations::Watch watch;
        before = allocations::counted.load();
        go = true;

        while (! done)
            std::this_thread::yield();

        after = allocations::counted.load();
    }

    other.join();
    EXPECT_EQ (after, before) << "counted another thread";
}

/** Plays the rack on a thread of its own while the message thread changes it,
    and checks that the render allocated nothing. */
static void playWhileChanging (ChainProcessor::LayerThreads threads)
{
    constexpr int preparedBlock = 512;
    constexpr int numBlocks = 8000;
    const int hostBlocks[] = { 512, 1, 64, 333, 1024, 2048, 700, 128, 511, 513 };

    // Set before the workers start, so that they see it.
    const WorkerWatching workerWatching;
    ChainProcessor processor;
    processor.setLayerThreads (threads);
    processor.prepareToPlay (48000.0, preparedBlock);

    std::vector<InProcessPlugin*> plugins;
    plugins.push_back (&installInstrument (processor, 0, { false, 0 }));
    plugins.push_back (&installInstrument (processor, 1, { true, 37 }));
    plugins.push_back (&installInstrument (processor, 2, { false, 128 }));
    plugins.push_back (&installInstrument (processor, 3, { false, 300 }));
    auto& firstEffect = installEffect (processor, 4, { 64 });
    plugins.push_back (&firstEffect);
    plugins.push_back (&installEffect (processor, 5, { 16, 0.8f }));

    allocations::counted = 0;
    std::atomic<bool> rendering { true };
    std::atomic<int> audibleBlocks { 0 };

    std::thread audio ([&] {
        // The host's side: its buffers and its MIDI space exist before it plays.
        juce::AudioBuffer<float> buffer (2, 2048);
        juce::MidiBuffer midi;
        midi.ensureSize (65536);
        std::minstd_rand random (7);

        for (int block = 0; block < numBlocks; ++block)
        {
            const int length = hostBlocks[(size_t) block % std::size (hostBlocks)];
            midi.clear();

            if (block % 3 == 0)
            {
                const int note = 48 + (int) (random() % 24);
                midi.addEvent (juce::MidiMessage::noteOn (1 + (int) (random() % 16), note, (juce::uint8) 100), (int) (random() % (unsigned) length));
                midi.addEvent (juce::MidiMessage::noteOff (1, note - 1), length - 1);
            }

            if (block % 7 == 0)
                midi.addEvent (juce::MidiMessage::pitchWheel (1 + (int) (random() % 16), (int) (random() % 16384)), 0);

            if (block % 11 == 0)
                midi.addEvent (juce::MidiMessage::controllerEvent (2, 121, 0), length / 2);

            if (block % 13 == 0)
                midi.addEvent (juce::MidiMessage::controllerEvent (1, 64, 127), 0);

            juce::AudioBuffer<float> view (buffer.getArrayOfWritePointers(), 2, length);

            {
                const allocations::Watch watch;
                processor.processBlock (view, midi);
            }

            if (view.getMagnitude (0, length) > 0.0f)
                ++audibleBlocks;

            // A device hands out blocks at its own pace.
            if (block % 8 == 0)
                std::this_thread::sleep_for (std::chrono::microseconds (200));
        }

        rendering = false;
    });

    // Meanwhile the message thread plays the on-screen keyboard, moves the
    // mixer, presses PANIC, changes an effect's latency, publishes render
    // plans and runs the timer.
    std::minstd_rand random (11);
    const char* mixerIds[] = { "volume0", "pan1", "mute2", "solo3", "bypass1", "bypass4", "bypass5", "master", "volume3", "solo0" };
    int round = 0;

    while (rendering)
    {
        auto* parameter = processor.parameters.getParameter (mixerIds[(size_t) round % std::size (mixerIds)]);
        parameter->setValueNotifyingHost ((float) (random() % 1000) / 999.0f);

        if (round % 5 == 0)
            processor.keyboardState.noteOn (1, 60 + round % 12, 0.8f);

        if (round % 5 == 2)
            processor.keyboardState.allNotesOff (1);

        if (round % 17 == 0)
            processor.panicRequest.store (true, std::memory_order_release);

        if (round % 40 == 20)
            firstEffect.setLatencySamples (firstEffect.getLatencySamples() == 64 ? 96 : 64);

        // A new render plan of the same slots, taken by the next block.
        if (round % 3 == 1)
        {
            {
                const juce::ScopedLock sl (processor.lock);
                processor.refreshLatency();
            }

            processor.releaseReplaced();
        }

        juce::MessageManager::getInstance()->runDispatchLoopUntil (2);
        ++round;
    }

    audio.join();

    EXPECT_EQ (allocations::counted.load(), 0) << "allocations on the audio thread inside processBlock";
    std::cout << "[ allocations ] " << allocations::counted.load() << " allocations in " << numBlocks
              << " rendered blocks; " << round << " rounds of changes on the message thread" << std::endl;

    // The rack really played: every plug-in ran, sound came out, and the
    // timer followed the effect's latency at least once.
    for (auto* plugin : plugins)
        EXPECT_GT (plugin->blocksProcessed.load(), numBlocks) << plugin->getName();

    EXPECT_GT (audibleBlocks.load(), numBlocks / 20);
    EXPECT_GT (round, 40);

    if (threads == ChainProcessor::LayerThreads::parallel && processor.numLayerWorkers() > 0)
    {
        EXPECT_GT (processor.layersRenderedByWorkers(), 0) << "no worker rendered a layer: its allocations went unwatched";
    }
}

TEST (RackRealtime, RenderingAllocatesNothingWhileTheRackIsPlayedAndChanged)
{
    playWhileChanging (ChainProcessor::LayerThreads::adaptive);
}

TEST (RackRealtime, RenderingOnTheLayerWorkersAllocatesNothingWhileTheRackIsPlayedAndChanged)
{
    playWhileChanging (ChainProcessor::LayerThreads::parallel);
}

//==============================================================================
namespace
{
    /** Passes its input through, in whatever buses it is given. */
    class PassThrough : public SilentPlugin
    {
    public:
        PassThrough (const juce::AudioChannelSet& in, const juce::AudioChannelSet& out)
            : SilentPlugin (BusesProperties().withInput ("In", in, true).withOutput ("Out", out, true), "Pass")
        {
        }

        void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}
        using SilentPlugin::processBlock;
    };
}

TEST (RackRealtime, AnAdaptedEffectRendersInAnFXSlotWithoutAllocating)
{
    const auto mono = juce::AudioChannelSet::mono();
    const auto stereo = juce::AudioChannelSet::stereo();

    for (const bool pair : { true, false })
    {
        SCOPED_TRACE (pair ? "mono pair" : "mono in, stereo out");
        ChainProcessor processor;
        processor.setPlayConfigDetails (0, 2, 48000.0, 256);
        processor.prepareToPlay (48000.0, 256);
        installInstrument (processor, 0);
        installPlugin (processor, 4,
                       std::make_unique<StereoAdapter> (std::make_unique<PassThrough> (mono, pair ? mono : stereo),
                                                        pair ? std::make_unique<PassThrough> (mono, mono) : nullptr));

        juce::AudioBuffer<float> buffer (2, 256);
        juce::MidiBuffer midi;
        midi.ensureSize (1024);
        processor.processBlock (buffer, midi);

        allocations::counted = 0;
        {
            const allocations::Watch watch;

            // Odd and oversized host blocks: the rack renders them in parts.
            for (const int size : { 256, 37, 1, 200 })
            {
                juce::AudioBuffer<float> view (buffer.getArrayOfWritePointers(), 2, size);
                midi.clear();
                midi.addEvent (juce::MidiMessage::noteOn (1, 60, 1.0f), 0);
                processor.processBlock (view, midi);
            }
        }

        EXPECT_EQ (allocations::counted.load(), 0);
        processor.releaseResources();
    }
}

//==============================================================================
TEST (RackRealtime, SwitchingSoundsWhileNotesAreHeldAllocatesNothing)
{
    constexpr int numBlocks = 6000;
    const int hostBlocks[] = { 256, 37, 1, 512, 200, 128 };

    auto& catalogue = switching::Catalogue::get();
    catalogue = switching::Catalogue();
    catalogue.tones["A"] = { "A", 0.25f, 64, 0.004 };
    catalogue.tones["B"] = { "B", 0.5f, 32, 0.002 };
    const auto soundA = switching::sound ("A", { { 0, "A" }, { 2, "B" } });
    const auto soundB = switching::sound ("B", { { 1, "B" }, { 3, "A" } });

    ChainProcessor processor;
    processor.formatManager.addFormat (new switching::ToneFormat());
    processor.prepareToPlay (48000.0, 256);
    switching::open (processor, soundA);
    processor.programChangesSelectSounds = true;

    allocations::counted = 0;
    std::atomic<bool> rendering { true };

    std::thread audio ([&] {
        juce::AudioBuffer<float> buffer (2, 512);
        juce::MidiBuffer midi;
        midi.ensureSize (65536);
        std::minstd_rand random (5);

        for (int block = 0; block < numBlocks; ++block)
        {
            const int length = hostBlocks[(size_t) block % std::size (hostBlocks)];
            const int channel = 1 + (int) (random() % 2);
            const int note = 48 + (int) (random() % 12);
            midi.clear();

            // Notes and pedals held across switches, and released later.
            if (block % 4 == 0)
                midi.addEvent (juce::MidiMessage::noteOn (channel, note, (juce::uint8) 90), 0);

            if (block % 4 == 2)
                midi.addEvent (juce::MidiMessage::noteOff (channel, note), length - 1);

            if (block % 50 == 0)
                midi.addEvent (juce::MidiMessage::controllerEvent (channel, 64, block % 100 == 0 ? 127 : 0), 0);

            // Program changes are kept back for the message thread.
            if (block % 10 == 5)
                midi.addEvent (juce::MidiMessage::programChange (channel, block % 128), length / 2);

            juce::AudioBuffer<float> view (buffer.getArrayOfWritePointers(), 2, length);

            {
                const allocations::Watch watch;
                processor.processBlock (view, midi);
            }

            if (block % 8 == 0)
                std::this_thread::sleep_for (std::chrono::microseconds (200));
        }

        rendering = false;
    });

    // Meanwhile the message thread opens the two sounds in turn, every other
    // one preloaded when it is ready by then, presses PANIC now and then, and
    // lets the timer release the racks rung out.
    int switches = 0, roundsRinging = 0, preloadedSwitches = 0, programChanges = 0;

    for (int round = 0; rendering; ++round)
    {
        if (round % 10 == 0)
        {
            const auto& bytes = switches % 2 == 0 ? soundB : soundA;
            const juce::String identity (switches);

            if (switches % 2 == 1 && processor.openPreloaded (identity))
                ++preloadedSwitches;
            else
                processor.setStateInformation (bytes.getData(), (int) bytes.getSize());

            ++switches;
            const auto& following = switches % 2 == 0 ? soundB : soundA;
            processor.keepPreloaded ({});
            processor.preload (juce::String (switches), following.getData(), (int) following.getSize());
        }

        if (processor.takeProgramChange() >= 0)
            ++programChanges;

        if (round % 37 == 36)
            processor.panicRequest.store (true, std::memory_order_release);

        if (processor.oldSoundRinging())
            ++roundsRinging;

        juce::MessageManager::getInstance()->runDispatchLoopUntil (2);
    }

    audio.join();

    EXPECT_EQ (allocations::counted.load(), 0) << "allocations on the audio thread inside processBlock";
    EXPECT_GT (switches, 5);
    EXPECT_GT (roundsRinging, 0) << "no old sound rang out under a new one";
    EXPECT_GT (preloadedSwitches, 0);
    EXPECT_GT (programChanges, 0);
}
