// Session recovery at start: what becomes a recovered sound file, what is kept
// in the settings when no file can be written, that "filterState" never
// survives the start, and which of a quit's rack and a kept one is recovered.

#include "app/SessionRecovery.h"
#include "app/SettingsSaver.h"
#include "rack/ChainProcessor.h"

#include <gtest/gtest.h>
#include <juce_data_structures/juce_data_structures.h>

#include <optional>
#include <regex>

namespace
{
    // Each row gets its own folder: a child of the temp directory whose name is unused, created on
    // construction and deleted with everything in it on destruction, so no file from one row can
    // clash with the next.
    struct TemporaryFolder
    {
        juce::File folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                                .getNonexistentChildFile ("vellix-recovery", {}, false);

        TemporaryFolder() { folder.createDirectory(); }
        ~TemporaryFolder() { folder.deleteRecursively(); }
    };

    // The first byte in memory of each counter value is appended, so every call gives the same 777
    // bytes and a test can compare a written file with a fresh call.
    juce::MemoryBlock rackBytes()
    {
        // Not all text: every byte value appears, so an encoding slip shows.
        juce::MemoryBlock bytes;

        for (int i = 0; i < 777; ++i)
            bytes.append (&i, 1);

        return bytes;
    }

    // Only plain files directly in the folder are listed, not subfolders, and they are sorted so
    // that the order is the same on every run.
    juce::Array<juce::File> recoveredFiles (const juce::File& folder)
    {
        auto files = folder.findChildFiles (juce::File::findFiles, false, "*");
        files.sort();
        return files;
    }

    /** The local time a recovered file's name carries, or nothing when the
        name is not "Recovered session YYYY-MM-DD HH-MM-SS[(n)].vellix". */
    std::optional<juce::Time> stampOf (const juce::File& file, int* bracketNumber = nullptr)
    {
        // Groups 1 to 6 are the date and time fields; group 7 is the optional number in brackets,
        // which may follow an optional space, so a name ending in " (2).vellix" yields 2 there.
        static const std::regex pattern (R"(^Recovered session (\d{4})-(\d{2})-(\d{2}) (\d{2})-(\d{2})-(\d{2})(?: ?\((\d+)\))?\.vellix$)");
        std::smatch match;
        const auto name = file.getFileName().toStdString();

        if (! std::regex_match (name, match, pattern))
            return std::nullopt;

        // A name with no brackets reports 0, which lets a test tell a first name from one that had
        // to be numbered.
        if (bracketNumber != nullptr)
            *bracketNumber = match[7].matched ? std::stoi (match[7]) : 0;

        auto field = [&] (int i) { return std::stoi (match[(size_t) i]); };
        // juce::Time counts months from zero, hence the minus one; the final true reads the fields
        // as local time, matching how nameAt formats them, and milliseconds are 0 because the name
        // carries only whole seconds.
        return juce::Time (field (1), field (2) - 1, field (3), field (4), field (5), field (6), 0, true);
    }

    juce::String nameAt (juce::Time time)
    {
        // Builds the unbracketed form of the name, so stampOf on a file with this name gives back
        // the same whole second.
        return "Recovered session " + time.formatted ("%Y-%m-%d %H-%M-%S") + ".vellix";
    }

    juce::Time wholeSecond (juce::Time time)
    {
        // Drops the milliseconds, for example 12345 ms becomes 12000 ms, because a file's name
        // keeps only seconds; an untruncated lower bound could make a file named in the same
        // second look earlier than the call.
        return juce::Time (time.toMilliseconds() - time.toMilliseconds() % 1000);
    }
}

