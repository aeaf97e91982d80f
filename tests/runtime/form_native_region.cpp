// form_native_region: a hand-written function in the generated form with a native-region block
// (add, str, ldr, adds at 0x08000000) ends in the same state with regions on as with them
// off, whether the block runs, falls back at a store or load outside plain work RAM, or is
// refused (budget near a device event, any break address, traces, a force-interpret hook, a
// read override, host service due, yield attention, interrupt line up).
#include <gtest/gtest.h>

#include <functional>

#include "runtime/guest_fixture.h"
// Last: its names replace the runtime calls below with the inline paths.
#include "runtime/generated_code.h"

namespace {

// Runs one four-instruction function twice per case, with native regions allowed and then not, and
// demands the same end state. run() sets up a fresh runtime and console, lets the case spoil a
// condition, refreshes the region floor, calls frame() and collects registers, clock and memory.
// frame() holds the instructions twice: as a region block working on a register copy that commit()
// writes back, and as single steps with a yield test before each, which also finish what the block
// leaves at a fallback. Two further tests call the begin function directly to see what it fills in
// and when it refuses.
constexpr u32 kAt = 0x08000000;
// Set as soon as a region begins, so a case whose store falls back to the single steps still
// counts as having run one.
bool g_region_ran = false;

// A force-interpret hook and a read override that change nothing: they still shut regions out.
int declines_everything(u32, bool) { return 0; }
int passes_every_read(u32, u32, u32, u32, u32*) { return 0; }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
#pragma GCC diagnostic ignored "-Wold-style-cast"

// add r0, r0, #1; str r0, [r1]; ldr r2, [r1]; adds r3, r2, r0
void frame() {
    {
        g_cpu.R[15] = kAt;
        RuntimeNativeRegion _region;
        // The region is taken or refused as a whole for 4 instructions from kAt. There is no yield
        // test inside it, so a break address at kAt + 8, say, has to be caught here.
        if (g_runtime_native_region_context && !g_runtime_shadow_tick && !g_force_interp &&
            runtime_native_region_begin(&_region, 4u, kAt, 0u)) {
            g_region_ran = true;
            // Hides the global of the same name, so the same instruction text now changes the
            // region's copy; the global registers get the results only at commit().
            auto& g_cpu = _region.cpu;
            {
                g_cpu.R[15] = kAt;
                uint32_t cyc = 1u + (uint32_t)_region.waits.s32[8];
                g_cpu.R[0] = g_cpu.R[0] + 1u;
                g_cpu.R[15] = kAt + 4;
                _region.runtime_tick(cyc);
            }
            {
                g_cpu.R[15] = kAt + 4;
                uint32_t cyc = 1u + (uint32_t)_region.waits.n32[8];
                const uint32_t ea = g_cpu.R[1];
                // The check comes before the instruction ticks or writes. On failure commit()
                // hands over the finished add, and the step at REF_4 does the store from its
                // start, so its cycles are charged once.
                if (!_region.memory_range(ea, 4u, true)) {
                    _region.commit();
                    goto REF_4;
                }
                const uint32_t mc = _region.runtime_mem_cycles(ea, 4u, 0u);
                cyc += mc;
                cyc += _region.runtime_prefetch_adjust(mc, ea, kAt + 4, 0u);
                _region.bus_write_u32(ea & ~3u, g_cpu.R[0]);
                g_cpu.R[15] = kAt + 8;
                _region.runtime_tick(cyc);
            }
            {
                g_cpu.R[15] = kAt + 8;
                uint32_t cyc = 2u + (uint32_t)_region.waits.n32[8];
                const uint32_t ea = g_cpu.R[1];
                // By now the add and the store are done, so the fallback goes to REF_8; going to
                // REF_4 would store, and charge for it, a second time.
                if (!_region.memory_range(ea, 4u, false)) {
                    _region.commit();
                    goto REF_8;
                }
                const uint32_t mc = _region.runtime_mem_cycles(ea, 4u, 0u);
                cyc += mc;
                // The load's base count is 2 where the store's is 1. That extra cycle, in which
                // the processor makes no bus access, joins mc here, and the step at REF_8 must
                // pass the same sum.
                cyc += _region.runtime_prefetch_adjust(mc + 1u, ea, kAt + 8, 0u);
                g_cpu.R[2] = _region.bus_read_u32(ea & ~3u);
                g_cpu.R[15] = kAt + 12;
                _region.runtime_tick(cyc);
            }
            {
                g_cpu.R[15] = kAt + 12;
                const uint32_t cyc = 1u + (uint32_t)_region.waits.s32[8];
                const uint32_t a = g_cpu.R[2], b = g_cpu.R[0], r = a + b;
                // With R0 starting at 0x7FFFFFFF and a work RAM address, a and b are both
                // 0x80000000 here, so r is 0 with Z, C and V set and N clear.
                _region.cpu.arm_set_nzcv_add(a, b, r);
                g_cpu.R[3] = r;
                g_cpu.R[15] = kAt + 16;
                _region.runtime_tick(cyc);
            }
            // Writes the copy back before the jump, which passes over the single steps; they would
            // otherwise run the four instructions again.
            _region.commit();
            goto END;
        }
    }
    {
        g_cpu.R[15] = kAt;
        // On a yield the frame returns with R15 at an instruction that has not begun and with the
        // earlier ones complete.
        if (runtime_should_yield()) return;
        const uint32_t cyc = 1u + (uint32_t)g_runtime_waits.s32[8];
        g_cpu.R[0] = g_cpu.R[0] + 1u;
        g_cpu.R[15] = kAt + 4;
        runtime_tick(cyc);
    }
// Reached from the add above or from the region's store. The steps have braces of their own
// because a C++ jump may not enter the scope of an initialised variable past its initialisation.
REF_4:
    {
        g_cpu.R[15] = kAt + 4;
        if (runtime_should_yield()) return;
        uint32_t cyc = 1u + (uint32_t)g_runtime_waits.n32[8];
        const uint32_t ea = g_cpu.R[1];
        const uint32_t mc = runtime_mem_cycles(ea, 4u, 0u);
        cyc += mc;
        cyc += runtime_prefetch_adjust(mc, ea, kAt + 4, 0u);
        bus_write_u32(ea & ~3u, g_cpu.R[0]);
        g_cpu.R[15] = kAt + 8;
        runtime_tick(cyc);
    }
REF_8:
    {
        g_cpu.R[15] = kAt + 8;
        if (runtime_should_yield()) return;
        uint32_t cyc = 2u + (uint32_t)g_runtime_waits.n32[8];
        const uint32_t ea = g_cpu.R[1];
        const uint32_t mc = runtime_mem_cycles(ea, 4u, 0u);
        cyc += mc;
        cyc += runtime_prefetch_adjust(mc + 1u, ea, kAt + 8, 0u);
        g_cpu.R[2] = bus_read_u32(ea & ~3u);
        g_cpu.R[15] = kAt + 12;
        runtime_tick(cyc);
    }
    {
        // Needs no label: the add touches no memory, so the region has no fallback that resumes
        // here.
        g_cpu.R[15] = kAt + 12;
        if (runtime_should_yield()) return;
        const uint32_t cyc = 1u + (uint32_t)g_runtime_waits.s32[8];
        const uint32_t a = g_cpu.R[2], b = g_cpu.R[0], r = a + b;
        arm_set_nzcv_add(a, b, r);
        g_cpu.R[3] = r;
        g_cpu.R[15] = kAt + 16;
        runtime_tick(cyc);
    }
END:;
}

#pragma GCC diagnostic pop

struct EndState {
    u32 regs[16];
    u32 cpsr;
    // The cycle total could agree while the pending cycles or the event budget differed, so those
    // are compared too, along with the service count and the disturb epoch.
    u64 cycles, pending, service, epoch;
    s64 budget;
    u32 bus_pc, ram_word, prefetch_head;
    bool bus_thumb;
    bool operator==(const EndState&) const = default;
};

// The test library prints this on a mismatch. R4 to R14, bus_thumb and prefetch_head take part in
// the comparison but are not printed.
std::ostream& operator<<(std::ostream& out, const EndState& s) {
    out << "R0-R3 " << s.regs[0] << ' ' << s.regs[1] << ' ' << s.regs[2] << ' ' << s.regs[3] << " R15 " << s.regs[15]
        << " cpsr " << s.cpsr << " cycles " << s.cycles << " pending " << s.pending << " budget " << s.budget
        << " service " << s.service << " epoch " << s.epoch << " bus_pc " << s.bus_pc << " ram " << s.ram_word;
    return out;
}

struct Case {
    const char* what;
    u32 address;  // R1, the store's and the load's address
    bool region_runs;
    std::function<void(Console&)> spoil;
};

// One run from a fresh runtime: the frame with native regions on or off.
EndState run(const Case& c, bool regions, bool& ran) {
    reset_runtime();
    Console console;
    g_cpu.cpsr = ARM_MODE_SYS | ARM_PSR_I;
    g_cpu.R[0] = 0x7FFFFFFF;
    g_cpu.R[1] = c.address;
    runtime_tick(1);  // past the sound unit's first event, one cycle after reset
    runtime_resync_horizon();
    // Calling an empty std::function would throw, hence the test. The call comes before the floor
    // refresh because the floor takes in words a case may set, such as the break address.
    if (c.spoil) c.spoil(console);
    runtime_refresh_region_floor();  // as every direct writer of the words it covers does
    g_runtime_native_region_context = regions ? 1 : 0;
    g_region_ran = false;
    frame();
    ran = g_region_ran;
    EndState s{};
    for (int r = 0; r < 16; ++r) s.regs[r] = g_cpu.R[r];
    s.cpsr = g_cpu.cpsr;
    s.cycles = g_runtime_cycles;
    s.pending = vantle::clock_state().pending_cycles;
    s.budget = vantle::clock_state().event_budget;
    s.service = g_runtime_service_count;
    s.epoch = vantle::clock_state().idle_disturb_epoch;
    s.bus_pc = console.bus->cpu_pc;
    s.bus_thumb = console.bus->cpu_thumb;
    s.prefetch_head = g_runtime_waits.prefetch_head;
    const u32 top = c.address >> 24;
    // The mask gives a word-aligned offset inside the memory: the mirror address 0x02040100 and
    // the unaligned 0x02000102 both give 0x100. For addresses outside work RAM ram_word keeps its
    // initial 0.
    if (top == 2) s.ram_word = console.bus->ewram[c.address & 0x3FFFC];
    if (top == 3) s.ram_word = console.bus->iwram[c.address & 0x7FFC];
    // Clears the words a case may have set, once the results are collected, so that the next run
    // starts without a break address, trace or hook.
    g_runtime_break_pc = 0;
    g_runtime_trace_enabled = 0;
    g_runtime_insn_trace = 0;
    g_runtime_force_interp_hook = nullptr;
    g_runtime_bus_read_override = nullptr;
    return s;
}

class FormNativeRegion : public RuntimeTest {};

TEST_F(FormNativeRegion, EndsAsThePerInstructionPath) {
    // The two service cases lie on either side of 4 instructions' reach from 0x4000 * 3 = 0xC000:
    // a count of 0xBFFD, 3 short, must refuse the region, and 0xBFFB, 5 short, must let it in.
    const Case cases[] = {
        {"EWRAM", 0x02000100, true, nullptr},
        {"IWRAM", 0x03000100, true, nullptr},
        {"EWRAM with prefetch on and slow waits", 0x02000100, true,
         [](Console& k) { k.write16(0x204, 0x4000 | 0x0014); }},
        {"I/O store falls back", 0x04000010, true, nullptr},
        {"cartridge address falls back", 0x08000100, true, nullptr},
        {"EWRAM mirror falls back", 0x02040100, true, nullptr},
        {"unaligned falls back", 0x02000102, true, nullptr},
        {"IWRAM end falls back", 0x03007FFE, true, nullptr},
        {"break address inside", 0x02000100, false, [](Console&) { g_runtime_break_pc = kAt + 8; }},
        {"break address just after", 0x02000100, false, [](Console&) { g_runtime_break_pc = kAt + 16; }},
        {"break address far away", 0x02000100, false, [](Console&) { g_runtime_break_pc = 0x08100000; }},
        {"force-interpret hook that declines", 0x02000100, false,
         [](Console&) { g_runtime_force_interp_hook = &declines_everything; }},
        {"read override that passes", 0x02000100, false,
         [](Console&) { g_runtime_bus_read_override = &passes_every_read; }},
        {"budget near an event", 0x02000100, false, [](Console&) { vantle::clock_state().event_budget = 12; }},
        {"budget for the instructions, not their accesses", 0x02000100, true,
         [](Console&) { vantle::clock_state().event_budget = 40; }},
        {"event trace", 0x02000100, false, [](Console&) { g_runtime_trace_enabled = 1; }},
        {"instruction trace", 0x02000100, false, [](Console&) { g_runtime_insn_trace = 1; }},
        {"host service due", 0x02000100, false, [](Console&) { g_runtime_service_count = 0x4000u * 3u - 3u; }},
        {"host service just clear", 0x02000100, true, [](Console&) { g_runtime_service_count = 0x4000u * 3u - 5u; }},
        {"interrupt line up", 0x02000100, false,
         [](Console& k) {
             k.raise_irq(1);
             runtime_resync_horizon();
         }},
        {"halted: the yield word is up", 0x02000100, false,
         [](Console& k) {
             // A halted console makes the first yield test answer 1, so both runs return before
             // the add with R0 still 0x7FFFFFFF.
             k.io.halted = true;
             runtime_resync_horizon();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bool ran_on = false, ran_off = true;
        const EndState with = run(c, true, ran_on);
        const EndState without = run(c, false, ran_off);
        // Checked besides the end state, because a region that never began would pass the
        // comparison below without testing anything.
        EXPECT_EQ(ran_on, c.region_runs);
        EXPECT_FALSE(ran_off);
        EXPECT_EQ(with, without);
    }
}

// Calls the function itself, its name in parentheses, where frame() takes the inline form.
// Beginning copies the global registers into the region, R7 being 100 + 7 = 107, and counts no
// instruction yet.
TEST_F(FormNativeRegion, OutOfLineBeginFillsTheRegionAndAnswersAsTheInlineOne) {
    Console console;
    g_cpu.cpsr = ARM_MODE_SYS;
    for (u32 r = 0; r < 16; ++r) g_cpu.R[r] = 100 + r;
    runtime_tick(1);
    runtime_resync_horizon();
    RuntimeNativeRegion region{};
    ASSERT_EQ((runtime_native_region_begin)(&region, 8, kAt, 1), 1);
    EXPECT_EQ(region.cpu.R[7], 107u);
    EXPECT_EQ(region.cpu.cpsr, u32{ARM_MODE_SYS});
    EXPECT_EQ(region.bus, console.bus.get());
    EXPECT_EQ(region.begin_cycles, g_runtime_cycles);
    EXPECT_EQ((runtime_native_region_instruction_count)(&region), 0u);
    g_runtime_break_pc = kAt + 14;  // the eighth THUMB instruction
    runtime_refresh_region_floor();
    EXPECT_EQ((runtime_native_region_begin)(&region, 8, kAt, 1), 0);
    g_runtime_break_pc = 0;
    runtime_refresh_region_floor();
    // No floor refresh follows this word or the region context word below: the function has to
    // look at both itself.
    g_force_interp = 1;
    EXPECT_EQ((runtime_native_region_begin)(&region, 8, kAt, 1), 0) << "the emitted gate's checks too";
    g_force_interp = 0;
    g_runtime_native_region_context = 0;
    EXPECT_EQ((runtime_native_region_begin)(&region, 8, kAt, 1), 0);
}

// Each word the region floor covers shuts every region out while it is on, and lets them in
// again once it is off, whether the writer refreshes the floor itself or the runtime's own
// refresh (a horizon) does it.
TEST_F(FormNativeRegion, EachConditionShutsRegionsOutUntilItIsOff) {
    struct Condition {
        const char* what;
        std::function<void(bool)> set;
    };
    const Condition conditions[] = {
        {"break address", [](bool on) { g_runtime_break_pc = on ? 0x08100000u : 0u; }},
        {"force-interpret hook",
         [](bool on) { g_runtime_force_interp_hook = on ? &declines_everything : nullptr; }},
        {"force-interpret step", [](bool on) { g_runtime_force_interp_step_active = on ? 1 : 0; }},
        {"instruction trace", [](bool on) { g_runtime_insn_trace = on ? 1 : 0; }},
        {"event trace", [](bool on) { g_runtime_trace_enabled = on ? 1 : 0; }},
        {"read override",
         [](bool on) { g_runtime_bus_read_override = on ? &passes_every_read : nullptr; }},
    };
    Console console;
    g_cpu.cpsr = ARM_MODE_SYS;
    runtime_tick(1);
    runtime_resync_horizon();
    RuntimeNativeRegion region{};
    // Begin must succeed with nothing set, or the refusals below would prove nothing. The same
    // region is begun repeatedly without a commit, as no instruction runs in it.
    ASSERT_EQ((runtime_native_region_begin)(&region, 4, kAt, 0), 1);
    for (const Condition& c : conditions) {
        SCOPED_TRACE(c.what);
        c.set(true);
        runtime_refresh_region_floor();
        // The largest s64 value, which no event budget can exceed.
        EXPECT_EQ(g_runtime_region_floor, INT64_MAX);
        EXPECT_EQ((runtime_native_region_begin)(&region, 4, kAt, 0), 0);
        runtime_resync_horizon();
        EXPECT_EQ((runtime_native_region_begin)(&region, 4, kAt, 0), 0) << "the runtime's refresh keeps it out";
        c.set(false);
        runtime_refresh_region_floor();
        EXPECT_EQ(g_runtime_region_floor, g_runtime_tick_floor);
        EXPECT_EQ((runtime_native_region_begin)(&region, 4, kAt, 0), 1);
        // This second round leaves out the explicit floor refresh: the horizon resync alone has to
        // pick up the word going on and then off.
        c.set(true);
        runtime_resync_horizon();
        EXPECT_EQ((runtime_native_region_begin)(&region, 4, kAt, 0), 0);
        c.set(false);
        runtime_resync_horizon();
        EXPECT_EQ((runtime_native_region_begin)(&region, 4, kAt, 0), 1);
    }
}

}  // namespace
