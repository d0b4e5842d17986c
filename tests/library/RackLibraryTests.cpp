/*
 * Tests RackLibrary against real files in a hidden temporary folder: which .vellix files racks()
 * lists and in what order, what valid() accepts, and how folders and files saved by persist() come
 * back in a new RackLibrary on the same folder. Sounds are written as an AudioProcessor stores its
 * state, as XML wrapped by copyXmlToBinary, and plain text or a different root tag is left out of
 * the list. The LibraryFolder fixture creates a Sounds folder under the temporary root before each
 * test and deletes the whole root after it.
 */
#include "library/RackLibrary.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <gtest/gtest.h>

namespace
{
    // The tag defaults to the one sounds carry. Passing another tag gives a well-formed wrapper
    // that is still not a sound.
    juce::MemoryBlock soundBytes (const juce::String& name, const juce::String& tag = "VELLIX")
    {
        juce::XmlElement root (tag);
        root.setAttribute ("name", name);
        root.setAttribute ("synthLayers", 4);
        juce::MemoryBlock bytes;
        juce::AudioProcessor::copyXmlToBinary (root, bytes);
        return bytes;
    }

    // Creates the parent folder first, so a nested path such as "Nested/Deep.vellix" can be
    // written in one call.
    juce::File writeSound (const juce::File& file, const juce::String& name = "Sound")
    {
        file.getParentDirectory().createDirectory();
        const auto bytes = soundBytes (name);
        EXPECT_TRUE (file.replaceWithData (bytes.getData(), bytes.getSize())) << file.getFullPathName();
        return file;
    }

    // Compares names without extension only. Sounds with the same file name in two folders
    // therefore look identical here, which is why SameNameInTwoFoldersGivesTwoEntries also
    // compares the File objects.
    juce::StringArray names (const std::vector<juce::File>& files)
    {
        juce::StringArray result;

        for (const auto& f : files)
            result.add (f.getFileNameWithoutExtension());

        return result;
    }

    struct LibraryFolder : public ::testing::Test
    {
        // This is only a path. SetUp's createDirectory on the Sounds child creates it along with
        // its parents, and TearDown removes it with everything below.
        juce::TemporaryFile root { juce::String(), juce::TemporaryFile::useHiddenFile };
        juce::File base = root.getFile();
        juce::File library = base.getChildFile ("Sounds");

        void SetUp() override { ASSERT_TRUE (library.createDirectory().wasOk()); }
        void TearDown() override { base.deleteRecursively(); }
    };
}

TEST_F (LibraryFolder, ListsInNaturalOrderIgnoringCase)
{
    writeSound (library.getChildFile ("Pad 10.vellix"));
    writeSound (library.getChildFile ("pad 2.vellix"));
    writeSound (library.getChildFile ("Bass.vellix"));

    // Natural order: "pad 2" comes before "Pad 10" because 2 < 10 as numbers, where plain text
    // order would put "10" first. Case is ignored.
    EXPECT_EQ (names (RackLibrary (library).racks()), (juce::StringArray { "Bass", "pad 2", "Pad 10" }));
}

TEST_F (LibraryFolder, LeavesOutWhatIsNotASound)
{
    writeSound (library.getChildFile ("Good.vellix"));
    library.getChildFile ("Fake.vellix").replaceWithText ("just some text");

    const auto foreign = soundBytes ("Other", "SOMETHING_ELSE");
    library.getChildFile ("Foreign.vellix").replaceWithData (foreign.getData(), foreign.getSize());

    writeSound (library.getChildFile ("Nested/Deep.vellix")); // subfolders are not searched
    writeSound (library.getChildFile ("NotASound.txt"));

    EXPECT_EQ (names (RackLibrary (library).racks()), (juce::StringArray { "Good" }));
}

TEST_F (LibraryFolder, ValidAcceptsSixteenMebibytesAndNotOneByteMore)
{
    auto bytes = soundBytes ("Big");
    // The padding is the maximum size minus the wrapped sound's own length, so the padded block
    // comes to exactly maximumSoundSize bytes.
    const auto padding = (size_t) RackLibrary::maximumSoundSize - bytes.getSize();

    // The wrapper's length field bounds what is parsed, so trailing bytes are ignored.
    juce::MemoryBlock exact (bytes);
    exact.append (juce::MemoryBlock (padding, true).getData(), padding);
    ASSERT_EQ ((juce::int64) exact.getSize(), RackLibrary::maximumSoundSize);

    const auto exactFile = library.getChildFile ("Exact.vellix");
    ASSERT_TRUE (exactFile.replaceWithData (exact.getData(), exact.getSize()));
    EXPECT_TRUE (RackLibrary::valid (exactFile));

    // Adds one more zero byte, like the padding, so only the size differs from the accepted file.
    exact.append ("\0", 1);
    const auto overFile = library.getChildFile ("Over.vellix");
    ASSERT_TRUE (overFile.replaceWithData (exact.getData(), exact.getSize()));
    EXPECT_FALSE (RackLibrary::valid (overFile));

    // Both a missing file and a folder are rejected.
    EXPECT_FALSE (RackLibrary::valid (library.getChildFile ("Missing.vellix")));
    EXPECT_FALSE (RackLibrary::valid (library));
}