TEST (SessionRecovery, TurnsTheStoredRackIntoAFileOrKeepsItsText)
{
    // juce::MemoryBlock's base-64 text starts with the byte count and a dot, which is the form the
    // malformed rows below imitate or break.
    const auto valid = rackBytes().toBase64Encoding();

    enum class Folder
    {
        fresh,
        // A plain file named "Documents" sits where the Sounds folder's parent must go, so the
        // folder cannot be created.
        underARegularFile
    };

    struct Row
    {
        const char* name;
        std::optional<juce::String> filterState;
        Folder folder;
        bool writesFile;
        bool keepsTextAsPreviousState;
    };

    // Only the valid text in a fresh folder writes a file; only when the folder cannot be made
    // does the text move to "previousRackState", and every other row leaves the "earlier text"
    // there.
    const Row rows[] = {
        // clang-format off
        { "key missing",                      std::nullopt,                  Folder::fresh,             false, false },
        { "not base-64 text",                 juce::String ("no rack here"), Folder::fresh,             false, false },
        { "empty text",                       juce::String(),                Folder::fresh,             false, false },
        { "zero bytes",                       juce::MemoryBlock().toBase64Encoding(), Folder::fresh,    false, false },
        { "negative byte count",              juce::String ("-1.AAAA"),      Folder::fresh,             false, false },
        { "byte count far beyond the text",   juce::String ("2000000000.AB"), Folder::fresh,            false, false },
        { "cut off in the middle",            valid.dropLastCharacters (40), Folder::fresh,             false, false },
        { "valid",                            valid,                         Folder::fresh,             true,  false },
        { "sounds folder cannot be created",  valid,                         Folder::underARegularFile, false, true  },
        // clang-format on
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);

        TemporaryFolder temp;
        auto sounds = temp.folder.getChildFile ("Documents/VELLIX/Sounds");

        if (row.folder == Folder::underARegularFile)
        {
            const auto blocker = temp.folder.getChildFile ("Documents");
            ASSERT_TRUE (blocker.replaceWithText ("a file where a folder should be"));
        }

        // Seeded with two unrelated keys so the test can see what the call touches: "audioSetup"
        // must come through unchanged.
        juce::PropertySet settings;
        settings.setValue ("previousRackState", "earlier text");
        settings.setValue ("audioSetup", "kept");

        if (row.filterState.has_value())
            settings.setValue ("filterState", *row.filterState);

        // The lower bound is truncated and the upper one is not, giving the whole window of
        // seconds the file's name can carry.
        const auto before = wholeSecond (juce::Time::getCurrentTime());
        preserveRackBeforeEmptyStartup (settings, sounds);
        const auto after = juce::Time::getCurrentTime();

        EXPECT_FALSE (settings.containsKey ("filterState"));
        EXPECT_EQ (settings.getValue ("audioSetup"), "kept");
        // Only the last row sets keepsTextAsPreviousState, and it has filterState set, so the
        // dereference only happens on a value.
        EXPECT_EQ (settings.getValue ("previousRackState"),
                   row.keepsTextAsPreviousState ? *row.filterState : juce::String ("earlier text"));

        if (! row.writesFile)
        {
            // Nothing to recover creates no folder either.
            EXPECT_FALSE (sounds.exists());
            continue;
        }

        const auto files = recoveredFiles (sounds);
        // A fresh folder holds exactly the one recovered file.
        ASSERT_EQ (files.size(), 1);

        int bracket = -1;
        const auto stamp = stampOf (files[0], &bracket);
        ASSERT_TRUE (stamp.has_value()) << files[0].getFileName();
        // Nothing else is in the folder, so the name needs no bracketed number.
        EXPECT_EQ (bracket, 0);
        EXPECT_GE (*stamp, before) << files[0].getFileName();
        EXPECT_LE (*stamp, after) << files[0].getFileName();

        juce::MemoryBlock written;
        ASSERT_TRUE (files[0].loadFileAsData (written));
        EXPECT_EQ (written, rackBytes());
    }
}

TEST (SessionRecovery, ANameAlreadyTakenGetsABracketedNumberAndTheOldFileStays)
{
    TemporaryFolder temp;
    const auto sounds = temp.folder.getChildFile ("Sounds");
    ASSERT_TRUE (sounds.createDirectory().wasOk());

    // The clock is read inside the call: take every name it can reach in the
    // next few seconds, as an earlier start in the same second would have.
    const auto now = wholeSecond (juce::Time::getCurrentTime());
    juce::Array<juce::File> earlier;

    // Five consecutive seconds are taken, so whatever second the call reads within them, its first
    // choice of name is already in use.
    for (int second = 0; second < 5; ++second)
    {
        const auto file = sounds.getChildFile (nameAt (now + juce::RelativeTime::seconds (second)));
        ASSERT_TRUE (file.replaceWithText ("earlier session " + juce::String (second)));
        earlier.add (file);
    }

    juce::PropertySet settings;
    settings.setValue ("filterState", rackBytes().toBase64Encoding());
    preserveRackBeforeEmptyStartup (settings, sounds);

    // Every earlier file keeps its text: the call never overwrites a taken name.
    for (int second = 0; second < earlier.size(); ++second)
        EXPECT_EQ (earlier[second].loadFileAsString(), "earlier session " + juce::String (second));

    juce::Array<juce::File> added;

    // The new file is the one not among the earlier ones.
    for (const auto& file : recoveredFiles (sounds))
        if (! earlier.contains (file))
            added.add (file);

    ASSERT_EQ (added.size(), 1);

    int bracket = 0;
    ASSERT_TRUE (stampOf (added[0], &bracket).has_value()) << added[0].getFileName();
    // The first free name is expected to be numbered 2, not 1.
    EXPECT_EQ (bracket, 2) << added[0].getFileName();

    juce::MemoryBlock written;
    ASSERT_TRUE (added[0].loadFileAsData (written));
    EXPECT_EQ (written, rackBytes());
    // Neither key is left after a successful recovery; "previousRackState" was never set here, so
    // this also checks the call does not add it.
    EXPECT_FALSE (settings.containsKey ("filterState"));
    EXPECT_FALSE (settings.containsKey ("previousRackState"));
}

