// Loading and clearing slots with an in-process format, which lets a test hold
// completions back and release them in any order, and fail in ways a real
// format cannot be made to.

#include "LoadingTestSupport.h"
#include "hosting/StereoAdapter.h"

using namespace loading;

namespace
{
    // Returns an empty string for an empty slot; otherwise the hosted instance must really be a
    // FakeInstance, because a failed dynamic_cast to a reference throws std::bad_cast instead of
    // returning null.
    juce::String kindOf (const SlotView& view)
    {
        if (view.hosted == nullptr)
            return {};

        return dynamic_cast<FakeInstance&> (*view.hosted->instance).kind;
    }

    // Unlike kindOf, this does not check for an empty slot, so callers must first make sure the
    // slot holds a plug-in.
    FakeInstance& fakeIn (const SlotView& view)
    {
        return dynamic_cast<FakeInstance&> (*view.hosted->instance);
    }

    // Encodes the image as PNG bytes, the same form a slot's preview block is compared against
    // below.
    juce::MemoryBlock pngOf (const juce::Image& image)
    {
        juce::MemoryOutputStream out;
        juce::PNGImageFormat().writeImageToStream (image, out);
        return out.getMemoryBlock();
    }

    // The image is cleared to a single colour, so any pixel the tests read back should carry that
    // colour's ARGB value.
    juce::Image solidImage (int width, int height, juce::Colour colour)
    {
        juce::Image image (juce::Image::ARGB, width, height, true);
        image.clear (image.getBounds(), colour);
        return image;
    }
}

using LoadingTickets = FakeRackTest;

TEST_F (LoadingTickets, OnlyTheNewestOfTwoLoadsEndsUpInTheSlotWhicheverFinishesFirst)
{
    struct Row
    {
        const char* name;
        // Indices into heldCompletions(), in the order the test releases them.
        std::vector<size_t> releaseOrder;
    };

    for (const auto& row : { Row { "first finishes first", { 0, 1 } },
                             Row { "second finishes first", { 1, 0 } } })
    {
        SCOPED_TRACE (row.name);
        // Each row starts from an empty slot and an empty held list, so indices 0 and 1 refer only
        // to this row's two completions.
        processor->clear (0);
        heldCompletions().clear();
        holdCompletions() = true;

        processor->load (0, fake ("latency:10"), {}, false, {});
        // A second load into the same slot replaces the first request, even though the first has
        // not finished.
        processor->load (0, fake ("latency:20"), {}, false, {});

        // Neither completion has run inside load; both are now with the format.
        EXPECT_TRUE (slot (0).loading);
        // Both completions must reach the held list before any is released, or releaseHeld would
        // index past its end.
        ASSERT_TRUE (pumpUntil ([] { return heldCompletions().size() == 2; }));

        for (auto index : row.releaseOrder)
        {
            releaseHeld (index);
            // Pumping between releases lets whatever one release posts run before the next
            // completion is delivered.
            pumpFor (5);
        }

        const auto view = slot (0);
        EXPECT_FALSE (view.loading);
        EXPECT_EQ (kindOf (view), "latency:20");
        EXPECT_TRUE (view.message.isEmpty());
        // One live instance means the stale load's instance was deleted, not installed.
        EXPECT_EQ (fakeLiveInstances().load(), 1) << "the first instance must have been deleted";
    }
}

TEST_F (LoadingTickets, ClearWhileALoadIsPendingLeavesTheSlotEmpty)
{
    // Once with the completion still queued in the format, once with it held
    // back by the test and delivered after the clear.
    for (const bool hold : { false, true })
    {
        SCOPED_TRACE (hold ? "held completion" : "queued completion");
        heldCompletions().clear();
        // With hold false, the completion goes through the normal message queue and can only run
        // during the pumping below, so after the clear.
        holdCompletions() = hold;

        processor->load (2, fake ("synth"), bytes ("state"), true, {});
        // The clear comes straight after the load, before any message has been pumped.
        processor->clear (2);

        if (hold)
        {
            ASSERT_TRUE (pumpUntil ([] { return heldCompletions().size() == 1; }));
            releaseHeld (0);
        }

        // Gives any late completion time to arrive and be turned away.
        pumpFor (50);

        const auto view = slot (2);
        EXPECT_EQ (view.hosted, nullptr);
        EXPECT_FALSE (view.loading);
        EXPECT_FALSE (view.showEditor);
        // Unlike a refused load, a clear also drops the requested description and state.
        EXPECT_TRUE (view.description.fileOrIdentifier.isEmpty());
        EXPECT_TRUE (view.state.isEmpty());
        EXPECT_EQ (fakeLiveInstances().load(), 0);
    }
}

