#pragma once

#include <atomic>
#include <chrono>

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

    /** Takes one if there is one within `microseconds`, sleeping meanwhile;
        false when the time ran out first. */
    bool waitFor (int microseconds) noexcept;

    /** Takes one if there is one within `microseconds`, spinning all along
        and never sleeping; false when the time ran out first. */
    bool spinFor (int microseconds) noexcept;

private:
    std::atomic<int> count { 0 };
    std::atomic<int> sleepers { 0 };

    /** Sleeps until a post, or for at most `microseconds` when that is not negative. */
    void sleepWhileEmpty (long microseconds = -1) noexcept;
    void wakeOne() noexcept;

    Semaphore (const Semaphore&) = delete;
    Semaphore& operator= (const Semaphore&) = delete;
};