TEST (SessionRecovery, ARackKeptByASessionThatNeverQuitIsRecoveredOnce)
{
    juce::MemoryBlock untouched;
    // The state of a default rack: rows that hold it in either place expect nothing recovered.
    ChainProcessor().getStateInformation (untouched);

    // 22 is the length of the text without its terminating zero.
    juce::MemoryBlock quitRack ("the rack a quit stored", 22);

    struct Row
    {
        const char* name;
        std::optional<juce::MemoryBlock> filterState;
        std::optional<juce::MemoryBlock> kept;
        std::optional<juce::MemoryBlock> recovered;
    };

    // When both a quit's rack and a kept file exist, the quit's rack wins, even when it is
    // untouched: that row recovers nothing although the kept file holds real bytes.
    const Row rows[] = {
        { "a kept rack only", std::nullopt, rackBytes(), rackBytes() },
        { "a quit's rack and a kept one", quitRack, rackBytes(), quitRack },
        { "an untouched rack kept", std::nullopt, untouched, std::nullopt },
        { "an untouched rack left by a quit", untouched, std::nullopt, std::nullopt },
        { "an untouched rack at quit, one kept", untouched, rackBytes(), std::nullopt },
        { "an empty kept file", std::nullopt, juce::MemoryBlock(), std::nullopt },
        { "nothing at all", std::nullopt, std::nullopt, std::nullopt },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        TemporaryFolder temp;
        const auto sounds = temp.folder.getChildFile ("Sounds");
        const auto kept = temp.folder.getChildFile ("VELLIX.session");

        // Settings live in the temporary folder, so they are removed with it; the saver gets the
        // same options so it writes to the same file.
        juce::PropertiesFile::Options options;
        options.applicationName = "VELLIX";
        options.filenameSuffix = ".settings";
        options.folderName = temp.folder.getFullPathName();
        juce::PropertiesFile settings (options);
        SettingsSaver saver (settings, options);

        if (row.filterState.has_value())
            settings.setValue ("filterState", row.filterState->toBase64Encoding());

        if (row.kept.has_value())
        {
            ASSERT_TRUE (kept.replaceWithData (row.kept->getData(), row.kept->getSize()));
        }

        // What a write cut short by a kill leaves beside the kept file.
        const auto unfinished = temp.folder.getChildFile (".VELLIX_temp5eed.session");
        ASSERT_TRUE (unfinished.replaceWithText ("half a rack"));

        // Returns true in every row here, whether or not anything was recovered.
        EXPECT_TRUE (recoverSessionAtStart (settings, saver, sounds, kept));

        // Whatever the row, the kept file, the leftover temporary file and both settings keys are
        // gone afterwards.
        EXPECT_FALSE (kept.exists()) << "the kept rack outlived its recovery";
        EXPECT_FALSE (unfinished.exists());
        EXPECT_FALSE (settings.containsKey ("filterState"));
        EXPECT_FALSE (settings.containsKey ("previousRackState"));

        const auto files = sounds.findChildFiles (juce::File::findFiles, false, "*");

        if (! row.recovered.has_value())
        {
            EXPECT_TRUE (files.isEmpty());
            continue;
        }

        ASSERT_EQ (files.size(), 1);
        EXPECT_TRUE (stampOf (files[0]).has_value()) << files[0].getFileName();

        juce::MemoryBlock written;
        ASSERT_TRUE (files[0].loadFileAsData (written));
        EXPECT_EQ (written, *row.recovered);

        // What the start wrote is on disk: a second start finds nothing more.
        juce::PropertiesFile reread (options);
        SettingsSaver rereadSaver (reread, options);
        EXPECT_FALSE (reread.containsKey ("filterState"));
        EXPECT_TRUE (recoverSessionAtStart (reread, rereadSaver, sounds, kept));
        EXPECT_EQ (sounds.findChildFiles (juce::File::findFiles, false, "*").size(), 1);
    }
}
