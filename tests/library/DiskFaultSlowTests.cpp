// What is left on disk when the settings file or the library index is written
// to a read-only folder or a full file system: always the previous file, whole.

#include "app/SessionRecovery.h"
#include "app/SettingsSaver.h"
#include "library/RackLibrary.h"

#include "library/SmallDisk.h"

#include <gtest/gtest.h>
#include <juce_data_structures/juce_data_structures.h>

#include <sys/stat.h>

#include <functional>

namespace
{
    /** readOnly: the folder cannot be written; full: not one byte fits;
        partlyFull: all but the last page of the new file fits, so that its
        last write comes up short without an error. */
    enum class Fault
    {
        readOnly,
        full,
        partlyFull
    };
    // Each disk test loops over these three in order. It mounts a fresh SmallDisk inside the loop,
    // so one fault's filler or read-only mount never carries into the next.
    const std::initializer_list<Fault> faults { Fault::readOnly, Fault::full, Fault::partlyFull };

    // Gives SCOPED_TRACE a name, so a failing expectation says which of the three disks it
    // happened on.
    juce::String nameOf (Fault fault)
    {
        return fault == Fault::readOnly ? "read-only" : fault == Fault::full ? "full"
                                                                             : "room for part of the file";
    }

    void inflict (SmallDisk& disk, Fault fault, juce::int64 newFileSize)
    {
        // readOnly remounts the folder so that nothing can be created or changed there. For
        // partlyFull, the room is the new size minus one, rounded down to whole 4096-byte pages. A
        // 9000-byte file gives 8999 / 4096 * 4096 = 8192 bytes, so two pages fit and the last 808
        // bytes do not. full leaves 0 bytes.
        if (fault == Fault::readOnly)
            ASSERT_TRUE (disk.makeReadOnly());
        else
            disk.fill (fault == Fault::full ? 0 : (int) ((newFileSize - 1) / 4096 * 4096));
    }

    /** The size a file would have, written where there is room. */
    template <typename Write>
    juce::int64 sizeWritten (Write&& write)
    {
        // The temporary file lies outside the mounted folder, so measuring the new file's size
        // costs the small disk no space and leaves nothing in its folder.
        const juce::TemporaryFile file;
        write (file.getFile());
        // The size is read before the TemporaryFile goes out of scope and deletes its file.
        return file.getFile().getSize();
    }

    /** The settings as the application keeps them, in a folder of the disk. */
    juce::PropertiesFile::Options settingsOptions (const juce::File& folder)
    {
        juce::PropertiesFile::Options options;
        options.applicationName = "VELLIX";
        options.filenameSuffix = ".settings";
        options.folderName = folder.getFullPathName();
        return options;
    }

    /** A rack state of some size, as the quit stores it under "filterState". */
    juce::String bigRackText (int bytes)
    {
        // Each byte is a fixed formula of its index, so the same size always gives the same text.
        // Two calls can therefore be compared for equality after a file is read back.
        juce::MemoryBlock block ((size_t) bytes);

        for (size_t i = 0; i < block.getSize(); ++i)
            block[i] = (char) (i * 7919 % 251);

        // Base64 turns the bytes into text of about four thirds their count: 2000 bytes give 2668
        // characters, and 120000 give 160000.
        return block.toBase64Encoding();
    }
}

