// The hosted plug-in's life in the rack: preparation and release, buffer
// sizes, latency followed while running, plug-ins that grow channels after
// preparation, the play head, and the delay line under the latency compensation.

#include "rack/LockHolder.h"
#include "rack/RackRendering.h"

#include <algorithm>
#include <chrono>
#include <functional>

namespace
{
    // The whole length is also passed as the host block size, so the rack renders it as one host
    // block and event times are offsets into it.
    juce::AudioBuffer<float> renderBlock (ChainProcessor& processor, int numSamples, std::vector<TimedMidi> events = {})
    {
        return renderRack (processor, numSamples, numSamples, events);
    }

    // A note-on on MIDI channel 1 at velocity 100, placed at sample `at` of the render.
    TimedMidi noteOn (juce::int64 at, int note)
    {
        return { at, juce::MidiMessage::noteOn (1, note, (juce::uint8) 100) };
    }

    // Returns whatever position the test stored last; leaving `position` empty stands for a host
    // that has no position to give.
    class HostPlayHead : public juce::AudioPlayHead
    {
    public:
        juce::Optional<PositionInfo> getPosition() const override { return position; }
        juce::Optional<PositionInfo> position;
    };

    // Only time, tempo and the playing flag are set; every other field of the position stays
    // unset.
    juce::AudioPlayHead::PositionInfo positionAt (juce::int64 sample, double bpm)
    {
        juce::AudioPlayHead::PositionInfo info;
        info.setTimeInSamples (sample);
        info.setBpm (bpm);
        info.setIsPlaying (true);
        return info;
    }
}

TEST (RackHosted, PreparingAgainReleasesEveryPluginOnceAndSizesItsBuffer)
{
    ChainProcessor processor;
    std::vector<InProcessPlugin*> plugins;
    plugins.push_back (&installInstrument (processor, 0));
    // The 40 given here is one of the two terms of the expected total latency below.
    plugins.push_back (&installInstrument (processor, 1, { true, 40 }));

    // `acceptAnyLayout` is set before the layout request, which the ASSERT then requires to
    // succeed; the resulting six channels are what slot 2 expects in `channels`.
    auto sixOutputs = std::make_unique<ImpulseInstrument>();
    sixOutputs->acceptAnyLayout = true;
    ASSERT_TRUE (sixOutputs->setChannelLayoutOfBus (false, 0, juce::AudioChannelSet::create5point1()));
    plugins.push_back (&installPlugin (processor, 2, std::move (sixOutputs)));

    plugins.push_back (&installInstrument (processor, 3));
    // This effect's 24 is the other term of the expected latency.
    plugins.push_back (&installEffect (processor, 4, { 24 }));
    plugins.push_back (&installEffect (processor, 5));

    // Installed into a rack that is not prepared: not prepared either, but
    // their latencies already count.
    for (auto* plugin : plugins)
        EXPECT_EQ (plugin->prepareCount.load(), 0) << plugin->getName();

    // The latencies already add up before any prepare: 40 from the instrument in slot 1 plus 24
    // from the effect in slot 4.
    EXPECT_EQ (processor.getLatencySamples(), 40 + 24);

    // `prepares` and `releases` are running totals after the action, not per-step counts.
    struct Step
    {
        const char* name;
        std::function<void()> action;
        int prepares, releases, blockSize;
        double sampleRate;
    };

    // Preparing a prepared rack releases first, so the second prepare takes the counts to 2 and 1.
    // An explicit release adds one more release. Preparing after a release adds none. After a
    // release, block size and sample rate keep the values of the last prepare.
    const Step steps[] = {
        // clang-format off
        { "first prepare",              [&] { processor.prepareToPlay (44100.0, 256); },  1, 0, 256,  44100.0 },
        { "prepared again",             [&] { processor.prepareToPlay (96000.0, 1024); }, 2, 1, 1024, 96000.0 },
        { "released",                   [&] { processor.releaseResources(); },            2, 2, 1024, 96000.0 },
        { "prepared after the release", [&] { processor.prepareToPlay (48000.0, 64); },   3, 2, 64,   48000.0 },
        // clang-format on
    };

    // Hosted buffer channels per slot: six for the 5.1 plug-in in slot 2 and two for every other
    // slot.
    const int channels[] = { 2, 2, 6, 2, 2, 2 };

    for (const auto& step : steps)
    {
        SCOPED_TRACE (step.name);
        step.action();

        for (size_t slot = 0; slot < plugins.size(); ++slot)
        {
            auto* plugin = plugins[slot];
            SCOPED_TRACE (plugin->getName().toStdString() + " in slot " + std::to_string (slot));
            EXPECT_EQ (plugin->prepareCount.load(), step.prepares);
            EXPECT_EQ (plugin->releaseCount.load(), step.releases);
            EXPECT_EQ (plugin->preparedBlockSize, step.blockSize);
            EXPECT_EQ (plugin->preparedSampleRate, step.sampleRate);
            EXPECT_EQ (plugin->getBlockSize(), step.blockSize);

            // Slots are read under the processor's lock, since the rack's own code may swap them.
            const juce::ScopedLock sl (processor.lock);
            const auto& hosted = *processor.slots[slot].hosted;
            EXPECT_EQ (hosted.buffer.getNumChannels(), channels[slot]);
            EXPECT_EQ (hosted.buffer.getNumSamples(), step.blockSize);
            EXPECT_EQ (hosted.latencyDelay->blockSize, step.blockSize);
            EXPECT_EQ (hosted.latencyDelay->out.getNumSamples(), step.blockSize);

            // The alignment delay's block size is checked only in slots 0 to 3; slots 4 and 5 hold
            // the effects.
            if (slot < 4)
            {
                EXPECT_EQ (hosted.alignDelay->blockSize, step.blockSize);
            }
        }
    }
}

