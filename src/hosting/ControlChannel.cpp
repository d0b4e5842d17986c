/*
 * Sends and receives control messages over the socket. Each wire frame is a 32-bit length in host
 * byte order, then that many bytes holding a kind byte and payload. Sending writes a whole frame
 * under a mutex, so frames from several threads never interleave on the stream. Receiving polls
 * once, appends what arrives to a pending buffer, and cuts out every complete frame. A frame that
 * is only partly there stays buffered until a later call brings the rest.
 */
#include "hosting/ControlChannel.h"

#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

ControlChannel::ControlChannel (int socketDescriptor) : fd (socketDescriptor)
{
}

ControlChannel::~ControlChannel()
{
    if (fd >= 0)
        ::close (fd);
}

bool ControlChannel::send (const ControlMessage& message)
{
    const auto bytes = message.frame();
    // The frame is built before the lock is taken, so the mutex only covers the writes to the
    // socket.
    const std::lock_guard<std::mutex> guard (sending);
    auto* data = static_cast<const char*> (bytes.getData());
    auto left = bytes.getSize();

    while (left > 0)
    {
        // No SIGPIPE when the other end has gone: that is an answer, not a fault.
        const auto sent = ::send (fd, data, left, MSG_NOSIGNAL);

        if (sent < 0 && errno == EINTR)
            continue;

        // A zero or failed send ends the whole message; a short send loops to write the rest from
        // where it stopped.
        if (sent <= 0)
            return false;

        data += sent;
        left -= (size_t) sent;
    }

    return true;
}

ControlChannel::Received ControlChannel::receive (std::vector<std::unique_ptr<ControlMessage>>& messages, int timeoutMs)
{
    pollfd request { fd, POLLIN, 0 };
    const auto ready = ::poll (&request, 1, timeoutMs);

    // A timeout or an interrupted poll is reported as more, so the receiving thread simply calls
    // again.
    if (ready == 0 || (ready < 0 && errno == EINTR))
        return Received::more;

    if (ready < 0)
        return Received::ended;

    char buffer[65536];
    const auto numRead = ::recv (fd, buffer, sizeof (buffer), 0);

    if (numRead < 0 && (errno == EINTR || errno == EAGAIN))
        return Received::more;

    if (numRead <= 0)
        return Received::ended;

    // Growth doubles the needed size, with 65536 bytes at least: 70000 bytes pending plus 10000
    // read gives 160000.
    if (pending.getSize() < pendingSize + (size_t) numRead)
        pending.setSize (juce::jmax ((size_t) 65536, (pendingSize + (size_t) numRead) * 2));

    std::memcpy (static_cast<char*> (pending.getData()) + pendingSize, buffer, (size_t) numRead);
    pendingSize += (size_t) numRead;

    size_t used = 0;
    const auto* bytes = static_cast<const char*> (pending.getData());

    while (pendingSize - used >= sizeof (std::uint32_t))
    {
        std::uint32_t length = 0;
        // memcpy reads the length without needing aligned bytes.
        std::memcpy (&length, bytes + used, sizeof (length));

        // Checked before anything waits for that many bytes.
        if (length == 0 || length > ControlMessage::maximumSize)
            return Received::malformed;

        // An incomplete frame ends the loop; its bytes stay pending for the next call.
        if (pendingSize - used - sizeof (length) < length)
            break;

        auto message = ControlMessage::fromBytes (bytes + used + sizeof (length), length);

        // Messages already cut before a malformed one stay appended to messages.
        if (message == nullptr)
            return Received::malformed;

        messages.push_back (std::move (message));
        used += sizeof (length) + length;
    }

    if (used > 0)
    {
        // The leftover partial frame moves to the front of the buffer.
        std::memmove (pending.getData(), bytes + used, pendingSize - used);
        pendingSize -= used;
    }

    return Received::more;
}
