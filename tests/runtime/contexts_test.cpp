// tests/runtime/contexts_test.cpp: execution and timing contexts, session slices with
// suspended dispatch, private memory and native regions (src/runtime/contexts.cpp,
// src/runtime/multiplayer_slice.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "gba/device_state.h"
#include "runtime/guest_fixture.h"

namespace {

using vantle::RuntimeArmContext;
using vantle::RuntimeTimingContext;

// ---- validation ----

struct InvalidContextCase {
    // Goes to SCOPED_TRACE, so a failed expectation inside the loop names the row it belongs to.
    const char* what;
    // Applied to a default-constructed context, which is acceptable as it stands. Each row must
    // therefore break one rule by itself, or the refusal could come from something other than what
    // the row names.
    std::function<void(RuntimeArmContext&)> spoil;
    // Compared as a whole string with EXPECT_STREQ, so rewording an exception text in the runtime
    // means changing the rows here too.
    const char* message;
};

// Each row sits just past a limit. The ledger row has 65 entries where 64 are accepted. The last
// two rows keep one continuation at nesting depth 1, which passes the general test, so they reach
// the continuation's own message.
const InvalidContextCase kInvalidContexts[] = {
    {"65 ledger entries", [](RuntimeArmContext& c) { c.swi_ledger.resize(65); }, "invalid SWI continuation depth"},
    {"1,025 call-return entries", [](RuntimeArmContext& c) { c.call_stack.resize(1025); },
     "invalid runtime execution context"},
    {"fewer entries than the floor",
     [](RuntimeArmContext& c) {
         // Two entries cannot cover a floor of three: the floor counts entries at the bottom of
         // the stack, so it may not exceed the depth.
         c.call_stack.resize(2);
         c.call_floor = 3;
     },
     "invalid runtime execution context"},
    {"two IRQ continuations at nesting depth 1",
     [](RuntimeArmContext& c) {
         // There may be no more continuations than nested interrupts, and here two stand against a
         // depth of 1. The rows below use one continuation at depth 1 to get past this rule.
         c.irq_continuations.resize(2);
         c.irq_nest_depth = 1;
     },
     "invalid runtime execution context"},
    {"IRQ continuation below its floor",
     [](RuntimeArmContext& c) {
         // Four entries keep both marks of the continuation (3 and 2) within the stack, so the
         // only thing wrong is that the second mark lies under the first.
         c.call_stack.resize(4);
         c.irq_nest_depth = 1;
         c.irq_continuations.push_back({{}, 0, 3, 2, 0});
     },
     "invalid IRQ continuation"},
    {"IRQ continuation above the entries",
     [](RuntimeArmContext& c) {
         // The same four entries with marks 0 and 5: the order is right, but the upper mark points
         // past the end of the stack.
         c.call_stack.resize(4);
         c.irq_nest_depth = 1;
         c.irq_continuations.push_back({{}, 0, 0, 5, 0});
     },
     "invalid IRQ continuation"},
};

class RuntimeContexts : public RuntimeTest {};

// The live R0 holds 7 while the refused context holds 0xBAD. A restore that copied registers
// before finishing its validation would still throw the right message, but would leave 0xBAD
// behind and fail the last check of the loop.
TEST_F(RuntimeContexts, InvalidContextsAreRefusedUntouched) {
    for (const InvalidContextCase& c : kInvalidContexts) {
        SCOPED_TRACE(c.what);
        RuntimeArmContext context;
        context.cpu.R[0] = 0xBAD;
        c.spoil(context);
        g_cpu.R[0] = 7;
        try {
            vantle::runtime_restore_arm_context(context);
            // ADD_FAILURE does not leave the test, so a context that was wrongly accepted still
            // gets its register check and the remaining rows still run.
            ADD_FAILURE() << "restored";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_EQ(g_cpu.R[0], 7u) << "nothing restored";
    }
    // Both sides of the ledger's limit: 65 entries throw and 64 are accepted. The depth read
    // afterwards proves that the accepted call really installed its entries.
    EXPECT_THROW(vantle::runtime_restore_swi_context(std::vector<RuntimeSwiContinuation>(65)), std::invalid_argument);
    EXPECT_NO_THROW(vantle::runtime_restore_swi_context(std::vector<RuntimeSwiContinuation>(64)));
    EXPECT_EQ(vantle::swi_ledger_depth(), 64u);
}

// The tests only compare the addresses of these two callbacks; their return values play no part.
int owner_filter(u32, bool) { return 1; }
int ram_hook(u32, bool) { return 0; }

// The live state is filled with recognisable values, captured, wiped by a reset and restored. Most
// of the values differ from what a reset leaves, so a field missed by the capture or by the
// restore shows up as a mismatch.
TEST_F(RuntimeContexts, CaptureAndRestoreRoundTrip) {
    g_cpu.R[3] = 0x33;
    g_cpu.cpsr = ARM_MODE_IRQ;
    runtime_call_push_return(0x08000100);
    runtime_call_push_return(0x08000200);
    // A floor of 1 under two entries keeps the rule that the floor may not exceed the depth; with
    // a larger floor than 2 the restore below would refuse the context.
    vantle::call_stack_set_floor(1);
    vantle::swi_ledger_push(0x08000302, 0x08000300);
    g_irq_nest_depth = 0;
    g_irq_iret_depth = 4;
    g_runtime_resume_pc = 0x08000404;
    g_runtime_irq_entries = 9;
    g_runtime_ram_dispatch_hook = &ram_hook;
    RuntimeArmContext saved;
    // Set before the capture on purpose. The filter belongs to whoever owns the context, so the
    // capture has to fill in everything around it without overwriting it.
    saved.dispatch_filter = &owner_filter;
    vantle::runtime_capture_arm_context(saved);
    EXPECT_EQ(saved.call_stack, (std::vector<u32>{0x08000100, 0x08000200}));
    EXPECT_EQ(saved.dispatch_filter, &owner_filter) << "the owner's callbacks are left alone";

    vantle::runtime_reset();
    // Raised after the reset, so that the 0 expected at the end can only come from the restore. A
    // forced interpreter step left over from one state must not carry into the next.
    g_runtime_force_interp_step_active = 1;
    vantle::runtime_restore_arm_context(saved);
    EXPECT_EQ(g_cpu.R[3], 0x33u);
    EXPECT_EQ(g_cpu.cpsr, u32{ARM_MODE_IRQ});
    EXPECT_EQ(runtime_call_stack_depth(), 2u);
    EXPECT_EQ(runtime_call_stack_floor(), 1u);
    EXPECT_EQ(vantle::call_stack_hostless_mark(), 2u) << "no native frame behind restored entries";
    EXPECT_EQ(vantle::swi_ledger_depth(), 1u);
    EXPECT_EQ(g_irq_iret_depth, 4u);
    EXPECT_EQ(g_runtime_resume_pc, 0x08000404u);
    EXPECT_EQ(g_runtime_irq_entries, 9u);
    EXPECT_EQ(g_runtime_ram_dispatch_hook, &ram_hook);
    EXPECT_EQ(g_runtime_force_interp_step_active, 0);
}

// A run whose owner promised hookless consoles leaves the hook words alone at each switch, but
// only in session execution: the caller's own context, restored after the run, keeps its hooks
// whatever the word says.
TEST_F(RuntimeContexts, HooksAreCopiedUnlessAHooklessRunSwitchesConsoles) {
    struct Case {
        const char* what;
        bool execution;
        bool hookless;
    };
    // Three of the four combinations of the two words. The fourth, a hookless run in session
    // execution, is the one that skips the copying and is tested separately below.
    const Case cases[] = {
        {"normal play", false, false},
        {"normal play after a hookless run's word", false, true},
        {"session execution", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vantle::runtime_reset();
        vantle::runtime_session_execution(c.execution);
        vantle::runtime_session_hookless_run(c.hookless);
        RuntimeArmContext hooked;
        hooked.ram_dispatch_hook = &ram_hook;
        vantle::runtime_restore_arm_context(hooked);
        EXPECT_EQ(g_runtime_ram_dispatch_hook, &ram_hook);
        RuntimeArmContext captured;
        vantle::runtime_capture_arm_context(captured);
        EXPECT_EQ(captured.ram_dispatch_hook, &ram_hook);
        // Cleared by hand so that the hook of this case cannot satisfy the next one: the next
        // restore has to install it itself.
        g_runtime_ram_dispatch_hook = nullptr;
        vantle::runtime_session_hookless_run(false);
        vantle::runtime_session_execution(false);
    }

    // The hookless run's switch: registers move, the (null) hook words stay null.
    vantle::runtime_reset();
    vantle::runtime_session_execution(true);
    vantle::runtime_session_hookless_run(true);
    // Different values in R4 prove that the registers are still switched although the hooks are
    // not. Both contexts keep their default null hooks, which is what the owner of a hookless run
    // promises.
    RuntimeArmContext consoles[2];
    consoles[0].cpu.R[4] = 0x44;
    consoles[1].cpu.R[4] = 0x55;
    for (const RuntimeArmContext& console : consoles) {
        vantle::runtime_restore_valid_arm_context(console);
        EXPECT_EQ(g_cpu.R[4], console.cpu.R[4]);
        EXPECT_EQ(g_runtime_ram_dispatch_hook, nullptr);
        RuntimeArmContext captured;
        vantle::runtime_capture_arm_context(captured);
        EXPECT_EQ(captured.cpu.R[4], console.cpu.R[4]);
        EXPECT_EQ(captured.ram_dispatch_hook, nullptr);
    }
    vantle::runtime_session_hookless_run(false);
    vantle::runtime_session_execution(false);
}

// A session captures each console into the same context every time and restores it over the
// other console's state: what either held before must not show through.
struct ListShape {
    // Only the lengths of the two lists matter to these cases; make_live derives the entries from
    // a tag.
    u32 calls;
    u32 swis;
};

// Replaces both live lists with entries that carry the tag. Tags used here are 0x1000 apart, while
// the longest list, six calls, spans 0x08000100 to 0x08000128 and the SWI entries begin at
// 0x08000400. No two states share an address, so a stale entry cannot pass for a fresh one.
void make_live(ListShape shape, u32 tag) {
    vantle::call_stack_clear();
    vantle::swi_ledger_clear();
    for (u32 i = 0; i < shape.calls; ++i) runtime_call_push_return(0x08000100 + tag + 8 * i);
    for (u32 i = 0; i < shape.swis; ++i) vantle::swi_ledger_push(0x08000402 + tag + 8 * i, 0x08000400 + tag + 8 * i);
}

// Compares the live lists with a context. The depths are asserted first because the element
// comparisons rely on equal lengths. An ASSERT in a helper returns from the helper only, so the
// calling test goes on to its next step.
void expect_live(const RuntimeArmContext& c) {
    ASSERT_EQ(runtime_call_stack_depth(), c.call_stack.size());
    EXPECT_TRUE(std::equal(c.call_stack.begin(), c.call_stack.end(), runtime_call_stack_data()));
    ASSERT_EQ(vantle::swi_ledger_depth(), c.swi_ledger.size());
    const std::vector<RuntimeSwiContinuation> ledger = vantle::runtime_capture_swi_context();
    for (size_t i = 0; i < ledger.size(); ++i) EXPECT_EQ(ledger[i].continuation, c.swi_ledger[i].continuation);
}

TEST_F(RuntimeContexts, CapturesAndRestoresOverAnotherStateShowOnlyTheirOwnLists) {
    // The pairs make each list grow, shrink, stay equal in length, become empty or start from
    // empty. A capture or restore that reuses storage or copies only a difference can go wrong in
    // each of these directions separately.
    const struct {
        ListShape before, after;
    } cases[] = {
        {{0, 0}, {1, 0}}, {{1, 0}, {1, 0}}, {{3, 0}, {1, 0}}, {{1, 0}, {0, 0}}, {{1, 0}, {4, 0}}, {{3, 0}, {3, 0}},
        {{1, 2}, {1, 0}}, {{1, 0}, {1, 1}}, {{6, 2}, {6, 2}}, {{2, 1}, {0, 0}}, {{0, 3}, {2, 0}},
        {{1, 0}, {2, 0}}, {{2, 0}, {1, 0}}, {{2, 0}, {2, 0}}, {{2, 0}, {5, 0}}, {{5, 0}, {2, 0}}, {{4, 0}, {0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.before.calls << "/" << c.before.swis << " then " << c.after.calls << "/"
                                          << c.after.swis);
        // Captured into twice. After the second capture nothing of the first may remain: going
        // from three calls to one must leave one entry, not one new entry followed by two old
        // ones.
        RuntimeArmContext kept;
        make_live(c.before, 0);
        vantle::runtime_capture_arm_context(kept);
        make_live(c.after, 0x1000);
        vantle::runtime_capture_arm_context(kept);
        // Captured from the same live state into an unused context, so it has no earlier contents
        // to leak and serves as the reference for the reused one.
        RuntimeArmContext fresh;
        vantle::runtime_capture_arm_context(fresh);
        EXPECT_EQ(kept.call_stack, fresh.call_stack);
        ASSERT_EQ(kept.swi_ledger.size(), fresh.swi_ledger.size());

        RuntimeArmContext other;
        make_live(c.before, 0x2000);
        vantle::runtime_capture_arm_context(other);
        vantle::runtime_restore_arm_context(kept);  // over the other state's lists
        // Checked against the fresh capture and not against the context just restored, so that a
        // mistake in the reused context cannot confirm itself.
        expect_live(fresh);
        vantle::runtime_restore_arm_context(other);
        expect_live(other);
    }
}

TEST_F(RuntimeContexts, EachConsoleRecordKeepsItsOwnState) {
    runtime_call_push_return(0x08000100);
    vantle::clock_state().pending_cycles = 7;
    vantle::RuntimeState other;
    // Binding returns the record that was bound before. It has to be kept, because the second
    // record is a local of this test and the first must be bound again before that local goes
    // away.
    vantle::RuntimeState* first = vantle::runtime_bind_state(&other);
    EXPECT_EQ(runtime_call_stack_depth(), 0u);
    EXPECT_EQ(vantle::clock_state().pending_cycles, 0u);
    runtime_call_push_return(0x08000200);
    runtime_call_push_return(0x08000204);
    vantle::runtime_bind_state(first);
    EXPECT_EQ(runtime_call_stack_depth(), 1u);
    EXPECT_EQ(vantle::clock_state().pending_cycles, 7u);
    // Read straight from the unbound record: its two calls are still there, so binding switches
    // records and does not copy one over the other.
    EXPECT_EQ(other.calls.depth, 2u);
}

// Two restores of one capture are compared. The values-only restore brings back the clock and the
// event budget and leaves the rest; the full restore also brings back the discount and drops what
// was learnt about the running code.
TEST_F(RuntimeContexts, TimingRestoresKeepOrResetTheRest) {
    g_runtime_cycles = 1000;
    g_runtime_vblank_starts = 3;
    vantle::clock_state().pending_cycles = 20;
    vantle::clock_state().event_budget = 50;
    g_runtime_cycle_discount_shift = 2;
    vantle::clock_state().cycle_discount_carry = 1;
    RuntimeTimingContext timing;
    vantle::runtime_capture_timing_context(timing);

    g_runtime_cycle_discount_shift = 0;
    vantle::clock_state().cycle_discount_carry = 0;
    g_runtime_cycles = 5;
    // Indexing creates the idle site. It and the last read address below are set after the
    // capture, so they show which restore leaves such state alone and which clears it.
    vantle::runtime_state().idle.sites[0x08000100].valid = true;
    vantle::runtime_state().console.last_mmio_read_addr = 0x04000006;
    vantle::runtime_restore_timing_values(timing);
    EXPECT_EQ(g_runtime_cycles, 1000u);
    EXPECT_EQ(vantle::clock_state().event_budget, 50);
    EXPECT_EQ(g_runtime_cycle_discount_shift, 0u) << "the discount is not a timing value";
    EXPECT_EQ(vantle::runtime_state().idle.sites.size(), 1u);

    // Both epochs are read right before the full restore, so the checks prove a step of exactly
    // one. Whatever compares a remembered epoch with the current one then sees that its knowledge
    // is out of date.
    const u64 epoch = vantle::clock_state().idle_disturb_epoch;
    const u64 state_epoch = g_runtime_state_epoch;
    vantle::runtime_restore_timing_context(timing);
    EXPECT_EQ(g_runtime_cycle_discount_shift, 2u);
    EXPECT_EQ(vantle::clock_state().cycle_discount_carry, 1u);
    EXPECT_TRUE(vantle::runtime_state().idle.sites.empty());
    EXPECT_EQ(vantle::clock_state().idle_disturb_epoch, epoch + 1);
    EXPECT_EQ(g_runtime_state_epoch, state_epoch + 1);
    EXPECT_EQ(vantle::runtime_state().console.last_mmio_read_addr, 0u);
}

// One console's devices are advanced while another console stays bound as the running one.
// Everything visible of the running console (bus, picture unit, clock, pc, interrupt flags, VBlank
// count) must come out of the call unchanged.
TEST_F(RuntimeContexts, OwnedDeviceTicks) {
    Console running;
    Console other;
    vantle::set_active_bus(running.bus.get());
    vantle::set_active_ppu(running.ppu.get());
    RuntimeTimingContext timing;
    timing.cycles = 500;
    EXPECT_FALSE(vantle::runtime_session_tick_owned_devices(*other.bus, *other.ppu, timing, 0x08000000, 10))
        << "outside session execution";
    vantle::runtime_session_execution(true);
    // Read after the first refusal and compared after the second, which asks for a charge of 0. A
    // refused call must leave the dot and the context's clock alone, so that the caller can take
    // another path.
    const u32 dot = other.ppu->dot;
    EXPECT_FALSE(vantle::runtime_session_tick_owned_devices(*other.bus, *other.ppu, timing, 0x08000000, 0));
    EXPECT_EQ(other.ppu->dot, dot) << "a refusal changes nothing";
    EXPECT_EQ(timing.cycles, 500u);

    // Marks on the running console. The tick is given a different pc and a different clock to work
    // with, so these show whether it puts the originals back.
    g_cpu.R[15] = 0x08001234;
    g_runtime_cycles = 77;
    timing.pending_cycles = 8;
    const u32 running_dot = running.ppu->dot;
    ASSERT_TRUE(vantle::runtime_session_tick_owned_devices(*other.bus, *other.ppu, timing, 0x08000000, 8));
    EXPECT_EQ(other.ppu->dot, dot + 2) << "8 cycles are two dots";
    EXPECT_EQ(running.ppu->dot, running_dot);
    EXPECT_EQ(g_cpu.R[15], 0x08001234u) << "the pc is put back";
    EXPECT_EQ(timing.cycles, 500u) << "the session advances the clock itself";
    EXPECT_EQ(timing.pending_cycles, 8u);
    EXPECT_EQ(g_runtime_cycles, 77u) << "the running console's clock is put back";
    EXPECT_EQ(vantle::active_bus(), running.bus.get()) << "the running console stays bound";
    EXPECT_EQ(vantle::active_ppu(), running.ppu.get());

    // Across the picture unit's events up to VBlank: the console's own count and interrupt.
    other.write16(0x004, 0x0008);
    const u64 running_vblanks = g_runtime_vblank_starts;
    // Eight cycles were already run above, so they are taken off the distance from power-on. The
    // tick ends exactly as the VBlank line begins, which is why the line can be compared for
    // equality and one VBlank start is expected.
    const u32 to_vblank = gba::GbaPpu::kVBlankLine * gba::GbaPpu::kCyclesPerLine - 8;
    ASSERT_TRUE(vantle::runtime_session_tick_owned_devices(*other.bus, *other.ppu, timing, 0x08000000, to_vblank));
    EXPECT_EQ(other.ppu->line, gba::GbaPpu::kVBlankLine);
    // The VBlank is counted in the context passed in, while the global count, which belongs to the
    // running console, stays where it was.
    EXPECT_EQ(timing.vblank_starts, 1u);
    EXPECT_EQ(g_runtime_vblank_starts, running_vblanks);
    EXPECT_NE(other.io.if_reg() & gba::GbaIo::kIrqVBlank, 0);
    EXPECT_EQ(running.io.if_reg(), 0);
    EXPECT_EQ(g_runtime_cycles, 77u);
    EXPECT_EQ(vantle::active_bus(), running.bus.get());
}

// A tick that the session knows stops short of every device event is only counted; it must
// leave the console exactly as the full tick does, up to the last cycle before the event.
struct CountedTickCase {
    const char* what;
    std::function<void(Console&)> prepare;  // run on both twins, outside session execution
};

// The smallest distance over the picture unit, the sound unit, the timers and the serial port. A
// tick of one cycle less ends with the event still ahead, which is the longest stretch that may be
// merely counted.
u32 nearest_device_event(const Console& c) {
    return std::min({c.ppu->cycles_until_next_event(), c.bus->audio.cycles_until_next_shared_event(),
                     c.io.cycles_until_next_timer_event(), c.io.cycles_until_next_sio_event()});
}

// Turns session execution on and off around the tick, so it must be called from outside it: a
// caller already in session execution would find it switched off afterwards. The timing context is
// thrown away because only the device state matters here.
void run_full_tick(Console& c, u32 n) {
    RuntimeTimingContext timing;
    vantle::runtime_session_execution(true);
    vantle::runtime_session_tick_owned_devices(*c.bus, *c.ppu, timing, 0x08000000, n);
    vantle::runtime_session_execution(false);
}

const CountedTickCase kCountedTicks[] = {
    {"just after power-on", [](Console&) {}},
    {"visible dots", [](Console& c) { run_full_tick(c, 401); }},
    {"inside HBlank", [](Console& c) { run_full_tick(c, gba::GbaPpu::kHBlankDot * gba::GbaPpu::kCyclesPerDot + 9); }},
    {"timers: prescaler 1 near its overflow, 64 and a cascade",
     [](Console& c) {
         // Timer 0 starts from 0xFF00 with prescaler 1 and so overflows after 256 counts. The 37
         // cycles run afterwards leave that overflow ahead but close, and leave the prescaler of
         // timer 1 part of the way through a step.
         c.write16(0x100, 0xFF00);
         c.write16(0x102, 0x0080);
         c.write16(0x106, 0x0081);
         c.write16(0x10A, 0x0084);
         run_full_tick(c, 37);
     }},
    {"a serial transfer in flight", [](Console& c) { c.write16(0x128, 0x0081); }},
    {"sound on", [](Console& c) { c.write16(0x084, 0x0080); }},
};

TEST_F(RuntimeContexts, CountedTicksShortOfEveryEventEqualTheFullTick) {
    for (const CountedTickCase& c : kCountedTicks) {
        SCOPED_TRACE(c.what);
        // Twins prepared alike: one takes the full tick, the other the counted one, and their
        // saved states must then match byte for byte.
        Console full;
        Console counted;
        for (Console* twin : {&full, &counted}) {
            // Both twins get the same fixed clock, so the cartridge clock cannot make their saved
            // states differ.
            twin->bus->rtc.set_emulated_clock(0, 0);
            run_full_tick(*twin, 1);  // the sound unit's first event is due at power-on
            c.prepare(*twin);
        }
        Console running;
        // A third console is the bound one, so both calls have to work on the console they are
        // handed and not on whichever is active.
        vantle::set_active_bus(running.bus.get());
        vantle::set_active_ppu(running.ppu.get());
        const u32 n = nearest_device_event(counted) - 1;
        // An event one cycle away would leave nothing to count, and the case would pass without
        // testing anything.
        ASSERT_GT(n, 0u);
        ASSERT_EQ(n, nearest_device_event(full) - 1);
        const std::vector<u8> before = gba::save_device_state(*counted.bus, *counted.ppu);
        EXPECT_FALSE(vantle::runtime_session_count_owned_devices(*counted.bus, *counted.ppu, n))
            << "outside session execution";
        EXPECT_EQ(gba::save_device_state(*counted.bus, *counted.ppu), before) << "a refusal changes nothing";

        vantle::runtime_session_execution(true);
        RuntimeTimingContext timing;
        const u32 epoch = g_runtime_ram_write_epoch;
        ASSERT_TRUE(vantle::runtime_session_tick_owned_devices(*full.bus, *full.ppu, timing, 0x08000000, n));
        // The epoch is shared by both calls. If the full tick moves it by k, the counted tick must
        // move it by k as well, which makes 2k measured from the start.
        const u32 full_epochs = g_runtime_ram_write_epoch - epoch;
        ASSERT_TRUE(vantle::runtime_session_count_owned_devices(*counted.bus, *counted.ppu, n));
        EXPECT_EQ(g_runtime_ram_write_epoch - epoch, 2 * full_epochs) << "work RAM views are rechecked alike";
        vantle::runtime_session_execution(false);
        const std::vector<u8> after = gba::save_device_state(*counted.bus, *counted.ppu);
        // Guards the comparison below: the state must really have moved, or two ticks that did
        // nothing would count as equal.
        EXPECT_NE(after, before);
        EXPECT_EQ(after, gba::save_device_state(*full.bus, *full.ppu));
        EXPECT_EQ(nearest_device_event(counted), 1u) << "the event is the next cycle";
        EXPECT_EQ(vantle::active_bus(), running.bus.get());
    }
}

// ---- slices and suspension ----

u32 g_full_checks = 0;
// What the counting check answers. While it is true, a slice goes on whether or not the check was
// asked, so the tests read the counter to learn which path was taken.
bool g_full_answer = true;
bool counting_full_check(const gba::GbaBus&, const ArmCpuState&) {
    ++g_full_checks;
    return g_full_answer;
}

// Sets up one console in session execution with a small writable cartridge image and a counting
// slice check. The tests place instructions, begin a slice and ask runtime_should_yield, which
// stands for the question generated code asks before an instruction.
class RuntimeSlices : public RuntimeTest {
protected:
    void SetUp() override {
        RuntimeTest::SetUp();
        console_owner = std::make_unique<Console>();
        console = console_owner.get();
        g_full_checks = 0;
        g_full_answer = true;
        vantle::runtime_install_slice_safe_check(&counting_full_check);
        // The bus keeps a raw pointer into this vector. Tests may change its bytes, but anything
        // that reallocates it would leave the bus pointing at freed memory.
        rom.assign(0x1000, 0);
        console->bus->rom_data = rom.data();
        console->bus->rom_size = rom.size();
        runtime_select_native_program(&fixture::kProgram);
        vantle::runtime_set_resumable_context(&context);
        vantle::runtime_session_execution(true);
    }
    void TearDown() override {
        // The runtime holds pointers to the check and to this fixture's context, so both are taken
        // out before the fixture goes. The console is released ahead of the base class's own
        // teardown.
        vantle::runtime_install_slice_safe_check(nullptr);
        vantle::runtime_session_execution(false);
        vantle::runtime_set_resumable_context(nullptr);
        console_owner.reset();
        RuntimeTest::TearDown();
    }
    // The low 12 bits select the place in the 0x1000-byte image, so 0x08000010 lands at offset
    // 0x10. The address has to leave room for the whole value before the image ends.
    void put_thumb(u32 address, u16 h) { std::memcpy(rom.data() + (address & 0xFFF), &h, 2); }
    void put_rom_word(u32 address, u32 w) { std::memcpy(rom.data() + (address & 0xFFF), &w, 4); }
    // R15 at `pc`, the clock at 0, a slice to cycle 1,000 begun in return-yield mode.
    static void begin_slice_at(u32 pc, u32 cpsr) {
        g_cpu.cpsr = cpsr;
        g_cpu.R[15] = pc;
        g_runtime_cycles = 0;
        // Set before the slice begins because it also clears a suspended dispatch left by an
        // earlier slice. A slice begun while suspended would not decide its first instruction.
        vantle::runtime_set_return_yield(true);
        vantle::runtime_session_begin_slice(1000);
    }
    // An enabled VBlank interrupt flagged.
    void flag_vblank() {
        console->write16(0x200, gba::GbaIo::kIrqVBlank);
        console->write16(0x208, 1);
        console->io.request_irq(gba::GbaIo::kIrqVBlank);
    }
    void put_iwram(u32 address, u32 w) { std::memcpy(console->bus->iwram + (address & 0x7FFF), &w, 4); }
    // An ARM add in the cartridge at `pc`, passed at a slice's begin and remembered.
    void remember_passed_add(u32 pc) {
        put_rom_word(pc, 0xE2800001);
        // Installing a check forgets the answers remembered under the previous one, so keeping the
        // answers is asked for after the install, not before it.
        vantle::runtime_install_slice_safe_check(&counting_full_check, true);
        vantle::runtime_session_keep_cartridge_answers();
        begin_slice_at(pc, ARM_MODE_SYS);
        ASSERT_EQ(runtime_should_yield(), 0) << "remembered from here on";
    }

    std::unique_ptr<Console> console_owner;
    Console* console = nullptr;
    std::vector<u8> rom;
    RuntimeArmContext context;
};

struct ClassifyCase {
    const char* what;
    bool thumb;
    u32 pc;
    // For a THUMB row only the low halfword is used; for an ARM row it is the whole instruction
    // word.
    u32 code;
    bool full_check;
};

constexpr ClassifyCase kClassified[] = {
    {"THUMB ldr: full check", true, 0x08000010, 0x6808, true},
    {"THUMB b .: simple", true, 0x08000010, 0xE7FE, false},
    {"THUMB beq: simple", true, 0x08000010, 0xD0FE, false},
    {"THUMB swi: full check", true, 0x08000010, 0xDF05, true},
    {"THUMB adds: simple", true, 0x08000010, 0x3001, false},
    {"ARM ldr in IWRAM: full check", false, 0x03000010, 0xE5910000, true},
    {"ARM add immediate in IWRAM: simple", false, 0x03000010, 0xE2800001, false},
    {"ARM mul in IWRAM: full check", false, 0x03000010, 0xE0000190, true},
    {"ARM add in EWRAM: full check", false, 0x02000010, 0xE2800001, true},
};

TEST_F(RuntimeSlices, QuickTestOrFullCheck) {
    for (const ClassifyCase& c : kClassified) {
        SCOPED_TRACE(c.what);
        if (c.thumb) {
            put_thumb(c.pc, static_cast<u16>(c.code));
        } else if ((c.pc >> 24) == 0x03) {
            put_iwram(c.pc, c.code);
        }
        g_cpu.cpsr = ARM_MODE_SYS | (c.thumb ? ARM_PSR_T : 0u);
        g_cpu.R[15] = c.pc;
        g_full_checks = 0;
        vantle::runtime_session_begin_slice(1000);
        // The answer is 0 on either path because the check passes everything here. Only the
        // counter tells a quick pass from a full check.
        EXPECT_EQ(runtime_should_yield(), 0);
        EXPECT_EQ(g_full_checks, c.full_check ? 1u : 0u);
    }
}

// Cartridge multiplies touch no memory: under a check that passes simple ARM words they pass
// quickly and are remembered, as data processing is; swaps and halfword transfers, and every
// multiply under a check that may refuse one, are the check's.
TEST_F(RuntimeSlices, CartridgeMultipliesPassQuicklyUnderACheckThatPassesSimpleWords) {
    constexpr u32 kPc = 0x08000020;
    struct Case {
        const char* what;
        u32 word;
        bool passes_simple_arm;
        u32 full_checks;  // the first slice's, then a second's at the same instruction
    };
    constexpr Case kCases[] = {
        {"mul", 0xE0000190, true, 0},
        {"mlas", 0xE0302190, true, 0},
        {"umull", 0xE0810392, true, 0},
        {"smlal", 0xE0E10392, true, 0},
        {"swp", 0xE1010092, true, 1},
        {"swpb", 0xE1410092, true, 1},
        {"ldrh", 0xE1D100B0, true, 1},
        {"strh", 0xE1C100B0, true, 1},
        {"mul under a check that may refuse it", 0xE0000190, false, 1},
    };
    g_full_answer = true;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        put_rom_word(kPc, c.word);
        // Each case writes another word at the same address. Installing the check and keeping
        // answers anew makes the runtime forget the previous word; otherwise the swap after the
        // last multiply would inherit its quick pass.
        vantle::runtime_install_slice_safe_check(&counting_full_check, c.passes_simple_arm);
        vantle::runtime_session_keep_cartridge_answers();
        // The first slice meets the instruction fresh, the second with whatever was remembered.
        // Both must need the same number of full checks: a multiply stays at 0, and a swap is
        // asked about again and not remembered as passed.
        for (int slice = 0; slice < 2; ++slice) {
            begin_slice_at(kPc, ARM_MODE_SYS);
            // Reset after the slice has begun, so the count covers only what the question itself
            // causes.
            g_full_checks = 0;
            EXPECT_EQ(runtime_should_yield(), 0);
            EXPECT_EQ(g_full_checks, c.full_checks) << "slice " << slice;
        }
    }
}

// A cartridge instruction the quick test refused is remembered as refused, and still asked of
// the full check at every slice; a new check forgets the refusal with the passes.
TEST_F(RuntimeSlices, RefusedCartridgeAnswersGoWithTheirCheck) {
    constexpr u32 kThumbAdd = 0x08000010;
    constexpr u32 kMul = 0x08000020;
    put_thumb(kThumbAdd, 0x3001);
    put_rom_word(kMul, 0xE0000190);
    const auto full_checks_at = [](u32 pc, u32 cpsr) {
        begin_slice_at(pc, cpsr);
        g_full_checks = 0;
        EXPECT_EQ(runtime_should_yield(), 0);
        return g_full_checks;
    };
    vantle::runtime_install_slice_safe_check(&counting_full_check, false);
    vantle::runtime_session_keep_cartridge_answers();
    EXPECT_EQ(full_checks_at(kThumbAdd, ARM_MODE_SYS | ARM_PSR_T), 0u) << "the image is answered for";
    EXPECT_EQ(full_checks_at(kMul, ARM_MODE_SYS), 1u) << "refused: the check's";
    EXPECT_EQ(full_checks_at(kMul, ARM_MODE_SYS), 1u) << "a remembered refusal still asks the check";
    // The multiply was refused twice under the old check. If that refusal survived the install it
    // would still cost one full check below, where 0 is expected.
    vantle::runtime_install_slice_safe_check(&counting_full_check, true);
    vantle::runtime_session_keep_cartridge_answers();
    EXPECT_EQ(full_checks_at(kThumbAdd, ARM_MODE_SYS | ARM_PSR_T), 0u) << "answered for again";
    EXPECT_EQ(full_checks_at(kMul, ARM_MODE_SYS), 0u) << "the new check passes it quickly";
}

// While the owner keeps the cartridge, passed cartridge instructions are remembered: never
// across runs, images or slice checks.
TEST_F(RuntimeSlices, KeptCartridgeAnswersStayWithTheirRunImageAndCheck) {
    constexpr u32 kPc = 0x08000020;
    constexpr u32 kAdd = 0xE2800001;
    constexpr u32 kLdr = 0xE5910000;
    const auto put_arm = [](std::vector<u8>& image, u32 w) { std::memcpy(image.data() + (kPc & 0xFFF), &w, 4); };
    const auto full_checks_at_pc = [] {
        g_cpu.cpsr = ARM_MODE_SYS;
        g_cpu.R[15] = kPc;
        g_full_checks = 0;
        vantle::runtime_session_begin_slice(1000);
        EXPECT_EQ(runtime_should_yield(), 0);
        return g_full_checks;
    };
    vantle::runtime_install_slice_safe_check(&counting_full_check, true);
    vantle::runtime_session_keep_cartridge_answers();
    put_arm(rom, kAdd);
    EXPECT_EQ(full_checks_at_pc(), 0u) << "a data-processing word in the cartridge";

    std::vector<u8> other_rom(0x1000, 0);
    put_arm(other_rom, kLdr);
    {
        // Constructing a console makes it the active one, so the next question reads the other
        // image although R15 is the same. That image holds a load, which must not profit from the
        // add remembered at this address.
        Console other;
        other.bus->rom_data = other_rom.data();
        other.bus->rom_size = other_rom.size();
        EXPECT_EQ(full_checks_at_pc(), 1u) << "another image at the same address";
    }
    // The second console took over the active bus and picture unit and is now gone, so the
    // fixture's console has to be bound again before anything else runs.
    vantle::set_active_bus(console->bus.get());
    vantle::set_active_ppu(console->ppu.get());

    put_arm(rom, kLdr);
    // While answers are kept, the image may not change under them. Leaving and entering session
    // execution ends the run, and only then does the load written above count.
    vantle::runtime_session_execution(false);
    vantle::runtime_session_execution(true);
    vantle::runtime_session_keep_cartridge_answers();
    EXPECT_EQ(full_checks_at_pc(), 1u) << "the image changed between runs";

    put_arm(rom, kAdd);
    EXPECT_EQ(full_checks_at_pc(), 0u);
    // The add has just passed quickly under a check that passes simple words. The new one makes no
    // such promise, so the same word must go to it.
    vantle::runtime_install_slice_safe_check(&counting_full_check, false);
    EXPECT_EQ(full_checks_at_pc(), 1u) << "a check that may refuse data-processing words";
}

// Instructions a begun slice has passed before still meet every end of the slice: its
// deadline, a halt and an interrupt to take; a masked interrupt waits.
TEST_F(RuntimeSlices, RememberedAnswersKeepTheSliceEnds) {
    constexpr u32 kFirst = 0x08000020;
    constexpr u32 kNext = 0x08000024;
    constexpr u32 kAdd = 0xE2800001;
    put_rom_word(kFirst, kAdd);
    put_rom_word(kNext, kAdd);
    vantle::runtime_install_slice_safe_check(&counting_full_check, true);
    vantle::runtime_session_keep_cartridge_answers();
    // Asks about the first instruction and thereby starts it. The cases then move R15 to the next
    // one, because the first instruction of a slice is treated differently from those after it.
    const auto begin_at_first = [](u32 cpsr) {
        begin_slice_at(kFirst, cpsr);
        EXPECT_EQ(runtime_should_yield(), 0);
    };
    begin_at_first(ARM_MODE_SYS);
    g_cpu.R[15] = kNext;
    ASSERT_EQ(runtime_should_yield(), 0) << "both answers remembered";

    struct Case {
        const char* what;
        u64 cycles;
        bool halted;
        bool irq;
        bool masked;
        int answer;
        u64 entries;
    };
    constexpr Case kCases[] = {
        {"before the deadline", 999, false, false, false, 0, 0},
        {"at the deadline", 1000, false, false, false, 1, 0},
        {"halted", 10, true, false, false, 1, 0},
        {"a masked interrupt", 10, false, true, true, 0, 0},
        {"an interrupt to take", 10, false, true, false, 1, 1},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        console->io.halted = false;
        // The flag raised by an earlier case may still be set, so the enable register is cleared
        // to keep it from being pending when this slice begins.
        console->write16(0x200, 0);  // nothing pending at the first instruction
        begin_at_first(ARM_MODE_SYS | (c.masked ? ARM_PSR_I : 0u));
        g_cpu.R[15] = kNext;
        g_runtime_cycles = c.cycles;
        console->io.halted = c.halted;
        if (c.irq) flag_vblank();
        g_full_checks = 0;
        const u64 entries = g_runtime_irq_entries;
        EXPECT_EQ(runtime_should_yield(), c.answer);
        // The remembered answer replaces the full check but none of the tests for the slice's
        // ends, so the count stays 0 in each row.
        EXPECT_EQ(g_full_checks, 0u);
        EXPECT_EQ(g_runtime_irq_entries - entries, c.entries);
    }
}

// A slice begun on a cartridge instruction passed before has that instruction decided as it
// begins; a test of the runtime's asked before any other is still that instruction's and
// answers as ever, whatever changed since the begin (the deadline, a halt, R15 moved to an
// instruction that must run alone, an interrupt to take).
TEST_F(RuntimeSlices, FirstInstructionAskedFirstIsDecidedThere) {
    constexpr u32 kFirst = 0x08000020;
    constexpr u32 kAlone = 0x08000028;
    constexpr u32 kLdr = 0xE5910000;
    put_rom_word(kAlone, kLdr);
    remember_passed_add(kFirst);

    struct Case {
        const char* what;
        u64 cycles;
        bool halted;
        u32 pc;
        bool irq;
        int answer;
        u64 entries;
    };
    constexpr Case kCases[] = {
        {"unchanged", 10, false, kFirst, false, 0, 0},
        {"the deadline reached", 1000, false, kFirst, false, 0, 0},
        {"halted", 10, true, kFirst, false, 0, 0},
        {"R15 moved to an instruction that runs alone", 10, false, kAlone, false, 0, 0},
        {"an interrupt to take", 10, false, kFirst, true, 1, 1},
    };
    // From here the full check would refuse whatever it is asked. The row that moves R15 to the
    // load still answers 0, which shows that the decision made at the begin is used.
    g_full_answer = false;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        // The halt must come after the begin: a slice begun on a halted console does not decide
        // its first instruction in advance.
        console->io.halted = false;
        begin_slice_at(kFirst, ARM_MODE_SYS);
        g_runtime_cycles = c.cycles;
        console->io.halted = c.halted;
        g_cpu.R[15] = c.pc;
        if (c.irq) flag_vblank();
        const u64 entries = g_runtime_irq_entries;
        EXPECT_EQ(runtime_should_yield(), c.answer);
        EXPECT_EQ(g_runtime_irq_entries - entries, c.entries);
        // The instruction decided: the next test ends the slice at a halt or the deadline.
        if (c.answer == 0 && (c.halted || c.cycles >= 1000)) {
            EXPECT_EQ(runtime_should_yield(), 1);
        }
    }
}

// A closed run's begin skips only the tests its run vouches for: whatever else keeps the
// first instruction from being decided keeps the closed begin from it too.
TEST_F(RuntimeSlices, ClosedBeginDecidesTheFirstInstructionAsTheGeneralBegin) {
    constexpr u32 kFirst = 0x08000020;
    constexpr u32 kOther = 0x08000024;
    put_rom_word(kOther, 0xE2800001);  // an add never asked about
    remember_passed_add(kFirst);
    // The same bytes at another host address. The row using it expects no decision, so remembered
    // answers go with the image the bus points at and not with its contents.
    const std::vector<u8> copy = rom;

    struct Case {
        const char* what;
        u64 cycles;
        u32 pc;
        bool halted;
        bool irq;
        bool other_image;
        bool suspended;
        bool decided;
    };
    constexpr Case kCases[] = {
        {"a passed instruction", 10, kFirst, false, false, false, false, true},
        {"the deadline reached", 1000, kFirst, false, false, false, false, false},
        {"an instruction not passed before", 10, kOther, false, false, false, false, false},
        {"halted", 10, kFirst, true, false, false, false, false},
        {"an interrupt pending", 10, kFirst, false, true, false, false, false},
        {"another image", 10, kFirst, false, false, true, false, false},
        {"a suspended dispatch", 10, kFirst, false, false, false, true, false},
    };
    // What a begin leaves in the session. The closed begin must match the general one in all five
    // values, including where the first instruction is left undecided.
    struct Begun {
        bool slice;
        bool started;
        u64 deadline;
        u64 open_until;
        u64 quick_until;
        bool operator==(const Begun&) const = default;
    };
    // Builds the whole starting state again for each begin, so the second does not see what the
    // first left behind. The return-yield call clears any suspension and therefore has to precede
    // the line that sets one for the case.
    const auto begin = [&](const Case& c, bool closed) {
        vantle::runtime_set_return_yield(true);
        console->write16(0x200, 0);
        console->io.halted = c.halted;
        if (c.irq) flag_vblank();
        console->bus->rom_data = c.other_image ? copy.data() : rom.data();
        vantle::session_state().dispatch_suspended = c.suspended;
        g_cpu.cpsr = ARM_MODE_SYS;
        g_cpu.R[15] = c.pc;
        g_runtime_cycles = c.cycles;
        if (closed) vantle::runtime_session_begin_closed_slice(1000);
        else vantle::runtime_session_begin_slice(1000);
        const vantle::SessionState& s = vantle::session_state();
        // Taken before the halt and the image are put back, so that the record shows the session
        // as the begin left it.
        const Begun begun{s.slice, s.instruction_started, s.slice_deadline, s.slice_open_until,
                          g_runtime_slice_quick_until};
        console->io.halted = false;
        console->bus->rom_data = rom.data();
        return begun;
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        const Begun general = begin(c, false);
        EXPECT_EQ(general.started, c.decided);
        // A decided first instruction opens the quick range up to the deadline of 1,000; an
        // undecided one leaves it at 0, so that the next question takes the longer path.
        EXPECT_EQ(general.quick_until, c.decided ? 1000u : 0u);
        EXPECT_TRUE(begin(c, true) == general);
    }
}

TEST_F(RuntimeSlices, UnsafeInstructionRunsAloneAndEndsTheSlice) {
    // The load goes to the full check and is refused. As the slice's first instruction it must
    // still run, or the console would make no progress; it then runs alone.
    g_full_answer = false;
    g_cpu.cpsr = ARM_MODE_SYS | ARM_PSR_T;
    g_cpu.R[15] = 0x08000010;
    put_thumb(0x08000010, 0x6808);
    vantle::runtime_session_begin_slice(1000);
    EXPECT_EQ(runtime_should_yield(), 0) << "first: runs alone";
    // From here the end of the slice is reported as an answer of 1 and not thrown as an exception.
    vantle::runtime_set_return_yield(true);
    g_cpu.R[15] = 0x08000012;
    put_thumb(0x08000012, 0x3001);
    // An add would pass by itself. The answer is 1 only because the refused load already stopped
    // the slice, and the pc kept for the resume is this instruction, which has not run.
    EXPECT_EQ(runtime_should_yield(), 1) << "the stopped slice ends before the next";
    EXPECT_EQ(vantle::session_state().suspended_pc, 0x08000012u);
}

TEST_F(RuntimeSlices, ReturnYieldSuspensionStopsEveryDispatch) {
    vantle::runtime_set_return_yield(true);
    vantle::runtime_session_begin_instruction();
    g_cpu.cpsr = ARM_MODE_SYS | ARM_PSR_T;
    // The first instruction of the dispatched code loads through R1, so it needs a readable
    // address.
    g_cpu.R[1] = 0x03000100;
    runtime_dispatch(fixture::kForm);
    EXPECT_EQ(g_cpu.R[15], 0x08000402u) << "one instruction, then the suspension";
    EXPECT_TRUE(vantle::session_state().dispatch_suspended);
    EXPECT_EQ(runtime_should_yield(), 1);
    fixture::g_entered.clear();
    runtime_dispatch(0x08000100);
    EXPECT_TRUE(fixture::g_entered.empty()) << "dispatch resolves to nothing while suspended";
    // Setting the mode again is what lifts the suspension. Without it the dispatch below would
    // again return without entering anything.
    vantle::runtime_set_return_yield(true);
    EXPECT_FALSE(vantle::session_state().dispatch_suspended) << "cleared by the session";
    vantle::runtime_session_begin_instruction();
    runtime_dispatch(0x08000100);
    EXPECT_EQ(fixture::entered_names(), std::vector<std::string>{"thumb_0100"});
}

TEST_F(RuntimeSlices, YieldExceptionUnwindsGeneratedFrames) {
    g_cpu.cpsr = ARM_MODE_SYS | ARM_PSR_T;
    // R1 points at the word the code loads and stores, and R2 holds the address of the callee with
    // bit 0 set for THUMB.
    g_cpu.R[1] = 0x03000100;
    g_cpu.R[2] = fixture::kFormTarget | 1;
    console->bus->write32(0x03000100, 41);
    // ldr 3, adds 1, str 2, bl 4: the callee's adds starts at 10 and its bx at 11.
    vantle::runtime_session_begin_slice(11);
    bool yielded = false;
    try {
        runtime_dispatch(fixture::kForm);
    } catch (const vantle::RuntimeDispatchYield&) {
        yielded = true;
    }
    ASSERT_TRUE(yielded);
    EXPECT_EQ(g_cpu.R[15], 0x08000502u) << "stopped at the callee's bx";
    // The 41 in memory becomes 42 by the caller's add, and the callee adds 100 to give 142. The
    // callee's add has run once and nothing after it has.
    EXPECT_EQ(g_cpu.R[0], 142u);
    EXPECT_EQ(g_runtime_cycles, 11u);
    EXPECT_EQ(runtime_call_stack_depth(), 1u) << "the caller's return address stays for the resume";
    // The return address follows the two-halfword bl: the load is at 0x08000400, the add at
    // 0x08000402, the store at 0x08000404 and the bl at 0x08000406, which gives 0x0800040A.
    EXPECT_EQ(runtime_call_stack_data()[0], 0x0800040Au);
    // Unlike the return-yield mode, unwinding by exception leaves no suspension to clear before
    // the next slice.
    EXPECT_FALSE(vantle::session_state().dispatch_suspended);
    EXPECT_FALSE(vantle::clock_state().in_device_tick);

    // The session swaps the console out and back in, then goes on at the bx.
    RuntimeArmContext saved;
    vantle::runtime_capture_arm_context(saved);
    vantle::runtime_restore_arm_context(saved);
    EXPECT_EQ(vantle::call_stack_hostless_mark(), 1u);
    vantle::runtime_session_begin_slice(1000);
    EXPECT_EQ(runtime_should_yield(), 0);
    // The resumed bx runs without the native frame that made the call. The entry on the call stack
    // is what identifies the return, and matching it removes it, taking the depth from 1 to 0.
    EXPECT_EQ(runtime_call_should_return(g_cpu.R[14]), 1) << "the return finds its entry";
    EXPECT_EQ(runtime_call_stack_depth(), 0u);
}

TEST_F(RuntimeSlices, RamDispatchBoundary) {
    vantle::runtime_session_begin_slice(1000);
    vantle::runtime_session_ram_dispatch_boundary(0x03000200);
    EXPECT_FALSE(vantle::session_state().slice) << "before the first instruction: RAM code runs as one";
    // Set by hand to stand for a slice that has already run an instruction. The boundary then ends
    // the slice by exception, with R15 at the RAM target so that the resume starts there.
    vantle::session_state().instruction_started = true;
    EXPECT_THROW(vantle::runtime_session_ram_dispatch_boundary(0x03000200), vantle::RuntimeDispatchYield);
    EXPECT_EQ(g_cpu.R[15], 0x03000200u);
}

// ---- private memory and native regions ----

bool own_everything(const void*, const gba::GbaBus&) { return true; }

class RuntimeRegions : public RuntimeSlices {
protected:
    void SetUp() override {
        RuntimeSlices::SetUp();
        // Interrupts are masked because a private-memory region refuses to begin while they are
        // enabled.
        g_cpu.cpsr = ARM_MODE_SYS | ARM_PSR_I;
        g_runtime_cycles = 100;
        // The clock stands at 100 and the owner's deadline at 600, which leaves 500 cycles. That
        // is why a budget of 501 is refused below and one of 16 fits.
        vantle::runtime_session_private_memory_owner(this, 100 + 500, &own_everything);
    }
    RuntimeNativeRegion region{};
};

TEST_F(RuntimeRegions, PrivateMemoryBeginRefusals) {
    struct Case {
        const char* what;
        u32 budget;
        std::function<void()> spoil;
    };
    const Case cases[] = {
        {"budget 0", 0, [] {}},
        {"budget above 65,536", 0x10001, [] {}},
        {"deadline closer than the budget", 501, [] {}},
        {"interrupts enabled", 16, [] { g_cpu.cpsr = ARM_MODE_SYS; }},
        {"event tracing", 16, [] { g_runtime_trace_enabled = 1; }},
        {"forced interpretation", 16, [] { g_force_interp = 1; }},
        {"an instruction already started", 16, [] { vantle::session_state().instruction_started = true; }},
        {"halted", 16, [this] { console->bus->io.halted = true; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.spoil();
        EXPECT_FALSE(vantle::runtime_session_private_memory_begin(region, c.budget));
        // Each spoiled condition is undone, whichever row set it. The final begin succeeds only if
        // nothing is left over, which also shows that the refusals came from the conditions and
        // not from the region.
        g_cpu.cpsr = ARM_MODE_SYS | ARM_PSR_I;
        g_runtime_trace_enabled = 0;
        g_force_interp = 0;
        vantle::session_state().instruction_started = false;
        console->bus->io.halted = false;
    }
    EXPECT_TRUE(vantle::runtime_session_private_memory_begin(region, 16));
}

TEST_F(RuntimeRegions, PrivateMemorySettles) {
    ASSERT_TRUE(vantle::runtime_session_private_memory_begin(region, 16));
    region.cpu.R[0] = 5;
    region.cpu.R[15] = 0x03000040;
    region.cpu.cpsr = ARM_MODE_SYS | ARM_PSR_I;
    // The region carries the wait states it ran under, and the settlement is given those currently
    // in force.
    region.waits = g_runtime_waits;
    // The whole budget of 16 is used, which moves the clock from 100 to 116. The three memory
    // accesses move the idle epoch by three.
    region.elapsed_cycles = 16;
    region.memory_accesses = 3;
    const u64 epoch = vantle::clock_state().idle_disturb_epoch;
    vantle::runtime_session_private_memory_end(region);
    EXPECT_EQ(g_cpu.R[0], 5u);
    EXPECT_EQ(g_cpu.R[15], 0x03000040u);
    EXPECT_EQ(g_runtime_cycles, 116u);
    EXPECT_EQ(vantle::clock_state().idle_disturb_epoch, epoch + 3);
    EXPECT_TRUE(vantle::session_state().slice_stopped);
    EXPECT_EQ(region.bus, nullptr) << "released";
}

TEST_F(RuntimeRegions, BadSettlementsStop) {
    // The threadsafe style runs the death test in a newly started process that repeats the test up
    // to this point. The parent's region is therefore never settled by these statements.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ASSERT_TRUE(vantle::runtime_session_private_memory_begin(region, 16));
    region.elapsed_cycles = 15;
    EXPECT_DEATH(vantle::runtime_session_private_memory_end(region), "runtime: invalid private-memory settlement");
    EXPECT_DEATH(runtime_native_region_end(nullptr), "runtime: invalid native-region settlement");
}

TEST_F(RuntimeRegions, NativeRegionChargesLikeATick) {
    // Native regions are open only outside session execution and without a resumable context, both
    // of which the fixture had set up. The word checked below turns to 1 once they are gone.
    vantle::runtime_session_execution(false);
    vantle::runtime_set_resumable_context(nullptr);
    EXPECT_EQ(g_runtime_native_region_context, 1);
    // A reset sound unit, switched on, has its first sample event one cycle away.
    console->bus->audio.master_enable = true;
    // The sound unit was switched on behind the runtime's back, so the distance to the next device
    // event has to be worked out again before the region is asked for.
    runtime_resync_horizon();
    EXPECT_EQ(runtime_native_region_begin(&region, 4, 0x08000000, 1), 0) << "the next device event is one cycle away";
    // Pass it so that the region's 12 cycles fit before the next device event.
    runtime_tick(1);
    runtime_resync_horizon();
    // Filled in by hand in place of a begin. The tick above brought the clock from 100 to 101, and
    // the region's 12 cycles take it to 113.
    region.bus = console->bus.get();
    region.begin_cycles = g_runtime_cycles;
    region.budget = 12;
    region.elapsed_cycles = 12;
    region.cpu.cpsr = ARM_MODE_SYS;
    region.cpu.R[15] = 0x08000020;
    region.waits = g_runtime_waits;
    runtime_native_region_end(&region);
    EXPECT_EQ(g_runtime_cycles, 113u);
    EXPECT_EQ(vantle::clock_state().pending_cycles, 12u) << "owed to the devices as a tick owes them";
    EXPECT_EQ(g_cpu.R[15], 0x08000020u);
    vantle::runtime_session_execution(true);
    EXPECT_EQ(g_runtime_native_region_context, 0) << "gated off in session execution";
}

}  // namespace

namespace {

bool always_safe(const gba::GbaBus&, const ArmCpuState&) { return true; }

// Two consoles take turns in slices of about 40 cycles, as a multiplayer session runs them:
// each turn binds a console, restores its contexts, runs generated code until the slice ends
// by the yield exception, and captures the contexts again. Five turns each, from the spin loop.
void take_turns_in_slices(RuntimeArmContext (&arm)[2], RuntimeTimingContext (&timing)[2]) {
    vantle::runtime_install_slice_safe_check(&always_safe);
    runtime_select_native_program(&fixture::kProgram);
    Console consoles[2];
    // Only the mode and the starting pc are set here, so R0 keeps what the caller put in it and
    // the two consoles can be told apart afterwards.
    for (int c = 0; c < 2; ++c) {
        arm[c].cpu.cpsr = ARM_MODE_SYS;
        arm[c].cpu.R[15] = fixture::kSpin;
    }
    vantle::runtime_session_execution(true);
    for (int turn = 0; turn < 5; ++turn) {
        for (int c = 0; c < 2; ++c) {
            // The console and both its contexts are in place before the slice begins, because the
            // deadline is counted from the clock just restored. With the order reversed it would
            // be measured on the other console's clock.
            vantle::set_active_bus(consoles[c].bus.get());
            vantle::set_active_ppu(consoles[c].ppu.get());
            vantle::runtime_restore_arm_context(arm[c]);
            vantle::runtime_restore_timing_context(timing[c]);
            vantle::runtime_set_resumable_context(&arm[c]);
            vantle::runtime_session_begin_slice(g_runtime_cycles + 40);
            // Return-yield is not set, so the slice ends by exception. It stops at the first
            // instruction boundary at or after the deadline, which is why the callers expect at
            // least 200 cycles after five turns and not exactly 200.
            EXPECT_THROW(runtime_dispatch(g_cpu.R[15]), vantle::RuntimeDispatchYield);
            vantle::runtime_capture_arm_context(arm[c]);
            vantle::runtime_capture_timing_context(timing[c]);
        }
    }
    vantle::runtime_set_resumable_context(nullptr);
    vantle::runtime_session_execution(false);
    vantle::runtime_install_slice_safe_check(nullptr);
}

TEST_F(RuntimeContexts, TwoConsolesTakeTurnsInSlices) {
    RuntimeArmContext arm[2];
    RuntimeTimingContext timing[2];
    arm[0].cpu.R[0] = 0;
    // A different start for each console. Had the registers leaked from one to the other, the
    // difference of 1,000 would not survive the turns.
    arm[1].cpu.R[0] = 1000;
    take_turns_in_slices(arm, timing);
    EXPECT_EQ(timing[0].cycles, timing[1].cycles) << "each console keeps its own clock";
    EXPECT_GE(timing[0].cycles, 5u * 40);
    EXPECT_EQ(arm[0].cpu.R[0], arm[1].cpu.R[0] - 1000) << "and its own registers";
    // The add takes one cycle and the branch three, and rounding up covers a stop between them: at
    // cycle 200 there have been 50 adds, at cycle 201 the 51st is done.
    EXPECT_EQ(arm[0].cpu.R[0], (timing[0].cycles + 3) / 4) << "one add per 4-cycle iteration";
    EXPECT_EQ(arm[0].cpu.R[15], arm[1].cpu.R[15]);
}

// The inline tick of session execution adds a charge to the clock alone when the session tick
// word says so; a discounted console's word is 0, so its ticks take runtime_tick and are
// divided. Each step below leaves the word right for the console bound.
TEST_F(RuntimeContexts, SessionTickWordFollowsTheDiscount) {
    Console console;
    vantle::set_active_bus(console.bus.get());
    vantle::set_active_ppu(console.ppu.get());
    RuntimeTimingContext plain;
    RuntimeTimingContext discounted;
    discounted.cycle_discount_shift = 3;
    auto other = std::make_unique<vantle::RuntimeState>();
    // Filled by the step that binds the other record and used by the step after it, so the steps
    // depend on their order and cannot be run separately.
    vantle::RuntimeState* session = nullptr;
    struct Step {
        const char* what;
        std::function<void()> act;
        u32 word;
    };
    // The word must follow each way the discount, the bound record or session execution can
    // change. The expected values alternate between 0 and 1 almost throughout, so a step that
    // forgets to update the word leaves the wrong one behind.
    const Step steps[] = {
        {"outside session execution", [] {}, 0},
        {"session execution entered", [] { vantle::runtime_session_execution(true); }, 1},
        {"a discounted console restored", [&] { vantle::runtime_restore_timing_context(discounted); }, 0},
        {"a plain console restored", [&] { vantle::runtime_restore_timing_context(plain); }, 1},
        {"a record outside session execution bound", [&] { session = vantle::runtime_bind_state(other.get()); }, 0},
        {"the session's record bound again", [&] { vantle::runtime_bind_state(session); }, 1},
        {"a discounted console restored", [&] { vantle::runtime_restore_timing_context(discounted); }, 0},
        {"the discount alone taken off", [] { vantle::runtime_restore_cycle_discount(0, 0); }, 1},
        {"the discount alone put on", [] { vantle::runtime_restore_cycle_discount(2, 1); }, 0},
        {"a plain console bound", [&] { vantle::runtime_bind_console(*console.bus, *console.ppu, plain); }, 1},
        {"a discounted console bound", [&] { vantle::runtime_bind_console(*console.bus, *console.ppu, discounted); }, 0},
        {"session execution left", [] { vantle::runtime_session_execution(false); }, 0},
    };
    for (const Step& step : steps) {
        step.act();
        EXPECT_EQ(g_runtime_session_ticks, step.word) << step.what;
    }
    vantle::runtime_session_execution(false);
}

TEST_F(RuntimeContexts, DiscountedConsoleTakesTurnsInSlicesOnItsOwnClock) {
    RuntimeArmContext arm[2];
    RuntimeTimingContext timing[2];
    timing[1].cycle_discount_shift = 1;  // each 4-cycle iteration takes 2 of its clock
    take_turns_in_slices(arm, timing);
    EXPECT_GE(timing[0].cycles, 5u * 40);
    // The slice length is measured on the discounted clock as well, so this console runs about
    // twice as many iterations in its 200 cycles as the plain one.
    EXPECT_GE(timing[1].cycles, 5u * 40);
    EXPECT_EQ(arm[0].cpu.R[0], (timing[0].cycles + 3) / 4) << "one add per 4-cycle iteration";
    // The add's cycle carries (its clock stands at 2k - 2 after the k-th add), the branch's
    // three make the iteration's two.
    EXPECT_EQ(arm[1].cpu.R[0], timing[1].cycles / 2 + timing[1].cycle_discount_carry)
        << "one add per 2 cycles of the discounted clock";
    EXPECT_EQ(timing[1].cycle_discount_shift, 1u);
}

}  // namespace
