#pragma once

// Counting a thread's allocations. AllocationWatch.cpp replaces the global
// allocation functions of the whole process, so it is linked only into the
// executables that count (the render's allocation check and vellix-bench),
// never into the library every test links.
//
// Counted are the calls made by a thread while it holds a Watch: operator
// new in all its forms and, where the counter can replace them (glibc, no
// sanitizer), malloc, calloc, realloc and the aligned allocations too. Other
// threads allocate freely and are not counted.

#include <atomic>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define VELLIX_UNDER_SANITIZER 1
#endif
#endif

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELLIX_UNDER_SANITIZER 1
#endif

// glibc lets a program replace malloc and friends; the replacements hand
// every request to glibc's own allocator, so free() stays glibc's. A
// sanitizer owns malloc itself, so there only operator new is counted.
#if defined(__GLIBC__) && ! defined(VELLIX_UNDER_SANITIZER)
#define VELLIX_COUNT_MALLOC 1
#else
#define VELLIX_COUNT_MALLOC 0
#endif

namespace allocations
{
    /** Allocations made by watching threads since the process started or the
        count was last set. */
    extern std::atomic<long> counted;

    /** Counts this thread's allocations for as long as it lives. */
    class Watch
    {
    public:
        Watch() noexcept;
        ~Watch();

        Watch (const Watch&) = delete;
        Watch& operator= (const Watch&) = delete;
    };
}
