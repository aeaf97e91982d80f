// C++ side of the runtime shared by its source files and the host: banking helpers, the
// active console, the call-return stack's C++ controls, execution contexts and session slices,
// the self-heal entry table and the guest-pc accessors. Generated code never includes this; it
// sees only runtime.h.
#pragma once

#include <cstdarg>

#include <atomic>
#include <string>
#include <vector>

#include "armv4t/cpu_state.h"
#include "common/types.h"
#include "runtime/native_region_records.h"
#include "runtime/runtime.h"
#include "runtime/runtime_state.h"

namespace gba {
class GbaBus;
class GbaPpu;
}  // namespace gba

namespace vantle {

// Bank of a mode value: FIQ 1, IRQ 2, SVC 3, ABT 4, UND 5; USR, SYS and invalid values 0.
u32 bank_index(u32 mode);

// True for USR and SYS, the two modes without an SPSR.
using armv4t::mode_has_no_spsr;

// Moves R8-R14 between the live registers and the bank slots when the mode changes from
// old_mode to new_mode. Callers decide whether the banks differ.
void bank_switch(ArmCpuState& cpu, u32 old_mode, u32 new_mode);

// ---- guest program counter ----
// The PC sampler thread reads R[15] while the guest thread runs. Generated code writes it with
// plain aligned 32-bit stores, which x86-64 and AArch64 perform atomically; the runtime's own
// writes go through store_guest_pc and the sampler reads through sample_guest_pc, so the pair
// is race-free in the C++ model while each compiles to a single ordinary move.
inline void store_guest_pc(u32 pc) { std::atomic_ref<u32>(g_cpu.R[15]).store(pc, std::memory_order_relaxed); }
inline u32 sample_guest_pc() { return std::atomic_ref<u32>(g_cpu.R[15]).load(std::memory_order_relaxed); }

// ---- fatal conditions ----
// Prints one formatted line to standard error, dumps the newest `dump_events` trace events and
// aborts. Every fatal runtime condition ends here.
[[noreturn]] void runtime_fatal(u32 dump_events, const char* format, ...) __attribute__((format(printf, 2, 3)));
[[noreturn]] void runtime_vfatal(u32 dump_events, const char* format, std::va_list args)
    __attribute__((format(printf, 2, 0)));

// Trace event kinds, in the numbering the event ring prints.
enum TraceKind : u32 {
    kTraceDispatch = 1,
    kTraceExchange = 2,  // generated code records it as 2u where it calls a bx-pc target by name
    kTraceSwi = 3,
    kTraceMemWrite = RUNTIME_TRACE_MEM_WRITE,
    kTraceBranch = RUNTIME_TRACE_BRANCH,
    kTraceIrq = 6,
    kTraceCall = 7,
    kTraceMemRead = 8,
    kTraceCodeMismatch = 9,
};

// ---- call-return stack ----
// Empties the stack (depth and host-less mark 0); the floor is left alone.
void call_stack_clear();
// Entries below the mark have no native frame behind them.
u32 call_stack_hostless_mark();
// Interrupt entry raises the floor to the depth and its return puts the old floor back;
// context restores set it with the restored entries.
void call_stack_set_floor(u32 floor);
// Cuts the stack back to `depth` (never grows it); the host-less mark follows it down.
void call_stack_set_depth(u32 depth);

// ---- guest time (device scheduling) ----
// With a discount shift every tick is divided by 2^shift (capped at 8); the remainder carries.
inline u32 discount_cycles(u32 n) {
    u32 shift = g_runtime_cycle_discount_shift;
    if (shift == 0) return n;
    if (shift > 8) shift = 8;
    ClockState& clock = clock_state();
    const u64 total = u64{n} + clock.cycle_discount_carry;
    clock.cycle_discount_carry = static_cast<u32>(total & ((1u << shift) - 1));
    return static_cast<u32>(total >> shift);
}
// Advances the console's devices by n cycles in chunks that never cross an event, handling
// each chunk's picture-unit events (render, timed DMA, latch, hooks, interrupts).
void tick_devices(gba::GbaBus& bus, gba::GbaPpu& ppu, u64 n);
// The same advance with no refresh of the inline paths, for a console that is not running.
void advance_console_devices(gba::GbaBus& bus, gba::GbaPpu& ppu, u64 n);
// Handles the picture-unit events of one chunk (the word gba::GbaPpu::tick returned).
void handle_ppu_events(gba::GbaBus& bus, gba::GbaPpu& ppu, u32 events);
// Sets the budget to the nearest device event, less what the devices are still owed.
void recompute_horizon(gba::GbaBus& bus, gba::GbaPpu& ppu);
// Hands the devices the cycles they are owed, then recomputes the horizon (tick_devices and
// recompute_horizon with one refresh of the inline words).
void flush_to_horizon(gba::GbaBus& bus, gba::GbaPpu& ppu);
// Takes the I/O block's DMA stall and charges it to the clock and the devices.
void charge_dma_stall(gba::GbaBus& bus, gba::GbaPpu& ppu);
// Pays the part of a stall a frame boundary cut off, again up to the frame's end at most; true
// while some of it is still owed.
bool pay_owed_stall(gba::GbaBus& bus, gba::GbaPpu& ppu);
// Before the CPU runs: pays what a cut stall still owes and then takes a pending interrupt, as
// the instruction that ran into the stall would have. True when the step ends here (still owed,
// or a frame boundary passed).
bool runtime_settle_owed_stall();
// The end of a tick once more, without cycles: a pending interrupt that the status lets in now
// is entered (not while a cut stall is owed, nor where the tick itself would not deliver it).
void runtime_deliver_pending_irq();
// Cycles the host loop may tick a halted CPU by: up to the device horizon, at least 1.
u32 runtime_cycles_until_device_event();
// Registers the idle-elision exit report when elision is on.
void register_idle_report();
// The cycle-probe line for `cycles` about to be added to the clock (when the window is set).
void cycle_probe(const char* event, u32 cycles);

// ---- dispatch ----
// A RAM-code template standing at `base` in guest memory.
struct RamTemplateHit {
    const RuntimeNativeRamTemplate* tmpl = nullptr;
    const RuntimeNativeRamEntry* entry = nullptr;
    u32 base = 0;
};
// The template of the selected program whose bytes stand at pc (RAM or cartridge code).
bool find_ram_template(u32 pc, bool thumb, RamTemplateHit* hit);
// Whether the code view shows nothing at any cartridge address now (the standard view over a
// cartridge with no mapped pages): no template stands there and the static tables serve it.
bool cartridge_code_hidden();
u32 active_template_count();
const RuntimeNativeProgram* selected_native_program();

// ---- yield and present in place ----
// Reads the settings through `lookup` (getenv in the runtime); bad values give the defaults.
YieldSettings read_yield_settings(const char* (*lookup)(const char* name));
// The settings in force (tests may change them).
inline YieldSettings& yield_settings() { return runtime_state().present.settings; }
// Whether, outside forced steps' hook check, runtime_should_yield can only act in the BIOS
// (its open-bus latch), when halted or while a present is due (a VBlank started since the last
// present): no session, quit, break point or hang watchdog. Only the host changes these, so a
// caller may ask once per run of steps and again after a present.
bool yield_acts_only_at_vblank();
bool in_frame_present_hook();
bool frame_present_quit_requested();

// ---- execution contexts ----
// The register-file side of one console of a multiplayer session. The filter and boundary
// callbacks belong to the context's owner.
struct RuntimeArmContext {
    ArmCpuState cpu{};
    std::vector<u32> call_stack;
    std::vector<RuntimeIrqContinuation> irq_continuations;
    std::vector<RuntimeSwiContinuation> swi_ledger;
    u32 call_floor = 0;
    u32 irq_nest_depth = 0;
    u32 irq_iret_depth = 0;
    u32 resume_pc = 0;
    u32 irq_from_halt = 0;
    u64 irq_entries = 0;
    int (*thumb_alu_imm_override)(u32 pc, u32 imm, u32* out) = nullptr;
    int (*bus_read_override)(u32 pc, u32 address, u32 width, u32 value, u32* out) = nullptr;
    int (*ram_dispatch_hook)(u32 pc, bool thumb) = nullptr;
    int (*ram_dispatch_filter)(u32 pc, bool thumb) = nullptr;
    void (*ram_dispatch_boundary)(u32 pc) = nullptr;
    int (*force_interp_hook)(u32 pc, bool thumb) = nullptr;
    void (*function_entry_hook)(u32 pc) = nullptr;
    bool (*bios_hle_hook)(u32 number, u32 region) = nullptr;
    int (*dispatch_filter)(u32 pc, bool thumb) = nullptr;
};

// Thrown by a suspension outside return-yield mode; the session runner catches it once every
// native guest frame has unwound.
struct RuntimeDispatchYield {};

// The guest's timing counters, captured and restored with a console.
struct RuntimeTimingContext {
    u64 cycles = 0;
    u64 vblank_starts = 0;
    u64 yielded_vblank_start = 0;
    u64 pending_cycles = 0;
    s64 event_budget = 0;
    u32 cycle_discount_shift = 0;
    u32 cycle_discount_carry = 0;
};

void runtime_capture_timing_context(RuntimeTimingContext& out);
// The first five values; the cycle discount stays.
void runtime_restore_timing_values(const RuntimeTimingContext& in);
// The cycle discount alone: its shift and the cycles it has carried so far.
void runtime_restore_cycle_discount(u32 shift, u32 carry);
// All seven, and the idle-loop sites are forgotten: the restored time is a different history.
void runtime_restore_timing_context(const RuntimeTimingContext& in);
// Makes bus and ppu the active console and restores its timing, with one refresh of the
// inline paths (set_active_bus, set_active_ppu and the restore each make their own).
void runtime_bind_console(gba::GbaBus& bus, gba::GbaPpu& ppu, const RuntimeTimingContext& timing);
// Ticks the active console's devices by n (nothing without a bus and picture unit).
void runtime_session_tick_devices(u32 n);
// Ticks a console that is not the running one; false (and nothing changed) when refused.
bool runtime_session_tick_owned_devices(gba::GbaBus& bus, gba::GbaPpu& ppu, RuntimeTimingContext& timing, u32 pc,
                                        u32 n);
// Whether such a tick of n cycles may run without binding the console.
bool session_ticks_unbound(const gba::GbaBus& bus, u32 n);
// The same tick for n cycles short of every event of the console's devices (the caller knows
// it; debug builds check), at a fraction of the cost; false when refused, as above.
bool runtime_session_count_owned_devices(gba::GbaBus& bus, gba::GbaPpu& ppu, u32 n);
// The same count for a caller that knows session_ticks_unbound holds (debug builds check);
// without `serial` the caller ticks the serial device itself.
void runtime_session_count_devices(gba::GbaBus& bus, gba::GbaPpu& ppu, u32 n, bool serial);

// Register file, call-return stack, ledgers, counters and hooks of the running console. A
// restore validates first (std::invalid_argument, nothing restored).
void runtime_capture_arm_context(RuntimeArmContext& out);
void runtime_restore_arm_context(const RuntimeArmContext& in);
// The validation alone (std::invalid_argument), and a restore without it for a context the
// caller has validated or captured since (debug builds validate again).
void runtime_validate_arm_context(const RuntimeArmContext& in);
void runtime_restore_valid_arm_context(const RuntimeArmContext& in);
// The software-interrupt ledger alone, for save states.
std::vector<RuntimeSwiContinuation> runtime_capture_swi_context();
void runtime_restore_swi_context(const std::vector<RuntimeSwiContinuation>& ledger);

// Whether the instruction at R[15] may run inside a multi-instruction slice (the linked
// consoles' full check). The multiplayer session installs it; without one every instruction
// that the quick test does not pass runs alone.
using SliceSafeCheck = bool (*)(const gba::GbaBus& bus, const ArmCpuState& cpu);
// `passes_simple_arm`: the check passes every ARM data-processing, multiply or branch word of the
// cartridge (the session's own does), so the quick test may answer for those too; a check
// that may refuse one of them leaves it false.
void runtime_install_slice_safe_check(SliceSafeCheck check, bool passes_simple_arm = false);
// The check installed now (null: none), so an installer can put it back.
SliceSafeCheck runtime_slice_safe_check();
bool multiplayer_slice_safe_full(const gba::GbaBus& bus, const ArmCpuState& cpu);

// An undefined instruction at pc takes the undefined-instruction exception (UND mode, LR the
// next instruction, R15 = 0x04) and ticks its entry, when a BIOS image is loaded to run its
// vector; false, with nothing changed, on a direct start.
bool runtime_enter_undefined(u32 pc, bool thumb);

// Dispatch suspension of multiplayer slices. When suspended, the query first puts the
// suspended pc back into R[15].
bool runtime_dispatch_suspended();
// Multiplayer session state: the console being run (null in normal play), how a suspension
// unwinds, and whether the session ticks the devices itself.
inline bool in_session_execution() { return session_state().execution; }
// Every write to g_cpu's banked registers (R13/R14 and SPSR of each bank, the two R8-R12
// sets) calls this: a console switch may then no longer skip copying them.
inline void note_banks_written() { session_state().banks_owner = nullptr; }
// Dispatch misses and forced interpretation are errors in a multiplayer session.
inline bool in_multiplayer_session() {
    const SessionState& s = session_state();
    return s.execution || s.resumable_context != nullptr;
}
void runtime_set_resumable_context(RuntimeArmContext* context);
bool runtime_has_resumable_context();
void runtime_set_return_yield(bool on);
// The owner's word that, until it says otherwise, every context a session execution restores
// or captures has no hook and nothing sets one: the switch leaves the hook words as they are
// (all null; debug builds check). Outside session execution every context's hooks are copied.
void runtime_session_hookless_run(bool on);
// Session execution on or off: the slice flags and the private-memory owner are cleared and
// native regions are gated off while it is on.
void runtime_session_execution(bool on);
// The owner keeps every cartridge image as it is until session execution ends, so the quick
// slice test may remember which cartridge instructions it passed (one image at a time).
void runtime_session_keep_cartridge_answers();
// Runs exactly one instruction next.
void runtime_session_begin_instruction();
// Runs instructions until the cycle deadline, an unsafe instruction or a stop.
void runtime_session_begin_slice(u64 deadline);
// The same begin for a caller whose run vouches that session execution is on, a console is
// bound and no dispatch hook, observer or filter is installed (debug builds check): the first
// instruction is decided without those tests.
void runtime_session_begin_closed_slice(u64 deadline);
// runtime_dispatch for the same caller, whose run also has no force-interpret or RAM dispatch
// hook and no suspended dispatch (debug builds check): the lookup skips those tests.
void runtime_dispatch_closed(u32 target);
// Called by dispatch before the RAM dispatch hook: the RAM code runs as one instruction, or
// the slice ends here when it has already begun one.
void runtime_session_ram_dispatch_boundary(u32 pc);
using PrivateMemoryCheck = bool (*)(const void* owner, const gba::GbaBus& bus);
void runtime_session_private_memory_owner(const void* owner, u64 deadline, PrivateMemoryCheck check);
bool runtime_session_private_memory_begin(RuntimeNativeRegion& region, u32 budget);
void runtime_session_private_memory_end(RuntimeNativeRegion& region);
// Stops dispatch at R[15]: throws RuntimeDispatchYield outside return-yield mode, else marks
// the suspension and returns 1. Always inline (no split-off throw part), so that the throw
// leaves from the caller's own frame: each host frame between a throw and its catch costs
// the unwinder two steps.
[[gnu::always_inline]] inline int runtime_suspend_dispatch() {
    SessionState& s = session_state();
    g_runtime_slice_quick_until = 0;
    if (!s.return_yield) throw RuntimeDispatchYield{};
    s.suspended_pc = g_cpu.R[15];
    s.dispatch_suspended = true;
    return 1;
}
// The yield test of session execution.
int session_should_yield();

// ---- software-interrupt ledger ----
// Pushes a continuation, dropping the oldest when all 64 are in use.
void swi_ledger_push(u32 continuation, u32 swi_pc);
// Pops the newest into *out; false when empty.
bool swi_ledger_pop(RuntimeSwiContinuation* out);
u32 swi_ledger_depth();
void swi_ledger_clear();

// ---- interrupts ----
// The SVC-return check: pops the newest ledger entry and, when `target` is not its
// continuation (bit 0 ignored), returns the recorded continuation instead.
u32 checked_svc_return(u32 target);

// ---- memory access bridge ----
// Makes `bus` the console the runtime drives (null: none): binds the global wait table to
// it and publishes its RAM arrays and code view to dispatch.
void set_active_bus(gba::GbaBus* bus);
void set_active_ppu(gba::GbaPpu* ppu);
// Both, leaving the inline paths' refresh to the caller (who must make it).
void bind_active_console(gba::GbaBus* bus, gba::GbaPpu* ppu);
// Read after every guest instruction, so the accessors are inline.
inline gba::GbaBus* active_bus() { return g_runtime_state->console.bus; }
inline gba::GbaPpu* active_ppu() { return g_runtime_state->console.ppu; }
// Hands the bus the guest pc, THUMB state and BIOS read permission it needs for open-bus
// values and BIOS protection (nothing without a bus).
void sync_bios_access();
bool should_trace_unmapped_read(u32 address);
void trace_unmapped_read(u32 address, u32 value, u32 width);

// Forgets every registered function-entry plug-in (tests only: registration is permanent).
void plugins_reset_for_tests();
// False when no enabled function-entry plug-in sits at `pc`, that is, when
// gba_mod_function_entry would neither read nor change the registers there; true may be a
// false alarm. Cheap enough to ask before every interpreted instruction.
bool function_entry_plugin_may_run(u32 pc);

// ---- self-heal entry points ----
// The self-heal layer sits above the runtime: it installs its entry points here, and the
// C-linkage names of runtime.h forward to them. Without an installed layer a miss, a bridge
// or a forced step is a fatal stop, and no healed function exists.
struct SelfHealEntryPoints {
    int (*dispatch_miss)(u32 target) = nullptr;
    int (*overlay_try_dispatch)(u32 pc, int thumb) = nullptr;
    // The healed function dispatch is to run for (pc, thumb), counted as run, or null.
    void (*(*overlay_entry)(u32 pc, int thumb))() = nullptr;
    int (*bridge_interpret)(u32 pc, u32 thumb, u32 stop_pc, u64 max_instructions) = nullptr;
    void (*force_interp_step)() = nullptr;
};
// Replaces the installed entry points (an all-null table uninstalls).
void runtime_install_self_heal(const SelfHealEntryPoints& entries);
// The healed function to run for (pc, thumb), counted as run, or null; dispatch enters it as
// a tail call.
using HealedEntryFn = void (*)();
HealedEntryFn overlay_entry_for(u32 pc, bool thumb);

// ---- traces ----
// The hang dump of the watchdog (nothing without an active bus).
void runtime_write_hang_dump(const char* reason);
// " <name+0xOFF>" for the function containing pc, or the data symbol containing an address;
// empty when there is none.
struct SymbolSuffix {
    char text[112] = "";
};
SymbolSuffix function_suffix(u32 pc);
SymbolSuffix data_suffix(u32 address);
// Starts the PC sampler when VANTLE_SAMPLE is set (once per process).
void start_pc_sampler_once();
bool pc_sampler_running();

}  // namespace vantle