TEST (RackHosted, ALatencyChangeWhileRunningIsFollowedWithinATimerTick)
{
    ChainProcessor processor;
    processor.prepareToPlay (48000.0, 512);
    auto& steady = installInstrument (processor, 0, { false, 0, 0.0, 60 });
    auto& changing = installInstrument (processor, 1, { false, 0, 0.0, 61 });
    auto& effect = installEffect (processor, 4);
    // One block at zero latency, so that the check below starts from a total of 0.
    renderBlock (processor, 512);
    ASSERT_EQ (processor.getLatencySamples(), 0);

    // Both latencies change on the plug-ins themselves. The rack must notice the change and report
    // 256 + 64 = 320, the slowest layer plus the effect.
    changing.setLatencySamples (256);
    effect.setLatencySamples (64);

    // The audio keeps running while the message loop turns.
    const auto started = juce::Time::getMillisecondCounterHiRes();
    double elapsed = 0.0;

    // Renders a block and turns the message loop for up to 5 ms on each pass. It gives up after
    // 2000 ms so that a latency that is never followed fails the ASSERT instead of hanging.
    while (processor.getLatencySamples() != 320 && elapsed < 2000.0)
    {
        renderBlock (processor, 512);
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
        elapsed = juce::Time::getMillisecondCounterHiRes() - started;
    }

    ASSERT_EQ (processor.getLatencySamples(), 320);
    // One tick is 100 ms; the rest is slack for a busy machine.
    EXPECT_LT (elapsed, 500.0);

    {
        const juce::ScopedLock sl (processor.lock);
        // Each plug-in's own latency delay takes its new latency. The steady layer in slot 0 is
        // aligned by 256 to match slot 1, and slot 1, the slowest, needs no alignment.
        EXPECT_EQ (processor.slots[1].hosted->latencyDelay->delay, 256);
        EXPECT_EQ (processor.slots[4].hosted->latencyDelay->delay, 64);
        EXPECT_EQ (processor.slots[0].hosted->alignDelay->delay, 256);
        EXPECT_EQ (processor.slots[1].hosted->alignDelay->delay, 0);
    }

    // Both layers are aligned again, behind the new total.
    setParameter (processor, "master", 1.0f);
    renderBlock (processor, 2048);
    // Rendered in 512-sample host blocks, so note 60 falls in the second host block and note 61 in
    // the third.
    auto output = renderRack (processor, 3000, 512, { noteOn (700, 60), noteOn (1500, 61) });
    // Each note peaks at its onset plus the total: 700 + 320 = 1020 and 1500 + 320 = 1820, both at
    // 0.5, so the two layers line up.
    expectPeaks (output, 0, { { 700 + 320, 0.5f }, { 1500 + 320, 0.5f } });

    // Clearing the slowest layer shortens the alignment and the reported latency.
    processor.clear (1);
    // Only the effect's 64 samples remain.
    EXPECT_EQ (processor.getLatencySamples(), 64);

    {
        const juce::ScopedLock sl (processor.lock);
        // With slot 1 gone, no layer is slower than slot 0, so its alignment drops to 0.
        EXPECT_EQ (processor.slots[0].hosted->alignDelay->delay, 0);
    }

    renderBlock (processor, 2048);
    output = renderRack (processor, 2000, 512, { noteOn (100, 60) });
    // The note at 100 now peaks at 100 + 64 = 164.
    expectPeaks (output, 0, { { 164, 0.5f } });
    // The steady layer took part in the renders throughout.
    EXPECT_GT (steady.blocksProcessed.load(), 0);
}

