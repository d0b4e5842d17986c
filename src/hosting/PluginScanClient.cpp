#include "hosting/PluginScanClient.h"
#include "hosting/PluginScanAnswer.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace
{
    using Clock = std::chrono::steady_clock;

    // How often the wait for the helper looks at its process and at the
    // owner's stop request.
    constexpr int pollMilliseconds = 10;

    // Once the helper has gone, whatever it wrote is read this long at most:
    // a process the plug-in started can keep the pipe open long after, and
    // the answer is complete all the same.
    constexpr auto drainTime = std::chrono::milliseconds (1000);

    // A killed helper is waited for this long at most.
    constexpr auto reapTime = std::chrono::milliseconds (1000);

    /** Starts the helper with its standard output on `outputEnd` and its
        standard error on /dev/null; -1 when it cannot be started. */
    pid_t startHelper (const juce::File& helper, const juce::File& bundle, int outputEnd)
    {
        posix_spawn_file_actions_t actions;

        if (posix_spawn_file_actions_init (&actions) != 0)
            return -1;

        auto path = helper.getFullPathName().toStdString();
        auto argument = bundle.getFullPathName().toStdString();
        char* arguments[] = { path.data(), argument.data(), nullptr };
        pid_t pid = -1;

        const auto started = posix_spawn_file_actions_adddup2 (&actions, outputEnd, STDOUT_FILENO) == 0
            && posix_spawn_file_actions_addopen (&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0) == 0
            && posix_spawn (&pid, path.c_str(), &actions, nullptr, arguments, environ) == 0;

        posix_spawn_file_actions_destroy (&actions);
        return started ? pid : -1;
    }

    /** Whether the process has ended; reaps it when it has. */
    bool hasEnded (pid_t pid)
    {
        int status = 0;
        const auto result = ::waitpid (pid, &status, WNOHANG);
        return result == pid || (result < 0 && errno == ECHILD);
    }

    void killAndReap (pid_t pid)
    {
        ::kill (pid, SIGKILL);
        const auto giveUp = Clock::now() + reapTime;

        while (! hasEnded (pid) && Clock::now() < giveUp)
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }

    enum class Read
    {
        more,
        ended,
        failed
    };

    /** Reads what the pipe holds, waiting a moment for it. */
    Read readAvailable (int fd, juce::MemoryOutputStream& output)
    {
        pollfd request { fd, POLLIN, 0 };
        const auto ready = ::poll (&request, 1, pollMilliseconds);

        if (ready == 0 || (ready < 0 && errno == EINTR))
            return Read::more;

        if (ready < 0)
            return Read::failed;

        char buffer[16384];
        const auto numRead = ::read (fd, buffer, sizeof (buffer));

        if (numRead > 0)
            return output.write (buffer, (size_t) numRead) ? Read::more : Read::failed;

        if (numRead < 0 && (errno == EINTR || errno == EAGAIN))
            return Read::more;

        return numRead == 0 ? Read::ended : Read::failed;
    }
}

PluginScanClient::PluginScanClient (juce::File helperExecutable, int timeoutMilliseconds, std::function<bool()> stop)
    : helper (std::move (helperExecutable)), timeoutMs (timeoutMilliseconds), shouldStop (std::move (stop))
{
}

bool PluginScanClient::isAvailable() const
{
    return helper.existsAsFile() && ::access (helper.getFullPathName().toRawUTF8(), X_OK) == 0;
}

bool PluginScanClient::stopRequested() const
{
    return shouldStop != nullptr && shouldStop();
}

PluginScanClient::Examination PluginScanClient::examine (const juce::File& bundle) const
{
    // Close-on-exec: a helper started meanwhile on another thread must not
    // inherit this pipe and hold it open.
    int pipeEnds[2] {};

    if (::pipe2 (pipeEnds, O_CLOEXEC) != 0)
        return {}; // out of pipes: says nothing about the bundle

    const auto pid = startHelper (helper, bundle, pipeEnds[1]);
    ::close (pipeEnds[1]);
    const auto output = pipeEnds[0];

    if (pid <= 0)
    {
        ::close (output);
        return {}; // out of processes: says nothing about the bundle
    }

    // Read while waiting: a long answer would otherwise fill the pipe and
    // stall the helper until its time is up.
    const auto deadline = Clock::now() + std::chrono::milliseconds (timeoutMs);
    std::optional<Clock::time_point> drainUntil;
    juce::MemoryOutputStream answer;
    bool ended = false, outputEnded = false, stopped = false, tooLong = false, timedOut = false;

    for (;;)
    {
        ended = ended || hasEnded (pid);

        if (ended && outputEnded)
            break;

        if (stopRequested())
        {
            stopped = true;
            break;
        }

        if (! ended && Clock::now() >= deadline)
        {
            killAndReap (pid);
            ended = true;
            timedOut = true;
        }

        if (ended && ! drainUntil.has_value())
            drainUntil = Clock::now() + drainTime;

        if (drainUntil.has_value() && Clock::now() >= *drainUntil)
            break;

        if (outputEnded)
        {
            std::this_thread::sleep_for (std::chrono::milliseconds (pollMilliseconds));
            continue;
        }

        outputEnded = readAvailable (output, answer) != Read::more;

        if (answer.getDataSize() > maximumAnswerSize)
        {
            tooLong = true;
            break;
        }
    }

    ::close (output);

    if (! ended)
        killAndReap (pid);

    if (stopped)
        return {};

    // How the helper ended is not looked at: only a complete answer counts.
    // A complete answer that arrived before the kill still counts.
    auto plugins = tooLong ? std::nullopt : PluginScanAnswer::read (answer.toString());
    return { true, plugins, timedOut && ! plugins.has_value() };
}
