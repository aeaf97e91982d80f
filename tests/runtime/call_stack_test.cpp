// tests/runtime/call_stack_test.cpp: the guest call-return stack (src/runtime/call_stack.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "runtime/runtime_internal.h"

namespace {

// Drives the guest call-return stack through pushes, returns, cancels, restores and overflow, and
// compares the depth, the floor, the host-less mark and the stored addresses after each step.
// Restored entries are host-less and the mark counts them from the bottom; pushed entries are live
// and sit above them. The floor shields the entries below it from searches, pops and eviction. All
// of this is global state, so the fixture resets it around each test, and most table-driven tests
// call reset() again per row.
constexpr u32 kFull = vantle::kCallStackCapacity;

// Every test starts from an empty stack at floor 0 with no evictions counted.
class RuntimeCallStack : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    // Resetting afterwards as well keeps a leftover floor, suspended flag or entry from reaching
    // tests of other suites in the same process.
    void TearDown() override { reset(); }

    static void reset() {
        runtime_call_stack_restore(nullptr, 0);
        // Restoring zero entries clears the stack and its mark but keeps the floor, so the floor
        // needs its own reset.
        vantle::call_stack_set_floor(0);
        g_runtime_call_return_evictions = 0;
        // While this flag is set, a cancel restores the program counter instead of popping, which
        // would upset the cancel tests.
        vantle::session_state().dispatch_suspended = false;
        g_cpu = {};
    }

    // Return addresses that are easy to tell apart: entry i holds 0x08000000 + 4 * i.
    static u32 addr(u32 i) { return 0x08000000u + 4 * i; }

    // Replaces the whole stack rather than adding to it, and leaves the mark equal to the new
    // depth. Call it before push_range when a test needs host-less entries under live ones.
    static void restore_hostless(u32 count, u32 first = 0) {
        std::vector<u32> entries(count);
        for (u32 i = 0; i < count; ++i) entries[i] = addr(first + i);
        runtime_call_stack_restore(entries.data(), count);
    }

    // Adds live entries on top of what is there. Passing the current depth as first keeps the
    // numbering unbroken, so that entry i still holds addr(i).
    static void push_range(u32 first, u32 count) {
        for (u32 i = 0; i < count; ++i) runtime_call_push_return(addr(first + i));
    }

    // Returns a copy, so a result kept from one run stays valid after the stack is reset for the
    // next.
    static std::vector<u32> entries() {
        const u32* data = runtime_call_stack_data();
        return {data, data + runtime_call_stack_depth()};
    }
};

TEST_F(RuntimeCallStack, PushStoresReturnAddressWithoutThumbBit) {
    runtime_call_push_return(0x08000101);
    runtime_call_push_return(0x03000204);
    EXPECT_EQ(entries(), (std::vector<u32>{0x08000100, 0x03000204}));
    EXPECT_EQ(vantle::call_stack_hostless_mark(), 0u);
}

struct ReturnCase {
    const char* what;
    u32 depth;   // live entries pushed: addr(0) .. addr(depth - 1)
    u32 floor;
    u32 target;
    int expect_hit;
    // On a hit this is the index of the matching entry, since that entry and those above it are
    // popped: target 0x08000008 is addr(2), so depth 5 becomes 2. On a miss it equals depth.
    u32 expect_depth;
};

constexpr ReturnCase kReturns[] = {
    {"return to the top entry pops it", 5, 0, 0x08000010, 1, 4},
    {"THUMB bit of the target is ignored", 5, 0, 0x08000011, 1, 4},
    {"return to the entry two below the top pops three", 5, 0, 0x08000008, 1, 2},
    {"return to the bottom entry empties the stack", 5, 0, 0x08000000, 1, 0},
    {"unknown target is a jump: nothing popped", 5, 0, 0x08001000, 0, 5},
    {"entries below the floor are not searched", 5, 3, 0x08000004, 0, 5},
    {"entry at the floor is found", 5, 3, 0x0800000C, 1, 3},
    {"depth equal to the floor misses even a stored address", 3, 3, 0x08000008, 0, 3},
    {"empty stack misses", 0, 0, 0x08000000, 0, 0},
};

