#include "rack/Semaphore.h"

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#else
#include <thread>
#endif

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace
{
    void relax() noexcept
    {
#if defined(__x86_64__) || defined(__i386__)
        _mm_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
    }
}

void Semaphore::post() noexcept
{
    // Sequentially consistent with the sleeper's count of itself: either the
    // sleeper sees the new count before it sleeps, or this sees the sleeper.
    count.fetch_add (1);

    if (sleepers.load() > 0)
        wakeOne();
}

bool Semaphore::tryWait() noexcept
{
    int value = count.load (std::memory_order_relaxed);

    while (value > 0)
        if (count.compare_exchange_weak (value, value - 1, std::memory_order_acquire, std::memory_order_relaxed))
            return true;

    return false;
}

void Semaphore::wait (int spins) noexcept
{
    for (int i = 0; i < spins; ++i)
    {
        if (tryWait())
            return;

        relax();
    }

    sleepers.fetch_add (1);

    while (! tryWait())
        sleepWhileEmpty();

    sleepers.fetch_sub (1);
}

#if defined(__linux__)
static_assert (sizeof (std::atomic<int>) == sizeof (int), "the futex word is the count itself");

void Semaphore::sleepWhileEmpty() noexcept
{
    // Returns at once if a post raised the count since it was last read.
    syscall (SYS_futex, reinterpret_cast<int*> (&count), FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
}

void Semaphore::wakeOne() noexcept
{
    syscall (SYS_futex, reinterpret_cast<int*> (&count), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}
#else
// Without a futex the sleeper naps briefly and looks again; correct
// everywhere, if slower to wake than the Linux path.
void Semaphore::sleepWhileEmpty() noexcept
{
    std::this_thread::sleep_for (std::chrono::microseconds (50));
}

void Semaphore::wakeOne() noexcept {}
#endif
