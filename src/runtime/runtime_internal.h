// C++ side of the runtime shared by its source files: banking helpers, the handle kept by
// runtime_init, the active console, the call-return stack's C++ controls and the guest-pc
// accessors. Generated code never includes this; it sees only runtime.h.
#pragma once

#include <atomic>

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
constexpr bool mode_has_no_spsr(u32 mode) {
    return mode < 32 && ((0x80010000u >> mode) & 1u) != 0;
}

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

// ---- guest time (device scheduling) ----
extern u64 g_idle_disturb_epoch;  // bumped by device ticks and by the accesses that can disturb an idle loop

// ---- execution contexts ----
// Dispatch suspension of multiplayer slices. When suspended, the query first puts the
// suspended pc back into R[15].
extern bool g_dispatch_suspended;
extern u32 g_suspended_pc;
bool runtime_dispatch_suspended();

// ---- memory access bridge ----
// Makes `bus` the console the runtime drives (null: none): binds the global wait table to
// it and publishes its RAM arrays and code view to dispatch.
void set_active_bus(gba::GbaBus* bus);
void set_active_ppu(gba::GbaPpu* ppu);
gba::GbaBus* active_bus();
gba::GbaPpu* active_ppu();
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

}  // namespace vantle
