// tests/runtime/idle_test.cpp: idle-loop elision (src/runtime/idle.cpp), on direct back-edges
// and on hand-written loops in the generated form.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <vector>

#include "runtime/guest_fixture.h"

extern "C" {
void idle_form_flag_wait(void);
void idle_form_countdown(void);
void idle_form_vcount_count(void);
}

namespace {

constexpr u32 kSite = 0x08000B00;
constexpr u32 kPeriod = 10;

class RuntimeIdle : public RuntimeTest {
protected:
    void SetUp() override {
        RuntimeTest::SetUp();
        console = std::make_unique<Console>();
        saved_switches = vantle::g_runtime_switches;
        vantle::yield_settings().yield_on_vblank = false;
    }
    void TearDown() override {
        vantle::g_runtime_switches = saved_switches;
        console.reset();
        RuntimeTest::TearDown();
    }
    // One loop iteration: its cycles, then the back-edge.
    void iterate(const std::function<void()>& body = {}) {
        if (body) body();
        runtime_tick(kPeriod);
        runtime_idle_backedge(kSite);
    }
    u64 skipped() const { return vantle::runtime_state().idle.skipped_iters; }

    std::unique_ptr<Console> console;
    vantle::RuntimeSwitches saved_switches;
};

TEST_F(RuntimeIdle, ThirdIdenticalBackEdgeSkips) {
    iterate();
    iterate();
    EXPECT_EQ(skipped(), 0u) << "the first visit records, the second arms";
    const s64 budget = vantle::clock_state().event_budget;
    const u64 before = g_runtime_cycles;
    iterate();
    const u64 iterations = (static_cast<u64>(budget - kPeriod) - 1) / kPeriod;
    EXPECT_EQ(skipped(), iterations);
    EXPECT_EQ(g_runtime_cycles, before + kPeriod + iterations * kPeriod);
    EXPECT_GE(vantle::clock_state().event_budget, 1) << "at least a cycle of budget is left";
    EXPECT_EQ(vantle::runtime_state().idle.confirmed_sites, 1u);
}

struct BudgetCase {
    const char* what;
    s64 budget;
    u64 iterations;
    s64 budget_after;
};

constexpr BudgetCase kBudgets[] = {
    {"budget equal to the period", kPeriod, 0, kPeriod},
    {"budget of three periods and one", 3 * kPeriod + 1, 3, 1},
};

TEST_F(RuntimeIdle, SkipFitsTheBudget) {
    for (const BudgetCase& c : kBudgets) {
        SCOPED_TRACE(c.what);
        console.reset();
        vantle::runtime_reset();
        console = std::make_unique<Console>();
        iterate();
        iterate();
        runtime_tick(kPeriod);
        vantle::clock_state().event_budget = c.budget;
        runtime_idle_backedge(kSite);
        EXPECT_EQ(skipped(), c.iterations);
        EXPECT_EQ(vantle::clock_state().event_budget, c.budget_after);
    }
}

// The record of an I/O read of `width` bytes at `address` made at `pc`, with the epoch bumps
// it cost (one for the access, one more when it had to catch the devices up).
void note_io_read(u32 address, u32 width, u32 pc, u32 bumps) {
    vantle::ConsoleLink& link = vantle::runtime_state().console;
    link.last_mmio_read_addr = address;
    link.last_mmio_read_width = width;
    link.last_mmio_read_pc = pc;
    vantle::clock_state().idle_disturb_epoch += bumps;
}

struct DisturbCase {
    const char* what;
    std::function<void()> body;  // runs in every iteration
    bool skips;
};

const DisturbCase kDisturbances[] = {
    {"a RAM read", [] { bus_read_u32(0x03000000); }, true},
    {"a RAM write", [] { bus_write_u32(0x03000000, 1); }, false},
    {"an I/O read other than VCOUNT", [] { bus_read_u16(0x04000004); }, false},
    {"a VCOUNT poll at the loop head (one bump)", [] { note_io_read(0x04000006, 2, kSite, 1); }, true},
    {"a word poll covering VCOUNT", [] { note_io_read(0x04000004, 4, kSite, 1); }, true},
    {"a VCOUNT poll that also caught the devices up", [] { note_io_read(0x04000006, 2, kSite, 2); }, false},
    {"a poll of DISPSTAT", [] { note_io_read(0x04000004, 2, kSite, 1); }, false},
    {"a VCOUNT poll elsewhere", [] { note_io_read(0x04000006, 2, kSite + 2, 1); }, false},
    {"a real VCOUNT load with owed cycles, read ahead of the devices",
     [] {
         g_cpu.R[15] = kSite;
         bus_read_u16(0x04000006);
     },
     true},
};

TEST_F(RuntimeIdle, DisturbancesPreventTheSkip) {
    for (const DisturbCase& c : kDisturbances) {
        SCOPED_TRACE(c.what);
        console.reset();
        vantle::runtime_reset();
        console = std::make_unique<Console>();
        for (int i = 0; i < 3; ++i) iterate(c.body);
        EXPECT_EQ(skipped() != 0, c.skips);
    }
}

TEST_F(RuntimeIdle, NoSkipInShadowModeOrWhenOff) {
    const std::function<void()> setups[] = {
        [] { g_runtime_shadow_tick = 1; },
        [] { vantle::g_runtime_switches.idle_elision = false; },
        [] { vantle::runtime_session_execution(true); },
    };
    for (const auto& setup : setups) {
        console.reset();
        vantle::runtime_reset();
        console = std::make_unique<Console>();
        setup();
        for (int i = 0; i < 4; ++i) iterate();
        EXPECT_EQ(skipped(), 0u);
        EXPECT_TRUE(vantle::runtime_state().idle.sites.empty());
        vantle::runtime_session_execution(false);
        vantle::g_runtime_switches = saved_switches;
    }
}

// ---- generated form ----
// The two loops are in idle_forms.c, built as generated code is.

struct EndState {
    u64 cycles;
    u64 vblank_starts;
    ArmCpuState cpu;
    u64 skipped;
    u32 ewram_word;
};

EndState run_form(void (*fn)(), bool elision) {
    vantle::runtime_reset();
    vantle::yield_settings().yield_on_vblank = false;
    vantle::g_runtime_switches.idle_elision = elision;
    Console console;
    g_cpu.cpsr = ARM_MODE_SYS | ARM_PSR_T;
    g_cpu.R[1] = fn == &idle_form_flag_wait ? 0x03000000 : 0x02000000;
    console.bus->write32(0x02000000, 500);
    // The VBlank interrupt's handler sets the flag and returns.
    console.write16(0x004, 0x0008);
    console.raise_irq(0);
    console.write16(0x200, gba::GbaIo::kIrqVBlank);
    g_bios_irq_vector = [] {
        bus_write_u32(0x03000000, 1);
        runtime_exception_return(g_cpu.R[14] - 4);
    };
    fn();
    return {g_runtime_cycles, g_runtime_vblank_starts, g_cpu, vantle::runtime_state().idle.skipped_iters,
            console.bus->read32(0x02000000)};
}

TEST_F(RuntimeIdle, GeneratedLoopsEndTheSameWithAndWithout) {
    for (void (*fn)() : {&idle_form_flag_wait, &idle_form_countdown}) {
        const EndState off = run_form(fn, false);
        const EndState on = run_form(fn, true);
        EXPECT_EQ(on.cycles, off.cycles);
        EXPECT_EQ(on.vblank_starts, off.vblank_starts);
        EXPECT_EQ(std::memcmp(&on.cpu, &off.cpu, sizeof on.cpu), 0);
        EXPECT_EQ(on.ewram_word, off.ewram_word);
        EXPECT_EQ(off.skipped, 0u);
        if (fn == &idle_form_flag_wait) {
            EXPECT_GT(on.skipped, 1000u) << "the wait for the interrupt is skipped";
            EXPECT_EQ(on.vblank_starts, 1u);
            EXPECT_EQ(on.cpu.R[0], 1u);
            EXPECT_EQ(on.cpu.R[2], 1u);
        } else {
            EXPECT_EQ(on.skipped, 0u) << "a loop that writes RAM runs every iteration";
            EXPECT_EQ(on.ewram_word, 0u);
        }
    }
    vantle::g_runtime_switches = saved_switches;
}

// The poll loops of idle_form_vcount_count count their passes: a skip advances the count and,
// under a cycle discount, the tick's carry exactly as the passes would, and stops where the
// picture unit's counters next change even though no line event is on the horizon.
struct CountEnd {
    u64 cycles;
    u32 carry;
    ArmCpuState cpu;
    u64 skipped;
    u64 skips;  // skip operations
};

CountEnd run_count_form(bool elision, u32 shift) {
    vantle::runtime_reset();
    vantle::yield_settings().yield_on_vblank = false;
    vantle::g_runtime_switches.idle_elision = elision;
    Console console;
    static const u16 kBody[] = {0x883A, 0x3301, 0x2A03, 0xD1FB, 0x883A, 0x2A03, 0xD102, 0x3301, 0xE7FA};
    std::vector<u8> rom(0x1000, 0);
    for (std::size_t i = 0; i < std::size(kBody); ++i) {
        rom[0xD00 + 2 * i] = static_cast<u8>(kBody[i]);
        rom[0xD00 + 2 * i + 1] = static_cast<u8>(kBody[i] >> 8);
    }
    console.bus->set_rom(rom.data(), rom.size());
    g_cpu.cpsr = ARM_MODE_SYS | ARM_PSR_T;
    g_cpu.R[7] = 0x04000006;
    g_runtime_cycle_discount_shift = shift;
    runtime_resync_horizon();
    idle_form_vcount_count();
    CountEnd end{g_runtime_cycles, vantle::clock_state().cycle_discount_carry, g_cpu,
                 vantle::runtime_state().idle.skipped_iters, vantle::runtime_state().idle.confirmed_sites};
    g_runtime_cycle_discount_shift = 0;
    return end;
}

TEST_F(RuntimeIdle, CountingPollLoopsEndTheSameWithAndWithout) {
    for (const u32 shift : {0u, 3u}) {
        SCOPED_TRACE(shift);
        const CountEnd off = run_count_form(false, shift);
        const CountEnd on = run_count_form(true, shift);
        EXPECT_EQ(off.skipped, 0u);
        EXPECT_GT(on.skipped, on.cpu.R[3] / 2) << "most passes are skipped";
        EXPECT_LE(on.skips, 3u) << "the wait for line 3 is skipped across its line ends";
        EXPECT_EQ(on.cycles, off.cycles);
        EXPECT_EQ(on.carry, off.carry);
        EXPECT_EQ(std::memcmp(&on.cpu, &off.cpu, sizeof on.cpu), 0);
        EXPECT_EQ(on.cpu.R[15], 0x08000D14u);
        EXPECT_GT(off.cpu.R[3], 100u);
    }
    vantle::g_runtime_switches = saved_switches;
}

// Without the counter scan the same loops run every pass.
TEST_F(RuntimeIdle, CountingLoopsRunEveryPassWithoutTheScan) {
    vantle::g_runtime_switches.idle_counters = false;
    const CountEnd end = run_count_form(true, 0);
    EXPECT_EQ(end.skipped, 0u);
    vantle::g_runtime_switches = saved_switches;
}

}  // namespace
