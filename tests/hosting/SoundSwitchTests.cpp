// Opening a sound while the rack plays: the old rack sounds until the new
// one is ready, takes over at one block boundary, keeps the notes held at the
// switch until they are released, rings out its tail under the new rack and
// is then released on the message thread.

#include "hosting/SwitchingTestSupport.h"

#include <algorithm>

using namespace switching;

namespace
{
    // The sample rate for every rack, so 96 samples of release or a 480-sample tail are fixed
    // lengths of time.
    constexpr double rate = 48000.0;

    // Helpers on MIDI channel 1 with velocity 100.
    juce::MidiMessage on (int note) { return juce::MidiMessage::noteOn (1, note, (juce::uint8) 100); }
    juce::MidiMessage off (int note) { return juce::MidiMessage::noteOff (1, note); }
    // Controller 64 is the sustain pedal: 127 for down, 0 for up.
    juce::MidiMessage pedal (bool down) { return juce::MidiMessage::controllerEvent (1, 64, down ? 127 : 0); }

    /** Every sample of both channels equals `expected (k)` for the k-th sample. */
    void expectSamples (const juce::AudioBuffer<float>& output, const std::function<float (int)>& expected)
    {
        // Counted over both channels together, so at most five mismatches are reported and one
        // wrong value does not flood the log.
        int wrong = 0;

        for (int c = 0; c < 2; ++c)
        {
            for (int k = 0; k < output.getNumSamples() && wrong < 5; ++k)
            {
                // The tolerance of 1.0e-6 allows only float rounding: the expected values are
                // exact sums of tone heights times unity().
                if (std::abs (output.getSample (c, k) - expected (k)) > 1.0e-6f)
                {
                    ADD_FAILURE() << "channel " << c << " sample " << k << ": " << output.getSample (c, k)
                                  << " instead of " << expected (k);
                    ++wrong;
                }
            }
        }
    }

    // The Catalogue is a singleton shared by all tones. The fixture resets it before and after
    // each test, so tones added or changed in one test never reach another.
    struct SoundSwitch : public ::testing::Test
    {
        SoundSwitch()
        {
            auto& catalogue = Catalogue::get();
            catalogue = Catalogue();
            // Releases for 96 samples after a note-off; its tail covers that.
            catalogue.tones["Old"] = { "Old", 0.25f, 96, 0.01 };
            catalogue.tones["New"] = { "New", 0.5f };
            catalogue.tones["Third"] = { "Third", 0.125f };
            catalogue.tones["OldDrone"] = { "OldDrone", 0.25f, 0, 0.0, true };
            catalogue.tones["NewDrone"] = { "NewDrone", 0.5f, 0, 0.0, true };
        }

        ~SoundSwitch() override
        {
            // The rack is destroyed before the catalogue is reset, so its tones are torn down
            // before the catalogue that made them is replaced.
            rack = nullptr;
            Catalogue::get() = Catalogue();
        }

        /** A rack playing `plugins` as the sound "Old sound". */
        void start (std::map<int, juce::String> plugins, int blockSize = 64)
        {
            // Replaces any earlier rack; the tests that loop over rows call start for each row.
            rack = std::make_unique<ChainProcessor>();
            // The format lets the "inprocess:" tone descriptions be loaded by name from the
            // catalogue.
            rack->formatManager.addFormat (new ToneFormat());
            rack->prepareToPlay (rate, blockSize);
            // Opened right after prepareToPlay, so this first sound takes over at once; the
            // assertion checks that it did.
            open (*rack, sound ("Old sound", plugins));
            ASSERT_EQ (rack->snapshot (false).name, "Old sound");
        }

        /** Opens the new sound with its plug-ins' creation held back. */
        void openHeld (std::map<int, juce::String> plugins)
        {
            // Passes the number of plug-ins whose creation is held back until releaseHeld.
            switching::openHeld (*rack, sound ("New sound", plugins), plugins.size());
        }

