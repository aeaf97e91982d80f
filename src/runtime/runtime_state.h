// The runtime's own state, gathered into one record per console: what the runtime keeps
// beside the C-linkage globals of generated code (register file, clock, hooks), grouped by
// the unit that owns each part. The runtime works on the record of the console it drives;
// a test makes a fresh one. Process-wide data (the generated program's index, plug-ins,
// symbol tables, switches read once) lives in records of its own. Guest thread only.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/types.h"
#include "runtime/runtime.h"

namespace gba {
class GbaBus;
class GbaPpu;
}  // namespace gba

namespace vantle {

struct RuntimeArmContext;

constexpr u32 kCallStackCapacity = 1024;
constexpr u32 kSwiLedgerCapacity = 64;

// Guest time that generated code does not read: owed cycles, the horizon and the epoch that
// idle-loop detection compares.
// The owed cycles and the budget live in the C-linkage words that generated code's inline tick
// updates; binding a record loads them from it and parks the previous record's values.
// The owed cycles are kept as g_runtime_pending_mark less the budget, so that a tick moves the
// budget alone; these two views read and write them as two separate values.
struct PendingCyclesView {
    operator u64() const { return g_runtime_pending_mark - static_cast<u64>(g_runtime_event_budget); }
    PendingCyclesView& operator=(u64 value) {
        g_runtime_pending_mark = value + static_cast<u64>(g_runtime_event_budget);
        return *this;
    }
    PendingCyclesView& operator=(const PendingCyclesView& other) { return *this = static_cast<u64>(other); }
    PendingCyclesView& operator+=(u64 delta) {
        g_runtime_pending_mark += delta;
        return *this;
    }
};
struct EventBudgetView {
    operator s64() const { return g_runtime_event_budget; }
    // The mark moves with the budget, so the owed cycles stay.
    EventBudgetView& operator=(s64 value) {
        g_runtime_pending_mark += static_cast<u64>(value) - static_cast<u64>(g_runtime_event_budget);
        g_runtime_event_budget = value;
        return *this;
    }
    EventBudgetView& operator=(const EventBudgetView& other) { return *this = static_cast<s64>(other); }
    EventBudgetView& operator-=(s64 delta) { return *this = g_runtime_event_budget - delta; }
};

struct ClockState {
    PendingCyclesView pending_cycles;  // executed but not yet given to the devices
    EventBudgetView event_budget;      // cycles left before the device horizon
    u64 parked_pending_cycles = 0;     // the two above while the record is not bound
    s64 parked_event_budget = 0;
    bool in_device_tick = false;  // a device tick runs: DMA stall charged now is deferred
    u32 cycle_discount_carry = 0;
    u64 idle_disturb_epoch = 0;    // bumped by device ticks and by accesses that can disturb an idle loop
    u64 vcount_spin_progress = 0;  // VCount-spin loop skips; the hang watchdog counts them as progress
    u64 yielded_vblank_start = 0;  // g_runtime_vblank_starts at the last present
    // The part of a DMA stall a frame boundary cut off, still in the bus's dma_cycle_debt: it
    // is paid before the CPU runs again, and the step that met the boundary ends there.
    u32 stall_owed = 0;
};

// The guest call-return stack (entries bottom first).
struct CallStackState {
    u32 entries[kCallStackCapacity] = {};
    u32 depth = 0;
    u32 floor = 0;     // entries below it belong to an interrupted outer context
    u32 hostless = 0;  // entries below it have no native frame behind them
};

// Software interrupts in progress, oldest first.
struct SwiLedgerState {
    RuntimeSwiContinuation entries[kSwiLedgerCapacity] = {};
    u32 depth = 0;
};

// Interrupts taken while a handler loop runs on the host stack: each nested level keeps what
// its return restores here instead of in a host frame of its own.
constexpr u32 kIrqContinuationCapacity = 32;
struct IrqNestState {
    RuntimeIrqContinuation levels[kIrqContinuationCapacity] = {};
    u32 count = 0;
    u32 host_level = 0;  // the nesting depth whose handler loop runs on the host; 0 = none
};

// The console the runtime drives and what it last read from the I/O block.
struct ConsoleLink {
    gba::GbaBus* bus = nullptr;
    gba::GbaPpu* ppu = nullptr;
    void* bus_handle = nullptr;  // kept by runtime_init
    u32 last_mmio_read_addr = 0;
    u32 last_mmio_read_width = 0;  // 4, 2 or 1
    u32 last_mmio_read_pc = 0;
    u64 last_mmio_read_cycles = 0;  // the clock at that read
};

// Multiplayer session execution: dispatch suspension, slices and private memory.
struct SessionState {
    bool dispatch_suspended = false;
    u32 suspended_pc = 0;
    RuntimeArmContext* resumable_context = nullptr;
    bool return_yield = false;
    bool execution = false;
    // The session's run keeps every console's hooks null (none is set while it lasts): a switch
    // between consoles copies none. Heeded only in session execution.
    bool hookless_run = false;
    // The console context whose banked registers g_cpu holds unchanged since a hookless switch
    // restored them: its capture copies none of them. Any write to them clears it.
    const RuntimeArmContext* banks_owner = nullptr;
    bool slice = false;
    u64 slice_deadline = 0;
    bool slice_stopped = false;
    bool instruction_started = false;
    // The slice deadline while a slice has begun and not stopped, else 0: the yield test's
    // common answer needs this one compare.
    u64 slice_open_until = 0;
    const void* private_memory_owner = nullptr;
    u64 private_memory_deadline = 0;
    bool (*private_memory_owner_check)(const void* owner, const gba::GbaBus& bus) = nullptr;
    RuntimeNativeRegion* private_region = nullptr;  // the region begun and not yet settled
};

// The yield test's settings, read from the environment when a record is made.
struct YieldSettings {
    bool yield_on_vblank = true;           // VANTLE_YIELD_ON_VBLANK: off only for exactly "0"
    u32 call_depth_limit = 512;            // VANTLE_PRESENT_IN_PLACE_CALL_DEPTH: 1..1023
    u64 stack_budget_bytes = 1024 * 1024;  // VANTLE_PRESENT_IN_PLACE_STACK_KB: 64..65536 KiB
    bool hang_watchdog = false;            // VANTLE_HANG_WATCHDOG
    u32 hang_seconds = 4;                  // VANTLE_HANG_SECONDS: 1 and above
    std::string break_fp_path;             // VANTLE_BREAK_FP
};

// Fires once when the guest has neither halted nor made frame progress for a while.
struct HangWatchdog {
    bool started = false;
    bool fired = false;
    std::chrono::steady_clock::time_point last_alive;
    u64 last_spin_progress = 0;
    u64 last_vblank_starts = 0;
    u64 calls = 0;
};

// The settings the environment gives (getenv read at each call).
YieldSettings environment_yield_settings();

// Presenting in place from the yield test.
struct PresentState {
    YieldSettings settings = environment_yield_settings();
    std::function<bool()> hook;
    bool in_hook = false;
    bool unwind = false;
    bool quit = false;
    uintptr_t stack_base = 0;
    u64 call_depth_unwinds = 0;
    u64 stack_unwinds = 0;
    HangWatchdog watchdog;
};

// The session host's hooks that guest time drives.
struct HostHooks {
    std::function<void()> host_service;
    std::function<void()> frame_start;
    std::function<void()> vblank_input;
    bool host_service_installed = false;
    u32& service_tick_divider = g_runtime_service_count;  // advancing ticks, counted by the inline tick too
    u32 parked_service_tick_divider = 0;                  // the count while the record is not bound
    bool service_time_taken = false;
    std::chrono::steady_clock::time_point last_service;
};

// One recognised idle loop, keyed by its loop head.
// C layout: generated code's inline back-edge writes the last one's record (value-initialised
// in the table).
using IdleSite = RuntimeIdleRecord;

struct IdleState {
    std::unordered_map<u32, IdleSite> sites;
    // The entry of the back-edge seen last: a loop's next back-edge skips the hash lookup
    // (entries keep their addresses when the table grows). Emptied with `sites` by clear().
    u32 last_site = 0;
    IdleSite* last = nullptr;
    // The one seen before it: two loops that take turns (a division inside a loop) swap the two.
    u32 other_site = 0;
    IdleSite* other = nullptr;
    // Entries found lately, by address: a division's three loops and the loop that calls it
    // take turns faster than the two above can follow.
    // Generated code reads them too (g_runtime_idle_recent).
    using Recent = RuntimeIdleRecent;
    std::array<Recent, RUNTIME_IDLE_RECENT_SLOTS> recent{};
    static u32 recent_slot(u32 site) { return runtime_idle_recent_slot(site); }
    void clear() {
        // Every pointer above points into `sites`: with no entry there is nothing to drop (a
        // multiplayer session restores a console's timing, and so clears this, every dispatch).
        if (sites.empty()) return;
        sites.clear();
        last = nullptr;
        other = nullptr;
        recent.fill({});
    }
    u64 confirmed_sites = 0;  // skips made
    u64 skipped_iters = 0;
    u64 skipped_cycles = 0;
};

// The event ring, the instruction fingerprints and the interrupt and SWI logs.
constexpr u32 kTraceCapacity = 4096;
constexpr u32 kFingerprintCapacity = 8 * 1024 * 1024;
constexpr u32 kIrqLogCapacity = 128 * 1024;
constexpr u32 kSwiLogCapacity = 128 * 1024;

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

// A ring of fixed capacity of plain records, allocated zeroed at its first use (calloc, so the
// pages of a large ring are only touched as it fills).
template <typename T, u32 Capacity>
struct LazyRing {
    std::unique_ptr<T[], FreeDeleter> slots;
    u32 write = 0;
    u32 count = 0;
    bool alloc_failed = false;