TEST_F(RuntimeCallStack, ShouldReturnSearchesDownToTheFloor) {
    for (const auto& c : kReturns) {
        SCOPED_TRACE(c.what);
        reset();
        push_range(0, c.depth);
        vantle::call_stack_set_floor(c.floor);
        EXPECT_EQ(runtime_call_should_return(c.target), c.expect_hit);
        EXPECT_EQ(runtime_call_stack_depth(), c.expect_depth);
        EXPECT_EQ(runtime_call_stack_floor(), c.floor);
    }
}

// The newest trace event's call kind (its aux field) and value, or {0, 0} without one.
std::pair<u32, u32> newest_call_event() {
    RuntimeTraceEvent event{};
    // An empty trace or a newest event of another kind gives {0, 0}, which matches no expected
    // pair because the expected kinds start at 1.
    if (runtime_trace_copy_recent(&event, 1) != 1 || event.kind != 7) return {0, 0};
    return {event.aux, event.value};
}

// With the trace on, pushes and returns take their own path: the stack must end the same,
// host-less mark included, and each records what it did (1 push, 2 top, 5 deeper, 3 jump).
TEST_F(RuntimeCallStack, TracedPushesAndReturnsLeaveTheSameStack) {
    for (const auto& c : kReturns) {
        SCOPED_TRACE(c.what);
        std::vector<u32> after[2];
        u32 hostless[2] = {};
        for (int traced = 0; traced < 2; ++traced) {
            reset();
            // The lower half is host-less, so deep returns also cut into the restored part: depth
            // 5 gives 2 host-less entries and 3 live ones.
            restore_hostless(c.depth / 2);
            // The untraced pass runs first and serves as the reference for the traced one.
            g_runtime_trace_enabled = traced;
            push_range(c.depth / 2, c.depth - c.depth / 2);
            // With depth 0 nothing was pushed, so there is no push event to look for. The value
            // recorded for a push is the depth after it.
            if (traced != 0 && c.depth != 0) {
                EXPECT_EQ(newest_call_event(), (std::pair<u32, u32>{1, c.depth}));
            }
            vantle::call_stack_set_floor(c.floor);
            EXPECT_EQ(runtime_call_should_return(c.target), c.expect_hit);
            if (traced != 0) {
                // A miss is tested first; a hit that leaves one entry fewer popped just the top
                // (2), and a larger drop means a deeper match (5). The event's value is the depth
                // before the return.
                const u32 kind = c.expect_hit == 0 ? 3 : c.expect_depth + 1 == c.depth ? 2 : 5;
                EXPECT_EQ(newest_call_event(), (std::pair<u32, u32>{kind, c.depth}));
            }
            // reset() does not clear this flag, so leaving it set would make the next row's
            // reference pass run traced.
            g_runtime_trace_enabled = 0;
            after[traced] = entries();
            hostless[traced] = vantle::call_stack_hostless_mark();
        }
        EXPECT_EQ(after[0].size(), c.expect_depth);
        EXPECT_EQ(after[1], after[0]);
        EXPECT_EQ(hostless[1], hostless[0]);
        // The mark can't exceed the depth. With 2 host-less of 5, a return to index 2 keeps the
        // mark at 2, while a return to index 0 brings it to 0.
        EXPECT_EQ(hostless[0], std::min(c.depth / 2, c.expect_depth));
    }
}

TEST_F(RuntimeCallStack, ShouldReturnFindsTheNewestOfRepeatedAddresses) {
    // Recursion pushes the same return address again; a return pops only the newest one.
    runtime_call_push_return(0x08000200);
    runtime_call_push_return(0x08000300);
    runtime_call_push_return(0x08000200);
    // A search from the bottom would match index 0 and empty the stack; the newest match is index
    // 2, which leaves two entries.
    EXPECT_EQ(runtime_call_should_return(0x08000200), 1);
    EXPECT_EQ(entries(), (std::vector<u32>{0x08000200, 0x08000300}));
}