TEST_F (LoadingTickets, AClearThatArrivesWhileThePlugInIsBeingRestoredStillWins)
{
    // The hook runs inside the plug-in's state restore, so the clear arrives in the middle of the
    // install.
    FakeInstance::duringSetState() = [this] { processor->clear (3); };

    processor->load (3, fake ("synth"), bytes ("settings"), true, {});
    ASSERT_TRUE (settle (*processor));

    const auto view = slot (3);
    EXPECT_EQ (view.hosted, nullptr);
    EXPECT_FALSE (view.loading);
    EXPECT_FALSE (view.showEditor);
    EXPECT_EQ (fakeLiveInstances().load(), 0);
    // The hook is shared by every FakeInstance, so it is reset here to stop it clearing slot 3 in
    // later tests.
    FakeInstance::duringSetState() = nullptr;
}

TEST_F (LoadingTickets, AnOccupiedSlotKeepsPlayingAndDescribingTheOldPlugInWhileTheNewOneLoads)
{
    const auto oldPreview = pngOf (solidImage (4, 3, juce::Colours::red));
    processor->load (0, fake ("synth"), bytes ("old"), false, oldPreview);
    ASSERT_TRUE (settle (*processor));
    // Keeping a shared pointer to the old plug-in lets the last check count who still owns it.
    const auto old = slot (0).hosted;
    ASSERT_NE (old, nullptr);

    holdCompletions() = true;
    processor->load (0, fake ("latency:5"), bytes ("new"), true, {});
    ASSERT_TRUE (pumpUntil ([] { return heldCompletions().size() == 1; }));

    // While the new load is pending, every field of the view still reports the old plug-in and its
    // request.
    auto view = slot (0);
    EXPECT_TRUE (view.loading);
    EXPECT_EQ (view.hosted, old);
    EXPECT_EQ (view.description.fileOrIdentifier, "fake:synth");
    EXPECT_EQ (view.state, bytes ("old"));
    EXPECT_EQ (view.preview, oldPreview);

    // The view is read again without pumping, so the released completion installs the new plug-in
    // on its own.
    releaseHeld (0);
    view = slot (0);
    EXPECT_FALSE (view.loading);
    EXPECT_EQ (kindOf (view), "latency:5");
    EXPECT_EQ (view.description.fileOrIdentifier, "fake:latency:5");
    EXPECT_EQ (view.state, bytes ("new"));
    // The preview is empty because the new request supplied none; the old one is not carried over.
    EXPECT_TRUE (view.preview.isEmpty());
    EXPECT_TRUE (view.showEditor);
    EXPECT_EQ (old.use_count(), 1) << "only this test still holds the replaced plug-in";
}

//==============================================================================
using LoadingFailures = FakeRackTest;

