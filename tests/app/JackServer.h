#pragma once

// A JACK server of a test's own: the dummy driver (no sound card), under a
// server name nobody else uses, so tests run beside each other and beside a
// developer's own JACK. Clients of the test reach it through
// JACK_DEFAULT_SERVER, which start() sets for the whole test process.

#include <juce_core/juce_core.h>

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <vector>

extern char** environ;

class JackServer
{
public:
    JackServer() = default;

    ~JackServer()
    {
        for (auto& client : clients)
            client->kill();

        // Asked to stop, jackd removes its shared memory and semaphores.
        if (serverPid > 0)
        {
            ::kill (serverPid, SIGTERM);
            int status = 0;

            for (int i = 0; i < 100 && waitpid (serverPid, &status, WNOHANG) == 0; ++i)
                juce::Thread::sleep (50);

            if (waitpid (serverPid, &status, WNOHANG) == 0)
            {
                ::kill (serverPid, SIGKILL);
                waitpid (serverPid, &status, 0);
            }
        }
    }

    static bool available()
    {
        return juce::File ("/usr/bin/jackd").existsAsFile() && juce::File ("/usr/bin/jack_lsp").existsAsFile();
    }

    /** Starts jackd at 48 kHz, 256 frames, and waits (at most 20 s) until it
        answers; false when it did not.

        The names come from a small pool. JACK's registry of servers has
        eight places and frees one only for a server of the same name: a
        server that could not clean up (its test killed) keeps its place, so
        a fresh name per run would fill the registry and lock every later
        JACK server of the machine out. A name whose server is running (a
        test beside this one) is refused by jackd, which then exits, and the
        next name is tried. */
    bool start()
    {
        // No device reservation through D-Bus: there is no session bus here.
        setenv ("JACK_NO_AUDIO_RESERVATION", "1", 1);
        // Asking a name whether it answers must not start a server under it.
        setenv ("JACK_NO_START_SERVER", "1", 1);

        for (int place = 0; place < namePoolSize; ++place)
        {
            name = "vellix-test-" + juce::String (place);
            setenv ("JACK_DEFAULT_SERVER", name.toRawUTF8(), 1);

            // Taken by a running server: the ports would be that server's.
            if (ports().contains ("system:playback_1"))
                continue;

            if (! spawn())
                return false;

            switch (waitUntilAnswering())
            {
                case Answer::answering:
                    return true;

                case Answer::exited:
                    continue;

                case Answer::silent:
                    return false;
            }
        }

        return false;
    }

    /** Every port of the server, by full name. */
    juce::StringArray ports() const
    {
        juce::ChildProcess lsp;

        if (! lsp.start (juce::StringArray { "jack_lsp" }))
            return {};

        auto lines = juce::StringArray::fromLines (lsp.readAllProcessOutput());
        lsp.waitForProcessToFinish (5000);
        lines.trim();
        lines.removeEmptyStrings();
        return lines;
    }

    /** The type line jack_lsp gives for one port ("32 bit float mono audio",
        "8 bit raw midi"). */
    juce::String portType (const juce::String& port) const
    {
        juce::ChildProcess lsp;

        if (! lsp.start (juce::StringArray { "jack_lsp", "-t", port }))
            return {};

        auto lines = juce::StringArray::fromLines (lsp.readAllProcessOutput());
        lsp.waitForProcessToFinish (5000);
        return lines.size() > 1 ? lines[1].trim() : juce::String();
    }

    /** Runs a JACK tool to its end (jack_connect, jack_rec); its exit code. */
    static int run (const juce::StringArray& arguments, int timeoutMs = 20000)
    {
        juce::ChildProcess tool;

        if (! tool.start (arguments, 0))
            return -1;

        if (! tool.waitForProcessToFinish (timeoutMs))
        {
            tool.kill();
            return -1;
        }

        return (int) tool.getExitCode();
    }

    /** Starts a client that keeps running until the server goes (a sequencer). */
    bool startClient (const juce::StringArray& arguments)
    {
        auto client = std::make_unique<juce::ChildProcess>();

        if (! client->start (arguments, 0))
            return false;

        clients.push_back (std::move (client));
        return true;
    }

    juce::String name;

private:
    static constexpr int namePoolSize = 6;
    enum class Answer
    {
        answering,
        exited,
        silent
    };

    bool spawn()
    {
        const juce::StringArray arguments { "jackd", "--no-realtime", "-n", name, "-d", "dummy", "-r", "48000", "-p", "256" };
        std::vector<char*> argv;

        for (auto& argument : arguments)
            argv.push_back (const_cast<char*> (argument.toRawUTF8()));

        argv.push_back (nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        posix_spawn_file_actions_addopen (&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2 (&actions, STDOUT_FILENO, STDERR_FILENO);
        const int result = posix_spawnp (&serverPid, "jackd", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy (&actions);

        if (result != 0)
            serverPid = 0;

        return result == 0;
    }

    Answer waitUntilAnswering()
    {
        for (int i = 0; i < 200; ++i)
        {
            int status = 0;

            if (waitpid (serverPid, &status, WNOHANG) == serverPid)
            {
                serverPid = 0;
                return Answer::exited;
            }

            // A server started beside this one under the same name answers
            // too; this one then exits within moments of starting.
            if (ports().contains ("system:playback_1"))
            {
                juce::Thread::sleep (500);

                if (waitpid (serverPid, &status, WNOHANG) == serverPid)
                {
                    serverPid = 0;
                    return Answer::exited;
                }

                return Answer::answering;
            }

            juce::Thread::sleep (100);
        }

        return Answer::silent;
    }

    pid_t serverPid = 0;
    std::vector<std::unique_ptr<juce::ChildProcess>> clients;
};