// Unlike a return, a cancel does not search downwards: 0x08000004 is on the stack as addr(1), yet
// it changes nothing because addr(2) is on top.
struct CancelCase {
    const char* what;
    u32 floor;
    u32 return_pc;
    u32 expect_depth;
};

constexpr CancelCase kCancels[] = {
    {"top entry is popped", 0, 0x08000008, 2},
    {"THUMB bit is ignored", 0, 0x08000009, 2},
    {"an address that is not the top changes nothing", 0, 0x08000004, 3},
    {"an unknown address changes nothing", 0, 0x08000100, 3},
    {"nothing is popped at the floor", 3, 0x08000008, 3},
};

TEST_F(RuntimeCallStack, CancelPopsOnlyAMatchingTopEntryAboveTheFloor) {
    for (const auto& c : kCancels) {
        SCOPED_TRACE(c.what);
        reset();
        push_range(0, 3);
        vantle::call_stack_set_floor(c.floor);
        runtime_call_cancel_return(c.return_pc);
        EXPECT_EQ(runtime_call_stack_depth(), c.expect_depth);
    }
}

TEST_F(RuntimeCallStack, CancelWhileDispatchIsSuspendedOnlyRestoresTheProgramCounter) {
    push_range(0, 3);
    vantle::session_state().dispatch_suspended = true;
    vantle::session_state().suspended_pc = 0x08004000;
    // addr(2) is the top entry and would be popped without the suspension, so the unchanged depth
    // shows that the pop was skipped.
    runtime_call_cancel_return(addr(2));
    EXPECT_EQ(runtime_call_stack_depth(), 3u);
    EXPECT_EQ(g_cpu.R[15], 0x08004000u);
}

TEST_F(RuntimeCallStack, PopsLowerTheHostlessMark) {
    restore_hostless(6);  // all six restored entries are host-less
    push_range(6, 2);
    EXPECT_EQ(vantle::call_stack_hostless_mark(), 6u);

    runtime_call_cancel_return(addr(7));  // a live entry: the mark stays
    EXPECT_EQ(vantle::call_stack_hostless_mark(), 6u);

    ASSERT_EQ(runtime_call_should_return(addr(3)), 1);  // unwinds into the restored part
    EXPECT_EQ(runtime_call_stack_depth(), 3u);
    // Had the mark stayed at 6 with a depth of 3, the next live pushes would land below it and
    // count as host-less.
    EXPECT_EQ(vantle::call_stack_hostless_mark(), 3u);

    runtime_call_cancel_return(addr(2));
    EXPECT_EQ(vantle::call_stack_hostless_mark(), 2u);

    push_range(10, 4);  // new live frames above the mark leave it alone
    EXPECT_EQ(vantle::call_stack_hostless_mark(), 2u);
}

TEST_F(RuntimeCallStack, RestoreMarksEveryEntryHostlessAndKeepsTheFloor) {
    push_range(0, 4);
    vantle::call_stack_set_floor(2);
    restore_hostless(3, 100);
    EXPECT_EQ(entries(), (std::vector<u32>{addr(100), addr(101), addr(102)}));
    EXPECT_EQ(vantle::call_stack_hostless_mark(), 3u);
    EXPECT_EQ(runtime_call_stack_floor(), 2u);
}

TEST_F(RuntimeCallStack, RestoreCutsToCapacityAndAcceptsItsOwnData) {
    restore_hostless(kFull + 10);
    EXPECT_EQ(runtime_call_stack_depth(), kFull);
    // The cut keeps the oldest entries, counted from the bottom, and drops the ten at the end of
    // the input.
    EXPECT_EQ(runtime_call_stack_data()[kFull - 1], addr(kFull - 1));

    // Save states hand back what they copied; replaying the live entries must not garble them.
    runtime_call_stack_restore(runtime_call_stack_data() + 1, 5);
    // Source and destination overlap, shifted by one entry, so the copy must not overwrite words
    // it has yet to read.
    EXPECT_EQ(entries(), (std::vector<u32>{addr(1), addr(2), addr(3), addr(4), addr(5)}));

    runtime_call_stack_restore(nullptr, 7);  // no entries to copy: empty, never a crash
    EXPECT_EQ(runtime_call_stack_depth(), 0u);
    EXPECT_EQ(vantle::call_stack_hostless_mark(), 0u);
}

