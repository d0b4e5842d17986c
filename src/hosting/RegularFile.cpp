/*
 * Reads a whole file into memory only when it is a regular file no larger than a given limit. The
 * path is first checked with stat. The file is then opened without blocking and checked again with
 * fstat on the open descriptor, so only the file actually opened decides. It is then read in a
 * loop until full, at end of file or on an error. Every failure carries the path and a reason and
 * leaves the block empty.
 */
#include "hosting/RegularFile.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool RegularFile::isRegular (const juce::File& file)
{
    struct stat info = {};
    // stat follows symbolic links, so a link to a regular file counts as regular.
    return ::stat (file.getFullPathName().toRawUTF8(), &info) == 0 && S_ISREG (info.st_mode);
}

juce::Result RegularFile::read (const juce::File& file, juce::int64 maxBytes, juce::MemoryBlock& result)
{
    result.reset();
    const auto path = file.getFullPathName();
    // Clears result so a failure never hands back a partly filled block.
    const auto failure = [&path, &result] (const juce::String& why) {
        result.reset();
        return juce::Result::fail ("Cannot read " + path + ": " + why);
    };

    // Looked at before opening: opening some devices has effects of its own.
    if (! isRegular (file))
        return failure (file.exists() ? "not a regular file" : "no such file");

    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer. O_NOCTTY keeps a terminal
    // from becoming the controlling terminal, and O_CLOEXEC keeps the descriptor out of child
    // processes.
    const int fd = ::open (path.toRawUTF8(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);

    if (fd < 0)
        return failure (std::strerror (errno));

    struct stat info = {};
    juce::String problem;

    // Checks the object actually opened, which may differ from the one stat saw by path.
    if (::fstat (fd, &info) != 0 || ! S_ISREG (info.st_mode))
        problem = "not a regular file";
    else if (info.st_size > maxBytes)
        problem = "larger than " + juce::String (maxBytes) + " bytes";

    if (problem.isEmpty())
    {
        result.setSize ((size_t) info.st_size);
        size_t done = 0;

        // A file that grows meanwhile is cut at the size it had when opened;
        // one that shrinks ends early.
        while (problem.isEmpty() && done < result.getSize())
        {
            // A read interrupted by a signal (EINTR) is retried; other errors stop the loop. The
            // error text is taken before close, which could change errno.
            const auto got = ::read (fd, static_cast<char*> (result.getData()) + done, result.getSize() - done);

            if (got > 0)
                done += (size_t) got;
            else if (got == 0)
                break;
            else if (errno != EINTR)
                problem = std::strerror (errno);
        }

        // Shrinks the block to the bytes actually read when the file ended early.
        result.setSize (done);
    }

    ::close (fd);

    if (problem.isNotEmpty())
        return failure (problem);

    return juce::Result::ok();
}
