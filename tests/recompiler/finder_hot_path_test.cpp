// The facts step runs once per walked instruction: where it records nothing it must not
// allocate. This file holds the test binary's one replacement of the global allocation
// functions, which counts allocations while a test asks it to.
#include <atomic>
#include <cstdlib>
#include <new>

#include "recompiler/finder_fixture.h"

namespace {
std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};
}  // namespace

// Out of line so that the compiler does not pair an inlined malloc and free with the new and
// delete expressions around them and report a mismatch that is not there.
[[gnu::noinline]] void* operator new(std::size_t size) {
    if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](std::size_t size) { return ::operator new(size); }
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using finder_test::GuestFixture;
using finder_test::StraightLineDriver;

TEST(finder_facts, StepAllocatesNothingWhenItRecordsNothing) {
    struct Run {
        const char* fixture;
        const char* snippet;
        bool records = false;  // a seed is recorded: the control row, which must allocate
    };
    const Run runs[] = {
        {"facts_thumb", "irq_vector_store", true},
        {"facts_thumb", "ldr_pc_mod2"}, {"facts_thumb", "after_bl"},   {"facts_thumb", "bound_hi"},
        {"facts_thumb", "ldrsb_byte"},  {"facts_thumb", "push_pop_unknown"}, {"facts_arm", "moveq_known"},
        {"facts_arm", "rotated_load"},  {"facts_arm", "writeback_base"},
    };
    for (const Run& r : runs) {
        SCOPED_TRACE(r.snippet);
        const GuestFixture fx = finder_test::load_fixture(r.fixture);
        vantle::FunctionFinder finder(fx.image.data(), fx.image.size(), fx.base);
        const u32 start = fx.at(r.snippet);
        const u32 end = fx.at(std::string(r.snippet) + "_end");
        StraightLineDriver driver(finder, start, fx.mode_at(start));
        g_allocations = 0;
        g_counting = true;
        driver.run(start, end);
        g_counting = false;
        if (r.records) {
            EXPECT_GT(g_allocations.load(), 0);
        } else {
            EXPECT_EQ(g_allocations.load(), 0);
        }
    }
}

}  // namespace
