/*
 * Keeps one running instance per user on Linux. The constructor takes an fcntl write lock on a
 * file in a folder only this user may enter. The lock holder may then listen on a Unix socket
 * beside it, watched by JUCE's Linux event loop. Each accepted connection waits in `connections`
 * until its first read, is then closed, and calls the stored callback if the bytes were exactly
 * the show request. A later start retries connecting and sending until its timeout. On other
 * platforms every member does nothing, so each start counts as first and never asks.
 */
#include "app/SingleInstance.h"

#include <juce_events/juce_events.h>

#if JUCE_LINUX
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{
    // The newline is part of the request: readRequest compares the bytes of a single read with all
    // five of these exactly.
    constexpr const char* showRequest = "show\n";

    // A later start that connects and never writes must not hold descriptors
    // of the running instance for ever: past this many, the oldest goes.
    constexpr size_t maximumWaitingConnections = 8;

    bool fillAddress (sockaddr_un& address, const juce::File& socketFile)
    {
        const auto path = socketFile.getFullPathName();
        address = {};
        address.sun_family = AF_UNIX;

        // The zeroed address supplies the terminating zero, so a path needs one byte less than
        // sun_path holds; a longer one is refused rather than cut short.
        if ((size_t) path.getNumBytesAsUTF8() >= sizeof (address.sun_path))
            return false;

        std::memcpy (address.sun_path, path.toRawUTF8(), (size_t) path.getNumBytesAsUTF8());
        return true;
    }

    /** A folder of this user's that nobody else may enter: the lock in it
        cannot be taken, nor the socket replaced, by another user. */
    bool isPrivateFolder (const juce::String& path)
    {
        struct stat info
        {};
        // lstat makes a symbolic link fail S_ISDIR; `& 077` is zero only when group and others
        // have no permission bits at all.
        return ::lstat (path.toRawUTF8(), &info) == 0 && S_ISDIR (info.st_mode)
            && info.st_uid == ::getuid() && (info.st_mode & 077) == 0;
    }
}

juce::File SingleInstance::folder()
{
    const auto runtime = juce::SystemStats::getEnvironmentVariable ("XDG_RUNTIME_DIR", {});

    if (runtime.startsWithChar ('/') && isPrivateFolder (runtime))
        return juce::File (runtime);

    // mkdir fails harmlessly when the folder exists; the check below then refuses one made by
    // another user or opened to others.
    const auto fallback = "/tmp/vellix-" + juce::String ((int) ::getuid());
    ::mkdir (fallback.toRawUTF8(), 0700);

    return isPrivateFolder (fallback) ? juce::File (fallback) : juce::File();
}

SingleInstance::SingleInstance()
{
    const auto where = folder();

    if (where == juce::File())
        return;

    lockFd = ::open (where.getChildFile (lockFileName).getFullPathName().toRawUTF8(),
                     O_RDWR | O_CREAT | O_CLOEXEC, 0600);

    if (lockFd < 0)
        return;

    struct flock request
    {};
    request.l_type = F_WRLCK;
    request.l_whence = SEEK_SET;

    // F_SETLK does not wait, and the zeroed l_start and l_len lock the whole file.
    if (::fcntl (lockFd, F_SETLK, &request) != 0)
    {
        // Only EAGAIN or EACCES mean another process holds the lock; any other failure leaves
        // `first` true so the start goes on.
        first = ! (errno == EAGAIN || errno == EACCES);
        ::close (lockFd);
        lockFd = -1;
    }
}

SingleInstance::~SingleInstance()
{
    // Iterates over a copy, because closeConnection erases from `connections`.
    for (auto connection : std::vector<int> (connections))
        closeConnection (connection);

    if (listenFd >= 0)
    {
        juce::LinuxEventLoop::unregisterFdCallback (listenFd);
        ::close (listenFd);
        folder().getChildFile (socketFileName).deleteFile();
    }

    // Closing the descriptor releases the lock; the file stays, as the lock
    // is in the descriptor and not in the file's existence.
    if (lockFd >= 0)
        ::close (lockFd);
}

