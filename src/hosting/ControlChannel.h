#pragma once

#include "hosting/ControlMessage.h"

#include <memory>
#include <mutex>
#include <vector>

/** One end of the control channel between VELLIX and a plug-in host child
    (a stream socket), owning its descriptor.

    Messages may be sent from several threads; each goes out whole. Only one
    thread receives: it reads what has arrived and cuts it into messages, and
    learns when the other end has gone or sent something that is not a
    message at all. */
class ControlChannel
{
public:
    explicit ControlChannel (int socketDescriptor);
    ~ControlChannel();

    int descriptor() const noexcept { return fd; }

    /** False when the other end is gone. */
    bool send (const ControlMessage& message);

    enum class Received
    {
        more,      // nothing, or some messages: call again
        ended,     // the other end closed its side
        malformed, // a length over the cap or bytes that are no message
    };

    /** Waits up to timeoutMs for bytes, reads what is there and appends the
        complete messages to `messages`. */
    Received receive (std::vector<std::unique_ptr<ControlMessage>>& messages, int timeoutMs);

private:
    const int fd;
    std::mutex sending;
    juce::MemoryBlock pending;
    size_t pendingSize = 0;

    JUCE_DECLARE_NON_COPYABLE (ControlChannel)
};