TEST_F(RuntimeCallStack, InitAndShutdownEmptyTheStackButKeepTheFloor) {
    for (const bool shutdown : {false, true}) {
        SCOPED_TRACE(shutdown ? "runtime_shutdown" : "runtime_init");
        restore_hostless(5);
        vantle::call_stack_set_floor(2);
        if (shutdown) {
            runtime_shutdown();
        } else {
            runtime_init(nullptr);
        }
        EXPECT_EQ(runtime_call_stack_depth(), 0u);
        EXPECT_EQ(vantle::call_stack_hostless_mark(), 0u);
        // The floor now lies above the empty stack, so whoever starts afresh has to set it
        // separately, as reset() does.
        EXPECT_EQ(runtime_call_stack_floor(), 2u);
    }
}

struct EvictionCase {
    const char* what;
    u32 hostless;  // restored entries at the bottom
    u32 floor;
    // Half of the host-less entries at or above the floor, rounded up: (7 - 0 + 1) / 2 = 4, and
    // for 600 with floor 400, (200 + 1) / 2 = 100.
    u32 expect_evicted;
};

constexpr EvictionCase kEvictions[] = {
    {"600 host-less below 424 live: half of them go", 600, 0, 300},
    {"a whole stack of host-less entries: half go", kFull, 0, 512},
    {"one host-less entry above the floor goes", 101, 100, 1},
    {"odd count rounds up", 7, 0, 4},
    {"only the entries above the floor count", 600, 400, 100},
};

TEST_F(RuntimeCallStack, FullStackEvictsTheOlderHalfOfTheHostlessEntries) {
    for (const auto& c : kEvictions) {
        SCOPED_TRACE(c.what);
        reset();
        restore_hostless(c.hostless);
        vantle::call_stack_set_floor(c.floor);
        // Fills the stack exactly to capacity, so that the single push below is the one that
        // overflows.
        push_range(c.hostless, kFull - c.hostless);
        ASSERT_EQ(runtime_call_stack_depth(), kFull);

        // The first eviction writes a report; capturing it keeps it out of the test output.
        testing::internal::CaptureStderr();
        runtime_call_push_return(0x08FF0001);
        testing::internal::GetCapturedStderr();

        const u32 n = c.expect_evicted;
        EXPECT_EQ(g_runtime_call_return_evictions, 1u);
        // The new entry goes in after the eviction: 1024 - 300 + 1 = 725.
        EXPECT_EQ(runtime_call_stack_depth(), kFull - n + 1);
        EXPECT_EQ(vantle::call_stack_hostless_mark(), c.hostless - n);
        EXPECT_EQ(runtime_call_stack_floor(), c.floor);
        // Below the floor nothing moved; above it the survivors slid down in order.
        const u32* data = runtime_call_stack_data();
        if (c.floor > 0) {
            EXPECT_EQ(data[c.floor - 1], addr(c.floor - 1));
        }
        // With floor 400 and 100 evicted, slot 400 now holds addr(500).
        EXPECT_EQ(data[c.floor], addr(c.floor + n));
        EXPECT_EQ(data[kFull - n - 1], addr(kFull - 1));
        EXPECT_EQ(data[kFull - n], 0x08FF0000u);
        // The evicted addresses now miss; the newest survivor is still found.
        EXPECT_EQ(runtime_call_should_return(addr(c.floor)), 0);
        // The miss above has to come first, because it pops nothing and leaves the survivors in
        // place for this hit.
        EXPECT_EQ(runtime_call_should_return(addr(kFull - 1)), 1);
    }
}

struct EvictionReportCase {
    u64 evictions_before;
    const char* expect;  // empty: no report
};

