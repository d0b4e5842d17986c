/*
 * Tests SafeFileWriter::replace, which writes a block of bytes to a path and returns a result that
 * is false with a "Cannot write <path>: ..." message when it fails. On a working folder the new
 * bytes replace the old ones completely. On a full or read-only SmallDisk the old file stays byte
 * for byte, and no temporary file is left beside it. The slow tests skip unless a tmpfs can be
 * mounted.
 */
#include "library/SafeFileWriter.h"

#include "library/SmallDisk.h"

#include <gtest/gtest.h>

namespace
{
    juce::String readAll (const juce::File& f) { return f.loadFileAsString(); }

    juce::MemoryBlock filler (size_t size, char c)
    {
        juce::MemoryBlock block (size);
        block.fillWith ((juce::uint8) c);
        return block;
    }
}

TEST (SafeFileWriter, ReplacesAnExistingFileWhole)
{
    const auto file = juce::File::createTempFile (".vellix");
    // The old text is longer than "new", so any surviving tail of it would show in the comparison
    // below.
    file.replaceWithText ("a much longer old content that must not survive in part");

    const juce::String fresh ("new");
    ASSERT_TRUE (SafeFileWriter::replace (file, fresh.toRawUTF8(), 3));
    EXPECT_EQ (readAll (file), "new");
    file.deleteFile();
}

TEST (SafeFileWriter, RefusesTargetsThatCannotBeWritten)
{
    const auto folder = juce::File::createTempFile ("vellix-folder");
    folder.createDirectory();

    const auto inTheWay = SafeFileWriter::replace (folder, "x", 1);
    EXPECT_FALSE (inTheWay) << "a folder in the way";
    EXPECT_EQ (inTheWay.getErrorMessage(), "Cannot write " + folder.getFullPathName() + ": a folder is in the way");

    const auto missing = folder.getChildFile ("missing/Pad.vellix");
    const auto noParent = SafeFileWriter::replace (missing, "x", 1);
    EXPECT_FALSE (noParent) << "no parent folder";
    EXPECT_TRUE (noParent.getErrorMessage().startsWith ("Cannot write " + missing.getFullPathName() + ": "))
        << noParent.getErrorMessage();
    // Counting both files and folders also catches a temporary file left from either failed call.
    EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 0)
        << "no temporary file is left behind";
    folder.deleteRecursively();
}

TEST (SafeFileWriterSlow, FullDiskLeavesTheOldFileIntact)
{
    SmallDisk disk (64);

    if (! disk.mounted)
        GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";

    const auto sound = disk.folder.getChildFile ("Pad.vellix");
    // 16 KiB fits alone and 60 KiB would fit alone, but together they need 76 KiB on a 64 KiB
    // disk. The write fails only because the old file still takes its space while the new one is
    // written.
    const auto old = filler (16 * 1024, 'o');
    ASSERT_TRUE (SafeFileWriter::replace (sound, old.getData(), old.getSize()));

    const auto bigger = filler (60 * 1024, 'n');
    const auto result = SafeFileWriter::replace (sound, bigger.getData(), bigger.getSize());
    EXPECT_FALSE (result);
    EXPECT_TRUE (result.getErrorMessage().startsWith ("Cannot write " + sound.getFullPathName() + ": "))
        << result.getErrorMessage();

    juce::MemoryBlock after;
    ASSERT_TRUE (sound.loadFileAsData (after));
    EXPECT_EQ (after, old);
    // Exactly one file, the old sound, is left in the folder.
    EXPECT_EQ (disk.folder.getNumberOfChildFiles (juce::File::findFiles), 1) << "the temporary file is removed";
}

TEST (SafeFileWriterSlow, ReadOnlyDiskLeavesTheOldFileIntact)
{
    SmallDisk disk (64);

    if (! disk.mounted)
        GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";

    const auto sound = disk.folder.getChildFile ("Pad.vellix");
    ASSERT_TRUE (SafeFileWriter::replace (sound, "old", 3));
    ASSERT_TRUE (disk.makeReadOnly());

    // The disk is remounted read-only after "old" was written, so "newer" cannot land and the
    // three old bytes are read back.
    EXPECT_FALSE (SafeFileWriter::replace (sound, "newer", 5));
    EXPECT_EQ (readAll (sound), "old");
}
