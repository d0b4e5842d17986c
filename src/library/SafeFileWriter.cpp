#include "library/SafeFileWriter.h"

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

    if (! temporary.overwriteTargetFileWithTemporary())
        return failure ("the new file could not take the old one's place");

    return juce::Result::ok();
}

juce::Result SafeFileWriter::replace (const juce::File& target, const juce::String& text)
{
    return replace (target, text.toRawUTF8(), text.getNumBytesAsUTF8());
}