TEST (RackHosted, APluginThatNowNeedsMoreChannelsThanItsBufferIsSkipped)
{
    {
        SCOPED_TRACE ("a layer: left out alone, and its notes released once when it plays again");
        ChainProcessor processor;
        setParameter (processor, "master", 1.0f);
        processor.prepareToPlay (44100.0, 256);
        auto& grower = installInstrument (processor, 0, { false, 0, 0.0, 60 });
        auto& other = installInstrument (processor, 1, { false, 0, 0.0, 61 });
        renderBlock (processor, 256);
        // Taken before the growth, so an unchanged count later shows that no block reached the
        // grower.
        const int blocksBefore = grower.blocksProcessed;

        grower.acceptAnyLayout = true;
        // The bus now wants six channels, while the buffer sized at prepare still has two.
        ASSERT_TRUE (grower.setChannelLayoutOfBus (false, 0, juce::AudioChannelSet::create5point1()));

        const auto output = renderBlock (processor, 256, { noteOn (10, 60), noteOn (20, 61) });
        // Only note 61 from the other layer peaks, at 20; note 60 at 10 was meant for the skipped
        // grower.
        expectPeaks (output, 0, { { 20, 0.5f } });
        EXPECT_EQ (grower.blocksProcessed.load(), blocksBefore);

        // The other layers' notes are not reset, on this block or the next.
        EXPECT_FALSE (processor.panicRequest.load());
        renderBlock (processor, 256);
        EXPECT_FALSE (processor.panicRequest.load());

        // A fresh prepare sizes the grower's buffer to its new layout, so it plays again.
        processor.prepareToPlay (44100.0, 256);
        renderBlock (processor, 256, { noteOn (10, 60) });
        renderBlock (processor, 256);

        const auto allNotesOff = [] (const std::vector<juce::MidiMessage>& messages) {
            return std::count_if (messages.begin(), messages.end(), [] (const auto& m) { return m.isAllNotesOff(); });
        };

        // Skipped blocks were never counted, so index `blocksBefore` is the grower's first block
        // after it rejoins. That block carries 16 all-notes-off messages, one per MIDI channel,
        // and the block after it carries none.
        EXPECT_EQ (allNotesOff (grower.midiOfBlock (blocksBefore)), 16);
        EXPECT_EQ (allNotesOff (grower.midiOfBlock (blocksBefore + 1)), 0);

        // The other layer never received an all-notes-off in any block.
        for (int block = 0; block < other.blocksProcessed; ++block)
            EXPECT_EQ (allNotesOff (other.midiOfBlock (block)), 0) << "block " << block;
    }

    {
        SCOPED_TRACE ("an effect: the signal passes it unprocessed, until the next prepare");
        ChainProcessor processor;
        setParameter (processor, "master", 1.0f);
        processor.prepareToPlay (44100.0, 256);
        installInstrument (processor, 0);
        auto& grower = installEffect (processor, 4, { 64, 0.5f });
        renderBlock (processor, 256);
        const int blocksBefore = grower.blocksProcessed;

        grower.acceptAnyLayout = true;
        ASSERT_TRUE (grower.setChannelLayoutOfBus (false, 0, juce::AudioChannelSet::create5point1()));

        auto output = renderBlock (processor, 256, { noteOn (10, 60) });
        // While the effect is skipped, the instrument's signal passes unchanged: peak at 10,
        // amplitude 0.5, channel 1.
        expectPeaks (output, 1, { { 10, 0.5f } });
        EXPECT_EQ (grower.blocksProcessed.load(), blocksBefore);
        EXPECT_FALSE (processor.panicRequest.load());

        processor.prepareToPlay (44100.0, 256);
        output = renderBlock (processor, 256, { noteOn (10, 60) });
        // Processed again, the peak moves by the effect's 64 samples to 74 and drops from 0.5 to
        // 0.25.
        expectPeaks (output, 1, { { 10 + 64, 0.25f } });

        const juce::ScopedLock sl (processor.lock);
        // The prepare sized the effect's buffer to the six channels of its 5.1 bus.
        EXPECT_EQ (processor.slots[4].hosted->buffer.getNumChannels(), 6);
    }
}

