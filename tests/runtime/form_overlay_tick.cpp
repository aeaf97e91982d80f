// The overlay header's C forms of the tick and the yield test (what tcc builds) against the
// rules of the inline paths: the charge goes inline while the budget stays above the floor
// and the host-service count does not reach its next multiple of 16,384, and any other tick
// is the runtime's; the runtime is asked to yield below 0x4000, at the break address, on
// attention and with a force-interpret hook, and only then.
#include <gtest/gtest.h>

#include "common/abi_records.h"
#include "runtime/overlay_tick_forms.h"

namespace {

struct Words {
    ArmCpuState cpu{};
    uint64_t cycles = 0;
    int64_t budget = 0;
    int64_t floor = 0;
    uint32_t services = 0;
    uint32_t attention = 0;
    uint32_t break_pc = 0;
    int (*hook)(uint32_t, bool) = nullptr;
};

int g_ticks = 0;
uint32_t g_ticked = 0;
int g_asked = 0;

void record_tick(uint32_t cycles) {
    ++g_ticks;
    g_ticked = cycles;
}
int record_yield() {
    ++g_asked;
    return 1;
}
int some_hook(uint32_t, bool) { return 0; }

GbaOverlayCallbacks table_for(Words& w) {
    GbaOverlayCallbacks table{};
    table.version = VANTLE_OVERLAY_ABI_VERSION;
    table.cpu = &w.cpu;
    table.cycles = &w.cycles;
    table.break_pc = &w.break_pc;
    table.tick = &record_tick;
    table.should_yield = &record_yield;
    table.yield_attention = &w.attention;
    table.force_interp_hook = &w.hook;
    table.event_budget = &w.budget;
    table.tick_floor = &w.floor;
    table.service_count = &w.services;
    return table;
}

}  // namespace

TEST(FormProtocolOverlayTick, ChargesInlineOnlyWhereTheInlinePathDoes) {
    struct Case {
        const char* what;
        uint32_t cycles;
        int64_t budget, floor;
        uint32_t services;
        bool inline_charge;
    };
    const Case cases[] = {
        {"plain charge", 3, 100, 0, 5, true},
        {"budget left just above the floor", 3, 100, 96, 5, true},
        {"budget reaches the floor", 3, 100, 97, 5, false},
        {"negative floor", 3, -10, -20, 5, true},
        {"next host-service multiple", 3, 100, 0, 0x3FFF, false},
        {"past a multiple", 3, 100, 0, 0x4000, true},
        {"zero charge", 0, 100, 0, 5, false},
        {"charge negative as signed", 0xFFFFFFFEu, 100, 0, 5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Words w;
        w.cycles = 1000;
        w.budget = c.budget;
        w.floor = c.floor;
        w.services = c.services;
        const GbaOverlayCallbacks table = table_for(w);
        g_ticks = 0;
        overlay_form_tick(&table, c.cycles);
        if (c.inline_charge) {
            EXPECT_EQ(g_ticks, 0);
            EXPECT_EQ(w.cycles, 1000u + c.cycles);
            EXPECT_EQ(w.budget, c.budget - c.cycles);
            EXPECT_EQ(w.services, c.services + 1);
        } else {
            EXPECT_EQ(g_ticks, 1);
            EXPECT_EQ(g_ticked, c.cycles) << "the charge as given: the runtime's tick takes it from there";
            EXPECT_EQ(w.cycles, 1000u);
            EXPECT_EQ(w.budget, c.budget);
            EXPECT_EQ(w.services, c.services);
        }
    }
}

TEST(FormProtocolOverlayTick, AsksTheRuntimeToYieldWhereTheInlineTestDoes) {
    struct Case {
        const char* what;
        uint32_t pc, attention, break_pc;
        bool hook;
        bool asks;
    };
    const Case cases[] = {
        {"cartridge, nothing pending", 0x08000100, 0, 0, false, false},
        {"BIOS", 0x00000100, 0, 0, false, true},
        {"last BIOS word", 0x00003FFC, 0, 0, false, true},
        {"attention", 0x08000100, 1, 0, false, true},
        {"break address", 0x08000100, 0, 0x08000100, false, true},
        {"another break address", 0x08000100, 0, 0x08000104, false, false},
        {"force-interpret hook", 0x03000000, 0, 0, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Words w;
        w.cpu.R[15] = c.pc;
        w.attention = c.attention;
        w.break_pc = c.break_pc;
        w.hook = c.hook ? &some_hook : nullptr;
        const GbaOverlayCallbacks table = table_for(w);
        g_asked = 0;
        EXPECT_EQ(overlay_form_should_yield(&table), c.asks ? 1 : 0);
        EXPECT_EQ(g_asked, c.asks ? 1 : 0);
    }
}
