// Loading the project's own fixture plug-ins through the real VST3 and LV2
// paths: bus negotiation inside a real wrapper, state handed over before the
// negotiation, tickets and clears with real instances.

#include "LoadingTestSupport.h"

using namespace loading;

namespace
{
    // Each test gets a fresh ChainProcessor. The VST3 fixture folder is registered as a plug-in
    // folder, and the LV2 fixture folder is added to this processor's own format manager.
    struct FixtureRack : public ::testing::Test
    {
        // The LV2 search path belongs to one format manager. Any test that builds a new processor
        // must add it again, as the restore test does for each format.
        FixtureRack()
        {
            installFixtureVst3Folder();
            processor = std::make_unique<ChainProcessor>();
            addFixtureLv2Folder (processor->formatManager);
        }

        // Asks the VST3 format to describe the built bundle. An empty fileOrIdentifier means the
        // bundle was not found. That is recorded as a non-fatal failure, so the caller still gets
        // the empty description back.
        juce::PluginDescription vst3 (const juce::String& product)
        {
            auto d = describe (processor->formatManager, "VST3", fixtureVst3 (product).getFullPathName());
            EXPECT_TRUE (d.fileOrIdentifier.isNotEmpty()) << "fixture not built: " << product;
            return d;
        }

        // The LV2 counterpart looks the fixture up by URI in the folders added to the manager,
        // with the same non-fatal check.
        juce::PluginDescription lv2 (const juce::String& product)
        {
            auto d = describe (processor->formatManager, "LV2", fixtureLv2Uri (product));
            EXPECT_TRUE (d.fileOrIdentifier.isNotEmpty()) << "fixture not found: " << product;
            return d;
        }

        // Any format name other than "VST3" is treated as LV2.
        juce::PluginDescription fixture (const juce::String& format, const juce::String& product)
        {
            return format == "VST3" ? vst3 (product) : lv2 (product);
        }

        // A copy of the slot's fields taken under the rack lock, so later loads cannot change what
        // the test compares.
        SlotView slot (int index) { return viewSlot (*processor, index); }

        std::unique_ptr<ChainProcessor> processor;
    };

    /** Renders one block through the whole rack with an optional note-on at
        the first sample; returns the peak of the output. */
    float renderPeak (ChainProcessor& processor, int numSamples, bool noteOn)
    {
        // The stereo block starts silent, so any peak comes only from what the rack writes into
        // it.
        juce::AudioBuffer<float> buffer (2, numSamples);
        buffer.clear();
        juce::MidiBuffer midi;

        // The note sits on sample 0 at velocity 0.8 on channel 1.
        if (noteOn)
            midi.addEvent (juce::MidiMessage::noteOn (1, 60, 0.8f), 0);

        processor.processBlock (buffer, midi);
        // getMagnitude is the largest absolute sample over all channels in the range, so either
        // side can carry the sound.
        return buffer.getMagnitude (0, numSamples);
    }
}

using LoadingFixtures = FixtureRack;

