// runtime_tick: the cycle cost of every guest instruction. The common path adds the cost to
// the clock, the owed cycles and the horizon budget and tests the budget; the devices move
// only at the horizon. After each instruction it also charges DMA stall cycles and delivers a
// pending interrupt, waking the CPU from HALT. Guest thread only.
#include "gba/bus.h"
#include "gba/ppu.h"
#include "runtime/hooks.h"
#include "runtime/inline_paths.h"
#include "runtime/runtime_internal.h"

namespace vantle {

namespace {

// HALT ends with the interrupt; the wake-up itself takes this long before the entry.
constexpr u32 kIrqWakeCycles = 7;

// HALT ends as soon as an enabled interrupt is flagged, whether or not IME and the CPSR let
// it be taken; a BIOS that halts with IME off and then polls IF relies on that.
inline bool halt_released(const gba::GbaIo& io) { return (io.ie() & io.if_reg() & 0x3FFF) != 0; }

void flush_pending(gba::GbaBus& bus, gba::GbaPpu& ppu) {
    ClockState& clock = clock_state();
    if (clock.pending_cycles == 0) return;
    const u64 pending = clock.pending_cycles;
    clock.pending_cycles = 0;
    tick_devices(bus, ppu, pending);
}

[[gnu::noinline]] void reach_horizon(gba::GbaBus& bus, gba::GbaPpu& ppu) { flush_to_horizon(bus, ppu); }

[[gnu::noinline]] void wake_from_halt(gba::GbaBus& bus, gba::GbaPpu& ppu) {
    bus.io.halted = false;
    flush_pending(bus, ppu);
    cycle_probe("irq_wake", kIrqWakeCycles);
    g_runtime_cycles += kIrqWakeCycles;
    tick_devices(bus, ppu, kIrqWakeCycles);
    recompute_horizon(bus, ppu);
}

[[gnu::noinline]] void deliver_irq(gba::GbaBus& bus, gba::GbaPpu& ppu) {
    if (bus.io.halted) {
        g_runtime_irq_from_halt = 1;
        wake_from_halt(bus, ppu);
    } else {
        g_runtime_irq_from_halt = 0;
    }
    // R[15] already names the next instruction: the handler returns there.
    runtime_irq(g_cpu.R[15]);
    refresh_inline_paths();
}

}  // namespace

}  // namespace vantle

using namespace vantle;

namespace {

void tick_charged(u32 n);

void tick_full(u32 cycles) {
    if (in_session_execution()) {
        // The session ticks the devices itself: only the clock moves, work RAM stays.
        g_runtime_cycles += discount_cycles(cycles);
        return;
    }
    // Devices, an interrupt's handler or a DMA may write work RAM from here on.
    ++g_runtime_ram_write_epoch;
    if (g_runtime_shadow_tick != 0) {
        g_runtime_shadow_cycles += cycles;
        return;
    }
    tick_charged(discount_cycles(cycles));
}

// A tick of `n` cycles after the discount.
void tick_charged(u32 n) {
    RuntimeState& state = runtime_state();
    gba::GbaBus* bus = state.console.bus;
    gba::GbaPpu* ppu = state.console.ppu;
    if (bus == nullptr || ppu == nullptr || n == 0) return;
    // Counted with or without a hook, as generated code's inline tick counts.
    count_host_service(1);
    if (runtime_switches().cycle_probe_on) [[unlikely]]
        cycle_probe("tick", n);
    g_runtime_cycles += n;
    state.clock.pending_cycles += n;
    state.clock.event_budget -= n;
    if (state.clock.event_budget <= 0) [[unlikely]]
        reach_horizon(*bus, *ppu);
    if (bus->io.dma_cycle_debt != 0) [[unlikely]] {
        charge_dma_stall(*bus, *ppu);
        // Cut at a frame boundary: the interrupt waits until the rest is paid.
        if (state.clock.stall_owed != 0) return;
    }
    if (bus->io.irq_pending() && (g_cpu.cpsr & ARM_PSR_I) == 0) [[unlikely]] {
        deliver_irq(*bus, *ppu);
    } else if (bus->io.halted && halt_released(bus->io)) [[unlikely]] {
        wake_from_halt(*bus, *ppu);
    }
}

}  // namespace

bool vantle::runtime_settle_owed_stall() {
    RuntimeState& state = runtime_state();
    gba::GbaBus* bus = state.console.bus;
    gba::GbaPpu* ppu = state.console.ppu;
    if (bus == nullptr || ppu == nullptr || state.clock.stall_owed == 0) return false;
    const u64 frame = ppu->frame_counter;
    if (pay_owed_stall(*bus, *ppu)) return true;
    if (bus->io.irq_pending() && (g_cpu.cpsr & ARM_PSR_I) == 0) {
        deliver_irq(*bus, *ppu);
    } else if (bus->io.halted && halt_released(bus->io)) {
        wake_from_halt(*bus, *ppu);
    }
    return ppu->frame_counter != frame;
}

void vantle::runtime_deliver_pending_irq() {
    if (in_session_execution() || g_runtime_shadow_tick != 0) return;
    RuntimeState& state = runtime_state();
    gba::GbaBus* bus = state.console.bus;
    gba::GbaPpu* ppu = state.console.ppu;
    if (bus == nullptr || ppu == nullptr || state.clock.stall_owed != 0) return;
    if (bus->io.irq_pending() && (g_cpu.cpsr & ARM_PSR_I) == 0) deliver_irq(*bus, *ppu);
}

// Called tens of thousands of times a frame in session execution: aligned, so that its short
// common path never straddles a 64-byte fetch line wherever the link places it (placed across
// one, the two-console look-ahead session ran about 5 % slower).
extern "C" [[gnu::aligned(64)]] void runtime_tick(u32 cycles) {
    // A charge negative as a signed value (two prefetch corrections in one swap) is none.
    if (static_cast<s32>(cycles) < 0) cycles = 0;
    if (g_discounted_tick_plain) {
        // What the inline tick does, with the discount: the city view runs every tick here.
        const u32 n = discount_cycles(cycles);
        const s64 left = g_runtime_event_budget - static_cast<s64>(n);
        const u32 count = g_runtime_service_count + (n != 0 ? 1u : 0u);
        if (left > 0 && (count & 0x3FFFu) != 0) [[likely]] {
            g_runtime_cycles += n;
            g_runtime_event_budget = left;
            g_runtime_service_count = count;
            return;
        }
        // Devices, an interrupt's handler or the session may write work RAM from here on; the
        // short path above runs none of them.
        ++g_runtime_ram_write_epoch;
        tick_charged(n);
        return;
    }
    tick_full(cycles);
}
