// Reaching the sounds of the sound menu without opening it: the previous and
// next buttons, MIDI program changes, and the menu's text while an opened
// sound is still being prepared.

#include "editor/ChainEditor.h"
#include "hosting/SwitchingTestSupport.h"

using namespace switching;

namespace
{
    // Reads the current sound's name from the processor's snapshot. The tests compare it with the
    // names the sounds were written under.
    juce::String nameOf (ChainProcessor& processor) { return processor.snapshot (false).name; }

    // Each test gets a new temporary folder with a Sounds library holding A, B and C, which use no
    // plug-ins, and a processor that can create the Catalogue's tone plug-ins.
    struct SoundStep : public ::testing::Test
    {
        // createTempFile only names a path. The folder itself is created by
        // libraryFolder.createDirectory, and TearDown deletes it with everything in it.
        juce::File base = juce::File::createTempFile ("vellix-steps");
        juce::File libraryFolder = base.getChildFile ("Sounds");
        // Held through a pointer so that TearDown can destroy it at a chosen moment, after the
        // editor.
        std::unique_ptr<ChainProcessor> processor = std::make_unique<ChainProcessor>();
        // Stays null until openEditor, so a test can prepare the processor before any editor sees
        // it.
        std::unique_ptr<ChainEditor> editor;

        void SetUp() override
        {
            // The Catalogue is shared by all tests, so holds and tones left by an earlier test are
            // cleared first. Sounds can then name the tones "Old" and "New" in their slots.
            Catalogue::get() = Catalogue();
            Catalogue::get().tones["Old"] = { "Old", 0.25f };
            Catalogue::get().tones["New"] = { "New", 0.5f };
            // The format manager takes ownership of the new format.
            processor->formatManager.addFormat (new ToneFormat());

            ASSERT_TRUE (libraryFolder.createDirectory().wasOk());

            // Three sounds with no plug-ins, which the menu lists in the order A, B, C.
            for (const auto* name : { "A", "B", "C" })
                writeSound (name, {});
        }

        // The editor goes first because it refers to the processor. Loads still under way are
        // settled before the processor is destroyed.
        void TearDown() override
        {
            editor = nullptr;
            loading::settle (*processor);
            processor = nullptr;
            Catalogue::get() = Catalogue();
            base.deleteRecursively();
        }

        // plugins maps a slot index to a Catalogue tone name. Writing an existing name replaces
        // that file.
        void writeSound (const juce::String& name, const std::map<int, juce::String>& plugins)
        {
            const auto bytes = sound (name, plugins);
            ASSERT_TRUE (libraryFolder.getChildFile (name + ".vellix").replaceWithData (bytes.getData(), bytes.getSize()));
        }

        // Opened on the test's own library folder, so the sound menu lists exactly the files
        // written here.
        void openEditor() { editor = std::make_unique<ChainEditor> (*processor, libraryFolder); }
    };
}

// Clicks are made by calling onClick directly. These sounds have no plug-ins, so each step takes
// effect before the checks that follow.
TEST_F (SoundStep, PreviousAndNextWalkTheMenuAndStopAtItsEnds)
{
    openEditor();
    auto& previous = editor->previousSoundButton;
    auto& next = editor->nextSoundButton;

    // One click of a button and the sound expected after it.
    struct Row
    {
        juce::TextButton* button;
        const char* expected;
    };

    // From a sound the menu does not hold, next starts at the first.
    const std::vector<Row> rows { { &next, "A" }, { &next, "B" }, { &next, "C" }, { &next, "C" }, { &previous, "B" }, { &previous, "A" }, { &previous, "A" } };

    // After C, next stays on C, and after A, previous stays on A, so stepping never wraps around.
    for (size_t i = 0; i < rows.size(); ++i)
    {
        rows[i].button->onClick();
        // The tooltip names the button in the failure message.
        EXPECT_EQ (nameOf (*processor), rows[i].expected) << "step " << i << " (" << rows[i].button->getTooltip() << ")";
        EXPECT_EQ (editor->soundMenu.getText(), rows[i].expected) << "step " << i;
    }

    // From a sound the menu does not hold, previous starts at the last.
    {
        // The name is written under the processor's lock.
        const juce::ScopedLock sl (processor->lock);
        processor->name = "Elsewhere";
    }

    // The processor now holds a sound the menu does not list, so previous jumps to the last sound,
    // C.
    previous.onClick();
    EXPECT_EQ (nameOf (*processor), "C");
}

