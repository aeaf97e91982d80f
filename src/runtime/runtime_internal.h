// C++ side of the runtime shared by its source files: banking helpers, the handle kept by
// runtime_init, the active console, the call-return stack's C++ controls and the guest-pc
// accessors. Generated code never includes this; it sees only runtime.h.
#pragma once

#include <cstdarg>

#include <atomic>
#include <string>
#include <vector>

#include "armv4t/cpu_state.h"
#include "common/types.h"
#include "runtime/runtime.h"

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

namespace runtime_arm {
extern void* g_bus_handle;
}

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
[[noreturn]] void runtime_vfatal(u32 dump_events, const char* format, std::va_list args);

// Trace event kinds, in the numbering the event ring prints.
enum TraceKind : u32 {
    kTraceDispatch = 1,
    kTraceExchange = 2,
    kTraceSwi = 3,
    kTraceMemWrite = RUNTIME_TRACE_MEM_WRITE,
    kTraceBranch = RUNTIME_TRACE_BRANCH,
    kTraceIrq = 6,
    kTraceCall = 7,
    kTraceMemRead = 8,
    kTraceCodeMismatch = 9,
};

// ---- call-return stack ----
constexpr u32 kCallStackCapacity = 1024;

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
extern u64 g_idle_disturb_epoch;  // bumped by device ticks and by the accesses that can disturb an idle loop
extern u64 g_pending_cycles;      // executed but not yet given to the devices
extern s64 g_event_budget;        // cycles left before the device horizon
extern bool g_in_device_tick;     // a device tick runs: DMA stall charged now is deferred
extern u32 g_cycle_discount_carry;
extern u64 g_vcount_spin_progress;  // VCount-spin loop skips; the hang watchdog counts them as progress

// Advances the console's devices by n cycles in chunks that never cross an event, handling
// each chunk's picture-unit events (render, timed DMA, latch, hooks, interrupts).
void tick_devices(gba::GbaBus& bus, gba::GbaPpu& ppu, u64 n);
// Handles the picture-unit events of one chunk (the word gba::GbaPpu::tick returned).
void handle_ppu_events(gba::GbaBus& bus, gba::GbaPpu& ppu, u32 events);
// Sets the budget to the nearest device event, less what the devices are still owed.
void recompute_horizon(gba::GbaBus& bus, gba::GbaPpu& ppu);
// Takes the I/O block's DMA stall and charges it to the clock and the devices.
void charge_dma_stall(gba::GbaBus& bus, gba::GbaPpu& ppu);
// Cycles the host loop may tick a halted CPU by: up to the device horizon, at least 1.
u32 runtime_cycles_until_device_event();
// The cycle-probe line for `cycles` about to be added to the clock (when the window is set).
extern bool g_cycle_probe_on;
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
u32 active_template_count();
const RuntimeNativeProgram* selected_native_program();

// ---- yield and present in place ----
// The yield test's settings, read once from the environment.
struct YieldSettings {
    bool yield_on_vblank = true;           // VANTLE_YIELD_ON_VBLANK: off only for exactly "0"
    u32 call_depth_limit = 512;            // VANTLE_PRESENT_IN_PLACE_CALL_DEPTH: 1..1023
    u64 stack_budget_bytes = 1024 * 1024;  // VANTLE_PRESENT_IN_PLACE_STACK_KB: 64..65536 KiB
    bool hang_watchdog = false;            // VANTLE_HANG_WATCHDOG
    u32 hang_seconds = 4;                  // VANTLE_HANG_SECONDS: 1 and above
    std::string break_fp_path;             // VANTLE_BREAK_FP
};
// Reads the settings through `lookup` (getenv in the runtime); bad values give the defaults.
YieldSettings read_yield_settings(const char* (*lookup)(const char* name));
// The settings in force (tests may change them).
YieldSettings& yield_settings();
// Whether, outside forced steps' hook check, runtime_should_yield can only act in the BIOS
// (its open-bus latch), when halted or while a present is due (g_runtime_vblank_starts !=
// g_runtime_yielded_vblank_start): no session, quit, break point or hang watchdog. Only the
// host changes these, so a caller may ask once per run of steps and again after a present.
bool yield_acts_only_at_vblank();
extern u64 g_runtime_yielded_vblank_start;  // g_runtime_vblank_starts at the last present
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

// Dispatch suspension of multiplayer slices. When suspended, the query first puts the
// suspended pc back into R[15].
extern bool g_dispatch_suspended;
extern u32 g_suspended_pc;
bool runtime_dispatch_suspended();
// Multiplayer session state: the console being run (null in normal play), how a suspension
// unwinds, and whether the session ticks the devices itself.
extern RuntimeArmContext* g_resumable_context;
extern bool g_return_yield;
extern bool g_session_execution;
inline bool in_session_execution() { return g_session_execution; }
// Dispatch misses and forced interpretation are errors in a multiplayer session.
inline bool in_multiplayer_session() { return g_session_execution || g_resumable_context != nullptr; }
void runtime_set_resumable_context(RuntimeArmContext* context);
bool runtime_has_resumable_context();
void runtime_set_return_yield(bool on);
// Sets session execution (the slice flags come with the slice protocol).
void runtime_session_execution(bool on);
// Stops dispatch at R[15]: throws RuntimeDispatchYield outside return-yield mode, else marks
// the suspension and returns 1.
int runtime_suspend_dispatch();
// The yield test of session execution.
int session_should_yield();

// ---- software-interrupt ledger ----
constexpr u32 kSwiLedgerCapacity = 64;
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
// Read after every guest instruction, so the accessors are inline.
extern gba::GbaBus* g_active_bus;
extern gba::GbaPpu* g_active_ppu;
inline gba::GbaBus* active_bus() { return g_active_bus; }
inline gba::GbaPpu* active_ppu() { return g_active_ppu; }
// Hands the bus the guest pc, THUMB state and BIOS read permission it needs for open-bus
// values and BIOS protection (nothing without a bus).
void sync_bios_access();
bool should_trace_unmapped_read(u32 address);
void trace_unmapped_read(u32 address, u32 value, u32 width);

// The most recent I/O read, for idle-loop detection.
extern u32 g_last_mmio_read_addr;
extern u32 g_last_mmio_read_width;  // 4, 2 or 1
extern u32 g_last_mmio_read_pc;

// Forgets every registered function-entry plug-in (tests only: registration is permanent).
void plugins_reset_for_tests();
// Whether any function-entry plug-in is enabled, that is, whether gba_mod_function_entry can
// read the registers at all.
bool function_entry_plugins_active();

// ---- traces ----
// The hang dump of the watchdog (nothing without an active bus).
void runtime_write_hang_dump(const char* reason);

}  // namespace vantle
