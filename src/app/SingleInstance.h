#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <vector>

/** One VELLIX per user, and a second start that brings the first forward.

    JUCE's own instance lock lives in /var/tmp for the whole machine, so a
    second user of the machine could not play at all; and on Linux JUCE has
    no way to tell the running instance that another start happened. Here
    the lock is a file in a folder only the user can enter ($XDG_RUNTIME_DIR,
    or /tmp/vellix-<uid>), and the running instance listens on a Unix-domain
    socket beside it. A later start connects, sends "show" and exits.

    Whatever cannot be set up (no safe folder, no socket) lets the start go
    on as the only instance: refusing to run would be worse than a second
    window. */
class SingleInstance
{
public:
    /** Tries to take the user's instance lock. */
    SingleInstance();
    ~SingleInstance();

    /** False when another process of this user holds the lock. */
    bool isFirst() const noexcept { return first; }

    /** In the first instance: calls `onShowRequest` on the message thread
        whenever a later start asks. Nothing wakes the process meanwhile:
        the socket is watched by JUCE's own event loop. */
    void listen (std::function<void()> onShowRequest);

    /** In a later instance: asks the first to show its window, trying for at
        most `timeoutMs` (the first may still be starting). */
    bool askFirstToShow (int timeoutMs) const;

    /** Where the lock and the socket are; empty when no safe folder exists. */
    static juce::File folder();

    static constexpr const char* lockFileName = "vellix.lock";
    static constexpr const char* socketFileName = "vellix.socket";

private:
    void acceptWaiting();
    void readRequest (int connection);
    void closeConnection (int connection);

    bool first = true;
    int lockFd = -1;
    int listenFd = -1;
    std::vector<int> connections;
    std::function<void()> showRequested;

    JUCE_DECLARE_NON_COPYABLE (SingleInstance)
};