constexpr EvictionReportCase kEvictionReports[] = {
    {0, "runtime_arm: evicted 300 host-less call-return entries at return_pc=0x08FF0001 (eviction #1)\n"},
    {1, "runtime_arm: evicted 300 host-less call-return entries at return_pc=0x08FF0001 (eviction #2)\n"},
    {2, ""},
    {3, "runtime_arm: evicted 300 host-less call-return entries at return_pc=0x08FF0001 (eviction #4)\n"},
    {6, ""},
    {7, "runtime_arm: evicted 300 host-less call-return entries at return_pc=0x08FF0001 (eviction #8)\n"},
    {1024, ""},
    {4095, "runtime_arm: evicted 300 host-less call-return entries at return_pc=0x08FF0001 (eviction #4096)\n"},
};

TEST_F(RuntimeCallStack, EvictionsAreReportedAtPowersOfTwoOnly) {
    for (const auto& c : kEvictionReports) {
        SCOPED_TRACE(c.evictions_before);
        reset();
        restore_hostless(600);
        push_range(600, kFull - 600);
        // Seeding the counter reaches eviction #4096 without running the earlier ones. It must
        // follow reset(), which zeroes it. The report depends on the count after the increment: 3
        // gives #4, while 2 gives #3 and stays silent.
        g_runtime_call_return_evictions = c.evictions_before;

        testing::internal::CaptureStderr();
        runtime_call_push_return(0x08FF0001);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expect);
        EXPECT_EQ(g_runtime_call_return_evictions, c.evictions_before + 1);
    }
}

TEST_F(RuntimeCallStack, RepeatedOverflowKeepsEvictingUntilNoHostlessEntryIsLeft) {
    restore_hostless(kFull);
    testing::internal::CaptureStderr();
    u32 pushes = 0;
    // Each eviction halves the host-less part: 1024 -> 512 -> ... -> 1 -> 0 in 11 steps.
    while (vantle::call_stack_hostless_mark() > 0 || runtime_call_stack_depth() < kFull) {
        runtime_call_push_return(0x09000000u + 4 * pushes++);
        // Evicting n entries makes room for n pushes, so the loop needs 512 + 256 + ... + 1 + 1 =
        // 1024 pushes; the bound stops a stack that no longer makes progress. The loop ends full
        // with no host-less entry, one push short of the abort.
        ASSERT_LE(pushes, 2u * kFull);
    }
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_runtime_call_return_evictions, 11u);
    // The closing bracket is part of the search text, so "#1)" can't match inside "#10)" or
    // "#11)".
    for (const char* count : {"#1)", "#2)", "#4)", "#8)"}) EXPECT_NE(report.find(count), std::string::npos) << count;
    for (const char* count : {"#3)", "#5)", "#6)", "#7)", "#9)", "#10)", "#11)"})
        EXPECT_EQ(report.find(count), std::string::npos) << count;
}

using RuntimeCallStackDeathTest = RuntimeCallStack;

// In these rows the mark is not above the floor, so nothing may be evicted. With 300 host-less
// entries and floor 500, subtracting in u32 would wrap to a huge count instead of giving none.
struct OverflowCase {
    const char* what;
    u32 hostless;
    u32 floor;
};

constexpr OverflowCase kOverflows[] = {
    {"1,024 live calls", 0, 0},
    {"host-less entries only below the floor", 300, 300},
    {"floor above the host-less mark", 300, 500},
};

TEST_F(RuntimeCallStackDeathTest, OverflowWithoutEvictableEntriesAborts) {
    // In this style the child process runs the test again from the start instead of continuing
    // from a fork, so the stack must be built inside the test body.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const auto& c : kOverflows) {
        SCOPED_TRACE(c.what);
        reset();
        restore_hostless(c.hostless);
        vantle::call_stack_set_floor(c.floor);
        push_range(c.hostless, kFull - c.hostless);
        ASSERT_EQ(runtime_call_stack_depth(), kFull);
        // The push runs in the child, which has to die with this text on stderr. The message shows
        // the address as passed, THUMB bit included.
        EXPECT_DEATH(runtime_call_push_return(0x08001235),
                     "runtime_arm: generated call-return stack overflow at return_pc=0x08001235");
        EXPECT_EQ(runtime_call_stack_depth(), kFull);  // the parent's stack is untouched
    }
}

}  // namespace
