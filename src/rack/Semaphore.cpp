#include "rack/Semaphore.h"

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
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

bool Semaphore::waitFor (int microseconds) noexcept
{
    if (tryWait())
        return true;

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds (microseconds);
    bool taken = false;
    sleepers.fetch_add (1);

    while (! (taken = tryWait()))
    {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds> (deadline - std::chrono::steady_clock::now()).count();

        if (left <= 0)
            break;

        sleepWhileEmpty ((long) left);
    }

    sleepers.fetch_sub (1);
    return taken;
}

bool Semaphore::spinFor (int microseconds) noexcept
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds (microseconds);

    // The clock is read every few tries only: a try and a pause take far less.
    do
    {
        for (int i = 0; i < 32; ++i)
        {
            if (tryWait())
                return true;

            relax();
        }
    } while (std::chrono::steady_clock::now() < until);

    return false;
}

#if defined(__linux__)
static_assert (sizeof (std::atomic<int>) == sizeof (int), "the futex word is the count itself");

void Semaphore::sleepWhileEmpty (long microseconds) noexcept
{
    timespec timeout {};
    timeout.tv_sec = microseconds / 1000000;
    timeout.tv_nsec = (microseconds % 1000000) * 1000;

    // Returns at once if a post raised the count since it was last read.
    syscall (SYS_futex, reinterpret_cast<int*> (&count), FUTEX_WAIT_PRIVATE, 0, microseconds >= 0 ? &timeout : nullptr,
             nullptr, 0);
}

void Semaphore::wakeOne() noexcept
{
    syscall (SYS_futex, reinterpret_cast<int*> (&count), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}
#else
// Without a futex the sleeper naps briefly and looks again; correct
// everywhere, if slower to wake than the Linux path.
void Semaphore::sleepWhileEmpty (long microseconds) noexcept
{
    std::this_thread::sleep_for (std::chrono::microseconds (microseconds >= 0 && microseconds < 50 ? microseconds : 50));
}

void Semaphore::wakeOne() noexcept {}
#endif
