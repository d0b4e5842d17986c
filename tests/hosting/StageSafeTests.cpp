// The rack's own work never costs the audio thread a block: a render thread
// plays the rack while the message thread saves, loads, clears, polls and
// follows latency changes. Plug-ins that watch the render record, whenever
// the rack asks them for their state, gives them one, prepares them or
// destroys them, whether the render went on meanwhile. Counted, not timed.

#include "hosting/LoadingTestSupport.h"
#include "support/InProcessPlugins.h"

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

using namespace loading;

namespace
{
    /** Plays the rack like an audio device, block after block, on a thread
        of its own, and counts the blocks. */
    class RenderThread
    {
    public:
        explicit RenderThread (ChainProcessor& rackToPlay, int blockSize = 128)
            : rack (rackToPlay), buffer (2, blockSize)
        {
            midi.ensureSize (4096);
            thread = std::thread ([this] {
                id = std::this_thread::get_id();
                started = true;

                while (! stop)
                {
                    midi.clear();
                    rack.processBlock (buffer, midi);
                    ++blocks;
                    std::this_thread::sleep_for (std::chrono::microseconds (200));
                }
            });

            while (! started)
                std::this_thread::yield();
        }

        ~RenderThread()
        {
            stop = true;
            thread.join();
        }

        /** Whether the render renders `count` more blocks within a generous
            bound, while the caller waits: a render held up by whatever the
            caller is doing never does. */
        bool goesOnFor (int count) const
        {
            const auto from = blocks.load();
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds (10);

            while (blocks.load() < from + count)
            {
                if (std::chrono::steady_clock::now() > end)
                    return false;

                std::this_thread::yield();
            }

            return true;
        }

        ChainProcessor& rack;
        juce::AudioBuffer<float> buffer;
        juce::MidiBuffer midi;
        std::atomic<int> blocks { 0 };
        std::atomic<bool> stop { false }, started { false };
        std::thread::id id;
        std::thread thread;
    };

    struct Observation
    {
        juce::String call;
        bool renderWentOn;
        bool onRenderThread;
    };

    std::mutex observationsLock;
    std::vector<Observation> observations;
    const RenderThread* watchedRender = nullptr;

    void observe (const char* call)
    {
        if (watchedRender == nullptr)
            return;

        const bool wentOn = watchedRender->goesOnFor (2);
        const bool onRender = std::this_thread::get_id() == watchedRender->id;
        const std::lock_guard<std::mutex> guard (observationsLock);
        observations.push_back ({ call, wentOn, onRender });
    }

    /** An in-process plug-in that checks the render at each of those calls. */
    class WatchingInstrument : public ImpulseInstrument
    {
    public:
        WatchingInstrument() : ImpulseInstrument (Options { false, 0, 0.0, -1, 1.0f, "Watching" }) {}
        ~WatchingInstrument() override { observe ("destructor"); }

        void prepareToPlay (double rate, int size) override
        {
            observe ("prepareToPlay");
            ImpulseInstrument::prepareToPlay (rate, size);
        }

        void getStateInformation (juce::MemoryBlock& dest) override
        {
            observe ("getStateInformation");
            dest = state;
        }

        void setStateInformation (const void* data, int size) override
        {
            observe ("setStateInformation");
            state.replaceAll (data, (size_t) size);
        }

        juce::MemoryBlock state;
    };

    class WatchingFormat : public InProcessFormat
    {
    public:
        WatchingFormat() : InProcessFormat ("Watching", "watching") {}

    protected:
        void createPluginInstance (const juce::PluginDescription&, double, int, PluginCreationCallback callback) override
        {
            callback (std::make_unique<WatchingInstrument>(), {});
        }
    };

    juce::PluginDescription watching()
    {
        juce::PluginDescription d;
        d.name = "Watching";
        d.pluginFormatName = "Watching";
        d.fileOrIdentifier = "watching:synth";
        d.isInstrument = true;
        return d;
    }

    int allNotesOffReceived (const InProcessPlugin& plugin)
    {
        int count = 0;

        for (int block = 0; block < plugin.blocksProcessed; ++block)
            for (const auto& message : plugin.midiOfBlock (block))
                count += message.isAllNotesOff() ? 1 : 0;

        return count;
    }
}