        /** Lets the held plug-ins load, and the new sound take over. */
        void releaseHeld()
        {
            Catalogue::get().releaseHeld();
            // After the held creations go ahead, the pending sound finishes loading and takes
            // over.
            ASSERT_TRUE (loading::settle (*rack));
        }

        /** What one unit of a tone's height comes out as, through the first
            layer's and the master's default levels. */
        float unity() const
        {
            // For example, if the layer level and the master are both 1.0, a tone of height 0.25
            // comes out at exactly 0.25.
            return rack->level (0, false) * rack->parameters.getRawParameterValue ("master")->load();
        }

        // at() throws if no tone of that name has been made yet.
        HeldTone& made (const juce::String& name) { return *Catalogue::get().made.at (name); }
        static Catalogue& catalogue() { return Catalogue::get(); }

        std::unique_ptr<ChainProcessor> rack;
    };
}

TEST_F (SoundSwitch, TheOldRackPlaysUntilTheNewOneIsReadyAndKeepsItsHeldNoteUntilTheNoteOff)
{
    start ({ { 0, "Old" } });
    Player player (*rack, 64);
    // Key 60 goes down at sample 10 and stays held across the switch.
    player.play (128, { { 10, on (60) } });

    openHeld ({ { 0, "New" } });
    EXPECT_TRUE (rack->anyLoading());
    EXPECT_EQ (rack->snapshot (false).name, "Old sound") << "the old sound is still the one playing";

    const float u = unity();
    // All 256 samples are at the old tone's height: the loading rack adds nothing to the output.
    expectSamples (player.play (256), [&] (int) { return 0.25f * u; });

    releaseHeld();
    EXPECT_FALSE (rack->anyLoading());
    EXPECT_EQ (rack->snapshot (false).name, "New sound");
    // Still true after the takeover, because key 60 is still held on the old rack.
    EXPECT_TRUE (rack->oldSoundRinging());

    // The held note sounds on the old rack until its note-off and release;
    // the note struck after the switch sounds on the new one.
    const auto t = player.now;
    // Traced: samples 0–99 carry only the old 0.25; 100–395 carry 0.25 + 0.5; from 396 (300 + 96
    // samples of release) only the new 0.5 remains.
    expectSamples (player.play (640, { { t + 100, on (64) }, { t + 300, off (60) } }), [&] (int k) {
        return (k < 300 + 96 ? 0.25f : 0.0f) * u + (k >= 100 ? 0.5f : 0.0f) * u;
    });

    // The old rack gets the note-off for key 60 even though the new rack plays, and the new rack
    // never sees key 60 at all.
    EXPECT_EQ (made ("Old").notesReceived(), (std::vector<juce::String> { "on 60", "off 60" }));
    EXPECT_EQ (made ("New").notesReceived(), (std::vector<juce::String> { "on 64" }));
}