TEST_F (LoadingFailures, EveryRefusalBecomesTheSlotsMessageAndLeavesTheSlotAsItWas)
{
    struct Row
    {
        int slot;
        const char* kind;
        const char* message;
    };

    // The text depends on both the kind and the slot: for example "synth" is fine in a layer but
    // refused in slot 4, while "fail" gives the same text in slots 3 and 5.
    const Row rows[] = {
        // clang-format off
        { 0, "effect",           "Choose a MIDI instrument for a synth layer" },
        { 1, "synthNoOutput",    "Choose a MIDI instrument for a synth layer" },
        { 2, "synthNoLayout",    "Instrument needs a mono or stereo output" },
        { 4, "synth",            "Choose a stereo audio effect for FX" },
        { 5, "effectInstrument", "Choose a stereo audio effect for FX" },
        { 4, "effectNoInput",    "Choose a stereo audio effect for FX" },
        { 3, "fail",             "Unable to load effect" },
        { 5, "fail",             "Unable to load effect" },
        { 1, "failText",         "Plug-in crashed while loading" },
        { 0, "synthWithError",   "Loaded with complaints" },
        // clang-format on
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (juce::String (row.kind) + " into slot " + juce::String (row.slot));

        // Into an empty slot: the request's description, state and preview stay.
        processor->clear (row.slot);
        // Into an empty slot, the refused request still leaves its description, state and preview
        // bytes in the slot.
        processor->load (row.slot, fake (row.kind), bytes ("kept"), true, bytes ("picture"));
        ASSERT_TRUE (settle (*processor));

        auto view = slot (row.slot);
        EXPECT_EQ (view.message, row.message);
        EXPECT_EQ (view.hosted, nullptr);
        EXPECT_FALSE (view.loading);
        EXPECT_FALSE (view.showEditor);
        EXPECT_EQ (view.description.fileOrIdentifier, juce::String ("fake:") + row.kind);
        EXPECT_EQ (view.state, bytes ("kept"));
        EXPECT_EQ (view.preview, bytes ("picture"));
        // Zero live instances shows the created-then-refused instance was deleted.
        EXPECT_EQ (fakeLiveInstances().load(), 0) << "a refused instance is deleted";

        // Over a plug-in that suits the slot: it stays and keeps playing.
        const auto good = fake (row.slot < ChainProcessor::numLayers ? "synth" : "effect");
        processor->load (row.slot, good, bytes ("good"), false, {});
        ASSERT_TRUE (settle (*processor));
        const auto old = slot (row.slot).hosted;
        ASSERT_NE (old, nullptr);

        processor->load (row.slot, fake (row.kind), bytes ("other"), true, {});
        ASSERT_TRUE (settle (*processor));

        view = slot (row.slot);
        EXPECT_EQ (view.message, row.message);
        EXPECT_EQ (view.hosted, old);
        EXPECT_EQ (view.description.fileOrIdentifier, good.fileOrIdentifier);
        EXPECT_EQ (view.state, bytes ("good"));
        // showEditor stays false even though the refused request asked for true.
        EXPECT_FALSE (view.showEditor);
        EXPECT_EQ (fakeLiveInstances().load(), 1);

        // Clearing at the end leaves no live instance behind before the next row starts.
        processor->clear (row.slot);
    }
}

TEST_F (LoadingFailures, AFormatTheManagerDoesNotHaveFailsWithTheManagersOwnText)
{
    juce::PluginDescription audioUnit;
    audioUnit.name = "Some Synth";
    audioUnit.pluginFormatName = "AudioUnit";
    audioUnit.fileOrIdentifier = "AudioUnit:Synths/aumu,Smth,Acme";
    audioUnit.isInstrument = true;

    processor->load (0, audioUnit, bytes ("s"), false, {});
    // The slot reports loading straight away, even though this load can only fail; the failure
    // arrives later, like a completion.
    EXPECT_TRUE (slot (0).loading);
    ASSERT_TRUE (settle (*processor));

    const auto view = slot (0);
    // The message is the format manager's own text, passed through unchanged.
    EXPECT_EQ (view.message, "No compatible plug-in format exists for this plug-in");
    EXPECT_EQ (view.description.fileOrIdentifier, audioUnit.fileOrIdentifier);
    EXPECT_EQ (view.hosted, nullptr);
}

TEST_F (LoadingFailures, ANewLoadClearsTheMessageOfTheLastFailure)
{
    processor->load (0, fake ("effect"), {}, false, {});
    ASSERT_TRUE (settle (*processor));
    ASSERT_TRUE (slot (0).message.isNotEmpty());

    holdCompletions() = true;
    processor->load (0, fake ("synth"), {}, false, {});
    // The old failure text goes as soon as the new load starts, not only when it completes.
    EXPECT_TRUE (slot (0).message.isEmpty());
    ASSERT_TRUE (pumpUntil ([] { return heldCompletions().size() == 1; }));
    releaseHeld (0);
    EXPECT_TRUE (slot (0).message.isEmpty());
    EXPECT_EQ (kindOf (slot (0)), "synth");
}