TEST_F (SoundStep, TheMenuShowsASoundBeingPreparedUntilItTakesOver)
{
    // The menu now reads A, B, C, New sound, Old sound, so the sound after New sound is Old sound.
    writeSound ("Old sound", { { 0, "Old" } });
    writeSound ("New sound", { { 0, "New" } });
    // Held creations would also hold the neighbours' preloading back.
    processor->soundsPreloadedEachSide = 0;
    // The rate and block size are set before any sound that creates plug-ins is opened.
    processor->prepareToPlay (48000.0, 64);
    // Old sound is opened straight from bytes, before the editor exists.
    open (*processor, sound ("Old sound", { { 0, "Old" } }));
    openEditor();

    // From here on, each plug-in creation waits in Catalogue::held until releaseHeld.
    Catalogue::get().hold = true;
    ASSERT_TRUE (editor->read (libraryFolder.getChildFile ("New sound.vellix")));
    // One held creation is New sound's slot 0. read returns true while that load is still waiting.
    ASSERT_TRUE (loading::pumpUntil ([] { return Catalogue::get().held.size() == 1; }));

    // The test only requires that the pending text marks the name and still contains it.
    const auto pending = ChainEditor::pendingText ("New sound");
    EXPECT_NE (pending, "New sound") << "a pending sound is marked";
    EXPECT_TRUE (pending.contains ("New sound"));
    // The menu takes up the pending text through the editor's polling, within 3 seconds.
    EXPECT_TRUE (loading::pumpUntil ([&] { return editor->soundMenu.getText() == pending; }, 3000))
        << editor->soundMenu.getText();
    EXPECT_EQ (nameOf (*processor), "Old sound") << "the old sound still plays";

    // Stepping while it is prepared goes on from the pending sound.
    editor->nextSoundButton.onClick();
    // The second held creation belongs to Old sound, the sound the step chose after the pending
    // New sound.
    ASSERT_TRUE (loading::pumpUntil ([] { return Catalogue::get().held.size() == 2; }));
    EXPECT_EQ (processor->snapshot (false).pendingName, "Old sound") << "the sound after \"New sound\"";

    // Both held creations go ahead. Old sound was requested last, so it ends up current and the
    // menu drops the pending mark.
    Catalogue::get().releaseHeld();
    ASSERT_TRUE (loading::settle (*processor));
    EXPECT_TRUE (loading::pumpUntil ([&] { return editor->soundMenu.getText() == "Old sound"; }, 3000))
        << editor->soundMenu.getText();
}

TEST_F (SoundStep, AProgramChangeOpensTheSoundAtItsNumberWhenTurnedOn)
{
    processor->prepareToPlay (48000.0, 64);
    openEditor();
    // Feeds the processor blocks of 64 samples, together with MIDI events.
    Player player (*processor, 64);

    struct Row
    {
        const char* name;
        bool selects;
        int program;
        const char* expected;
    };

    // Program numbers count the menu from 0, so 1 is B. Rows run in order and each starts from the
    // sound left by the row before.
    const Row rows[] = {
        { "program 1 is the second sound", true, 1, "B" },
        { "program 0 is the first", true, 0, "A" },
        { "past the menu's end nothing opens", true, 9, "A" },
        { "turned off, nothing opens", false, 2, "A" },
    };

    for (const auto& row : rows)
    {
        processor->programChangesSelectSounds = row.selects;
        // A program change on MIDI channel 1, placed five samples into the next block.
        player.play (64, { { player.now + 5, juce::MidiMessage::programChange (1, row.program) } });

        // The editor takes the request on its next tick.
        loading::pumpFor (400);
        EXPECT_TRUE (loading::settle (*processor)) << row.name;
        EXPECT_EQ (nameOf (*processor), row.expected) << row.name;
    }
}

namespace
{
    /** The identities the processor keeps preloaded, as file names, sorted. */
    juce::StringArray preloadedNames (ChainProcessor& processor)
    {
        // Each identity's text up to its first "|" is a file path, so only that part's file name
        // is kept.
        juce::StringArray names;

        for (const auto& identity : processor.preloadedSounds())
            names.add (juce::File (identity.upToFirstOccurrenceOf ("|", false, false)).getFileNameWithoutExtension());

        // Sorted with case taken into account, so the comparison does not depend on the order of
        // preloading.
        names.sort (false);
        return names;
    }
}