TEST (DiskFaultsSlow, TheSettingsWrittenAtQuitLeaveThePreviousFileWholeOnAReadOnlyOrFullDisk)
{
    for (const auto fault : faults)
    {
        SCOPED_TRACE (nameOf (fault).toStdString());
        // The 256 KiB disk is healthy while the first settings are saved. The fault comes only
        // afterwards, so this first file is what must survive.
        SmallDisk disk (256);

        if (! disk.mounted)
            GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";

        const auto file = disk.folder.getChildFile ("VELLIX.settings");

        {
            juce::PropertiesFile settings (file, settingsOptions (disk.folder));
            settings.setValue ("audioSetup", "<DEVICESETUP deviceType=\"ALSA\"/>");
            settings.setValue ("filterState", bigRackText (2000));
            // ASSERT ends the test if even the healthy disk cannot take the first save, since
            // nothing checked later would mean anything.
            ASSERT_TRUE (settings.save());
        }

        // Taken before the fault, this is the exact text that must still be there after the failed
        // save.
        const auto before = file.loadFileAsString();
        // The size comes from saving the same settings, with the 120000-byte rack, in a temporary
        // file elsewhere. partlyFull then leaves room for all but the last page of exactly that
        // file.
        inflict (disk, fault, sizeWritten ([] (const juce::File& elsewhere) {
                     juce::PropertiesFile settings (elsewhere, settingsOptions (elsewhere.getParentDirectory()));
                     settings.setValue ("audioSetup", "<DEVICESETUP deviceType=\"ALSA\"/>");
                     settings.setValue ("filterState", bigRackText (120000));
                     settings.save();
                 }));

        {
            // As the quit does it: the rack goes in, the settings are written,
            // then JUCE's properties file is destroyed (and would save too).
            juce::PropertiesFile settings (file, settingsOptions (disk.folder));
            // The saver is built over a properties file that already holds the old values. The
            // filterState change made after it is what saveIfNeeded has to write.
            SettingsSaver saver (settings, settingsOptions (disk.folder));
            ASSERT_EQ (settings.getValue ("filterState"), bigRackText (2000));
            settings.setValue ("filterState", bigRackText (120000));
            // saveIfNeeded reports false on each of the three faults. The block's end then
            // destroys the PropertiesFile, and the comparison below shows that this did not change
            // the file either.
            EXPECT_FALSE (saver.saveIfNeeded());
        }

        // Compared as whole text, so a file shortened or grown by even one byte fails here. The
        // size in the message shows what changed.
        EXPECT_TRUE (file.loadFileAsString() == before) << "the settings file changed: " << file.getSize() << " bytes";
        // Reading through JUCE again shows the file still parses and still carries the 2000-byte
        // rack, not the 120000-byte one.
        juce::PropertiesFile reread (file, settingsOptions (disk.folder));
        EXPECT_TRUE (reread.getValue ("filterState") == bigRackText (2000));
        // Only the settings file and SmallDisk's filler may remain. A temporary file from the
        // failed write would be named here.
        for (const auto& entry : juce::RangedDirectoryIterator (disk.folder, false, "*", juce::File::findFilesAndDirectories))
            EXPECT_TRUE (entry.getFile() == file || entry.getFile().getFileName() == "filler")
                << "left behind: " << entry.getFile().getFileName();
    }
}

TEST (DiskFaultsSlow, TheLibraryIndexLeavesThePreviousIndexWholeOnAReadOnlyOrFullDisk)
{
    for (const auto fault : faults)
    {
        SCOPED_TRACE (nameOf (fault).toStdString());
        // The library test uses a 128 KiB disk. The old index holds just one folder and one file.
        SmallDisk disk (128);

        if (! disk.mounted)
            GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";

        const auto index = disk.folder.getChildFile (".library.xml");

        {
            // The first index is written on the healthy disk. Its library is destroyed at the
            // block's end, before the library under test reads the index back.
            RackLibrary library (disk.folder);
            library.folders.add ("/home/someone/Sounds");
            library.files.add ("/home/someone/Pad.vellix");
            ASSERT_TRUE (library.persist());
        }

        const auto before = index.loadFileAsString();

        RackLibrary library (disk.folder);
        // Reading the index back proves the first persist landed before any fault is added.
        ASSERT_EQ (library.files, juce::StringArray ("/home/someone/Pad.vellix"));

        // 3000 long paths make the new index much larger than the old one.
        for (int i = 0; i < 3000; ++i)
            library.files.add ("/home/someone/Sounds/A sound with a long name " + juce::String (i) + ".vellix");

        // The copy is written in a folder that does not exist yet, so the folder is created first.
        // Its index is then moved out, the folder removed, and the index moved to the folder's own
        // path. That way getSize measures the index, and TemporaryFile deletes a plain file.
        inflict (disk, fault, sizeWritten ([&] (const juce::File& elsewhere) {
                     elsewhere.createDirectory();
                     RackLibrary copy (elsewhere);
                     // Copying all three fields makes the measured index the same as the one
                     // library.persist() is about to try.
                     copy.auFolder = library.auFolder;
                     copy.folders = library.folders;
                     copy.files = library.files;
                     copy.persist();
                     elsewhere.getChildFile (".library.xml").moveFileTo (elsewhere.getSiblingFile ("index"));
                     elsewhere.deleteRecursively();
                     elsewhere.getSiblingFile ("index").moveFileTo (elsewhere);
                 }));

        EXPECT_FALSE (library.persist());
        EXPECT_TRUE (index.loadFileAsString() == before) << "the index changed: " << index.getSize() << " bytes";
        // A fresh RackLibrary reads the disk again, so this checks what the next start would see,
        // not the lists held in memory.
        EXPECT_EQ (RackLibrary (disk.folder).files, juce::StringArray ("/home/someone/Pad.vellix"));

        // Nothing half-written is left beside the index either.
        for (const auto& entry : juce::RangedDirectoryIterator (disk.folder, false, "*", juce::File::findFilesAndDirectories))
            EXPECT_TRUE (entry.getFile() == index || entry.getFile().getFileName() == "filler")
                << "left behind: " << entry.getFile().getFileName();
    }
}

