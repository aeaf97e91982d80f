// The overlay header's C form of the yield test (what tcc builds) against the rules of the
// inline test: the runtime is asked to yield below 0x4000, at the break address, on attention
// and with a force-interpret hook, and only then.
#include <gtest/gtest.h>

#include "common/abi_records.h"
#include "runtime/overlay_yield_forms.h"

namespace {

struct Words {
    ArmCpuState cpu{};
    uint32_t attention = 0;
    uint32_t break_pc = 0;
    int (*hook)(uint32_t, bool) = nullptr;
};

int g_asked = 0;

int record_yield() {
    ++g_asked;
    return 1;
}
int some_hook(uint32_t, bool) { return 0; }

GbaOverlayCallbacks table_for(Words& w) {
    GbaOverlayCallbacks table{};
    table.version = VANTLE_OVERLAY_ABI_VERSION;
    table.cpu = &w.cpu;
    table.break_pc = &w.break_pc;
    table.should_yield = &record_yield;
    table.yield_attention = &w.attention;
    table.force_interp_hook = &w.hook;
    return table;
}

}  // namespace

TEST(FormProtocolOverlayYield, AsksTheRuntimeToYieldWhereTheInlineTestDoes) {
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