//==============================================================================
using LoadingInstall = FakeRackTest;

TEST_F (LoadingInstall, PlugInsThatCannotBeStereoButPlayTwoOrOneChannelsAreInstalled)
{
    struct Row
    {
        int slot;
        const char* kind;
        int outputChannels;
    };

    // Mono-only instruments play on both sides; two discrete channels (an LV2
    // plug-in without port groups) play exactly as stereo would; a plug-in
    // with neither MIDI nor audio input is a generator, which a layer plays,
    // as it plays one that calls itself an instrument and keeps audio inputs;
    // an instrument with more outputs than two keeps them.
    for (const auto& row : { Row { 1, "synthMonoOnly", 1 }, Row { 2, "synthDiscrete", 2 },
                             Row { 4, "effectDiscrete", 2 }, Row { 3, "effectNoInput", 2 },
                             Row { 0, "synthQuad", 4 }, Row { 2, "generatorWithInput", 2 } })
    {
        SCOPED_TRACE (row.kind);
        processor->load (row.slot, fake (row.kind), {}, false, {});
        ASSERT_TRUE (settle (*processor));

        const auto view = slot (row.slot);
        ASSERT_NE (view.hosted, nullptr) << view.message;
        EXPECT_TRUE (view.message.isEmpty());
        // The expected count is read from the instance's own main bus: 1 for the mono-only
        // instrument and 4 for the quad one, so neither is forced to two channels.
        EXPECT_EQ (view.hosted->instance->getMainBusNumOutputChannels(), row.outputChannels);
    }
}

TEST_F (LoadingInstall, TheRestoredStateGoesToThePlugInOnceAndAnEmptyOneNotAtAll)
{
    processor->load (0, fake ("synth"), bytes ("saved settings"), false, {});
    processor->load (4, fake ("effect"), {}, false, {});
    ASSERT_TRUE (settle (*processor));

    auto& withState = fakeIn (slot (0));
    // A non-empty state is given to the plug-in exactly once during the install.
    EXPECT_EQ (withState.stateCalls, 1);
    EXPECT_EQ (withState.state, bytes ("saved settings"));
    EXPECT_EQ (slot (0).state, bytes ("saved settings"));

    // An empty state leads to no state call at all.
    EXPECT_EQ (fakeIn (slot (4)).stateCalls, 0);
}

TEST_F (LoadingInstall, WhileTheRackIsNotPreparedOnlyTheLatencyLineIsSized)
{
    processor->load (0, fake ("latency:64"), {}, false, {});
    ASSERT_TRUE (settle (*processor));

    auto view = slot (0);
    ASSERT_NE (view.hosted, nullptr);
    // No prepareToPlay has happened yet, so the plug-in itself is not prepared.
    EXPECT_EQ (fakeIn (view).prepares, 0);
    EXPECT_EQ (view.hosted->latencyDelay->delay, 64);
    // 512 is the block size the latency line uses before the rack has been given one.
    EXPECT_EQ (view.hosted->latencyDelay->blockSize, 512);
    EXPECT_EQ (view.hosted->buffer.getNumChannels(), 0);
    // The rack reports the plug-in's 64 samples as its latency even while unprepared.
    EXPECT_EQ (processor->getLatencySamples(), 64);

    processor->prepareToPlay (48000.0, 256);
    // Preparing the rack prepares the already installed plug-in once and sizes its buffer to the
    // new block size of 256.
    EXPECT_EQ (fakeIn (view).prepares, 1);
    EXPECT_EQ (view.hosted->buffer.getNumSamples(), 256);
    processor->releaseResources();
}

