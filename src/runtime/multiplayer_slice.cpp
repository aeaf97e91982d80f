// Session execution of a multiplayer session: the yield test that stops native execution at a
// safe instruction boundary (one instruction, or a slice of simple instructions up to a cycle
// deadline), the boundary before RAM code, private-memory regions that run one console
// natively without its partners, and the settlement of native regions. Guest thread only.
#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "armv4t/register_only.h"
#include "gba/bus.h"
#include "gba/ppu.h"
#include "runtime/hooks.h"
#include "runtime/inline_paths.h"
#include "runtime/runtime_internal.h"

extern "C" {
int g_runtime_native_region_context = 1;
u32 g_runtime_session_ticks = 0;
u64 g_runtime_slice_quick_until = 0;
u32 g_runtime_slice_passed[RUNTIME_SLICE_PASSED_SLOTS] = {};
}

namespace vantle {

namespace {

constexpr u32 kMaxPrivateBudget = 0x10000;

SliceSafeCheck g_slice_safe_check = nullptr;
bool g_check_passes_simple_arm = false;

// Cartridge instructions the quick test passed, keyed by address with the THUMB state in bit 0
// (0: none), while the owner keeps the image `rom` as it is. Nearly every instruction of a
// slice asks the quick test, and most ask it again in a later slice.
// The slots are generated code's (g_runtime_slice_passed), which reads them inline.
struct CartridgeAnswers {
    static constexpr u32 kSlots = RUNTIME_SLICE_PASSED_SLOTS;
    bool kept = false;
    const u8* rom = nullptr;  // the image answered for; null while no slot is filled
    u32 (&passed)[kSlots] = g_runtime_slice_passed;
    // Those it refused, the same way, once an image is answered for: the full check's
    // instructions skip the decode.
    u32 refused[kSlots] = {};

