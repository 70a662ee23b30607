/*
 * Puts counting wrappers in front of the C library's allocator and keeps running totals in a few
 * atomics. An operator new goes through NewBlock or NewAlignedBlock into the malloc or
 * posix_memalign defined here, then Counted records the block, so a C++ allocation raises both the
 * news and the allocs figure. The deletes end in free, where Uncount takes the block off the live
 * totals. Heap() copies the totals out; since they only accumulate, a caller measures a stretch of
 * code by subtracting two readings.
 */
#include "heap_counter.h"

#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <new>

// The C library's allocator under its internal names.
extern "C" {
// The wrappers must call these names: calling malloc from within malloc would recurse without end.
void* __libc_malloc(std::size_t size);
void __libc_free(void* ptr);
void* __libc_calloc(std::size_t n, std::size_t size);
void* __libc_realloc(void* ptr, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace {

// Constant-initialized, so allocations made before main or by other static constructors already
// find valid counters.
std::atomic<uint64_t> gAllocs{0};
std::atomic<uint64_t> gNews{0};
std::atomic<uint64_t> gFrees{0};
std::atomic<uint64_t> gBytes{0};
// Signed, so a subtraction seen ahead of its matching addition reads as a small negative number,
// not a huge one.
std::atomic<int64_t> gLiveBytes{0};
std::atomic<int64_t> gLiveBlocks{0};

// Books the usable size, not the requested one, because free gets only a pointer and must subtract
// the same figure. A failed allocation (null) passes through uncounted.
void* Counted(void* p)
{
    if (p != nullptr) {
        const auto usable = static_cast<int64_t>(malloc_usable_size(p));
        gAllocs.fetch_add(1, std::memory_order_relaxed);
        gBytes.fetch_add(static_cast<uint64_t>(usable), std::memory_order_relaxed);
        gLiveBytes.fetch_add(usable, std::memory_order_relaxed);
        gLiveBlocks.fetch_add(1, std::memory_order_relaxed);
    }
    return p;
}

// Must run before the block is released, as its usable size cannot be read afterwards.
void Uncount(void* p)
{
    if (p != nullptr) {
        gFrees.fetch_add(1, std::memory_order_relaxed);
        gLiveBytes.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
        gLiveBlocks.fetch_sub(1, std::memory_order_relaxed);
    }
}

bool IsPowerOfTwo(std::size_t n) { return n != 0 && (n & (n - 1)) == 0; }

void* NewBlock(std::size_t size)
{
    // Counted once per request, outside the loop, so retries don't inflate it; a request that ends
    // in bad_alloc is still included.
    gNews.fetch_add(1, std::memory_order_relaxed);
    for (;;) {
        // Asks for at least one byte, since malloc may answer a size of zero with null, which
        // would look like exhaustion here.
        if (void* p = std::malloc(size == 0 ? 1 : size)) {
            return p;
        }
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) {
            throw std::bad_alloc();
        }
        // The handler has to free memory, install another handler or throw; if it just returns,
        // the loop tries again indefinitely.
        handler();
    }
}

void* NewAlignedBlock(std::size_t size, std::align_val_t alignment)
{
    gNews.fetch_add(1, std::memory_order_relaxed);
    const auto align = static_cast<std::size_t>(alignment);
    for (;;) {
        void* p = nullptr;
        // posix_memalign rejects alignments below pointer size, so with 8-byte pointers an
        // alignment of 4 is raised to 8.
        if (posix_memalign(&p, align < sizeof(void*) ? sizeof(void*) : align, size == 0 ? 1 : size) == 0) {
            return p;
        }
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) {
            throw std::bad_alloc();
        }
        handler();
    }
}

} // namespace

namespace bench {

// The loads are separate, so while other threads allocate the fields may stem from slightly
// different moments.
HeapCounts Heap()
{
    HeapCounts c;
    c.allocs = gAllocs.load(std::memory_order_relaxed);
    c.news = gNews.load(std::memory_order_relaxed);
    c.frees = gFrees.load(std::memory_order_relaxed);
    c.bytes = gBytes.load(std::memory_order_relaxed);
    c.liveBytes = gLiveBytes.load(std::memory_order_relaxed);
    c.liveBlocks = gLiveBlocks.load(std::memory_order_relaxed);
    return c;
}

} // namespace bench

extern "C" {

void* malloc(std::size_t size) { return Counted(__libc_malloc(size)); }

void free(void* ptr)
{
    Uncount(ptr);
    __libc_free(ptr);
}

void* calloc(std::size_t n, std::size_t size) { return Counted(__libc_calloc(n, size)); }

void* realloc(void* ptr, std::size_t size)
{
    if (ptr == nullptr) {
        return malloc(size);
    }
    if (size == 0) {
        free(ptr);
        return nullptr;
    }
    // Read beforehand because a successful resize may already have released the old block.
    const auto before = static_cast<int64_t>(malloc_usable_size(ptr));
    void* p = __libc_realloc(ptr, size);
    if (p != nullptr) {
        // A resize counts as one allocation; the old block is gone.
        gLiveBytes.fetch_sub(before, std::memory_order_relaxed);
        // Growing a block from 24 to 40 usable bytes adds 40 to bytes, 16 to liveBytes and nothing
        // to liveBlocks. The frees count stays put, so allocs minus frees is not the number of
        // live blocks. If the resize fails, the old block remains valid and counted.
        gLiveBlocks.fetch_sub(1, std::memory_order_relaxed);
        Counted(p);
    }
    return p;
}

void* reallocarray(void* ptr, std::size_t n, std::size_t size)
{
    std::size_t total = 0;
    // On overflow the caller's block is left untouched.
    if (__builtin_mul_overflow(n, size, &total)) {
        errno = ENOMEM;
        return nullptr;
    }
    return realloc(ptr, total);
}

void* memalign(std::size_t alignment, std::size_t size) { return Counted(__libc_memalign(alignment, size)); }

int posix_memalign(void** out, std::size_t alignment, std::size_t size)
{
    // With 8-byte pointers, 4 fails the multiple test and 24 the power-of-two test.
    if (!IsPowerOfTwo(alignment) || alignment % sizeof(void*) != 0) {
        return EINVAL;
    }
    void* p = memalign(alignment, size);
    if (p == nullptr) {
        return ENOMEM;
    }
    *out = p;
    return 0;
}

void* aligned_alloc(std::size_t alignment, std::size_t size) { return memalign(alignment, size); }

void* valloc(std::size_t size) { return memalign(4096, size); }

// Rounds up to whole 4096-byte pages: 5000 becomes 8192, while 4096 stays 4096.
void* pvalloc(std::size_t size) { return memalign(4096, (size + 4095) & ~static_cast<std::size_t>(4095)); }

} // extern "C"

void* operator new(std::size_t size) { return NewBlock(size); }
void* operator new[](std::size_t size) { return NewBlock(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    // An exception leaving a noexcept function would terminate the program, so one thrown by the
    // new handler also becomes null.
    try {
        return NewBlock(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    try {
        return NewBlock(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new(std::size_t size, std::align_val_t al) { return NewAlignedBlock(size, al); }
void* operator new[](std::size_t size, std::align_val_t al) { return NewAlignedBlock(size, al); }
void* operator new(std::size_t size, std::align_val_t al, const std::nothrow_t&) noexcept
{
    try {
        return NewAlignedBlock(size, al);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, std::align_val_t al, const std::nothrow_t&) noexcept
{
    try {
        return NewAlignedBlock(size, al);
    } catch (...) {
        return nullptr;
    }
}

// Size and alignment can be ignored in these overloads, because plain and aligned blocks alike
// come from the malloc family and go back through free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