TEST (RackHosted, PlayHeadAlwaysAnswersWithTheHostsLatestPosition)
{
    HostPlayHead host;
    ChainProcessor processor;
    auto& plugin = installInstrument (processor, 0);
    // The rack hands the plug-in its own play head, which answers from the position copied at the
    // last render, not from the host's play head.
    auto* playHead = plugin.getPlayHead();
    ASSERT_NE (playHead, nullptr);

    // Never rendered: a present, default position.
    auto position = playHead->getPosition();
    ASSERT_TRUE (position.hasValue());
    EXPECT_FALSE (position->getTimeInSamples().hasValue());
    EXPECT_FALSE (position->getBpm().hasValue());
    EXPECT_FALSE (position->getIsPlaying());

    // The host play head is attached before prepare, and the position is set before the render
    // that copies it.
    processor.setPlayHead (&host);
    processor.prepareToPlay (44100.0, 256);
    host.position = positionAt (4800, 97.0);
    renderBlock (processor, 256);
    EXPECT_EQ (playHead->getPosition()->getTimeInSamples().orFallback (0), 4800);
    EXPECT_EQ (playHead->getPosition()->getBpm().orFallback (0.0), 97.0);

    // A plug-in reading its position holds the play-head lock: the render
    // neither waits nor overwrites, and the plug-in keeps the previous position.
    host.position = positionAt (9600, 97.0);

    {
        // The shared pointer keeps the slot's hosted state alive after `processor.lock` is
        // released. Only the play-head lock is then held during the render.
        std::shared_ptr<ChainProcessor::Hosted> hosted;

        {
            const juce::ScopedLock sl (processor.lock);
            hosted = processor.slots[0].hosted;
        }

        // While `reader` holds the slot's play-head lock, the render must still finish within 100
        // ms, so it may not wait for this lock.
        const LockHolder reader (hosted->playHead.lock);
        const auto started = std::chrono::steady_clock::now();
        renderBlock (processor, 256);
        EXPECT_LT (std::chrono::steady_clock::now() - started, std::chrono::milliseconds (100));
    }

    // The render under the held lock skipped its update, so the plug-in still sees 4800.
    EXPECT_EQ (playHead->getPosition()->getTimeInSamples().orFallback (0), 4800);
    renderBlock (processor, 256);
    // The next unobstructed render copies the host's 9600.
    EXPECT_EQ (playHead->getPosition()->getTimeInSamples().orFallback (0), 9600);

    // A host without a position: the default again.
    host.position = juce::nullopt;
    // An empty host position resets the plug-in's view to the default, not the stale 9600.
    renderBlock (processor, 256);
    ASSERT_TRUE (playHead->getPosition().hasValue());
    EXPECT_FALSE (playHead->getPosition()->getTimeInSamples().hasValue());

    processor.setPlayHead (nullptr);
}