    static bool cartridge(u32 pc) { return pc - 0x08000000u < 0x06000000u; }
    static u32 slot(u32 pc) { return (pc >> 1) & (kSlots - 1); }
    void forget(bool keep) {
        kept = keep;
        g_runtime_slice_quick_until = 0;
        if (rom == nullptr) return;
        rom = nullptr;
        std::fill(std::begin(passed), std::end(passed), 0u);
        std::fill(std::begin(refused), std::end(refused), 0u);
    }
};
CartridgeAnswers g_cartridge_answers;

// Whether the instruction at R[15] may run inside a slice without the full check.
bool quick_simple_decoded(const gba::GbaBus& bus) {
    const u32 pc = g_cpu.R[15];
    if ((g_cpu.cpsr & ARM_PSR_T) != 0) {
        if ((pc & 1) != 0 || (pc >> 24) < 0x08 || (pc >> 24) > 0x0D || bus.rom_data == nullptr) return false;
        const u64 offset = pc & 0x01FFFFFF;
        if (offset + 2 > bus.rom_size) return false;
        return armv4t::register_only_thumb(static_cast<u16>(bus.rom_data[offset] | (bus.rom_data[offset + 1] << 8)));
    }
    if ((pc & 3) != 0) return false;
    const u8* p = nullptr;
    const u32 region = pc >> 24;
    if (region == 0x03) {
        p = bus.iwram + (pc & (gba::GbaBus::kIwramBytes - 1));
    } else if (g_check_passes_simple_arm && region >= 0x08 && region <= 0x0D && bus.rom_data != nullptr) {
        const u64 offset = pc & 0x01FFFFFF;
        if (offset + 4 > bus.rom_size) return false;
        p = bus.rom_data + offset;
    } else {
        return false;
    }
    // Cartridge words come here only under a check that passes simple ARM words: it passes
    // multiplies too (the session's own does).
    return armv4t::register_only_arm(u32{p[0]} | (u32{p[1]} << 8) | (u32{p[2]} << 16) | (u32{p[3]} << 24),
                      region != 0x03);
}

inline bool quick_simple(const gba::GbaBus& bus) {
    const u32 pc = g_cpu.R[15];
    if (!CartridgeAnswers::cartridge(pc)) return quick_simple_decoded(bus);
    CartridgeAnswers& a = g_cartridge_answers;
    const u32 key = pc | ((g_cpu.cpsr & ARM_PSR_T) != 0 ? 1u : 0u);  // never 0 in the cartridge
    const u32 slot = CartridgeAnswers::slot(pc);
    u32& passed = a.passed[slot];
    if (passed == key && a.rom == bus.rom_data) return true;
    if (a.refused[slot] == key && a.rom == bus.rom_data) return false;
    if (!quick_simple_decoded(bus)) {
        // Kept only for the image answered for already: a refusal claims none.
        if (a.kept && a.rom == bus.rom_data && a.rom != nullptr) a.refused[slot] = key;
        return false;
    }
    // A cartridge instruction passes only with an image; one image is answered for at a time.
    if (a.kept && (a.rom == nullptr || a.rom == bus.rom_data)) {
        a.rom = bus.rom_data;
        passed = key;
    }
    return true;
}

void refresh_bios_open_bus(gba::GbaBus& bus) {
    const u32 pc = g_cpu.R[15];
    if (pc <= 0x3FFF) bus.bios_open_bus = bus.prefetch_word(pc, (g_cpu.cpsr & ARM_PSR_T) != 0);
}

[[gnu::noinline]] bool take_interrupt() {
    runtime_irq(g_cpu.R[15]);
    return session_state().dispatch_suspended;
}

// Delivers a pending interrupt before the instruction; true when that suspended dispatch.
// Asked before nearly every instruction of a slice, so the common answer stays inline.
inline bool interrupt_suspends(const gba::GbaBus& bus) {
    if ((g_cpu.cpsr & ARM_PSR_I) != 0 || !bus.io.irq_pending()) return false;
    return take_interrupt();
}

// A hook a dispatch between a slice's instructions could run (a closed run has none).
[[gnu::always_inline]] inline bool dispatch_runs_hooks(const SessionState& s) {
    return g_runtime_fn_entry_hook != nullptr ||
           (g_runtime_observed_pc_count != 0 && g_runtime_dispatch_observer != nullptr) ||
           (s.resumable_context != nullptr && s.resumable_context->dispatch_filter != nullptr);
}

// The console's part of quick_answer_holds: the slice open, no suspension, halt or pending
// interrupt, and the image answered for.
[[gnu::always_inline]] inline bool quick_state_holds(const SessionState& s, const gba::GbaBus& bus) {
    return s.slice_open_until != 0 && !s.dispatch_suspended && !bus.io.halted &&
           g_cartridge_answers.rom == bus.rom_data && g_cartridge_answers.rom != nullptr && !bus.io.irq_pending();
}

// Nothing the instructions of a slice that the quick test passed can change: they touch no
// memory, so no halt, interrupt flag or image changes under them, and a dispatch between them
// runs no hook that could.
[[gnu::always_inline]] inline bool quick_answer_holds(const SessionState& s, const gba::GbaBus& bus) {
    return !dispatch_runs_hooks(s) && quick_state_holds(s, bus);
}

// The slice stays open up to its deadline; generated code answers by itself for cartridge
// instructions passed before while the instruction about to run is one the quick test passed.
void open_slice(SessionState& s, const gba::GbaBus& bus, bool quick) {
    s.slice_open_until = s.slice_stopped ? 0 : s.slice_deadline;
    g_runtime_slice_quick_until = quick && quick_answer_holds(s, bus) ? s.slice_open_until : 0;
}

// A slice's first instruction decided as it began, and the RAM-write epoch then (each yield
// test counts one).
struct FirstDecision {
    bool made = false;
    u32 begin_epoch = 0;
};
FirstDecision g_first_decision;

void close_slice(SessionState& s) {
    s.slice_open_until = 0;
    g_runtime_slice_quick_until = 0;
    g_first_decision.made = false;
}

// A slice whose first instruction is a cartridge instruction passed before, with nothing to
// take or stop for, runs it as the yield test would decide at it, so generated code's own
// test answers that one too. The dispatch that follows the begin comes to R[15] untouched.
// `closed`: the caller's run vouches for session execution, a bound console and no hooks.
[[gnu::always_inline]] inline void decide_first_instruction(SessionState& s, bool closed) {
    const gba::GbaBus* bus = active_bus();
    if (closed) {
        assert(s.execution && bus != nullptr && !dispatch_runs_hooks(s));
    } else if (!s.execution || bus == nullptr) {
        return;
    }
    if (s.slice_deadline <= g_runtime_cycles) return;
    const u32 pc = g_cpu.R[15];
    const u32 key = pc | ((g_cpu.cpsr & ARM_PSR_T) != 0 ? 1u : 0u);
    if (!CartridgeAnswers::cartridge(pc) || g_cartridge_answers.passed[CartridgeAnswers::slot(pc)] != key) return;
    s.slice_open_until = s.slice_deadline;
    if (closed ? !quick_state_holds(s, *bus) : !quick_answer_holds(s, *bus)) {
        s.slice_open_until = 0;
        return;
    }
    s.instruction_started = true;
    g_runtime_slice_quick_until = s.slice_open_until;
    g_first_decision = {true, g_runtime_ram_write_epoch};
}

[[gnu::noinline]] void take_back_first_decision(SessionState& s) {
    s.instruction_started = false;
    close_slice(s);
}

// A question asked while no yield test has run since the begin (the epoch moved by `counted`,
// the asking test's own count, alone) comes before the first instruction: the decision is
// taken back and made as it always was. Most slices' last question finds it still made.
inline void review_first_decision(SessionState& s, u32 counted) {
    if (!g_first_decision.made) return;
    g_first_decision.made = false;
    if (g_runtime_ram_write_epoch == g_first_decision.begin_epoch + counted) [[unlikely]]
        take_back_first_decision(s);
}

// Out of line: the yield test's common answers stay small enough to be inlined.
[[gnu::noinline]] void reopen_quick_answers(const SessionState& s, const gba::GbaBus& bus) {
    g_runtime_slice_quick_until = quick_answer_holds(s, bus) ? s.slice_open_until : 0;
}

// The instruction runs alone and ends the slice.
int run_alone(SessionState& s, gba::GbaBus* bus) {
    if (bus != nullptr) {
        if (interrupt_suspends(*bus)) return 1;
        refresh_bios_open_bus(*bus);
    }
    s.instruction_started = true;
    s.slice_stopped = true;
    close_slice(s);
    return 0;
}

[[noreturn]] void bad_settlement(const char* what) { runtime_fatal(96, "runtime: invalid %s settlement\n", what); }

// Moves a settled region's registers, waits, disturbances and bus context into the runtime.
void take_region(RuntimeNativeRegion& region) {
    for (int r = 0; r < 15; ++r) g_cpu.R[r] = region.cpu.R[r];
    store_guest_pc(region.cpu.R[15]);
    g_cpu.cpsr = region.cpu.cpsr;
    gba::GbaBus::note_wait_rows_written();
    g_runtime_waits = region.waits;
    runtime_native_region_settle_bus(region.memory_accesses, region.bus_pc, region.bus_pc_valid);
    region.bus = nullptr;
}

}  // namespace

void runtime_install_slice_safe_check(SliceSafeCheck check, bool passes_simple_arm) {
    g_slice_safe_check = check;
    g_check_passes_simple_arm = check != nullptr && passes_simple_arm;
    // The ARM answers depend on what the check passes.
    g_cartridge_answers.forget(g_cartridge_answers.kept);
}

void runtime_session_keep_cartridge_answers() {
    if (session_state().execution) g_cartridge_answers.forget(true);
}

SliceSafeCheck runtime_slice_safe_check() { return g_slice_safe_check; }

bool multiplayer_slice_safe_full(const gba::GbaBus& bus, const ArmCpuState& cpu) {
    return g_slice_safe_check != nullptr && g_slice_safe_check(bus, cpu);
}

void runtime_session_execution(bool on) {
    SessionState& s = session_state();
    s.slice = false;
    s.slice_deadline = 0;
    s.slice_stopped = false;
    s.instruction_started = false;
    close_slice(s);
    s.private_memory_owner = nullptr;
    s.private_memory_deadline = 0;
    s.private_memory_owner_check = nullptr;
    s.banks_owner = nullptr;
    s.execution = on;
    g_cartridge_answers.forget(false);
    g_runtime_native_region_context = on ? 0 : 1;
    // Set again at each console's timing restore; a discount in force takes the full tick until then.
    g_runtime_session_ticks = on && g_runtime_cycle_discount_shift == 0u ? 1 : 0;
    refresh_inline_paths();
}

void runtime_session_begin_instruction() {
    SessionState& s = session_state();
    s.instruction_started = false;
    s.slice = false;
    close_slice(s);
}

namespace {

[[gnu::always_inline]] inline void begin_slice(u64 deadline, bool closed) {
    SessionState& s = session_state();
    s.instruction_started = false;
    s.slice = true;
    s.slice_stopped = false;
    s.slice_deadline = deadline;
    close_slice(s);
    decide_first_instruction(s, closed);
}

}  // namespace

void runtime_session_begin_slice(u64 deadline) { begin_slice(deadline, false); }

void runtime_session_begin_closed_slice(u64 deadline) { begin_slice(deadline, true); }

void runtime_session_ram_dispatch_boundary(u32 pc) {
    SessionState& s = session_state();
    if (!s.execution) return;
    review_first_decision(s, 0);
    if (s.instruction_started) {
        store_guest_pc(pc);
        throw RuntimeDispatchYield{};
    }
    s.slice = false;
    close_slice(s);
}

namespace {

[[gnu::noinline]] int should_yield_decided() {
    g_runtime_slice_quick_until = 0;
    if (runtime_dispatch_suspended()) return 1;
    SessionState& s = session_state();
    gba::GbaBus* bus = active_bus();
    if (s.slice && bus != nullptr) {
        // A slice that has begun ends at its deadline or stop whatever comes next: no decode.
        if (s.instruction_started && (s.slice_stopped || g_runtime_cycles >= s.slice_deadline || bus->io.halted))
            return runtime_suspend_dispatch();
        const bool quick = quick_simple(*bus);
        if (quick || multiplayer_slice_safe_full(*bus, g_cpu)) {
            if (interrupt_suspends(*bus)) return 1;
            s.instruction_started = true;
            open_slice(s, *bus, quick);
            refresh_bios_open_bus(*bus);
            return 0;
        }
    }
    if (s.instruction_started) return runtime_suspend_dispatch();
    return run_alone(s, bus);
}

}  // namespace

// Flattened: asked before nearly every guest instruction, nothing on the common path may
// stay a call.
[[gnu::flatten]] int session_should_yield() {
    // The common answers of a begun slice: its end at the deadline or a halt, and before it a
    // cartridge instruction passed before, with no interrupt to take (outside the BIOS, so no
    // open-bus value to latch). Anything else takes the whole test.
    SessionState& s = session_state();
    review_first_decision(s, 1);  // runtime_should_yield counted this test
    const gba::GbaBus* bus = active_bus();
    if (!s.dispatch_suspended && s.slice_open_until != 0) {
        if (g_runtime_cycles >= s.slice_open_until || bus == nullptr || bus->io.halted) return runtime_suspend_dispatch();
        const u32 pc = g_cpu.R[15];
        const CartridgeAnswers& a = g_cartridge_answers;
        const u32 key = pc | ((g_cpu.cpsr & ARM_PSR_T) != 0 ? 1u : 0u);
        if (CartridgeAnswers::cartridge(pc) && a.passed[CartridgeAnswers::slot(pc)] == key && a.rom == bus->rom_data &&
            ((g_cpu.cpsr & ARM_PSR_I) != 0 || !bus->io.irq_pending())) {
            if (g_runtime_slice_quick_until == 0) reopen_quick_answers(s, *bus);
            return 0;
        }
    }
    return should_yield_decided();
}

// ---- private memory ----

void runtime_session_private_memory_owner(const void* owner, u64 deadline, PrivateMemoryCheck check) {
    SessionState& s = session_state();
    s.private_memory_owner = owner;
    s.private_memory_deadline = deadline;
    s.private_memory_owner_check = check;
}

namespace {

// Anything that must see each instruction or access as it happens rules a region out.
bool instrumented(const gba::GbaBus& bus) {
    return g_runtime_shadow_tick != 0 || g_force_interp != 0 || g_runtime_force_interp_step_active != 0 ||
           g_runtime_force_interp_hook != nullptr || g_runtime_fn_entry_hook != nullptr || g_runtime_insn_trace != 0 ||
           g_runtime_trace_enabled != 0 || g_runtime_break_pc != 0 || g_runtime_bus_read_override != nullptr ||
           g_runtime_thumb_alu_imm_override != nullptr || bus.rom_read16_override != nullptr ||
           bus.rom_read32_override != nullptr || pc_sampler_running();
}

}  // namespace

bool runtime_session_private_memory_begin(RuntimeNativeRegion& region, u32 budget) {
    SessionState& s = session_state();
    gba::GbaBus* bus = active_bus();
    gba::GbaPpu* ppu = active_ppu();
    review_first_decision(s, 0);
    if (!s.execution || s.private_memory_owner_check == nullptr || s.instruction_started) return false;
    if (bus == nullptr || ppu == nullptr || !s.private_memory_owner_check(s.private_memory_owner, *bus)) return false;
    if (budget < 1 || budget > kMaxPrivateBudget || (g_cpu.cpsr & ARM_PSR_I) == 0) return false;
    if (s.private_memory_deadline < g_runtime_cycles || s.private_memory_deadline - g_runtime_cycles < budget) return false;
    if (instrumented(*bus)) return false;
    if (bus->write_observer != nullptr || bus->rom_mapper.active || bus->io.halted || bus->io.dma_cycle_debt != 0)
        return false;
    if (budget >= ppu->cycles_until_next_event() || budget >= bus->io.cycles_until_next_timer_event()) return false;
    region.bus = bus;
    region.budget = budget;
    region.begin_cycles = g_runtime_cycles;
    s.private_region = &region;
    return true;
}

void runtime_session_private_memory_end(RuntimeNativeRegion& region) {
    SessionState& s = session_state();
    gba::GbaBus* bus = active_bus();
    const u32 elapsed = region.elapsed_cycles;
    const bool valid = s.execution && bus != nullptr && region.bus == bus && g_runtime_cycles == region.begin_cycles &&
                       elapsed == region.budget && s.private_memory_deadline >= g_runtime_cycles &&
                       s.private_memory_deadline - g_runtime_cycles >= elapsed && (g_cpu.cpsr & ARM_PSR_I) != 0 &&
                       (region.cpu.cpsr & ARM_PSR_I) != 0;
    if (!valid) bad_settlement("private-memory");
    take_region(region);
    s.instruction_started = true;
    s.slice_stopped = true;
    close_slice(s);
    s.private_region = nullptr;
    g_runtime_cycles += discount_cycles(elapsed);
}

}  // namespace vantle

using namespace vantle;

extern "C" {

void runtime_native_region_end(RuntimeNativeRegion* region) {
    gba::GbaBus* bus = active_bus();
    const bool valid = region != nullptr && bus != nullptr && region->bus == bus &&
                       g_runtime_cycles == region->begin_cycles && region->elapsed_cycles <= region->budget &&
                       static_cast<s64>(region->elapsed_cycles) < clock_state().event_budget;
    if (!valid) bad_settlement("native-region");
    take_region(*region);
    // Charged as runtime_tick charges: session, shadow or the full device tick.
    runtime_tick(region->elapsed_cycles);
    if (runtime_state().hooks.host_service_installed && region->instruction_count > 1)
        count_host_service(region->instruction_count - 1);
}

}  // extern "C"