TEST_F (SoundStep, TheSettingBoundsHowManyNeighboursArePreloaded)
{
    // With A to E in the menu, C has two neighbours on each side.
    for (const auto* name : { "D", "E" })
        writeSound (name, {});

    processor->prepareToPlay (48000.0, 64);
    openEditor();
    ASSERT_TRUE (editor->read (libraryFolder.getChildFile ("C.vellix")));
    ASSERT_TRUE (loading::settle (*processor));

    struct Row
    {
        int eachSide;
        juce::StringArray expected;
    };

    // Going back from 0 to 1 shows that raising the setting preloads the neighbours again, just as
    // lowering it drops them.
    const Row rows[] = {
        { 1, { "B", "D" } },
        { 2, { "A", "B", "D", "E" } },
        { 0, {} },
        { 1, { "B", "D" } },
    };

    for (const auto& row : rows)
    {
        processor->soundsPreloadedEachSide = row.eachSide;
        // The processor is told the current sound's neighbours again after the setting changes.
        editor->refreshSounds();
        EXPECT_TRUE (loading::pumpUntil ([&] { return preloadedNames (*processor) == row.expected; }, 3000))
            << row.eachSide << " on each side: " << preloadedNames (*processor).joinIntoString (", ");
    }

    // The first sound has no neighbour before it.
    ASSERT_TRUE (editor->read (libraryFolder.getChildFile ("A.vellix")));
    // A has only B as a neighbour within one on each side.
    EXPECT_TRUE (loading::pumpUntil ([&] { return preloadedNames (*processor) == juce::StringArray ("B"); }, 3000))
        << preloadedNames (*processor).joinIntoString (", ");
}

TEST_F (SoundStep, ThePreloadedNextSoundTakesOverAtOnceAndItsNeighboursFollow)
{
    // A, B and C are rewritten with tone plug-ins, so switching to a sound that is not preloaded
    // would have to create one.
    writeSound ("A", { { 0, "Old" } });
    writeSound ("B", { { 0, "New" } });
    writeSound ("C", { { 0, "New" } });

    processor->prepareToPlay (48000.0, 64);
    openEditor();
    ASSERT_TRUE (editor->read (libraryFolder.getChildFile ("A.vellix")));
    ASSERT_TRUE (loading::settle (*processor));
    // B follows A in the menu. The test waits until the rack under B's identity is ready.
    ASSERT_TRUE (loading::pumpUntil ([&] { return processor->preloadReady (ChainEditor::identityOf (libraryFolder.getChildFile ("B.vellix"))); }));

    Player player (*processor, 64);
    player.play (64);

    // Any plug-in created from now on waits: only the preloaded one can play at once.
    Catalogue::get().hold = true;
    editor->nextSoundButton.onClick();
    EXPECT_EQ (nameOf (*processor), "B") << "no load to wait for";
    EXPECT_FALSE (processor->anyLoading());
    // B's neighbours are now A, the sound just left, and C.
    EXPECT_TRUE (loading::pumpUntil ([&] { return preloadedNames (*processor) == juce::StringArray { "A", "C" }; }, 3000))
        << "the new sound's neighbours: " << preloadedNames (*processor).joinIntoString (", ");
    // Releasing the held creations lets TearDown's settle finish.
    Catalogue::get().releaseHeld();
}

TEST_F (SoundStep, APreloadedSoundWhoseFileChangedIsLoadedAgain)
{
    writeSound ("B", { { 0, "Old" } });
    processor->prepareToPlay (48000.0, 64);
    openEditor();
    ASSERT_TRUE (editor->read (libraryFolder.getChildFile ("A.vellix")));
    ASSERT_TRUE (loading::settle (*processor));

    const auto file = libraryFolder.getChildFile ("B.vellix");
    // The identity is taken from the file as it is now.
    const auto before = ChainEditor::identityOf (file);
    ASSERT_TRUE (loading::pumpUntil ([&] { return processor->preloadReady (before); }));

    // Saved again with another plug-in: another size.
    writeSound ("B", { { 0, "New" }, { 1, "New" } });
    // The larger file gives a different identity.
    const auto after = ChainEditor::identityOf (file);
    ASSERT_NE (after, before);

    editor->refreshSounds();
    ASSERT_TRUE (loading::pumpUntil ([&] { return processor->preloadReady (after); }));
    // Only the new identity remains preloaded. The rack kept under the old one is dropped.
    EXPECT_EQ (processor->preloadedSounds(), juce::StringArray (after)) << "the stale rack is gone, the file loaded again";

    ASSERT_TRUE (editor->read (file));
    EXPECT_EQ (nameOf (*processor), "B");
    // Slot 1 exists only in the rewritten file, so a plug-in hosted there shows that the newer
    // contents took over.
    EXPECT_NE (loading::viewSlot (*processor, 1).hosted, nullptr) << "the sound as the file now holds it";
}
