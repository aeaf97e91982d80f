#include <gtest/gtest.h>

#include <cstring>

#include "gba/bus_waits.h"

namespace {

struct Waits {
    u8 n16, s16, n32, s32;
};

Waits entry(const RuntimeWaitTable& t, u32 index) { return {t.N16[index], t.S16[index], t.N32[index], t.S32[index]}; }

void expect_entry(const RuntimeWaitTable& t, u32 index, Waits w) {
    SCOPED_TRACE(index);
    const Waits got = entry(t, index);
    EXPECT_EQ(got.n16, w.n16);
    EXPECT_EQ(got.s16, w.s16);
    EXPECT_EQ(got.n32, w.n32);
    EXPECT_EQ(got.s32, w.s32);
}

TEST(GbaWaits, PowerOnTable) {
    RuntimeWaitTable t;
    std::memset(&t, 0xAA, sizeof t);
    gba::waits_reset(t);
    for (u32 i : {0u, 1u, 3u, 4u, 7u}) expect_entry(t, i, {0, 0, 0, 0});
    expect_entry(t, 2, {2, 2, 5, 5});
    expect_entry(t, 5, {0, 0, 1, 1});
    expect_entry(t, 6, {0, 0, 1, 1});
    expect_entry(t, 8, {4, 2, 7, 5});
    expect_entry(t, 9, {4, 2, 7, 5});
    expect_entry(t, 0xA, {4, 4, 9, 9});
    expect_entry(t, 0xC, {4, 8, 13, 17});
    expect_entry(t, 0xD, {4, 8, 13, 17});
    expect_entry(t, 0xE, {4, 4, 9, 9});
    expect_entry(t, 0xF, {4, 4, 9, 9});
    EXPECT_EQ(t.prefetch_on, 0u);
    EXPECT_EQ(t.prefetch_head, 0u);
}

TEST(GbaWaits, Waitcnt4317) {
    RuntimeWaitTable t;
    gba::waits_reset(t);
    gba::waits_apply_waitcnt(t, 0x4317);
    t.prefetch_head = 0x1234;
    gba::waits_apply_waitcnt(t, 0x4317);
    expect_entry(t, 8, {3, 1, 5, 3});
    expect_entry(t, 9, {3, 1, 5, 3});
    expect_entry(t, 0xA, {4, 4, 9, 9});
    expect_entry(t, 0xC, {8, 8, 17, 17});
    expect_entry(t, 0xE, {8, 8, 17, 17});
    expect_entry(t, 0xF, {8, 8, 17, 17});
    EXPECT_EQ(t.prefetch_on, 1u);
    EXPECT_EQ(t.prefetch_head, 0x1234u) << "WAITCNT must not move the prefetch head";
    expect_entry(t, 2, {2, 2, 5, 5});
}

TEST(GbaWaits, MemctlEwramField) {
    struct Case {
        const char* what;
        u32 memctl;
        bool changed;
        Waits ewram;
    };
    const Case cases[] = {
        {"power-on value", 0x0D000020, true, {2, 2, 5, 5}},
        {"field 14 is the fastest", 0x0E000020, true, {1, 1, 3, 3}},
        {"field 15 leaves EWRAM alone", 0x0F000020, false, {2, 2, 5, 5}},
        {"field 0", 0x00000020, true, {15, 15, 31, 31}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RuntimeWaitTable t;
        gba::waits_reset(t);
        EXPECT_EQ(gba::waits_apply_memctl(t, c.memctl), c.changed);
        expect_entry(t, 2, c.ewram);
    }
}

TEST(GbaWaits, AccessAndFetchCosts) {
    RuntimeWaitTable t;
    gba::waits_reset(t);
    struct Case {
        const char* what;
        u32 address;
        u8 size;
        bool sequential;
        int cycles;
    };
    const Case cases[] = {
        {"EWRAM halfword", 0x02000000, 2, false, 3},
        {"EWRAM word", 0x02000000, 4, true, 6},
        {"ROM word non-sequential", 0x08000000, 4, false, 8},
        {"ROM word sequential", 0x08000000, 4, true, 6},
        {"ROM byte sequential", 0x0C000000, 1, true, 9},
        {"SRAM word sequential costs one 8-bit access", 0x0E000000, 4, true, 5},
        {"above the map", 0x10000000, 4, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(gba::waits_access_cycles(t, c.address, c.size, c.sequential), c.cycles);
    }
    EXPECT_EQ(gba::waits_code(t, 0x08000000, true, false), 4);
    EXPECT_EQ(gba::waits_code(t, 0x08000000, true, true), 2);
    EXPECT_EQ(gba::waits_code(t, 0x08000000, false, false), 7);
    EXPECT_EQ(gba::waits_code(t, 0x08000000, false, true), 5);
    EXPECT_EQ(gba::waits_code(t, 0x10000000, false, false), 0);
}

// The buffer as it stands before and after one call: the halfword it fetches next, how many
// it holds below that one, and the cycles already spent on the next.
struct Buffer {
    u32 head;
    u8 held;
    u8 fill;
    bool operator==(const Buffer&) const = default;
};

// Cartridge wait state 0 with the buffer on (WAITCNT 0x4000): N16 4, S16 2 (a halfword every
// 3 cycles), N32 7, S32 5. A THUMB instruction is charged 1 + S16 (3) for a plain fetch and
// 1 + N16 (5) after a data access; an ARM one 1 + S32 (6) and 1 + N32 (8).
TEST(GbaWaits, PrefetchBufferCorrections) {
    struct Case {
        const char* what;
        Buffer before;
        int cycles;
        u32 pc;  // bit 0: the cartridge bus is taken
        bool thumb;
        int delta;
        Buffer after;
    };
    const Case cases[] = {
        {"ARM, ten cycles of IWRAM data: three halfwords ahead, the next fetch from the buffer",
         {0, 0, 0}, 10, 0x08000100, false, 1 - 8, {0x0800010E, 1, 2}},
        {"THUMB, one cycle: the next fetch waits for the rest of the one in progress",
         {0, 0, 0}, 1, 0x08000100, true, 2 - 5, {0x08000106, 0, 0}},
        {"THUMB, a long multiply: eight halfwords at most", {0, 0, 0}, 100, 0x08000100, true, 1 - 5,
         {0x08000114, 7, 1}},
        {"three plain fetches since then cost one cycle each, not three",
         {0x08000114, 7, 1}, 0, 0x08000108, true, 3 * (1 - 3) + (1 - 5), {0x08000116, 4, 2}},
        {"ARM, one halfword held: the fetch waits for the second", {0x0800010A, 1, 1}, 0, 0x08000100, false,
         2 - 8, {0x0800010C, 0, 0}},
        {"nothing held or in progress: plain fetches cost what they are charged, the next turns sequential",
         {0x08000104, 0, 0}, 0, 0x08000120, true, 3 - 5, {0x08000126, 0, 0}},
        {"code that came back (a loop) finds nothing it can use", {0x08000120, 3, 1}, 0, 0x08000100, true,
         3 - 5, {0x08000106, 0, 0}},
        {"a cartridge data access waits for the fetch in progress, then the buffer empties",
         {0x08000110, 0, 1}, 9, 0x0800010C | 1, true, 3 - 1, {0x08000112, 0, 0}},
        {"a jump: its own fetch from the buffer, the fetch in progress completes, the buffer empties",
         {0x08000108, 2, 1}, 0, (0x08000100 + 2) | 1, true, (1 - 3) + (3 - 2), {0x08000108, 0, 0}},
        {"code outside the cartridge", {0x08000108, 2, 1}, 10, 0x03000100, true, 0, {0x08000108, 2, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RuntimeWaitTable t;
        gba::waits_reset(t);
        gba::waits_apply_waitcnt(t, 0x4000);
        t.prefetch_head = c.before.head;
        t.prefetch_buffered = c.before.held;
        t.prefetch_fill = c.before.fill;
        EXPECT_EQ(gba::waits_prefetch_stall(t, c.cycles, c.pc, c.thumb), c.cycles + c.delta);
        EXPECT_EQ((Buffer{t.prefetch_head, t.prefetch_buffered, t.prefetch_fill}), c.after);
    }
}

TEST(GbaWaits, PrefetchBufferOffChangesNothing) {
    RuntimeWaitTable t;
    gba::waits_reset(t);
    t.prefetch_head = 0x08000108;
    t.prefetch_buffered = 2;
    EXPECT_EQ(gba::waits_prefetch_stall(t, 10, 0x08000100, false), 10);
    EXPECT_EQ((Buffer{t.prefetch_head, t.prefetch_buffered, t.prefetch_fill}), (Buffer{0x08000108, 2, 0}));
}

}  // namespace