TEST (StageSafe, TheRacksOwnWorkNeverHoldsUpTheRenderOrCutsAHeldNote)
{
    auto processor = std::make_unique<ChainProcessor>();
    processor->formatManager.addFormat (new WatchingFormat());
    processor->prepareToPlay (48000.0, 128);

    // A layer that holds a note all along, and one with latency, so that
    // alignment lines are replaced while the render runs.
    auto& held = installInstrument (*processor, 0);
    auto& delayed = installEffect (*processor, 4, { 16 });

    {
        const RenderThread render (*processor);
        watchedRender = &render;
        processor->keyboardState.noteOn (1, 60, 0.8f);
        ASSERT_TRUE (render.goesOnFor (4));

        for (int round = 0; round < 3; ++round)
        {
            SCOPED_TRACE ("round " + std::to_string (round));

            // Loads with a stored state, into a layer and over a loaded one.
            processor->load (1, watching(), bytes ("state " + juce::String (round)), false, {});
            processor->load (2, watching(), bytes ("other"), false, {});
            ASSERT_TRUE (settle (*processor));
            ASSERT_NE (viewSlot (*processor, 1).hosted, nullptr) << viewSlot (*processor, 1).message;

            // A save asks every plug-in for its state.
            juce::MemoryBlock saved;
            processor->getStateInformation (saved);
            EXPECT_FALSE (saved.isEmpty());

            // The editor's poll, and a latency change followed by the timer.
            for (int poll = 0; poll < 5; ++poll)
                processor->snapshot (true);

            delayed.setLatencySamples (16 + 8 * (round + 1));
            pumpUntil ([&] { const juce::ScopedLock sl (processor->lock);
                             return processor->slots[4].hosted->latencyDelay->delay == delayed.getLatencySamples(); });

            // Clearing destroys a plug-in once the render has left it.
            processor->clear (2);
            pumpFor (150);
            ASSERT_TRUE (render.goesOnFor (4));
        }

        processor->clear (1);
        pumpFor (150);
        watchedRender = nullptr;

        EXPECT_EQ (processor->meter.read().lostBlocks, 0);
        EXPECT_FALSE (processor->panicRequest.load());
    }

    // The held note was never cut: no reset reached the layer that held it.
    EXPECT_EQ (allNotesOffReceived (held), 0);

    const std::lock_guard<std::mutex> guard (observationsLock);
    std::map<juce::String, int> calls;

    for (const auto& o : observations)
    {
        ++calls[o.call];
        EXPECT_TRUE (o.renderWentOn) << o.call << " ran while the render was held up";
        EXPECT_FALSE (o.onRenderThread) << o.call << " ran on the render thread";
    }

    // Every kind of call was seen: three rounds of two loads, saves, clears.
    for (const auto* call : { "setStateInformation", "prepareToPlay", "getStateInformation", "destructor" })
        EXPECT_GE (calls[call], 3) << call;

    observations.clear();
}

TEST (StageSafe, ANewPlugInIsWarmedUpOnTheMessageThreadBeforeItJoinsTheRender)
{
    auto processor = std::make_unique<ChainProcessor>();
    processor->formatManager.addFormat (new WatchingFormat());
    processor->prepareToPlay (48000.0, 256);

    processor->load (0, watching(), {}, false, {});
    ASSERT_TRUE (settle (*processor));
    const auto hosted = viewSlot (*processor, 0).hosted;
    ASSERT_NE (hosted, nullptr);

    // Silent blocks of the prepared size, without MIDI, before any device
    // block; then the render's first block follows them.
    auto& plugin = dynamic_cast<WatchingInstrument&> (*hosted->instance);
    const int warmUp = plugin.blocksProcessed;
    EXPECT_GT (warmUp, 0);

    for (int block = 0; block < warmUp; ++block)
    {
        EXPECT_EQ (plugin.blocks[(size_t) block].numSamples, 256);
        EXPECT_TRUE (plugin.midiOfBlock (block).empty());
    }

    juce::AudioBuffer<float> buffer (2, 256);
    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 9);
    processor->processBlock (buffer, midi);
    EXPECT_EQ (plugin.blocksProcessed.load(), warmUp + 1);
}
