// The facts step runs once per walked instruction: where it records nothing it must not
// allocate. This file holds the test binary's one replacement of the global allocation
// functions, which counts allocations while a test asks it to.
#include "recompiler/finder_fixture.h"
#define VANTLE_COUNTING_NEW_DEFINE
#include "support/counting_new.h"

using test_support::g_allocations;
using test_support::g_counting;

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