// Judging by the refusal messages, slots 0 to 3 take MIDI instruments and slots 4 and 5 take
// stereo effects. A row with an empty message must be installed with the given main output width;
// any other row must be refused with exactly that text.
TEST_F (LoadingFixtures, BusNegotiationInsideARealWrapperDecidesWhatIsInstalled)
{
    struct Row
    {
        int slot;
        const char* format;
        const char* product;
        const char* message; // empty: installed
        // Checked only for installed rows. For example, a mono instrument keeps 1 output channel,
        // while a mono effect in an FX slot comes out with 2.
        int outputChannels;
    };

    // A request for the layout a plug-in already has is granted without
    // asking it, so the refusals need plug-ins that start in another layout.
    const Row rows[] = {
        // clang-format off
        { 0, "VST3", "FixtureInstrument",     "", 2 },
        { 1, "VST3", "FixtureMonoInstrument", "", 1 },
        { 0, "VST3", "FixtureEffect",         "Choose a MIDI instrument for a synth layer", 0 },
        { 2, "VST3", "FixtureMonoEffect",     "Choose a MIDI instrument for a synth layer", 0 },
        { 4, "VST3", "FixtureInstrument",     "Choose a stereo audio effect for FX", 0 },
        { 5, "VST3", "FixtureMonoInstrument", "Choose a stereo audio effect for FX", 0 },
        { 4, "VST3", "FixtureMonoEffect",     "", 2 },
        { 5, "VST3", "FixtureEffect",         "", 2 },
        { 1, "LV2",  "FixtureInstrument",     "", 2 },
        { 4, "LV2",  "FixtureEffect",         "", 2 },
        { 2, "LV2",  "FixtureEffect",         "Choose a MIDI instrument for a synth layer", 0 },
        { 5, "LV2",  "FixtureInstrument",     "Choose a stereo audio effect for FX", 0 },
        { 1, "VST3", "FixtureGenerator",      "", 2 },
        { 3, "LV2",  "FixtureGenerator",      "", 2 },
        { 4, "VST3", "FixtureGenerator",      "Choose a stereo audio effect for FX", 0 },
        { 5, "LV2",  "FixtureGenerator",      "Choose a stereo audio effect for FX", 0 },
        // clang-format on
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (juce::String (row.format) + " " + row.product + " into slot " + juce::String (row.slot));

        const auto description = fixture (row.format, row.product);
        // Clearing first matters because a refused load keeps whatever the slot held before.
        // Without it, a refusal row could see the previous row's plug-in instead of nullptr.
        processor->clear (row.slot);
        processor->load (row.slot, description, {}, false, {});
        ASSERT_TRUE (settle (*processor));

        const auto view = slot (row.slot);
        EXPECT_EQ (view.message, row.message);
        EXPECT_FALSE (view.loading);

        if (juce::String (row.message).isEmpty())
        {
            ASSERT_NE (view.hosted, nullptr);
            EXPECT_EQ (view.hosted->instance->getMainBusNumOutputChannels(), row.outputChannels);
            EXPECT_EQ (view.description.name, description.name);
            EXPECT_EQ (view.description.pluginFormatName, row.format);
        }
        else
        {
            EXPECT_EQ (view.hosted, nullptr);
            // A refused load still leaves the chosen plug-in's identifier in the slot's
            // description.
            EXPECT_EQ (view.description.fileOrIdentifier, description.fileOrIdentifier);
        }

        // Clearing again leaves the slot empty before the next row, whichever slot that row uses.
        processor->clear (row.slot);
    }
}

TEST_F (LoadingFixtures, ThePlugInIsRestoredThenPreparedAtTheRacksRateAndBlockSize)
{
    for (const auto* format : { "VST3", "LV2" })
    {
        SCOPED_TRACE (format);
        // A new processor per format keeps prepare counts and latency from the VST3 pass out of
        // the LV2 pass.
        processor = std::make_unique<ChainProcessor>();
        addFixtureLv2Folder (processor->formatManager);
        // The rack is prepared before the load, so the plug-in must be prepared at 48000 Hz and
        // 128-sample blocks as it is installed.
        processor->prepareToPlay (48000.0, 128);

        const auto description = fixture (format, "FixtureInstrument");
        // The state comes from a fresh instance, with its fixture block swapped for one asking for
        // 32 samples of latency and a 1.5 s tail.
        processor->load (0, description,
                         fixtureHostState (processor->formatManager, description, "latency=\"32\" tail=\"1.5\""),
                         false, {});
        ASSERT_TRUE (settle (*processor));

        const auto view = slot (0);
        ASSERT_NE (view.hosted, nullptr) << view.message;

        // JUCE's LV2 host reads neither latency nor tail before the first block.
        if (juce::String (format) == "VST3")
        {
            EXPECT_EQ (view.hosted->latencyDelay->delay, 32);
            EXPECT_EQ (processor->getLatencySamples(), 32);
            EXPECT_DOUBLE_EQ (processor->getTailLengthSeconds(), 1.5);
        }

        // The fixture writes what it saw into its own state: the restored latency, how often it
        // was prepared, the prepared block size and the rate.
        const auto report = fixtureReport (*view.hosted->instance);
        ASSERT_NE (report, nullptr);
        EXPECT_EQ (report->getIntAttribute ("latency"), 32);
        // At least one prepare is required, not exactly one, so extra prepares during installation
        // do not fail the check.
        EXPECT_GE (report->getIntAttribute ("prepares"), 1);
        EXPECT_EQ (report->getIntAttribute ("preparedBlock"), 128);
        EXPECT_EQ (report->getDoubleAttribute ("sampleRate"), 48000.0);

        // The note reaches the plug-in and comes out of the rack.
        EXPECT_GT (renderPeak (*processor, 128, true), 0.1f);
        // A fresh report is read after rendering. The one taken before the block cannot show the
        // note.
        const auto after = fixtureReport (*view.hosted->instance);
        ASSERT_NE (after, nullptr);
        EXPECT_EQ (after->getIntAttribute ("noteOns"), 1);
        processor->releaseResources();
    }
}