TEST (DiskFaultsSlow, ARecoveredSessionThatDoesNotFitKeepsTheRackInTheSettings)
{
    for (const auto fault : faults)
    {
        SCOPED_TRACE (nameOf (fault).toStdString());
        SmallDisk disk (256);

        if (! disk.mounted)
            GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";

        // Sounds lies on the faulty disk, where the test later checks that no file is left.
        const auto sounds = disk.folder.getChildFile ("Sounds");
        ASSERT_TRUE (sounds.createDirectory().wasOk());

        const auto rack = bigRackText (120000);
        juce::MemoryBlock rackBytes;
        // Decoding the text gives back the 120000 raw bytes. Their count, not the text's length,
        // is what inflict sizes the fault by.
        ASSERT_TRUE (rackBytes.fromBase64Encoding (rack));
        inflict (disk, fault, (juce::int64) rackBytes.getSize());

        // A plain PropertySet, not a file: only the keys it ends up with are checked.
        juce::PropertySet settings;
        settings.setValue ("filterState", rack);
        preserveRackBeforeEmptyStartup (settings, sounds);

        // The write failed, yet the rack is not lost: filterState is removed and the same text
        // sits under previousRackState.
        EXPECT_FALSE (settings.containsKey ("filterState"));
        EXPECT_TRUE (settings.getValue ("previousRackState") == rack) << "the rack is kept where the next start finds it";
        EXPECT_TRUE (sounds.findChildFiles (juce::File::findFilesAndDirectories, false, "*").isEmpty())
            << "no cut-short or temporary file is left in the sounds folder";
    }
}

TEST (SettingsSaving, WhatIsWrittenReadsBackAsJUCEsOwnFileAndJUCENeverWritesItself)
{
    // createTempFile only supplies a unique name. createDirectory then makes a folder by that
    // name.
    const auto folder = juce::File::createTempFile ("vellix-settings");
    folder.createDirectory();
    const auto file = folder.getChildFile ("VELLIX.settings");

    {
        juce::PropertiesFile settings (file, settingsOptions (folder));
        SettingsSaver saver (settings, settingsOptions (folder));
        // No value is set yet, so there is nothing to write. saveIfNeeded still returns true and
        // creates no file.
        EXPECT_TRUE (saver.saveIfNeeded()) << "nothing to write is no failure";
        EXPECT_FALSE (file.exists());

        settings.setValue ("audioSetup", "<DEVICESETUP deviceType=\"ALSA\" audioOutputDeviceName=\"hw:0\"/>");
        settings.setValue ("shouldMuteInput", false);
        settings.setValue ("filterState", bigRackText (3000));
        settings.setValue ("odd", "quotes \" & <angles> ");

        // A change is written as soon as the message loop runs.
        juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
        ASSERT_TRUE (file.existsAsFile());
        // Once written, the properties file reports nothing unsaved. The marker check below
        // depends on this, since a pending save could rewrite the file when settings is destroyed.
        EXPECT_FALSE (settings.needsToBeSaved());

        // What JUCE would write for the same values, for comparison.
        juce::PropertiesFile reference (folder.getChildFile ("reference.settings"), settingsOptions (folder));
        // The reference gets the whole property set, including the quote, ampersand and angle
        // brackets of "odd", so the escaping must match too.
        reference.getAllProperties() = settings.getAllProperties();
        ASSERT_TRUE (reference.save());
        // Equal text means the saved file is exactly what JUCE itself writes for these values.
        EXPECT_EQ (file.loadFileAsString(), folder.getChildFile ("reference.settings").loadFileAsString());

        // A write JUCE would start by itself later finds the file up to date:
        // make the file differ and see that nothing rewrites it.
        file.replaceWithText ("marker");
    }

    // The marker survives the destruction of both PropertiesFile objects, so neither wrote the
    // settings file on the way out.
    EXPECT_EQ (file.loadFileAsString(), "marker");
    folder.deleteRecursively();
}

