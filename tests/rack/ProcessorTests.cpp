// The rack processor as a whole: what a new one reports, the bus layouts it
// takes, the tail of a rack of plug-ins, and the timer that follows a hosted
// plug-in's latency, fast after a change and slowly on a quiet rack.

#include "rack/ChainProcessor.h"
#include "rack/Hosted.h"
#include "rack/LockHolder.h"
#include "support/SilentPlugin.h"

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <optional>

namespace
{
    /** A silent plug-in whose tail and latency the test sets. */
    class TimedPlugin : public SilentPlugin
    {
    public:
        // The tail is fixed when the plug-in is made. Latency is set later, through
        // setLatencySamples, by the tests that need it.
        explicit TimedPlugin (double tailSeconds = 0.0)
            : SilentPlugin (BusesProperties().withOutput ("Out", juce::AudioChannelSet::stereo(), true), "Timed"),
              tail (tailSeconds)
        {
        }

        // Only the description fields the rack might read are filled in.
        void fillInPluginDescription (juce::PluginDescription& d) const override
        {
            d.name = "Timed";
            d.pluginFormatName = "Test";
            d.fileOrIdentifier = "test:timed";
            d.numOutputChannels = 2;
        }

        double getTailLengthSeconds() const override { return tail; }
        // Accepts MIDI so it can sit in a layer slot as an instrument.
        bool acceptsMidi() const override { return true; }

        double tail;
    };

    // Wraps a new TimedPlugin in a Hosted and stores it under the rack lock, as a slot change
    // would. The returned pointer lets a test keep the plug-in or watch it go. The slot must be
    // below the rack's six.
    std::shared_ptr<ChainProcessor::Hosted> put (ChainProcessor& processor, int slot, double tail = 0.0)
    {
        auto hosted = std::make_shared<ChainProcessor::Hosted> (std::make_unique<TimedPlugin> (tail));
        const juce::ScopedLock sl (processor.lock);
        processor.slots[(size_t) slot].hosted = hosted;
        return hosted;
    }

    // Runs the message loop for this thread, so the processor's timer fires during the wait.
    void pumpFor (int ms)
    {
        juce::MessageManager::getInstance()->runDispatchLoopUntil (ms);
    }
}

TEST (RackProcessor, NewProcessorReportsItsIdentityAndAnEmptyRack)
{
    ChainProcessor processor;
    EXPECT_EQ (processor.getName(), "VELLIX");
    EXPECT_TRUE (processor.acceptsMidi());
    EXPECT_FALSE (processor.producesMidi());
    EXPECT_TRUE (processor.hasEditor());
    EXPECT_FALSE (processor.supportsDoublePrecisionProcessing());
    EXPECT_EQ (processor.getNumPrograms(), 1);
    EXPECT_EQ (processor.getCurrentProgram(), 0);
    EXPECT_EQ (processor.getProgramName (0), "Init sound");
    EXPECT_EQ (processor.getLatencySamples(), 0);
    EXPECT_EQ (processor.getTailLengthSeconds(), 0.0);
    EXPECT_FLOAT_EQ (processor.viewScale.load(), 0.6f);
    // The gate points back at the processor until it is destroyed.
    EXPECT_EQ (processor.gate->owner, &processor);

    // One stereo output, enabled, and no input.
    EXPECT_EQ (processor.getBusCount (true), 0);
    ASSERT_EQ (processor.getBusCount (false), 1);
    EXPECT_EQ (processor.getBus (false, 0)->getName(), "Stereo output");
    EXPECT_EQ (processor.getBus (false, 0)->getCurrentLayout(), juce::AudioChannelSet::stereo());
    EXPECT_TRUE (processor.getBus (false, 0)->isEnabled());

    // The slots are read under the rack lock, as other threads change them under it.
    const juce::ScopedLock sl (processor.lock);

    for (size_t i = 0; i < processor.slots.size(); ++i)
    {
        const auto& slot = processor.slots[i];
        SCOPED_TRACE ("slot " + std::to_string (i));
        EXPECT_EQ (slot.hosted, nullptr);
        EXPECT_FALSE (slot.loading);
        EXPECT_TRUE (slot.message.isEmpty());
        EXPECT_EQ (slot.state.getSize(), 0u);
        EXPECT_EQ (slot.preview.getSize(), 0u);
        EXPECT_EQ (slot.generation, 0);
    }

    EXPECT_EQ (processor.slots.size(), 6u);
}

TEST (RackProcessor, TheSingleProgramIsTheSoundsNameWhateverTheIndex)
{
    ChainProcessor processor;

    for (int index : { 0, 3, -1 })
    {
        const auto newName = "Pad " + juce::String (index);
        // The index is ignored: any index renames the one program.
        processor.changeProgramName (index, newName);

        for (int asked : { 0, 7, -2 })
            EXPECT_EQ (processor.getProgramName (asked), newName) << "renamed with " << index << ", asked " << asked;
    }

    // Asking for another program changes nothing.
    processor.setCurrentProgram (5);
    // The single program stays current.
    EXPECT_EQ (processor.getCurrentProgram(), 0);

    const juce::ScopedLock sl (processor.lock);
    // A rename writes the processor's name field, which is shared and so read under the lock.
    EXPECT_EQ (processor.name, "Pad -1");
}

