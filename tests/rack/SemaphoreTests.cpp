// The semaphore's timed waits: each takes a post made before it or while it
// waits, and gives up only once its time has run out, leaving the count as
// it found it.

#include "rack/Semaphore.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

TEST (Semaphore, TimedWaitsTakeAPostOrGiveUpInTime)
{
    using Clock = std::chrono::steady_clock;
    using std::chrono::milliseconds;

    enum class Post
    {
        before,
        meanwhile,
        never
    };

    struct Row
    {
        const char* name;
        bool spins;
        Post post;
        int waitMilliseconds;
    };

    const Row rows[] = {
        { "sleeping, posted before", false, Post::before, 2000 },
        { "sleeping, posted while it waits", false, Post::meanwhile, 2000 },
        { "sleeping, never posted", false, Post::never, 50 },
        { "spinning, posted before", true, Post::before, 2000 },
        { "spinning, posted while it waits", true, Post::meanwhile, 2000 },
        { "spinning, never posted", true, Post::never, 50 },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        Semaphore semaphore;

        if (row.post == Post::before)
            semaphore.post();

        std::thread poster;

        if (row.post == Post::meanwhile)
            poster = std::thread ([&semaphore] {
                std::this_thread::sleep_for (milliseconds (20));
                semaphore.post();
            });

        const auto started = Clock::now();
        const bool taken = row.spins ? semaphore.spinFor (row.waitMilliseconds * 1000)
                                     : semaphore.waitFor (row.waitMilliseconds * 1000);
        const auto waited = Clock::now() - started;

        if (poster.joinable())
            poster.join();

        EXPECT_EQ (taken, row.post != Post::never);

        if (taken)
            EXPECT_LT (waited, milliseconds (row.waitMilliseconds)) << "the post did not end the wait";
        else
            EXPECT_GE (waited, milliseconds (row.waitMilliseconds)) << "gave up early";

        // Exactly the one post was taken; a wait that gave up took nothing.
        EXPECT_FALSE (semaphore.tryWait());
        semaphore.post();
        EXPECT_TRUE (semaphore.tryWait());
    }
}
