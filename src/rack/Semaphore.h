#pragma once

#include <atomic>

/** A counting semaphore whose post never blocks and never takes a lock, so
    that the audio thread may wake a worker and a worker may tell the audio
    thread it is done. A wait spins a little before it sleeps: the other side
    is often only microseconds away. On Linux the sleep is a futex; elsewhere
    a portable fallback stands in. */
class Semaphore
{
public:
    Semaphore() = default;

    /** Adds one; wakes one sleeping waiter, if any. Any thread. */
    void post() noexcept;

    /** Takes one if there is one, without waiting. */
    bool tryWait() noexcept;

    /** Takes one, spinning for up to `spins` tries before sleeping. */
    void wait (int spins) noexcept;

private:
    std::atomic<int> count { 0 };
    std::atomic<int> sleepers { 0 };

    void sleepWhileEmpty() noexcept;
    void wakeOne() noexcept;

    Semaphore (const Semaphore&) = delete;
    Semaphore& operator= (const Semaphore&) = delete;
};