TEST (SettingsSaving, ASettingsFileJUCEsReaderWouldBlockOrCrashOnIsSetAsideBeforeItOpensIt)
{
    const auto folder = juce::File::createTempFile ("vellix-settings");
    folder.createDirectory();
    const auto file = folder.getChildFile ("VELLIX.settings");
    // This is where setAsideIfUnreadable moves a file it will not open. The file is expected here
    // exactly when the row says so.
    const auto aside = folder.getChildFile ("VELLIX.settings.unreadable");

    // 50000 opening tags with no closing tag.
    juce::String deep;

    for (int i = 0; i < 50000; ++i)
        deep << "<VALUE>";

    // setAside tells whether the row's file must be moved aside rather than left for JUCE to open.
    struct Row
    {
        const char* name;
        std::function<void()> make;
        bool setAside;
    };
    // The rows run in order on the same path. Each row's file and its set-aside copy are deleted
    // at the end of the loop, so the next row starts with nothing there.
    const Row rows[] = {
        { "settings as written", [&] { file.replaceWithText ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                                             "<PROPERTIES><VALUE name=\"a\" val=\"1\"/></PROPERTIES>\n"); }, false },
        // clang-format off
        { "no settings yet",     [] {},                                                                                      false },
        { "FIFO",                [&] { ASSERT_EQ (::mkfifo (file.getFullPathName().toRawUTF8(), 0600), 0); },               true },
        { "link to a device",    [&] { ASSERT_TRUE (juce::File ("/dev/zero").createSymbolicLink (file, false)); },           true },
        // JUCE 7.0.5's XML reader overflows its stack at about 50,000 levels.
        { "nested 50,000 deep",  [&] { file.replaceWithText ("<PROPERTIES>" + deep); },                                     true },
        { "malformed UTF-8",     [&] { file.replaceWithData ("<PROPERTIES><VALUE name=\"\xc3\"/></PROPERTIES>", 42); },      true },
        // clang-format on
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        row.make();
        // A symbolic link counts as present too, since the device row makes one.
        const bool existed = file.existsAsFile() || file.isSymbolicLink();

        EXPECT_EQ (SettingsSaver::setAsideIfUnreadable (file), row.setAside);
        EXPECT_EQ (aside.exists() || aside.isSymbolicLink(), row.setAside);
        // The file stays in place only if it existed and was not set aside. "no settings yet"
        // starts and ends with nothing there.
        EXPECT_EQ (file.existsAsFile() || file.isSymbolicLink(), existed && ! row.setAside);

        // What remains opens without blocking, and reads as JUCE's settings.
        juce::PropertiesFile settings (file, settingsOptions (folder));
        // Only the well-formed row yields a value for "a". Every other row has no file left to
        // read, so it opens as empty settings.
        EXPECT_EQ (settings.getValue ("a"), juce::String (row.name) == "settings as written" ? "1" : "");

        file.deleteFile();
        aside.deleteFile();
    }

    folder.deleteRecursively();
}
