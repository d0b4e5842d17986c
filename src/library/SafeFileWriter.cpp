#include "library/SafeFileWriter.h"

#if JUCE_LINUX || JUCE_MAC || JUCE_BSD
#include <fcntl.h>
#include <unistd.h>
#endif

namespace
{
    // Until the file's bytes and then the folder's new entry are on the
    // device, a power cut can leave the new name over an empty or short
    // file: the rename reaches the disk before the data otherwise may.
    bool reachesTheDevice (const juce::File& file)
    {
#if JUCE_LINUX || JUCE_MAC || JUCE_BSD
        const int handle = ::open (file.getFullPathName().toRawUTF8(), O_RDONLY | O_CLOEXEC);

        if (handle < 0)
            return false;

        const bool synced = ::fsync (handle) == 0;
        ::close (handle);
        return synced;
#else
        juce::ignoreUnused (file);
        return true;
#endif
    }
}

juce::Result SafeFileWriter::replace (const juce::File& target, const void* data, size_t numBytes)
{
    const auto failure = [&target] (const juce::String& why) {
        return juce::Result::fail ("Cannot write " + target.getFullPathName() + ": " + why);
    };

    if (target.isDirectory())
        return failure ("a folder is in the way");

    juce::TemporaryFile temporary (target, juce::TemporaryFile::useHiddenFile);
    const auto& file = temporary.getFile();

    {
        juce::FileOutputStream out (file);

        if (! out.openedOk())
            return failure (out.getStatus().getErrorMessage());

        if (! out.write (data, numBytes))
            return failure (out.getStatus().failed() ? out.getStatus().getErrorMessage() : "the write failed");

        out.flush();

        if (out.getStatus().failed())
            return failure (out.getStatus().getErrorMessage());
    }

    // A full disk can cut the file short without the stream noticing.
    if (file.getSize() != (juce::int64) numBytes)
        return failure ("the disk took " + juce::String (file.getSize()) + " of " + juce::String ((juce::uint64) numBytes) + " bytes");

    if (! reachesTheDevice (file))
        return failure ("the disk did not confirm the write");

    if (! temporary.overwriteTargetFileWithTemporary())
        return failure ("the new file could not take the old one's place");

    // The new file is in place either way; some file systems cannot sync a
    // folder, and that is no reason to call the write failed.
    reachesTheDevice (target.getParentDirectory());

    return juce::Result::ok();
}

juce::Result SafeFileWriter::replace (const juce::File& target, const juce::String& text)
{
    return replace (target, text.toRawUTF8(), text.getNumBytesAsUTF8());
}
