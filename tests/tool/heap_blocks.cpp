// Counts the blocks of every form of operator new and delete in the tool's test program. The nothrow array
// forms are left to alloc_failure_test.cpp, which fails chosen sizes and otherwise calls the forms here.
#include "tool/heap_blocks.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Goes up once for each block handed out and down once for each non-null pointer given back. It is
// atomic because threads may allocate together, and constant-initialised, so allocations made by
// other static constructors already find it at 0.
std::atomic<long> g_live{0};

// Reports failure as null and counts nothing then, so the throwing and the nothrow forms can share
// it.
void* take(std::size_t size) noexcept {
    // malloc(0) may return null, which would read as out of memory, while operator new must return
    // a real pointer for size 0.
    void* p = std::malloc(size ? size : 1);
    if (p) {
        ++g_live;
    }
    return p;
}

void* takeAligned(std::size_t size, std::align_val_t alignment) noexcept {
    void* p = nullptr;
    // posix_memalign accepts only powers of two that are multiples of sizeof(void*): with 8-byte
    // pointers an alignment of 4 becomes 8, and 64 stays 64.
    const std::size_t a = std::max(static_cast<std::size_t>(alignment), sizeof(void*));
    if (posix_memalign(&p, a, size ? size : 1) != 0) {
        return nullptr;
    }
    ++g_live;
    return p;
}

// Serves every delete form, since free() takes blocks from malloc and posix_memalign alike and
// needs neither size nor alignment. Deleting null is legal and must not lower the count.
void give(void* p) noexcept {
    if (!p) {
        return;
    }
    --g_live;
    std::free(p);
}

void* orThrow(void* p) {
    if (!p) {
        throw std::bad_alloc();
    }
    return p;
}

} // namespace

namespace tooltest {

long liveHeapBlocks() {
    return g_live.load();
}

} // namespace tooltest

void* operator new(std::size_t size) {
    return orThrow(take(size));
}
void* operator new[](std::size_t size) {
    return orThrow(take(size));
}
void* operator new(std::size_t size, std::align_val_t a) {
    return orThrow(takeAligned(size, a));
}
void* operator new[](std::size_t size, std::align_val_t a) {
    return orThrow(takeAligned(size, a));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return take(size);
}
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
    return takeAligned(size, a);
}

void operator delete(void* p) noexcept {
    give(p);
}
void operator delete[](void* p) noexcept {
    give(p);
}
void operator delete(void* p, std::size_t) noexcept {
    give(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    give(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    give(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    give(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    give(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    give(p);
}
// Runs when a constructor throws inside a new (std::nothrow) expression; an ordinary delete does
// not choose this form.
void operator delete(void* p, const std::nothrow_t&) noexcept {
    give(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    give(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    give(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    give(p);
}