TEST_F (SoundSwitch, TheOldTailRingsOutAfterTheLastReleaseThenTheOldRackIsReleasedOnTheMessageThread)
{
    struct Row
    {
        const char* name;
        std::vector<std::pair<int, juce::MidiMessage>> beforeSwitch, afterSwitch; // times from the block's start
    };

    // In the second row key 60 is released under the pedal before the switch, so the last release
    // is the pedal lifting after it.
    const Row rows[] = {
        { "a key held", { { 10, on (60) } }, { { 30, off (60) } } },
        { "a key released under the sustain pedal",
          { { 10, on (60) }, { 20, pedal (true) }, { 40, off (60) } },
          { { 30, pedal (false) } } },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        start ({ { 0, "Old" } });
        Player player (*rack, 64);

        std::vector<TimedMidi> before;

        for (const auto& [at, message] : row.beforeSwitch)
            before.push_back ({ at, message });

        player.play (64, before);
        // Opened without holding anything back, so it takes over at once; the old rack keeps
        // ringing because a key or the pedal is still down.
        open (*rack, sound ("New sound", { { 0, "New" } }));
        ASSERT_TRUE (rack->oldSoundRinging());

        // Held for as long as the player likes.
        auto& old = made ("Old");
        const float u = unity();
        // Twenty blocks later the old rack still sounds alone, unchanged.
        expectSamples (player.play (64 * 20), [&] (int) { return 0.25f * u; });

        std::vector<TimedMidi> after;

        for (const auto& [at, message] : row.afterSwitch)
            after.push_back ({ player.now + at, message });

        // The release comes at 30 and lasts 96 samples, to sample 126, past the 64-sample block,
        // so the whole block stays at 0.25.
        expectSamples (player.play (64, after), [&] (int k) { return k < 30 + 96 ? 0.25f * u : 0.0f; });
        const int blocksAtRelease = old.blocksProcessed.load();

        // Its tail (480 samples) counts from the block of the last release.
        player.play (64 * 12);
        // 480 / 64 is 7 in integer division, so the old rack must render 7 or 8 more blocks,
        // depending on where the tail ends within a block.
        const int tailBlocks = old.blocksProcessed.load() - blocksAtRelease;
        EXPECT_GE (tailBlocks, 480 / 64);
        EXPECT_LE (tailBlocks, 480 / 64 + 1);

        EXPECT_EQ (HeldTone::live().load(), 2) << "the old plug-in lives until the message thread releases it";
        ASSERT_TRUE (loading::pumpUntil ([&] { return ! rack->oldSoundRinging(); }));
        // Only this call, not the audio thread, brings the live count down from two to one.
        rack->releaseReplaced();
        EXPECT_EQ (HeldTone::live().load(), 1);
        // Destroyed so that the next row's start builds a fresh rack.
        rack = nullptr;
    }
}

TEST_F (SoundSwitch, TheNewRacksFirstBlockFollowsTheOldRacksLastWithoutAGap)
{
    struct Row
    {
        const char* name;
        int preparedBlock, hostBlock;
    };

    // Host blocks that match the prepared size, that do not divide it (37) and that exceed it
    // (200).
    for (const auto& row : { Row { "host blocks as prepared", 64, 64 },
                             Row { "odd host blocks", 64, 37 },
                             Row { "host blocks larger than prepared", 64, 200 } })
    {
        SCOPED_TRACE (row.name);
        start ({ { 0, "OldDrone" } }, row.preparedBlock);
        Player player (*rack, row.hostBlock);
        const float u = unity();

        // Drone tones sound with no note, so each phase is a constant level and any gap at the
        // switch would show up as a wrong sample.
        auto before = player.play (row.hostBlock * 3);
        openHeld ({ { 0, "NewDrone" } });
        auto loadingMeanwhile = player.play (row.hostBlock * 3);
        releaseHeld();
        auto after = player.play (row.hostBlock * 3);

        expectSamples (before, [&] (int) { return 0.25f * u; });
        expectSamples (loadingMeanwhile, [&] (int) { return 0.25f * u; });
        // The first sample after releaseHeld is already at the new level: no silent or mixed
        // samples at the boundary.
        expectSamples (after, [&] (int) { return 0.5f * u; });
        rack = nullptr;
    }
}

TEST_F (SoundSwitch, NewNotesReachOnlyTheNewRack)
{
    start ({ { 0, "Old" }, { 1, "Old" } });
    Player player (*rack, 64);
    player.play (64, { { 5, on (60) } });
    open (*rack, sound ("New sound", { { 0, "New" } }));

    const auto t = player.now;
    // Key 62 is struck after the switch; key 60 is released, struck again, then released again.
    player.play (256, { { t + 3, on (62) }, { t + 70, off (62) }, { t + 80, on (60) }, { t + 90, off (60) } });

    // The second note-off of key 60 belongs to the new rack's note: the old
    // rack hears the first one only.
    EXPECT_EQ (made ("Old").notesReceived(), (std::vector<juce::String> { "on 60", "off 60" }));
    EXPECT_EQ (made ("New").notesReceived(), (std::vector<juce::String> { "on 62", "off 62", "on 60", "off 60" }));
}

