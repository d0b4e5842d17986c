/*
 * Counts heap allocations made on a thread while a Watch is alive there. Every replaced allocation
 * entry point calls note, which adds one to the shared count only when the calling thread's flag
 * is set. The new and new[] operators always come through here. With VELLIX_COUNT_MALLOC the C
 * allocation functions are replaced as well and forward to glibc's __libc_ entry points, which the
 * operators then call directly so that one new counts once. Frees are never counted.
 */
#include "support/AllocationWatch.h"

#include <cerrno>
#include <cstdlib>
#include <new>

namespace allocations
{
    // Shared by every thread; tests reset it to zero before watching and read it after the watched
    // work, so relaxed increments suffice.
    std::atomic<long> counted { 0 };

    namespace
    {
        // The executable's own thread-local: reached without allocating.
        thread_local bool watching = false;

        // Runs inside the allocators, so it must not allocate itself; it reads only the
        // thread-local flag.
        void note() noexcept
        {
            if (watching)
                counted.fetch_add (1, std::memory_order_relaxed);
        }
    }

    // The flag is a plain bool, not a depth, so watches do not nest: ending an inner watch stops
    // counting for an outer one on the same thread.
    Watch::Watch() noexcept { watching = true; }
    Watch::~Watch() { watching = false; }
}

#if VELLIX_COUNT_MALLOC
extern "C"
{
    // Declared so the replacements reach glibc's own allocator instead of calling themselves
    // again.
    void* __libc_malloc (size_t);
    void* __libc_calloc (size_t, size_t);
    void* __libc_realloc (void*, size_t);
    void* __libc_memalign (size_t, size_t);

    // clang-format off
    void* malloc (size_t size) noexcept                         { allocations::note(); return __libc_malloc (size); }
    void* calloc (size_t count, size_t size) noexcept           { allocations::note(); return __libc_calloc (count, size); }
    void* realloc (void* pointer, size_t size) noexcept         { allocations::note(); return __libc_realloc (pointer, size); }
    void* memalign (size_t alignment, size_t size) noexcept     { allocations::note(); return __libc_memalign (alignment, size); }
    // clang-format on
    void* aligned_alloc (size_t alignment, size_t size) noexcept
    {
        allocations::note();
        // aligned_alloc is served by memalign.
        return __libc_memalign (alignment, size);
    }

    // The attempt is counted even when it fails; on failure *result is left untouched and ENOMEM
    // is returned.
    int posix_memalign (void** result, size_t alignment, size_t size) noexcept
    {
        allocations::note();

        if (auto* pointer = __libc_memalign (alignment, size))
        {
            *result = pointer;
            return 0;
        }

        return ENOMEM;
    }
}

namespace
{
    // A zero-byte request becomes one byte so that operator new still gets a non-null pointer;
    // calling __libc_malloc rather than malloc keeps the replaced malloc from counting the same
    // allocation again.
    void* rawAllocate (std::size_t size) noexcept { return __libc_malloc (size == 0 ? 1 : size); }
    void* rawAllocateAligned (std::size_t size, std::size_t alignment) noexcept { return __libc_memalign (alignment, size == 0 ? 1 : size); }
}
#else
namespace
{
    void* rawAllocate (std::size_t size) noexcept { return std::malloc (size == 0 ? 1 : size); }

    void* rawAllocateAligned (std::size_t size, std::size_t alignment) noexcept
    {
        void* pointer = nullptr;
        // posix_memalign needs an alignment of at least sizeof (void*): with 8-byte pointers, a
        // request aligned to 4 is raised to 8.
        return posix_memalign (&pointer, alignment < sizeof (void*) ? sizeof (void*) : alignment, size == 0 ? 1 : size) == 0 ? pointer : nullptr;
    }
}
#endif

namespace
{
    // Counts before allocating, so a failed allocation is counted too; failure throws
    // std::bad_alloc as the throwing forms require.
    void* countedNew (std::size_t size)
    {
        allocations::note();

        if (auto* pointer = rawAllocate (size))
            return pointer;

        throw std::bad_alloc();
    }

    void* countedNewAligned (std::size_t size, std::align_val_t alignment)
    {
        allocations::note();

        if (auto* pointer = rawAllocateAligned (size, (std::size_t) alignment))
            return pointer;

        throw std::bad_alloc();
    }
}

// clang-format off
void* operator new (std::size_t size)                                                  { return countedNew (size); }
void* operator new[] (std::size_t size)                                                { return countedNew (size); }
// The nothrow forms count the same way but return null on failure instead of throwing.
void* operator new (std::size_t size, const std::nothrow_t&) noexcept                  { allocations::note(); return rawAllocate (size); }
void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept                { allocations::note(); return rawAllocate (size); }
void* operator new (std::size_t size, std::align_val_t alignment)                      { return countedNewAligned (size, alignment); }
void* operator new[] (std::size_t size, std::align_val_t alignment)                    { return countedNewAligned (size, alignment); }
void* operator new (std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept   { allocations::note(); return rawAllocateAligned (size, (std::size_t) alignment); }
void* operator new[] (std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept { allocations::note(); return rawAllocateAligned (size, (std::size_t) alignment); }

// Each delete form hands the pointer to std::free, which needs neither the size nor the alignment,
// so those extra arguments are ignored.
void operator delete (void* pointer) noexcept                                          { std::free (pointer); }
void operator delete[] (void* pointer) noexcept                                        { std::free (pointer); }
void operator delete (void* pointer, std::size_t) noexcept                             { std::free (pointer); }
void operator delete[] (void* pointer, std::size_t) noexcept                           { std::free (pointer); }
void operator delete (void* pointer, const std::nothrow_t&) noexcept                   { std::free (pointer); }
void operator delete[] (void* pointer, const std::nothrow_t&) noexcept                 { std::free (pointer); }
void operator delete (void* pointer, std::align_val_t) noexcept                        { std::free (pointer); }
void operator delete[] (void* pointer, std::align_val_t) noexcept                      { std::free (pointer); }
void operator delete (void* pointer, std::size_t, std::align_val_t) noexcept           { std::free (pointer); }
void operator delete[] (void* pointer, std::size_t, std::align_val_t) noexcept         { std::free (pointer); }
// clang-format on
void operator delete (void* pointer, std::align_val_t, const std::nothrow_t&) noexcept { std::free (pointer); }
void operator delete[] (void* pointer, std::align_val_t, const std::nothrow_t&) noexcept { std::free (pointer); }