TEST_F (LoadingFixtures, WhileTheRackIsNotPreparedARealPlugInIsInstalledUnprepared)
{
    const auto description = vst3 ("FixtureInstrument");
    processor->load (0, description, fixtureHostState (processor->formatManager, description, "latency=\"7\""),
                     false, {});
    ASSERT_TRUE (settle (*processor));

    const auto view = slot (0);
    ASSERT_NE (view.hosted, nullptr) << view.message;
    // With no prepareToPlay yet, the slot's buffer has no channels and the delay line is sized for
    // 512-sample blocks.
    EXPECT_EQ (view.hosted->buffer.getNumChannels(), 0);
    EXPECT_EQ (view.hosted->latencyDelay->blockSize, 512);

    auto report = fixtureReport (*view.hosted->instance);
    ASSERT_NE (report, nullptr);
    const int preparesBefore = report->getIntAttribute ("prepares");

    // JUCE's VST3 host learns the latency from the plug-in's later notice;
    // the rack's timer then sizes the delay line.
    EXPECT_TRUE (pumpUntil ([&] { const juce::ScopedLock sl (processor->lock);
                                  // The delay is read under the rack lock because the rack changes
                                  // it while the message loop is pumped.
                                  return view.hosted->latencyDelay->delay == 7; }, 2000));

    // Preparing afterwards must prepare the already-installed plug-in exactly once more, at the
    // new block size, and keep its latency of 7.
    processor->prepareToPlay (44100.0, 64);
    report = fixtureReport (*view.hosted->instance);
    EXPECT_EQ (report->getIntAttribute ("prepares"), preparesBefore + 1);
    EXPECT_EQ (report->getIntAttribute ("preparedBlock"), 64);
    EXPECT_EQ (processor->getLatencySamples(), 7);
    processor->releaseResources();
}

TEST_F (LoadingFixtures, OfTwoQuickLoadsOnlyTheSecondRemainsAndTheFirstInstanceIsDeleted)
{
    const auto library = fixtureVst3Library ("FixtureInstrument");
    const auto description = vst3 ("FixtureInstrument");

    // The two states differ only in latency, so the installed instance's report shows which load
    // won.
    const auto first = fixtureHostState (processor->formatManager, description, "latency=\"10\"");
    const auto second = fixtureHostState (processor->formatManager, description, "latency=\"20\"");
    processor->load (0, description, first, false, {});
    processor->load (0, description, second, false, {});
    ASSERT_TRUE (settle (*processor));

    const auto view = slot (0);
    ASSERT_NE (view.hosted, nullptr) << view.message;
    const auto report = fixtureReport (*view.hosted->instance);
    ASSERT_NE (report, nullptr);
    EXPECT_EQ (report->getIntAttribute ("latency"), 20);
    // Read from the library's exported counter. A count of 1 means the first load's instance was
    // destroyed, not merely left unused.
    EXPECT_EQ (liveFixtureInstances (library), 1);
}

TEST_F (LoadingFixtures, ClearWhileARealLoadIsPendingLeavesTheSlotEmpty)
{
    const auto library = fixtureVst3Library ("FixtureEffect");

    processor->load (4, vst3 ("FixtureEffect"), {}, true, {});
    processor->clear (4);
    // A fixed wait gives any creation started by the load time to complete on the message loop
    // after the clear.
    pumpFor (300);

    const auto view = slot (4);
    EXPECT_EQ (view.hosted, nullptr);
    EXPECT_FALSE (view.loading);
    EXPECT_TRUE (view.description.fileOrIdentifier.isEmpty());
    // Zero also holds if the library was never loaded, which equally shows no instance outlived
    // the clear.
    EXPECT_EQ (liveFixtureInstances (library), 0);
}

TEST_F (LoadingFixtures, ARefusedLoadKeepsTheOldPlugInPlayingAndSaysWhy)
{
    processor->prepareToPlay (44100.0, 256);
    const auto instrument = vst3 ("FixtureInstrument");
    processor->load (0, instrument, {}, false, {});
    ASSERT_TRUE (settle (*processor));
    // The old shared pointer is kept to check below that the very same hosted object is still
    // installed, not just an equal one.
    const auto old = slot (0).hosted;
    ASSERT_NE (old, nullptr);

    processor->load (0, vst3 ("FixtureEffect"), {}, true, {});
    ASSERT_TRUE (settle (*processor));

    const auto view = slot (0);
    EXPECT_EQ (view.message, "Choose a MIDI instrument for a synth layer");
    EXPECT_EQ (view.hosted, old);
    EXPECT_EQ (view.description.fileOrIdentifier, instrument.fileOrIdentifier);
    EXPECT_FALSE (view.showEditor);
    // The old instrument must still answer a note after the refusal.
    EXPECT_GT (renderPeak (*processor, 256, true), 0.1f);
    // The refused effect's instance must not be left alive.
    EXPECT_EQ (liveFixtureInstances (fixtureVst3Library ("FixtureEffect")), 0);
    processor->releaseResources();
}

