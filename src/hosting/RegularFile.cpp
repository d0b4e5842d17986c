#include "hosting/RegularFile.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool RegularFile::isRegular (const juce::File& file)
{
    struct stat info {};
    return ::stat (file.getFullPathName().toRawUTF8(), &info) == 0 && S_ISREG (info.st_mode);
}

bool RegularFile::read (const juce::File& file, juce::int64 maxBytes, juce::MemoryBlock& result)
{
    result.reset();

    // Looked at before opening: opening some devices has effects of its own.
    if (! isRegular (file))
        return false;

    const int fd = ::open (file.getFullPathName().toRawUTF8(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);

    if (fd < 0)
        return false;

    struct stat info {};
    bool ok = ::fstat (fd, &info) == 0 && S_ISREG (info.st_mode) && info.st_size <= maxBytes;

    if (ok)
    {
        result.setSize ((size_t) info.st_size);
        size_t done = 0;

        // A file that grows meanwhile is cut at the size it had when opened;
        // one that shrinks ends early.
        while (ok && done < result.getSize())
        {
            const auto got = ::read (fd, static_cast<char*> (result.getData()) + done, result.getSize() - done);

            if (got > 0)
                done += (size_t) got;
            else if (got == 0)
                break;
            else if (errno != EINTR)
                ok = false;
        }

        result.setSize (done);
    }

    ::close (fd);

    if (! ok)
        result.reset();

    return ok;
}
