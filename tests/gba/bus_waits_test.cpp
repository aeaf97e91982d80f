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

TEST(GbaWaits, PrefetchStall) {
    struct Case {
        const char* what;
        u32 prefetch_on;
        u32 pc;
        bool thumb;
        u32 head;
        int cycles;
        int result;
        u32 head_after;
    };
    const Case cases[] = {
        {"buffer far away fills five halfwords", 1, 0x08000100, false, 0, 10, -2, 0x08000110},
        {"buffer 14 bytes ahead has room for one", 1, 0x08000100, false, 0x08000116, 10, 5, 0x08000116},
        {"prefetch off", 0, 0x08000100, false, 0, 10, 10, 0},
        {"code outside the cartridge", 1, 0x03000100, false, 0, 10, 10, 0},
        {"stall shorter than one fetch", 1, 0x08000100, true, 0, 1, -2, 0x08000104},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RuntimeWaitTable t;
        gba::waits_reset(t);
        t.prefetch_on = c.prefetch_on;
        t.prefetch_head = c.head;
        EXPECT_EQ(gba::waits_prefetch_stall(t, c.cycles, c.pc, c.thumb), c.result);
        EXPECT_EQ(t.prefetch_head, c.head_after);
    }
}

}  // namespace