TEST_F (LoadingInstall, WhileTheRackIsPreparedThePlugInIsPreparedBeforeItIsSwappedIn)
{
    processor->prepareToPlay (48000.0, 128);
    processor->load (1, fake ("latency:100"), {}, false, {});
    processor->load (0, fake ("latency:30"), {}, false, {});
    ASSERT_TRUE (settle (*processor));

    const auto view = slot (1);
    ASSERT_NE (view.hosted, nullptr);
    // The rack was prepared before the load, so the plug-in arrives prepared, with a stereo buffer
    // at the rack's block size of 128.
    EXPECT_EQ (fakeIn (view).prepares, 1);
    EXPECT_EQ (view.hosted->buffer.getNumChannels(), 2);
    EXPECT_EQ (view.hosted->buffer.getNumSamples(), 128);
    EXPECT_EQ (view.hosted->latencyDelay->delay, 100);

    // The layers are aligned to the slowest one as part of the install.
    EXPECT_EQ (slot (0).hosted->alignDelay->delay, 70);
    EXPECT_EQ (processor->getLatencySamples(), 100);

    processor->clear (1);
    // With slot 1 gone, slot 0 is the slowest layer, so its align delay drops to 0 and the rack's
    // latency to 30.
    EXPECT_EQ (slot (0).hosted->alignDelay->delay, 0);
    EXPECT_EQ (processor->getLatencySamples(), 30);
    processor->releaseResources();
}

TEST_F (LoadingInstall, TheOpenEditorRequestAndPreviewComeFromTheRequest)
{
    const auto picture = solidImage (8, 5, juce::Colours::green);

    processor->load (0, fake ("synth"), {}, true, pngOf (picture));
    processor->load (1, fake ("synth"), {}, false, bytes ("not a picture"));
    ASSERT_TRUE (settle (*processor));

    auto view = slot (0);
    EXPECT_TRUE (view.showEditor);
    ASSERT_TRUE (view.hosted->preview.isValid());
    EXPECT_EQ (view.hosted->preview.getWidth(), 8);
    // The PNG bytes from the request are decoded into the hosted picture; pixel (3, 2) of the 8 by
    // 5 image must be green.
    EXPECT_EQ (view.hosted->preview.getPixelAt (3, 2).getARGB(), juce::Colours::green.getARGB());

    // A block that does not decode leaves no picture, but the block stays.
    view = slot (1);
    EXPECT_FALSE (view.showEditor);
    EXPECT_FALSE (view.hosted->preview.isValid());
    EXPECT_EQ (view.preview, bytes ("not a picture"));
}

//==============================================================================
using LoadingPreview = FakeRackTest;

TEST_F (LoadingPreview, APictureIsStoredOnlyForThePlugInItWasTakenFrom)
{
    processor->load (0, fake ("synth"), {}, false, {});
    ASSERT_TRUE (settle (*processor));
    const auto first = slot (0).hosted;
    const auto picture = solidImage (6, 4, juce::Colours::blue);

    // An empty image empties both the stored bytes and the hosted picture.
    processor->setPreview (0, first, juce::Image());
    EXPECT_TRUE (slot (0).preview.isEmpty());
    EXPECT_FALSE (first->preview.isValid());

    processor->setPreview (0, first, picture);
    auto view = slot (0);
    EXPECT_EQ (first->preview, picture);
    // The stored bytes must decode back to the picture, checked here by one pixel.
    auto decoded = juce::ImageFileFormat::loadFrom (view.preview.getData(), view.preview.getSize());
    ASSERT_TRUE (decoded.isValid());
    EXPECT_EQ (decoded.getPixelAt (1, 1).getARGB(), juce::Colours::blue.getARGB());

    // Replaced since the capture started: nothing changes.
    processor->load (0, fake ("latency:1"), {}, false, {});
    ASSERT_TRUE (settle (*processor));
    // first no longer occupies slot 0, so the preview is ignored; the slot keeps the empty preview
    // of its latest request.
    processor->setPreview (0, first, solidImage (6, 4, juce::Colours::red));
    EXPECT_TRUE (slot (0).preview.isEmpty());
    EXPECT_FALSE (slot (0).hosted->preview.isValid());

    // Cleared since: nothing changes either.
    const auto second = slot (0).hosted;
    processor->clear (0);
    // After the clear, the slot holds nothing, so a preview for second is ignored as well.
    processor->setPreview (0, second, picture);
    EXPECT_TRUE (slot (0).preview.isEmpty());
    EXPECT_FALSE (second->preview.isValid());
}

