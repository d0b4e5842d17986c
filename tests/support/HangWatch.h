#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

/** Prints the stack of every thread of this process, and of every process it
    started, once a single test has run for `after`. A test that hangs is
    killed by CTest some time later, and without this its output ends
    wherever it stood, saying nothing of where that was. The test is not
    stopped: one that is only slow goes on, and passes or fails as it would.
    Needs gdb; without it, it says so. Linux only; elsewhere it watches
    nothing. */
class HangWatch : public ::testing::EmptyTestEventListener
{
public:
    explicit HangWatch (std::chrono::seconds after);
    ~HangWatch() override;

    void OnTestStart (const ::testing::TestInfo& test) override;
    void OnTestEnd (const ::testing::TestInfo& test) override;

    /** Prints the stacks now. */
    static void printStacks();

private:
    void watch();

    const std::chrono::seconds after;
    std::mutex lock;
    std::condition_variable changed;
    std::optional<std::chrono::steady_clock::time_point> due; // guarded by lock
    bool quitting = false;                                    // guarded by lock
    std::thread thread;
};
