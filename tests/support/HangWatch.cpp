/*
 * Runs one watcher thread per HangWatch that sleeps on a condition variable until the running
 * test's deadline. The test callbacks set or clear that deadline under the mutex and wake the
 * thread. When a deadline passes with the same test still running, the thread prints a banner and
 * the stacks, then waits for the next test. The destructor sets quitting and joins the thread.
 */
#include "support/HangWatch.h"
#include "support/ChildProcesses.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#if defined(__linux__)
#include <sys/prctl.h>
#include <unistd.h>
#endif

// thread is declared last, so it starts only once the mutex, condition variable, deadline and
// quitting flag are built.
HangWatch::HangWatch (std::chrono::seconds afterToUse)
    : after (afterToUse), thread ([this] { watch(); })
{
}

HangWatch::~HangWatch()
{
    {
        const std::lock_guard<std::mutex> guard (lock);
        // Setting the flag under the lock keeps the watcher from missing it between its check and
        // its wait.
        quitting = true;
    }

    changed.notify_all();
    thread.join();
}

void HangWatch::OnTestStart (const ::testing::TestInfo&)
{
    {
        const std::lock_guard<std::mutex> guard (lock);
        due = std::chrono::steady_clock::now() + after;
    }

    changed.notify_all();
}

void HangWatch::OnTestEnd (const ::testing::TestInfo&)
{
    {
        const std::lock_guard<std::mutex> guard (lock);
        due.reset();
    }

    changed.notify_all();
}

void HangWatch::watch()
{
    std::unique_lock<std::mutex> guard (lock);

    while (! quitting)
    {
        if (! due.has_value())
        {
            // No test is running, so this waits without a time limit until a test starts or the
            // watch quits.
            changed.wait (guard);
            continue;
        }

        // Goes round again when woken before the deadline, whether by a test ending or starting
        // (which moves or clears due) or spuriously.
        if (changed.wait_until (guard, *due) != std::cv_status::timeout || ! due.has_value()
            || std::chrono::steady_clock::now() < *due)
            continue;

        // Once per test.
        due.reset();
        // The lock is let go while gdb runs, which takes seconds, so the test callbacks are not
        // blocked meanwhile.
        guard.unlock();
        std::fprintf (stderr, "\n[ hang watch: this test has run for %lld s; the stacks of its threads follow ]\n",
                      (long long) after.count());
        printStacks();
        guard.lock();
    }
}

void HangWatch::printStacks()
{
#if defined(__linux__)
    if (std::system ("command -v gdb >/dev/null 2>&1") != 0)
    {
        std::fputs ("[ hang watch: gdb is not installed, so no stacks ]\n", stderr);
        return;
    }

    // gdb runs as a child of this process, which a hardened kernel lets
    // trace only its own children unless this process allows it.
    prctl (PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);

    std::vector<pid_t> pids { getpid() };

    // pids grows while it is walked, so the children of children are reached too; an index is used
    // because push_back may move the elements.
    for (size_t i = 0; i < pids.size(); ++i)
        for (const auto& child : processes::childrenOf (pids[i]))
            if (child.state != 'Z')
                pids.push_back (child.pid);

    for (const auto pid : pids)
    {
        std::fprintf (stderr, "[ hang watch: process %d ]\n", (int) pid);
        std::fflush (stderr);
        const auto command = "gdb -p " + std::to_string (pid) + " -batch -nx -ex 'thread apply all bt 40' 1>&2 2>/dev/null </dev/null";
        std::system (command.c_str());
    }
#endif
}