TEST (RackProcessor, AcceptsOnlyAStereoOutputWithoutInput)
{
    using Set = juce::AudioChannelSet;

    struct Row
    {
        const char* name;
        std::optional<Set> input;
        Set output;
        bool accepted;
    };

    const Row rows[] = {
        // clang-format off
        { "stereo out",              std::nullopt,  Set::stereo(),         true  },
        { "mono out",                std::nullopt,  Set::mono(),           false },
        { "5.1 out",                 std::nullopt,  Set::create5point1(),  false },
        { "no output",               std::nullopt,  Set::disabled(),       false },
        { "stereo in, stereo out",   Set::stereo(), Set::stereo(),         false },
        { "mono in, stereo out",     Set::mono(),   Set::stereo(),         false },
        { "stereo in, mono out",     Set::stereo(), Set::mono(),           false },
        // clang-format on
    };

    ChainProcessor processor;

    for (const auto& row : rows)
    {
        // A layout with the row's input bus, if it has one, and its output bus.
        juce::AudioProcessor::BusesLayout layout;

        if (row.input.has_value())
            layout.inputBuses.add (*row.input);

        layout.outputBuses.add (row.output);
        EXPECT_EQ (processor.checkBusesLayoutSupported (layout), row.accepted) << row.name;
    }

    // The holder asks for a mono output on a device with one channel: refused,
    // and the processor keeps its stereo bus.
    EXPECT_FALSE (processor.setChannelLayoutOfBus (false, 0, juce::AudioChannelSet::mono()));
    // After the refused mono request, the bus still has two channels.
    EXPECT_EQ (processor.getMainBusNumOutputChannels(), 2);
}

// The tail is the longest layer tail, clamped at 0, plus each effect's tail as reported. With
// layers 1.0 and 3.0 and effects 0.5 and 2.0, that is 3.0 + 0.5 + 2.0 = 5.5. A negative effect
// tail of -0.25 after a 1.0 layer gives 0.75.
TEST (RackProcessor, TailIsTheLongestLayerPlusBothEffects)
{
    // Tails of slots 0 to 5; nothing means an empty slot.
    using Tail = std::optional<double>;

    struct Row
    {
        const char* name;
        std::array<Tail, 6> tails;
        double expected;
    };

    const Row rows[] = {
        // clang-format off
        { "empty rack",                    {},                                         0.0  },
        { "layers and effects",            { { 1.0, 3.0, {}, {}, 0.5, 2.0 } },         5.5  },
        { "longest layer is the last",     { { 0.5, {}, {}, 4.0, {}, {} } },           4.0  },
        { "effects in series add",         { { {}, {}, {}, {}, 1.25, 0.5 } },          1.75 },
        { "negative layer counts as 0",    { { -2.0, {}, {}, {}, 1.0, {} } },          1.0  },
        { "effect tail added as reported", { { 1.0, {}, {}, {}, -0.25, {} } },         0.75 },
        { "layers only",                   { { 2.0, 2.5, 1.0, 0.0, {}, {} } },         2.5  },
        // clang-format on
    };

    for (const auto& row : rows)
    {
        ChainProcessor processor;

        // Only slots with a tail get a plug-in; the rest stay empty.
        for (int slot = 0; slot < 6; ++slot)
            if (row.tails[(size_t) slot].has_value())
                put (processor, slot, *row.tails[(size_t) slot]);

        EXPECT_DOUBLE_EQ (processor.getTailLengthSeconds(), row.expected) << row.name;
    }
}