TEST_F (SoundSwitch, PanicWhileTheOldSoundRingsSilencesBoth)
{
    start ({ { 0, "Old" } });
    Player player (*rack, 64);
    player.play (64, { { 5, on (60) } });
    open (*rack, sound ("New sound", { { 0, "New" } }));
    // Key 64 is held on the new rack while key 60 is still held on the old one.
    player.play (64, { { player.now + 5, on (64) } });

    auto& old = made ("Old");
    const int oldBlocks = old.blocksProcessed.load();
    // Only an atomic flag is set here; the effect is seen in the blocks rendered afterwards.
    rack->panicRequest.store (true);

    expectSamples (player.play (256), [] (int) { return 0.0f; });
    // The old rack is not rendered at all after the panic, which is stronger than silent output.
    EXPECT_EQ (old.blocksProcessed.load(), oldBlocks) << "the old rack rendered after PANIC";
    // With its notes cut, the old sound soon stops ringing.
    EXPECT_TRUE (loading::pumpUntil ([&] { return ! rack->oldSoundRinging(); }));
}

TEST_F (SoundSwitch, FailedPlugInsOfTheNewSoundKeepTheirSlotsAsOpeningTheSoundAlwaysDid)
{
    struct Row
    {
        const char* name;
        std::map<int, juce::String> plugins;
    };

    // "Missing" is not in the catalogue, so its slot fails: slot 4 in the first row, and the only
    // plug-in in the second.
    for (const auto& row : { Row { "one of two fails", { { 0, "New" }, { 4, "Missing" } } },
                             Row { "every one fails", { { 1, "Missing" } } } })
    {
        SCOPED_TRACE (row.name);
        const auto bytes = sound ("New sound", row.plugins);

        // Opened the way it always was: into a rack that does not play.
        ChainProcessor stopped;
        stopped.formatManager.addFormat (new ToneFormat());
        // The reference: the same bytes opened into a rack that is never prepared or played.
        open (stopped, bytes);

        start ({ { 0, "Old" } });
        Player player (*rack, 64);
        player.play (64);
        openHeld (row.plugins);
        player.play (64);
        releaseHeld();
        ASSERT_FALSE (rack->anyLoading());
        EXPECT_EQ (rack->snapshot (false).name, "New sound");

        for (int i = 0; i < ChainProcessor::numSlots; ++i)
        {
            SCOPED_TRACE ("slot " + std::to_string (i));
            // Each slot of the rack that switched while playing must match the reference slot
            // field for field.
            const auto expected = loading::viewSlot (stopped, i);
            const auto actual = loading::viewSlot (*rack, i);

            EXPECT_EQ (actual.hosted == nullptr, expected.hosted == nullptr);
            EXPECT_EQ (actual.description.fileOrIdentifier, expected.description.fileOrIdentifier);
            EXPECT_EQ (actual.state, expected.state);
            EXPECT_EQ (actual.message, expected.message);
            EXPECT_EQ (actual.loading, expected.loading);
        }

        // rbegin gives the highest slot, which is the failing "Missing" one in both rows (4, then
        // 1).
        EXPECT_EQ (loading::viewSlot (*rack, row.plugins.rbegin()->first).message, "Plug-in crashed while loading");
        rack = nullptr;
    }
}

TEST_F (SoundSwitch, WhatIsSavedIsTheRackThatPlays)
{
    start ({ { 0, "Old" } });
    Player player (*rack, 64);
    openHeld ({ { 0, "New" } });
    // The new sound is still held, so the old sound is the one playing.
    player.play (64);

    juce::MemoryBlock whileLoading;
    rack->getStateInformation (whileLoading);
    // The state is XML wrapped in JUCE's binary format; a null result would mean it could not be
    // read back.
    auto document = juce::AudioProcessor::getXmlFromBinary (whileLoading.getData(), (int) whileLoading.getSize());
    ASSERT_NE (document, nullptr);
    EXPECT_EQ (document->getStringAttribute ("name"), "Old sound");
    // A save made during the load contains only the playing sound, with none of the pending one's
    // plug-ins.
    EXPECT_TRUE (document->toString().contains ("inprocess:Old"));
    EXPECT_FALSE (document->toString().contains ("inprocess:New"));

    releaseHeld();
    juce::MemoryBlock afterSwitch;
    rack->getStateInformation (afterSwitch);
    document = juce::AudioProcessor::getXmlFromBinary (afterSwitch.getData(), (int) afterSwitch.getSize());
    EXPECT_EQ (document->getStringAttribute ("name"), "New sound");
    EXPECT_TRUE (document->toString().contains ("inprocess:New"));
    EXPECT_FALSE (document->toString().contains ("inprocess:Old"));
}

