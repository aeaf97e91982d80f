// Which registers of a THUMB idle loop only count its passes (src/runtime/idle_counters.cpp).
#include <gtest/gtest.h>

#include <vector>

#include "runtime/idle_counters.h"

namespace {

constexpr u32 kSite = 0x0800'0290;

// THUMB encodings used below.
constexpr u16 kLdrhR2R7 = 0x883A;    // ldrh r2, [r7]
constexpr u16 kAddsR3One = 0x3301;   // adds r3, #1
constexpr u16 kSubsR4Two = 0x3C02;   // subs r4, #2
constexpr u16 kAddsR3R3Two = 0x1C9B; // adds r3, r3, #2
constexpr u16 kCmpR2 = 0x2AA0;       // cmp r2, #0xA0
constexpr u16 kMovR5One = 0x2501;    // movs r5, #1 (N and Z only)
constexpr u16 kAdcR2R5 = 0x416A;     // adcs r2, r5 (reads C)
constexpr u16 kStrR2R7 = 0x603A;     // str r2, [r7]
constexpr u16 kLslR2R3 = 0x009A;     // lsls r2, r3, #2 (reads r3)

// b<cond> or b from `at` to `to`.
u16 branch(u32 at, u32 to, int cond = -1) {
    const s32 offset = (static_cast<s32>(to) - static_cast<s32>(at) - 4) / 2;
    if (cond < 0) return static_cast<u16>(0xE000 | (static_cast<u32>(offset) & 0x7FF));
    return static_cast<u16>(0xD000 | (static_cast<u32>(cond) << 8) | (static_cast<u32>(offset) & 0xFF));
}
constexpr int kNe = 1;
u32 at(u32 index) { return kSite + 2 * index; }

struct Case {
    const char* what;
    std::vector<u16> body;
    u8 mask;
    s8 flag_counter;
    s8 poll = -1;  // the register a VCOUNT poll loads, when only the back-edge's compare reads it
};

TEST(IdleCounters, ScanCases) {
    const Case cases[] = {
        {"poll then count, compare before the back-edge",
         {kLdrhR2R7, kAddsR3One, kCmpR2, branch(at(3), kSite, kNe)}, 0x08, -1, 2},
        {"count after a forward exit, flags left to the back-edge",
         {kLdrhR2R7, kCmpR2, branch(at(2), at(6), kNe), kAddsR3One, branch(at(4), kSite), 0}, 0x08, 3},
        {"two counters, one counting down, the register form",
         {kLdrhR2R7, kAddsR3R3Two, kSubsR4Two, kCmpR2, branch(at(4), kSite, kNe)}, 0x18, -1, 2},
        {"a plain poll", {kLdrhR2R7, kCmpR2, branch(at(2), kSite, kNe)}, 0, -1, 2},
        {"the compare's flags replaced before the back-edge",
         {kLdrhR2R7, kCmpR2, kAddsR3One, branch(at(3), kSite, kNe)}, 0, -1},
        {"the polled register read by more than the compare",
         {kLdrhR2R7, kCmpR2, kAdcR2R5, kCmpR2, branch(at(4), kSite, kNe)}, 0, -1},
        {"the back-edge reads the count's flags", {kLdrhR2R7, kAddsR3One, branch(at(2), kSite, kNe)}, 0, -1},
        {"a partial flag setter leaves C and V of the count",
         {kLdrhR2R7, kAddsR3One, kMovR5One, branch(at(3), kSite)}, 0, -1},
        {"an instruction reads the count's carry", {kAddsR3One, kAdcR2R5, kCmpR2, branch(at(3), kSite, kNe)}, 0, -1},
        {"the count is read elsewhere", {kLdrhR2R7, kAddsR3One, kLslR2R3, kCmpR2, branch(at(4), kSite, kNe)}, 0, -1},
        {"the count steps twice", {kAddsR3One, kAddsR3One, kCmpR2, branch(at(3), kSite, kNe)}, 0, -1},
        {"a store in the body", {kStrR2R7, kAddsR3One, kCmpR2, branch(at(3), kSite, kNe)}, 0, -1},
        {"a branch inside the loop", {kLdrhR2R7, branch(at(1), at(3), kNe), kAddsR3One, kCmpR2,
                                      branch(at(4), kSite, kNe)}, 0, -1},
        {"no branch back to the head", {kLdrhR2R7, kAddsR3One, kCmpR2}, 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const vantle::IdleCounters found =
            vantle::scan_idle_counters(c.body.data(), static_cast<u32>(c.body.size()), kSite);
        EXPECT_EQ(found.mask, c.mask);
        EXPECT_EQ(found.flag_counter, c.flag_counter);
        EXPECT_EQ(found.poll_register, c.poll);
        if (c.poll >= 0) {
            EXPECT_EQ(found.poll_compare, 0xA0);
            EXPECT_EQ(found.poll_condition, kNe);
        }
        if ((c.mask & 0x08) != 0) {
            EXPECT_EQ(found.step[3], c.body[1] == kAddsR3R3Two ? 2 : 1);
        }
        if ((c.mask & 0x10) != 0) {
            EXPECT_EQ(found.step[4], -2);
        }
    }
}

// The flags a skip leaves are those of the step's last pass.
TEST(IdleCounters, FlagsFollowTheStep) {
    struct Flags {
        u32 value;
        s32 step;
        u32 flags;
    };
    const Flags cases[] = {
        {5, 1, 0},                        // adds: 4 + 1
        {0, 1, 0x6000'0000u},             // 0xFFFFFFFF + 1: Z and C
        {0x8000'0000u, 1, 0x9000'0000u},  // 0x7FFFFFFF + 1: N and V
        {3, -2, 0x2000'0000u},            // subs: 5 - 2, no borrow
        {0xFFFF'FFFFu, -2, 0x8000'0000u}, // 1 - 2: N, borrow
    };
    for (const Flags& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(vantle::idle_counter_flags(c.value, c.step), c.flags);
    }
}

// The loop goes round while the back-edge's condition passes on CMP value, compare.
TEST(IdleCounters, PollConditionsFollowTheCompare) {
    struct Poll {
        u8 condition;
        u32 value;
        bool continues;
    };
    const Poll cases[] = {
        {0x1, 159, true},  {0x1, 160, false}, {0x0, 160, true},  {0x0, 0, false},
        {0x3, 159, true},  {0x3, 160, false}, {0x2, 227, true},  {0x8, 160, false},
        {0x8, 161, true},  {0x9, 160, true},  {0xB, 10, true},   {0xA, 10, false},
        {0xD, 160, true},  {0xC, 160, false}, {0xE, 0, false},
    };
    for (const Poll& c : cases) {
        SCOPED_TRACE(testing::Message() << "condition " << int{c.condition} << " value " << c.value);
        vantle::IdleCounters poll;
        poll.poll_compare = 0xA0;
        poll.poll_condition = c.condition;
        EXPECT_EQ(vantle::idle_poll_continues(poll, c.value), c.continues);
    }
    EXPECT_EQ(vantle::idle_compare_flags(0xA0, 0xA0), 0x6000'0000u);  // Z and C
    EXPECT_EQ(vantle::idle_compare_flags(5, 0xA0), 0x8000'0000u);     // N, borrow
}

}  // namespace