//==============================================================================
TEST (LoadingGate, DestroyingTheProcessorWhileLoadsArePendingDeletesTheLateInstances)
{
    heldCompletions().clear();
    holdCompletions() = true;

    {
        ChainProcessor processor;
        // A plain TEST has no fixture, so the fake format is added to each processor by hand.
        processor.formatManager.addFormat (new FakeFormat());
        processor.load (0, fake ("synth"), {}, true, {});
        processor.load (4, fake ("effect"), {}, true, {});
        processor.load (5, fake ("fail"), {}, true, {});
        // All three completions, including the failing one, are held while the processor still
        // exists.
        ASSERT_TRUE (pumpUntil ([] { return heldCompletions().size() == 3; }));
    }

    // The completions are delivered only after the processor has been destroyed.
    for (size_t i = 0; i < heldCompletions().size(); ++i)
        releaseHeld (i);

    // Released with no pumping, each late instance is deleted and none is left alive.
    EXPECT_EQ (fakeLiveInstances().load(), 0);

    // A load whose creation message was still queued is simply never created.
    {
        holdCompletions() = false;
        ChainProcessor processor;
        processor.formatManager.addFormat (new FakeFormat());
        // The processor is destroyed before any message is pumped, so the creation request is
        // still queued.
        processor.load (1, fake ("synth"), {}, true, {});
    }

    pumpFor (50);
    EXPECT_EQ (fakeLiveInstances().load(), 0);
    // Without a fixture, the shared held list has to be emptied here for the tests that follow.
    heldCompletions().clear();
}

//==============================================================================
using LoadingMonoEffects = FakeRackTest;

TEST_F (LoadingMonoEffects, AMonoEffectIsInstalledAsTwoInstancesRestoredFromTheSameState)
{
    processor->load (5, fake ("effectMonoOnly"), bytes ("kept"), true, {});
    ASSERT_TRUE (settle (*processor));

    const auto view = slot (5);
    ASSERT_NE (view.hosted, nullptr) << view.message;
    EXPECT_TRUE (view.message.isEmpty());
    EXPECT_TRUE (view.showEditor);
    EXPECT_EQ (view.description.fileOrIdentifier, "fake:effectMonoOnly");
    // Two live instances: one for each side of the stereo pair.
    EXPECT_EQ (fakeLiveInstances().load(), 2);

    auto& adapter = dynamic_cast<StereoAdapter&> (*view.hosted->instance);
    ASSERT_NE (adapter.rightSide(), nullptr);
    // Both sides are restored from the same state bytes as the request.
    EXPECT_EQ (dynamic_cast<FakeInstance&> (adapter.edited()).state, bytes ("kept"));
    EXPECT_EQ (dynamic_cast<FakeInstance&> (*adapter.rightSide()).state, bytes ("kept"));
}

TEST_F (LoadingMonoEffects, ANewerLoadWinsOverAMonoEffectWaitingForItsSecondInstance)
{
    holdCompletions() = true;
    processor->load (4, fake ("effectMonoOnly"), bytes ("mono"), false, {});
    ASSERT_TRUE (pumpUntil ([] { return heldCompletions().size() == 1; }));
    // Releasing the first instance's creation lets it be restored, after which the second instance
    // is requested.
    releaseHeld (0);

    // The first instance is restored; its twin's creation is now held.
    ASSERT_TRUE (pumpUntil ([] { return heldCompletions().size() == 2; }));
    // The slot stays loading until the twin exists.
    EXPECT_TRUE (slot (4).loading);

    processor->load (4, fake ("effect"), bytes ("stereo"), false, {});
    ASSERT_TRUE (pumpUntil ([] { return heldCompletions().size() == 3; }));
    // Index 2 is the newer stereo load and index 1 the mono twin; the newer completion is released
    // first.
    releaseHeld (2);
    releaseHeld (1);
    ASSERT_TRUE (settle (*processor));

    EXPECT_EQ (kindOf (slot (4)), "effect");
    EXPECT_EQ (slot (4).state, bytes ("stereo"));
    // The superseded twin and its already restored partner are both deleted.
    EXPECT_EQ (fakeLiveInstances().load(), 1) << "the mono pair was deleted";
}