TEST_F (SoundSwitch, NotesHeldOverTwoQuickSwitchesKeepSoundingOnTheRacksThatPlayedThem)
{
    start ({ { 0, "Old" } });
    Player player (*rack, 64);
    player.play (64, { { 5, on (60) } });
    open (*rack, sound ("New sound", { { 0, "New" } }));
    player.play (64, { { player.now + 5, on (64) } });
    // A second switch while the first old rack still rings: now three racks sound at once.
    open (*rack, sound ("Third sound", { { 0, "Third" } }));

    const float u = unity();
    const auto t = player.now;
    // Traced: old 0.25 until 100 + 96 = 196; new 0.5 until its note-off at 200 (it has no release
    // set); third 0.125 from sample 10 on.
    expectSamples (player.play (512, { { t + 10, on (67) }, { t + 100, off (60) }, { t + 200, off (64) } }), [&] (int k) {
        return (k < 100 + 96 ? 0.25f : 0.0f) * u + (k < 200 ? 0.5f : 0.0f) * u + (k >= 10 ? 0.125f : 0.0f) * u;
    });

    EXPECT_EQ (made ("Old").notesReceived(), (std::vector<juce::String> { "on 60", "off 60" }));
    EXPECT_EQ (made ("New").notesReceived(), (std::vector<juce::String> { "on 64", "off 64" }));
    EXPECT_EQ (made ("Third").notesReceived(), (std::vector<juce::String> { "on 67" }));

    // Twelve blocks cover the old tail, after which both replaced racks stop ringing.
    player.play (64 * 12);
    EXPECT_TRUE (loading::pumpUntil ([&] { return ! rack->oldSoundRinging(); }));
}

TEST_F (SoundSwitch, ASlotLoadedOrClearedWhileTheOpenedSoundLoadsIsThatSoundsSlot)
{
    start ({ { 0, "Old" }, { 1, "Old" } });
    openHeld ({ { 0, "New" }, { 1, "New" } });
    // Both changes are made while the new sound loads: slot 2 gets a tone and slot 1 is cleared.
    rack->load (2, described ("Third"), {}, false, {});
    rack->clear (1);

    EXPECT_TRUE (rack->anyLoading());
    // The playing rack is unchanged; the change to slot 1 is kept for the pending sound.
    EXPECT_EQ (loading::viewSlot (*rack, 1).description.fileOrIdentifier, "inprocess:Old") << "the old sound plays on";
    EXPECT_EQ (loading::viewSlot (*rack, 2).description.fileOrIdentifier, "");

    releaseHeld();
    EXPECT_EQ (rack->snapshot (false).name, "New sound");

    // After the takeover the pending sound shows both changes: slot 1 is empty and slot 2 holds
    // the tone loaded during the wait.
    const juce::String expected[] = { "inprocess:New", "", "inprocess:Third" };

    for (int i = 0; i < 3; ++i)
    {
        SCOPED_TRACE ("slot " + std::to_string (i));
        const auto slot = loading::viewSlot (*rack, i);
        EXPECT_EQ (slot.description.fileOrIdentifier, expected[i]);
        EXPECT_EQ (slot.hosted != nullptr, expected[i].isNotEmpty());
        EXPECT_FALSE (slot.loading);
    }
}

