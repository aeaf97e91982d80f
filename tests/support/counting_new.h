// A test binary's count of global allocations, for tests of code that must not allocate.
// Exactly one source file of each test binary defines VANTLE_COUNTING_NEW_DEFINE before it
// includes this header: that file then holds the binary's one replacement of the global
// allocation functions, which count while a test sets g_counting.
#pragma once

#include <atomic>
#include <cstdlib>
#include <new>

namespace test_support {
inline std::atomic<bool> g_counting{false};
inline std::atomic<long> g_allocations{0};
}  // namespace test_support

#ifdef VANTLE_COUNTING_NEW_DEFINE
// Kept out of line so that the compiler does not pair an inlined malloc and free with the new
// and delete expressions around them and report a mismatch that is not there.
[[gnu::noinline]] void* operator new(std::size_t size) {
    if (test_support::g_counting.load(std::memory_order_relaxed)) test_support::g_allocations.fetch_add(1);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](std::size_t size) { return ::operator new(size); }
[[gnu::noinline]] void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (test_support::g_counting.load(std::memory_order_relaxed)) test_support::g_allocations.fetch_add(1);
    return std::malloc(size == 0 ? 1 : size);
}
[[gnu::noinline]] void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
    return ::operator new(size, tag);
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#endif
