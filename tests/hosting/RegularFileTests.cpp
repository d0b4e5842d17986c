// Files in folders anyone can write to: only regular files are read, and
// nothing that is not one can block the reading thread.

#include "hosting/RegularFile.h"
#include "hosting/UntrustedText.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace
{
    // A fresh folder under the temp directory, made on construction and deleted with everything in
    // it on destruction. getNonexistentChildFile picks a name that is not already in use.
    struct Folder
    {
        Folder() { root.createDirectory(); }
        ~Folder() { root.deleteRecursively(); }

        juce::File root = juce::File::getSpecialLocation (juce::File::tempDirectory)
                              .getNonexistentChildFile ("vellix-regular", {}, false);
    };

    /** A listening Unix socket at the path; closed when the test ends. */
    struct Socket
    {
        // strncpy copies at most sizeof (sun_path) - 1 bytes into a zero-initialised address, so
        // the last byte always stays a terminator.
        explicit Socket (const juce::File& at) : path (at.getFullPathName())
        {
            sockaddr_un address {};
            address.sun_family = AF_UNIX;
            std::strncpy (address.sun_path, at.getFullPathName().toRawUTF8(), sizeof (address.sun_path) - 1);
            fd = ::socket (AF_UNIX, SOCK_STREAM, 0);
            // True only when socket, bind and listen all succeed; the test asserts it before
            // relying on the socket file.
            bound = fd >= 0 && ::bind (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address)) == 0
                && ::listen (fd, 1) == 0;
        }

        // bind created a file at the path, so it is unlinked as well as the descriptor being
        // closed.
        ~Socket()
        {
            if (fd >= 0)
                ::close (fd);

            ::unlink (path.toRawUTF8());
        }

        juce::String path;
        int fd = -1;
        bool bound = false;
    };
}

TEST (RegularFile, OnlyRegularFilesWithinTheLimitAreReadAndNothingElseBlocks)
{
    Folder folder;
    const auto regular = folder.root.getChildFile ("sound.vellix");
    // The four bytes of "<A/>" set the limits below: a limit of 4 reads the whole file, and a
    // limit of 3 is one byte too few.
    ASSERT_TRUE (regular.replaceWithText ("<A/>"));

    const auto fifo = folder.root.getChildFile ("fifo.vellix");
    // With no writer, opening a FIFO for reading blocks, so a reader that opens it naively would
    // hang the test.
    ASSERT_EQ (::mkfifo (fifo.getFullPathName().toRawUTF8(), 0600), 0);

    const auto linkToFile = folder.root.getChildFile ("link.vellix");
    const auto linkToFifo = folder.root.getChildFile ("fifo-link.vellix");
    const auto linkToDevice = folder.root.getChildFile ("zero.vellix");
    ASSERT_TRUE (regular.createSymbolicLink (linkToFile, false));
    ASSERT_TRUE (fifo.createSymbolicLink (linkToFifo, false));
    // /dev/zero never ends, so reading it until end of file would never finish.
    ASSERT_TRUE (juce::File ("/dev/zero").createSymbolicLink (linkToDevice, false));

    const auto socketFile = folder.root.getChildFile ("socket.vellix");
    Socket socket (socketFile);
    ASSERT_TRUE (socket.bound);

    const auto empty = folder.root.getChildFile ("empty.vellix");
    ASSERT_TRUE (empty.create());

    // The limit is the largest size allowed. The flags give the expected isRegular and read
    // results, and size is the expected byte count left in the block afterwards.
    struct Case
    {
        const char* name;
        juce::File file;
        juce::int64 limit;
        bool regular, read;
        size_t size;
    };
    const Case cases[] {
        // clang-format off
        { "regular file",            regular,                                4,   true,  true,  4 },
        { "link to a regular file",  linkToFile,                             4,   true,  true,  4 },
        { "empty file",              empty,                                  4,   true,  true,  0 },
        { "one byte over the limit", regular,                                3,   true,  false, 0 },
        { "FIFO",                    fifo,                                   100, false, false, 0 },
        { "link to a FIFO",          linkToFifo,                             100, false, false, 0 },
        { "link to a device",        linkToDevice,                           100, false, false, 0 },
        { "device",                  juce::File ("/dev/zero"),               100, false, false, 0 },
        { "socket",                  socketFile,                             100, false, false, 0 },
        { "folder",                  folder.root,                            100, false, false, 0 },
        { "missing",                 folder.root.getChildFile ("missing"),   100, false, false, 0 },
        // clang-format on
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Pre-filled with 9 bytes, so the size check shows the contents are replaced: success
        // leaves exactly the file's bytes (0 for the empty file), and failure leaves the block
        // empty rather than keeping the 9 bytes.
        juce::MemoryBlock bytes ("left over", 9);
        const auto read = RegularFile::read (c.file, c.limit, bytes);
        EXPECT_EQ (read.wasOk(), c.read);
        // A failure message names the full path given, even for links; a success has an empty
        // message, so the prefix check is false.
        EXPECT_EQ (read.getErrorMessage().startsWith ("Cannot read " + c.file.getFullPathName() + ": "), ! c.read)
            << read.getErrorMessage();
        EXPECT_EQ (bytes.getSize(), c.size);
        // isRegular follows links: a link to the regular file counts as regular, while links to a
        // FIFO or a device do not.
        EXPECT_EQ (RegularFile::isRegular (c.file), c.regular);
    }

    // XML files (indexes, caches) are read the same way.
    EXPECT_EQ (UntrustedText::parseXml (fifo), nullptr);
    // Parsed through the link to the regular file, whose "<A/>" is well-formed XML.
    EXPECT_NE (UntrustedText::parseXml (linkToFile), nullptr);
}