TEST_F (SoundSwitch, APedalHeldOverTheSwitchAlsoHoldsTheNewSoundsNotes)
{
    start ({ { 0, "Old" } });
    // Changed after start but before the new sound is opened, so the New tone is made with an
    // 8-sample release.
    catalogue().tones["New"].release = 8;
    Player player (*rack, 64);
    // The pedal goes down at 6 and key 60 is released under it at 20, so the old note is held by
    // the pedal.
    player.play (64, { { 5, on (60) }, { 6, pedal (true) }, { 20, off (60) } });
    open (*rack, sound ("New sound", { { 0, "New" } }));

    const float u = unity();
    const auto t = player.now;
    // Traced: old 0.25 until the pedal lifts at 100, plus 96 samples of release. New 0.5 from 10:
    // its note-off at 50 is held by the pedal until 100, then 8 samples of release, so it ends at
    // 108.
    expectSamples (player.play (256, { { t + 10, on (64) }, { t + 50, off (64) }, { t + 100, pedal (false) } }), [&] (int k) {
        return (k < 100 + 96 ? 0.25f : 0.0f) * u + (k >= 10 && k < 100 + 8 ? 0.5f : 0.0f) * u;
    });
}

TEST_F (SoundSwitch, TheSnapshotNamesTheSoundBeingPreparedUntilItTakesOver)
{
    start ({ { 0, "Old" } });
    // Empty while nothing is loading.
    EXPECT_EQ (rack->snapshot (false).pendingName, "");

    openHeld ({ { 0, "New" } });
    EXPECT_EQ (rack->snapshot (false).pendingName, "New sound");
    EXPECT_EQ (rack->snapshot (false).name, "Old sound");

    releaseHeld();
    EXPECT_EQ (rack->snapshot (false).pendingName, "") << "the new sound plays: nothing is pending";
    EXPECT_EQ (rack->snapshot (false).name, "New sound");
}

TEST_F (SoundSwitch, AProgramChangeSelectsASoundOnlyWhenThatIsTurnedOn)
{
    struct Row
    {
        const char* name;
        bool selects;
        bool reachesPlugIn;
        int taken;
    };

    // Selecting sounds is off by default: the program change then reaches the plug-in, and no
    // program is taken.
    for (const auto& row : { Row { "off (the default)", false, true, -1 }, Row { "on", true, false, 5 } })
    {
        start ({ { 0, "Old" } });

        if (row.selects)
            rack->programChangesSelectSounds = true;

        Player player (*rack, 64);
        // A program change to 5 on channel 3, then a note.
        player.play (128, { { 10, juce::MidiMessage::programChange (3, 5) }, { 20, on (60) } });

        const auto& received = made ("Old").midi;
        const bool programReached = std::any_of (received.begin(), received.end(),
                                                 [] (const auto& entry) { return entry.message.isProgramChange(); });
        EXPECT_EQ (programReached, row.reachesPlugIn) << row.name;
        EXPECT_EQ (made ("Old").notesReceived(), (std::vector<juce::String> { "on 60" })) << row.name << ": other MIDI passes";
        // The program is taken once; a second call gives -1.
        EXPECT_EQ (rack->takeProgramChange(), row.taken) << row.name;
        EXPECT_EQ (rack->takeProgramChange(), -1) << row.name << ": handed over once";

        // Lets any loading finish before the next row's start replaces the rack.
        loading::settle (*rack);
    }
}

TEST_F (SoundSwitch, APreloadedSoundIsNotRenderedUntilItTakesOverAtTheNextBlock)
{
    start ({ { 0, "OldDrone" } });
    Player player (*rack, 64);
    const float u = unity();

    const auto next = sound ("New sound", { { 0, "NewDrone" } });
    // Loads "next" in the background without touching the playing sound.
    ASSERT_TRUE (rack->preload ("next", next.getData(), (int) next.getSize()));
    ASSERT_TRUE (loading::pumpUntil ([&] { return rack->preloadReady ("next"); }));

    auto& preloaded = made ("NewDrone");
    // Prepared once while it waits, so taking over needs no further preparation.
    EXPECT_EQ (preloaded.prepareCount.load(), 1) << "prepared while preloaded";
    // Blocks it may have rendered while being prepared; no block may be added while it only waits.
    const int warmedUp = preloaded.blocksProcessed.load();
    expectSamples (player.play (256), [&] (int) { return 0.25f * u; });
    EXPECT_EQ (preloaded.blocksProcessed.load(), warmedUp) << "a preloaded rack is never rendered";
    EXPECT_EQ (rack->snapshot (false).name, "Old sound");

    // True here: "next" is ready and was prepared at the rack's current settings.
    ASSERT_TRUE (rack->openPreloaded ("next"));
    EXPECT_EQ (rack->snapshot (false).name, "New sound") << "taken over without waiting for any load";
    EXPECT_FALSE (rack->anyLoading());
    EXPECT_EQ (rack->preloadedSounds(), juce::StringArray()) << "no longer kept once it plays";

    // The very next block is the new sound's, and follows the old one's last without a gap.
    expectSamples (player.play (128), [&] (int) { return 0.5f * u; });
    // Rendered again only once it plays.
    EXPECT_GT (preloaded.blocksProcessed.load(), warmedUp);
}