void SingleInstance::listen (std::function<void()> onShowRequest)
{
    // Only the lock holder listens, and only once.
    if (lockFd < 0 || listenFd >= 0)
        return;

    sockaddr_un address;

    if (! fillAddress (address, folder().getChildFile (socketFileName)))
        return;

    listenFd = ::socket (AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);

    if (listenFd < 0)
        return;

    // The lock is ours, so a socket file left there is a crashed instance's.
    ::unlink (address.sun_path);

    if (::bind (listenFd, reinterpret_cast<sockaddr*> (&address), sizeof (address)) != 0
        || ::listen (listenFd, 4) != 0)
    {
        ::close (listenFd);
        listenFd = -1;
        return;
    }

    showRequested = std::move (onShowRequest);
    juce::LinuxEventLoop::registerFdCallback (listenFd, [this] (int) { acceptWaiting(); });
}

void SingleInstance::acceptWaiting()
{
    for (;;)
    {
        // The socket is non-blocking, so this drains every waiting connection and stops when
        // accept4 fails, typically with EAGAIN.
        const int connection = ::accept4 (listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);

        if (connection < 0)
            return;

        // With eight connections already waiting, a ninth closes the oldest before it is added.
        if (connections.size() >= maximumWaitingConnections)
            closeConnection (connections.front());

        connections.push_back (connection);
        juce::LinuxEventLoop::registerFdCallback (connection, [this, connection] (int) { readRequest (connection); });
    }
}

void SingleInstance::readRequest (int connection)
{
    // The request is one short word; nothing longer is read.
    char bytes[16] = {};
    // A single read of at most 15 bytes; the zeroed buffer keeps the text terminated.
    const auto length = ::read (connection, bytes, sizeof (bytes) - 1);

    // Nothing has arrived yet, so the connection is left waiting; end of stream or any other error
    // closes it below.
    if (length < 0 && (errno == EAGAIN || errno == EINTR))
        return;

    closeConnection (connection);

    if (length > 0 && juce::String (bytes, (size_t) length) == showRequest && showRequested != nullptr)
        showRequested();
}

void SingleInstance::closeConnection (int connection)
{
    juce::LinuxEventLoop::unregisterFdCallback (connection);
    ::close (connection);
    connections.erase (std::remove (connections.begin(), connections.end(), connection), connections.end());
}

bool SingleInstance::askFirstToShow (int timeoutMs) const
{
    sockaddr_un address;

    if (! fillAddress (address, folder().getChildFile (socketFileName)))
        return false;

    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

    for (;;)
    {
        const int connection = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);

        if (connection < 0)
            return false;

        // MSG_NOSIGNAL keeps a peer that closes early from raising SIGPIPE; connect fails while no
        // instance listens yet.
        const bool sent = ::connect (connection, reinterpret_cast<sockaddr*> (&address), sizeof (address)) == 0
            && ::send (connection, showRequest, std::strlen (showRequest), MSG_NOSIGNAL)
                == (ssize_t) std::strlen (showRequest);
        ::close (connection);

        if (sent)
            return true;

        // The first instance takes the lock before it listens.
        if (juce::Time::getMillisecondCounter() >= end)
            return false;

        // Retries every 50 ms, so a 1000 ms timeout allows about twenty tries.
        juce::Thread::sleep (50);
    }
}
#else
SingleInstance::SingleInstance() = default;
SingleInstance::~SingleInstance() = default;
juce::File SingleInstance::folder() { return {}; }
void SingleInstance::listen (std::function<void()>) {}
bool SingleInstance::askFirstToShow (int) const { return false; }
void SingleInstance::acceptWaiting() {}
void SingleInstance::readRequest (int) {}
void SingleInstance::closeConnection (int) {}
#endif