    bool ensure() {
        if (slots) return true;
        if (alloc_failed) return false;
        slots.reset(static_cast<T*>(std::calloc(Capacity, sizeof(T))));
        alloc_failed = !slots;
        return !alloc_failed;
    }
    void push(const T& value) {
        slots[write] = value;
        write = (write + 1) % Capacity;
        if (count < Capacity) ++count;
    }
    // Index i of the newest n entries, oldest first.
    const T& recent(u32 n, u32 i) const { return slots[(write + Capacity - n + i) % Capacity]; }
    void clear() {
        write = 0;
        count = 0;
    }
};

struct TraceState {
    LazyRing<RuntimeTraceEvent, kTraceCapacity> events;
    u32 seq = 0;
    u32 branch_countdown = 0;  // VANTLE_ABORT_AFTER_BRANCHES still to pass
    bool branch_countdown_on = false;
    LazyRing<RuntimeInsnFingerprint, kFingerprintCapacity> fingerprints;
    u64 fingerprint_calls = 0;  // every runtime_insn_fp call: the native runner counts instructions by it
    u64 native_fingerprint_calls = 0;  // of those, the calls of code generated ahead of time
    u64 native_work_ram_calls = 0;     // of those, the calls of code run from work RAM
    LazyRing<RuntimeIrqLogEntry, kIrqLogCapacity> irq_log;
    LazyRing<RuntimeSwiLogEntry, kSwiLogCapacity> swi_log;
};

// Switches of the whole process, read from the environment once at start-up (the trace
// switches again by runtime_trace_reset).
struct RuntimeSwitches {
    u64 cycle_probe_lo = 0;  // VANTLE_CYC_LO
    u64 cycle_probe_hi = 0;  // VANTLE_CYC_HI; the probe is off while it is 0
    bool cycle_probe_on = false;
    bool profile_scanlines = false;  // VANTLE_PHASE_PROF
    u32 abort_irq_depth = 0;         // VANTLE_ABORT_ON_IRQ_DEPTH
    bool idle_elision = true;        // VANTLE_IDLE_ELISION
    bool vcount_spin_elision = true; // VANTLE_VCOUNT_SPIN_ELISION
    bool idle_counters = true;       // VANTLE_IDLE_COUNTERS: loops that count their passes
    // Trace abort triggers.
    bool abort_on_bios_write = false;
    bool abort_on_write_addr = false;
    u32 write_addr = 0;
    u64 write_min_frame = 0;
    bool write_value_filter = false;
    u32 write_value = 0;
    bool abort_on_read_high = false;
    bool abort_after_branches = false;
    u32 branches_before_abort = 0;
    bool abort_on_branch_pc = false;
    u32 branch_pc = 0;
    u32 dump_depth = 160;  // VANTLE_TRACE_DUMP_DEPTH; 0 means 160
    bool swi_log = false;  // VANTLE_SWI_LOG
};
extern RuntimeSwitches g_runtime_switches;
inline const RuntimeSwitches& runtime_switches() { return g_runtime_switches; }
// Reads the trace switches again and sets g_runtime_trace_enabled and g_runtime_insn_trace.
void read_trace_switches();

// Everything the runtime keeps for one console.
struct RuntimeState {
    ClockState clock;
    CallStackState calls;
    SwiLedgerState swi;
    IrqNestState irq;
    ConsoleLink console;
    SessionState session;
    PresentState present;
    HostHooks hooks;
    IdleState idle;
    TraceState trace;
};

// The record the runtime works on. Never null: a default record exists from start-up.
extern RuntimeState* g_runtime_state;
inline RuntimeState& runtime_state() { return *g_runtime_state; }
inline ClockState& clock_state() { return g_runtime_state->clock; }
inline SessionState& session_state() { return g_runtime_state->session; }

// Makes `state` the record the runtime works on (null: the default record) and returns the
// previous one. The caller keeps ownership.
RuntimeState* runtime_bind_state(RuntimeState* state);

// A fresh start: the default record replaced by a new one and bound, and every C-linkage
// global of the runtime interface back at its start value. No console is active afterwards.
void runtime_reset();

}  // namespace vantle