TEST_F (LibraryFolder, RecordedOutsideFolderListsAllItsSoundsAfterARestart)
{
    const auto outside = base.getChildFile ("Elsewhere");
    writeSound (outside.getChildFile ("Lead.vellix"));
    writeSound (outside.getChildFile ("Keys.vellix"));

    {
        RackLibrary first (library);
        // Lead is recorded both as a single file and inside a recorded folder, yet the restarted
        // library lists it only once.
        first.files.addIfNotAlreadyThere (outside.getChildFile ("Lead.vellix").getFullPathName(), false);
        first.folders.addIfNotAlreadyThere (outside.getFullPathName(), false);
        ASSERT_TRUE (first.persist());
    }

    RackLibrary restarted (library);
    EXPECT_EQ (names (restarted.racks()), (juce::StringArray { "Keys", "Lead" }));
}

TEST_F (LibraryFolder, DeletedFileLeavesTheMenuButStaysInTheIndex)
{
    const auto gone = writeSound (base.getChildFile ("Gone/Gone.vellix"));

    RackLibrary library_ (library);
    library_.files.add (gone.getFullPathName());
    ASSERT_TRUE (library_.persist());

    gone.deleteFile();

    RackLibrary reread (library);
    // The file is gone, so racks() leaves it out, while files still keeps its path.
    EXPECT_TRUE (reread.racks().empty());
    EXPECT_TRUE (reread.files.contains (gone.getFullPathName()));
}

TEST_F (LibraryFolder, ForeignRootIsReadAndRewrittenWithTheLibraryName)
{
    const auto outside = base.getChildFile ("Outside");
    writeSound (outside.getChildFile ("Pluck.vellix"));

    // The root tag and the JUNK element are unknown, yet the FOLDER and FILE children are still
    // read from this index.
    library.getChildFile (".library.xml").replaceWithText ("<?xml version=\"1.0\"?><OLD_INDEX auFolder=\"\"><JUNK/><FOLDER path=\"" + outside.getFullPathName() + "\"/><FILE path=\"/nowhere/x.vellix\"/></OLD_INDEX>");

    RackLibrary reread (library);
    EXPECT_EQ (reread.folders, (juce::StringArray { outside.getFullPathName() }));
    EXPECT_EQ (reread.files, (juce::StringArray { "/nowhere/x.vellix" }));
    // Pluck comes from the recorded folder. The FILE under /nowhere stays in files but lists
    // nothing, because no such file exists.
    EXPECT_EQ (names (reread.racks()), (juce::StringArray { "Pluck" }));

    ASSERT_TRUE (reread.persist());
    const auto rewritten = juce::XmlDocument::parse (library.getChildFile (".library.xml"));
    ASSERT_NE (rewritten, nullptr);
    EXPECT_TRUE (rewritten->hasTagName ("VELLIX_LIBRARY"));
    // Exactly two children: JUNK is dropped on rewrite, and the folder comes before the file.
    EXPECT_EQ (rewritten->getNumChildElements(), 2);
    EXPECT_EQ (rewritten->getChildElement (0)->getTagName(), "FOLDER");
    EXPECT_EQ (rewritten->getChildElement (1)->getTagName(), "FILE");
}

TEST_F (LibraryFolder, HomeSoundIsListedFirstAsDotHome)
{
    writeSound (library.getChildFile (".home.vellix"));
    writeSound (library.getChildFile ("Alpha.vellix"));
    writeSound (library.getChildFile ("1 Bells.vellix"));

    // ".home" heads the list, ahead of "1 Bells" and "Alpha".
    EXPECT_EQ (names (RackLibrary (library).racks()), (juce::StringArray { ".home", "1 Bells", "Alpha" }));
}

TEST_F (LibraryFolder, SameNameInTwoFoldersGivesTwoEntries)
{
    writeSound (library.getChildFile ("Pad.vellix"));
    const auto other = writeSound (base.getChildFile ("Other/Pad.vellix"));

    RackLibrary library_ (library);
    library_.files.add (other.getFullPathName());

    const auto listed = library_.racks();
    ASSERT_EQ (listed.size(), 2u);
    EXPECT_EQ (names (listed), (juce::StringArray { "Pad", "Pad" }));
    // The two entries are different files, one in each folder.
    EXPECT_NE (listed[0], listed[1]);
}

TEST_F (LibraryFolder, UnreadableIndexGivesEmptyListsAndRelativePathsAreIgnored)
{
    library.getChildFile (".library.xml").replaceWithText ("not xml at all <<<");
    RackLibrary broken (library);
    EXPECT_TRUE (broken.folders.isEmpty());
    EXPECT_TRUE (broken.files.isEmpty());
    // Unreadable XML gives empty lists and a default File for auFolder, not an error.
    EXPECT_EQ (broken.auFolder, juce::File());

    // A relative auFolder, a relative FILE path and an empty FOLDER path are all ignored: auFolder
    // stays default and racks() finds nothing.
    library.getChildFile (".library.xml").replaceWithText ("<VELLIX_LIBRARY auFolder=\"relative/au\"><FILE path=\"relative.vellix\"/><FOLDER path=\"\"/></VELLIX_LIBRARY>");
    RackLibrary relative (library);
    EXPECT_EQ (relative.auFolder, juce::File());
    EXPECT_TRUE (relative.racks().empty());
}

TEST_F (LibraryFolder, PersistFailsWhenTheFolderCannotBeCreated)
{
    const auto blocker = base.getChildFile ("Blocker");
    // A plain file named Blocker takes the place of the parent, so Blocker/Sounds cannot be
    // created and persist() returns false.
    blocker.replaceWithText ("a file where the folder should be");

    RackLibrary library_ (blocker.getChildFile ("Sounds"));
    library_.files.add ("/a/b.vellix");
    EXPECT_FALSE (library_.persist());
}