TEST (RackDelayLine, DelaysBothChannelsByExactlyItsDelayAcrossPasses)
{
    // `expectedDelay` is the delay the line settles on after `prepare`, which differs from `delay`
    // for a negative request.
    struct Row
    {
        int delay, blockSize;
        std::vector<int> passes;
        int expectedDelay;
    };

    // Passes are shorter than or equal to the block size and are split unevenly, so the delay must
    // carry across pass boundaries. A delay of -3 becomes 0.
    const Row rows[] = {
        // clang-format off
        { 0,  8,  { 8, 3, 1, 8 },          0 },
        { 1,  4,  { 4, 4, 1, 3 },          1 },
        { 5,  8,  { 3, 8, 2, 8, 8 },       5 },
        { 64, 64, { 64, 1, 63, 64, 64 },   64 },
        { 7,  1,  std::vector<int> (20, 1), 7 },
        { -3, 16, { 16, 5 },               0 },
        // clang-format on
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (::testing::Message() << "delay " << row.delay << ", block size " << row.blockSize);
        DelayLine line;
        line.prepare (row.delay, row.blockSize);
        EXPECT_EQ (line.delay, row.expectedDelay);
        // The ring holds one sample more than the delay; for example, delay 5 gives 6 samples.
        EXPECT_EQ (line.ring.getNumSamples(), row.expectedDelay + 1);

        // Every input sample is distinct and nonzero: left is k+1 and right is -0.5(k+1), so k = 0
        // gives 1 and -0.5. A misplaced sample, a swapped channel or a stray zero shows at once.
        auto input = [] (int k, int channel) { return channel == 0 ? (float) (k + 1) : -0.5f * (float) (k + 1); };
        // `k` counts samples across all passes, so expectations use absolute positions.
        int k = 0;

        for (int length : row.passes)
        {
            std::vector<float> left, right;

            for (int i = 0; i < length; ++i)
            {
                left.push_back (input (k + i, 0));
                right.push_back (input (k + i, 1));
            }

            line.process (left.data(), right.data(), length);

            for (int i = 0; i < length; ++i, ++k)
            {
                for (int channel = 0; channel < 2; ++channel)
                {
                    // The first `expectedDelay` outputs are silence, then the input shifted back.
                    // With delay 5, k = 7 expects input(2), which is 3 on the left and -1.5 on the
                    // right.
                    const float expected = k >= row.expectedDelay ? input (k - row.expectedDelay, channel) : 0.0f;
                    ASSERT_EQ (line.out.getSample (channel, i), expected) << "sample " << k << ", channel " << channel;
                }
            }
        }

        // Preparing again drops what was in flight, even with unchanged sizes.
        line.prepare (row.delay, row.blockSize);
        // A single 1.0 after the new prepare comes out at once only for delay 0; otherwise the
        // cleared ring yields 0.
        const float one = 1.0f;
        line.process (&one, &one, 1);
        EXPECT_EQ (line.out.getSample (0, 0), row.expectedDelay == 0 ? 1.0f : 0.0f);
        EXPECT_EQ (line.out.getSample (1, 0), row.expectedDelay == 0 ? 1.0f : 0.0f);
    }
}