TEST_F (LoadingFixtures, ABundleThatIsNoLongerInstalledFailsButStaysInTheSlot)
{
    auto missing = vst3 ("FixtureInstrument");
    // The description still comes from a real bundle, but its path points to a bundle that does
    // not exist.
    missing.fileOrIdentifier = fixtureFolder().getChildFile ("vst3/Removed.vst3").getFullPathName();

    // Both the saved state and the preview bytes must survive the failure unchanged.
    processor->load (2, missing, fixtureSettings ("latency=\"3\""), false, juce::MemoryBlock ("png", 3));
    ASSERT_TRUE (settle (*processor));

    const auto view = slot (2);
    EXPECT_EQ (view.message, "No compatible plug-in format exists for this plug-in");
    EXPECT_EQ (view.hosted, nullptr);
    EXPECT_EQ (view.description.fileOrIdentifier, missing.fileOrIdentifier);
    EXPECT_EQ (view.state, fixtureSettings ("latency=\"3\""));
    EXPECT_EQ (view.preview, juce::MemoryBlock ("png", 3));
}

TEST_F (LoadingFixtures, ALibraryThatDoesNotOpenIsReportedWithTheLoadersReason)
{
    // The bundle of a broken package: its library needs a symbol nothing defines.
    auto broken = vst3 ("FixtureEffect");
    // Renaming and re-pointing a working description makes the rack try the broken bundle without
    // scanning it.
    broken.name = "Fixture Missing Symbol";
    broken.fileOrIdentifier = fixtureVst3 ("FixtureMissingSymbol").getFullPathName();
    // The library file exists, so the failure below comes from the dynamic loader, not from a
    // missing file.
    ASSERT_TRUE (fixtureVst3Library ("FixtureMissingSymbol").existsAsFile()) << "fixture not built";

    processor->load (4, broken, {}, false, {});
    ASSERT_TRUE (settle (*processor));

    const auto view = slot (4);
    EXPECT_EQ (view.hosted, nullptr);
    EXPECT_TRUE (view.message.startsWith ("Unable to load VST-3 plug-in file (")) << view.message;
    EXPECT_TRUE (view.message.contains ("undefined symbol: vellixFixtureMissingSymbol")) << view.message;
    // The loader's reason is kept, but the message must not contain the fixture folder's full
    // path.
    EXPECT_FALSE (view.message.contains (fixtureFolder().getFullPathName())) << "the path is left out: " << view.message;
}

TEST_F (LoadingFixtures, AnLV2LibraryThatDoesNotOpenIsReportedWithTheLoadersReason)
{
    // The rack's own LV2 folder list also points at the fixture folder.
    processor->pluginLocations.lv2Folders = { fixtureFolder().getChildFile ("lv2") };
    const auto broken = lv2 ("FixtureMissingSymbol");

    processor->load (5, broken, {}, false, {});
    ASSERT_TRUE (settle (*processor));

    const auto view = slot (5);
    EXPECT_EQ (view.hosted, nullptr);
    // For LV2, the loader's reason appears after the LV2 host's own wording.
    EXPECT_TRUE (view.message.startsWith ("Plugin was located, but could not be opened (")) << view.message;
    EXPECT_TRUE (view.message.contains ("undefined symbol: vellixFixtureMissingSymbol")) << view.message;
}

TEST (LoadingFixtureGate, DestroyingTheProcessorWhileRealLoadsArePendingTouchesNothing)
{
    const auto library = fixtureVst3Library ("FixtureInstrument");

    {
        ChainProcessor processor;
        const auto description = describe (processor.formatManager, "VST3",
                                           fixtureVst3 ("FixtureInstrument").getFullPathName());
        ASSERT_TRUE (description.fileOrIdentifier.isNotEmpty());

        // Every layer gets a pending load, and then the processor goes out of scope before any of
        // them completes.
        for (int i = 0; i < ChainProcessor::numLayers; ++i)
            processor.load (i, description, {}, true, {});
    }

    // Pumping after destruction lets the pending completions arrive. Every instance they created
    // must be gone afterwards.
    pumpFor (300);
    EXPECT_EQ (liveFixtureInstances (library), 0);
}