TEST (RackProcessor, TimerFollowsAHostedPluginsLatencyButNeverWaitsForTheLock)
{
    ChainProcessor processor;
    // Preparing first gives the rack a sample rate and block size, and starts its timer.
    processor.prepareToPlay (48000.0, 256);

    auto effect = put (processor, 4);
    auto layer = put (processor, 1);

    {
        // The plug-ins are prepared and the latency refreshed under the lock, as the rack would do
        // on a slot change.
        const juce::ScopedLock sl (processor.lock);
        effect->prepare (48000.0, 256);
        layer->prepare (48000.0, 256);
        processor.refreshLatency();
    }

    // Both plug-ins report no latency yet.
    EXPECT_EQ (processor.getLatencySamples(), 0);

    // While another thread holds the rack lock, the ticks pass by.
    auto holder = std::make_optional<LockHolder> (processor.lock);

    const auto started = juce::Time::getMillisecondCounter();
    effect->instance->setLatencySamples (96);
    layer->instance->setLatencySamples (32);
    // The latencies change while the lock is held elsewhere, so each timer tick must skip its work
    // rather than block.
    pumpFor (350);
    // Pumping took close to 350 ms; over a second would mean a tick waited for the lock.
    EXPECT_LT (juce::Time::getMillisecondCounter() - started, 1000u) << "the timer waited for the lock";

    {
        // Read without the lock: the holder thread owns it and nothing else writes.
        EXPECT_EQ (effect->latencyDelay->delay, 0);
        EXPECT_EQ (layer->latencyDelay->delay, 0);
    }

    // Destroying the holder joins its thread, which releases the lock for the next ticks.
    holder.reset();
    pumpFor (350);

    const juce::ScopedLock sl (processor.lock);
    // Once the lock is free, each plug-in's delay takes its latency, and the block size from
    // prepare.
    EXPECT_EQ (effect->latencyDelay->delay, 96);
    EXPECT_EQ (layer->latencyDelay->delay, 32);
    EXPECT_EQ (layer->latencyDelay->blockSize, 256);

    // One layer, so no alignment; the effect adds its own.
    EXPECT_EQ (processor.getLatencySamples(), 32 + 96);
}

TEST (RackProcessor, AQuietRackIsPolledSlowlyYetStillFollowsLatencyAndIncomingNotes)
{
    ChainProcessor processor;
    processor.prepareToPlay (48000.0, 256);
    auto layer = put (processor, 1);

    {
        const juce::ScopedLock sl (processor.lock);
        layer->prepare (48000.0, 256);
        processor.refreshLatency();
    }

    // Pumps the loop in 20 ms steps until the timer interval matches or the time runs out. It
    // checks once more at the end, so a change that comes just too late returns false.
    const auto waitForInterval = [&] (int interval, int ms) {
        const auto until = juce::Time::getMillisecondCounter() + (juce::uint32) ms;

        while (processor.getTimerInterval() != interval && juce::Time::getMillisecondCounter() < until)
            pumpFor (20);

        return processor.getTimerInterval() == interval;
    };

    // Just changed: fast; quiet for a while: slow.
    EXPECT_EQ (processor.getTimerInterval(), ChainProcessor::busyTickMilliseconds);
    // A quiet rack must fall to the slow interval within busyMilliseconds, plus two seconds of
    // slack.
    ASSERT_TRUE (waitForInterval (ChainProcessor::quietTickMilliseconds, (int) ChainProcessor::busyMilliseconds + 2000));

    // A plug-in that changes its latency without telling is still followed,
    // within a slow tick, and the rack polls fast again after the change.
    layer->instance->setLatencySamples (48);
    const auto started = juce::Time::getMillisecondCounter();

    // Polls for up to three seconds so that a failure shows as a wrong value rather than a hang.
    while (processor.getLatencySamples() != 48 && juce::Time::getMillisecondCounter() - started < 3000)
        pumpFor (10);

    EXPECT_EQ (processor.getLatencySamples(), 48);
    EXPECT_LT (juce::Time::getMillisecondCounter() - started, 1500u) << "one slow tick is 500 ms; the rest is slack";
    EXPECT_EQ (processor.getTimerInterval(), ChainProcessor::busyTickMilliseconds);

    // Notes coming in on a quiet rack reach the keyboard and wake the poll too.
    ASSERT_TRUE (waitForInterval (ChainProcessor::quietTickMilliseconds, (int) ChainProcessor::busyMilliseconds + 2000));
    // A note-on for channel 1, key 64, at sample 0, through one block on the audio path.
    juce::AudioBuffer<float> buffer (2, 256);
    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (1, 64, (juce::uint8) 100), 0);
    processor.processBlock (buffer, midi);

    // The note both reaches the keyboard state and brings back the fast poll.
    EXPECT_TRUE (waitForInterval (ChainProcessor::busyTickMilliseconds, 1500));
    EXPECT_TRUE (processor.keyboardState.isNoteOn (1, 64));
}

// The processor goes out of scope with two plug-ins in its slots.
TEST (RackProcessor, DestructionClosesTheGateAndLetsGoOfThePlugins)
{
    std::shared_ptr<ChainProcessor::Gate> gate;
    std::weak_ptr<ChainProcessor::Hosted> released;
    std::shared_ptr<ChainProcessor::Hosted> keptByTheEditor;

    {
        ChainProcessor processor;
        gate = processor.gate;
        released = put (processor, 0);
        keptByTheEditor = put (processor, 5);
    }

    // The gate outlives the processor through the shared pointer copied from it; the processor's
    // destruction clears its owner.
    EXPECT_EQ (gate->owner, nullptr);
    // Only the rack held slot 0's plug-in, so the weak pointer has expired.
    EXPECT_TRUE (released.expired());
    ASSERT_NE (keptByTheEditor, nullptr);
    // A Hosted still referenced outside the rack keeps its plug-in instance after the rack is
    // gone.
    EXPECT_NE (keptByTheEditor->instance, nullptr);
}