TEST_F (SoundSwitch, OnlyAReadyPreloadedSoundOfThePreparedRackOpens)
{
    const auto next = sound ("New sound", { { 0, "New" } });

    // A rack that plays nothing prepares no plug-ins: it keeps nothing.
    rack = std::make_unique<ChainProcessor>();
    rack->formatManager.addFormat (new ToneFormat());
    // Refused: the rack was never prepared, so it has nothing to prepare the plug-ins for.
    EXPECT_FALSE (rack->preload ("next", next.getData(), (int) next.getSize()));

    start ({ { 0, "Old" } });
    const juce::MemoryBlock notASound ("text", 4);
    // Bytes that are not a sound are refused, and so is a name that was never preloaded.
    EXPECT_FALSE (rack->preload ("text", notASound.getData(), (int) notASound.getSize()));
    EXPECT_FALSE (rack->openPreloaded ("never preloaded"));

    // Holds the creation of the preloaded plug-ins, so "next" cannot be ready yet.
    catalogue().hold = true;
    ASSERT_TRUE (rack->preload ("next", next.getData(), (int) next.getSize()));
    EXPECT_FALSE (rack->preloadReady ("next"));
    EXPECT_FALSE (rack->openPreloaded ("next")) << "still loading";
    EXPECT_EQ (rack->snapshot (false).name, "Old sound");

    releaseHeld();
    ASSERT_TRUE (loading::pumpUntil ([&] { return rack->preloadReady ("next"); }));

    // Prepared for another block size since: opened the ordinary way instead.
    rack->prepareToPlay (rate, 128);
    EXPECT_FALSE (rack->openPreloaded ("next"));
    EXPECT_EQ (rack->snapshot (false).name, "Old sound");
}

TEST_F (SoundSwitch, PreloadedSoundsNotKeptAreReleased)
{
    start ({ { 0, "Old" } });
    // The tones made for the playing sound, so that the changes below count only preloaded ones.
    const int playing = HeldTone::live().load();

    for (const auto* identity : { "one", "two" })
    {
        // Two plug-ins per sound, so both sounds together add four live tones.
        const auto bytes = sound (identity, { { 0, "New" }, { 1, "Third" } });
        ASSERT_TRUE (rack->preload (identity, bytes.getData(), (int) bytes.getSize()));
    }

    ASSERT_TRUE (loading::pumpUntil ([&] { return rack->preloadReady ("one") && rack->preloadReady ("two"); }));
    EXPECT_EQ (HeldTone::live().load(), playing + 4);

    // Names that are not kept are released at once; the unknown name is ignored, so only "two"
    // remains.
    rack->keepPreloaded ({ "two", "unknown" });
    EXPECT_EQ (rack->preloadedSounds(), juce::StringArray ("two"));
    EXPECT_EQ (HeldTone::live().load(), playing + 2) << "released at once, on the message thread";

    // An empty list keeps none, bringing the count back to the playing sound's tones.
    rack->keepPreloaded ({});
    EXPECT_EQ (rack->preloadedSounds(), juce::StringArray());
    EXPECT_EQ (HeldTone::live().load(), playing);
}
