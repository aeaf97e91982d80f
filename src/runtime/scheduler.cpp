// The device scheduler: the guest clock's counters, and the lazy advance of the active
// console's sound unit, timers, serial port and picture unit. Executed cycles accumulate until
// the nearest device event (the horizon) or an I/O access, and are then handed over in chunks
// that never cross an event. Guest thread only.
#include <cassert>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "gba/bus.h"
#include "gba/bus_waits.h"
#include "gba/ppu.h"
#include "runtime/hooks.h"
#include "runtime/inline_paths.h"
#include "runtime/runtime_internal.h"

extern "C" {
u64 g_runtime_cycles = 0;
RuntimeWaitTable g_runtime_waits = {};
int g_runtime_shadow_tick = 0;
u64 g_runtime_shadow_cycles = 0;
u64 g_runtime_vblank_starts = 0;
u32 g_runtime_cycle_discount_shift = 0;
u64 g_runtime_state_epoch = 0;
const char* g_tick_ctx = "gen";
u64 g_prof_scanline_count = 0;
u64 g_prof_scanline_ns = 0;
}

namespace vantle {

namespace {

void report_scanline_profile() {
    const unsigned long long calls = g_prof_scanline_count;
    const double average = calls != 0 ? static_cast<double>(g_prof_scanline_ns) / static_cast<double>(calls) : 0.0;
    std::fprintf(stderr, "[phase] render_scanline: %llu ns over %llu calls (avg %.1f ns/call)\n",
                 static_cast<unsigned long long>(g_prof_scanline_ns), calls, average);
}

// The timing half's start-up: the power-on wait table and the exit reports.
struct TimingInit {
    TimingInit() {
        gba::waits_reset(g_runtime_waits);
        if (runtime_switches().profile_scanlines) std::atexit(&report_scanline_profile);
        register_idle_report();
    }
};
const TimingInit s_timing;

// Restores the in-tick flag on every exit: a host hook may throw through a device tick.
class DeviceTickScope {
public:
    DeviceTickScope() : saved_(clock_state().in_device_tick) { clock_state().in_device_tick = true; }
    ~DeviceTickScope() { clock_state().in_device_tick = saved_; }
    DeviceTickScope(const DeviceTickScope&) = delete;
    DeviceTickScope& operator=(const DeviceTickScope&) = delete;

private:
    bool saved_;
};

// While the sound unit is off, no shadow renders and timers 0 and 1 (the FIFOs' clocks) stand
// still, a sample event only stores silence: the unit takes it inside whichever chunk crosses
// it, and the guest runs on to the next event that matters. Turning any of them on is an I/O
// write, after which the horizon is computed again.
bool sound_event_matters(const gba::GbaBus& bus) {
    constexpr u16 kTimerEnable = 1u << 7;
    return bus.audio.master_enable || (bus.audio.shadow_armed && bus.audio.shadow_rate()) ||
           ((bus.io.tmr_ctl[0] | bus.io.tmr_ctl[1]) & kTimerEnable) != 0;
}

// Whether the picture unit's HBlanks and line ends can do anything the guest would see before
// it next reaches the devices: request an interrupt (DISPSTAT enables one) or start a DMA (a
// channel waits for HBlank or the special timing). Otherwise only VBlank and the frame's wrap
// stop the guest; the lines between are drawn when it next reaches the devices, which it does
// before every I/O access (but reads of the picture unit's counters, which move a copy of them)
// and every write to palette, video or object memory.
bool line_events_matter(const gba::GbaBus& bus) {
    constexpr u16 kHBlankIrq = 1u << 4;
    constexpr u16 kVCountIrq = 1u << 5;
    return (bus.io.dispstat() & (kHBlankIrq | kVCountIrq)) != 0 || bus.io.dma_waits_for(gba::GbaIo::kDmaHBlank) ||
           bus.io.dma_waits_for(gba::GbaIo::kDmaSpecial);
}

// The nearest device event, the picture unit's line events among them or (the horizon while
// they do not matter) only its VBlank and frame wrap. A catch-up's chunks stop at each.
u32 nearest_event(gba::GbaBus& bus, const gba::GbaPpu& ppu, bool line_events) {
    u32 nearest = line_events ? ppu.cycles_until_next_event() : ppu.cycles_until_frame_event();
    const u32 timers = bus.io.cycles_until_next_timer_event();
    const u32 sound = sound_event_matters(bus) ? bus.audio.cycles_until_next_shared_event() : 0xFFFFFFFFu;
    const u32 serial = bus.io.cycles_until_next_sio_event();
    if (timers < nearest) nearest = timers;
    if (sound < nearest) nearest = sound;
    if (serial < nearest) nearest = serial;
    return nearest;
}

void render_line(gba::GbaBus& bus, gba::GbaPpu& ppu, u32 line) {
    const u16 dispcnt = bus.io.read16(0);
    if (!runtime_switches().profile_scanlines) {
        ppu.render_scanline(line, dispcnt);
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    ppu.render_scanline(line, dispcnt);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ++g_prof_scanline_count;
    g_prof_scanline_ns += static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
}

// The line whose HBlank a chunk crossed. Chunks stop at every event, so the picture unit still
// stands on that line, unless the chunk also crossed the line's end.
u32 hblank_line(const gba::GbaPpu& ppu) {
    if (ppu.dot >= gba::GbaPpu::kHBlankDot) return ppu.line;
    return ppu.line == 0 ? gba::GbaPpu::kLinesPerFrame - 1 : ppu.line - 1;
}

}  // namespace

void cycle_probe(const char* event, u32 cycles) {
    const RuntimeSwitches& switches = runtime_switches();
    if (!switches.cycle_probe_on) return;
    const u64 before = g_runtime_cycles;
    if (before < switches.cycle_probe_lo || before > switches.cycle_probe_hi) return;
    std::fprintf(stderr, "[cycprobe] %-12s [%s] +%u  clk=%llu->%llu  pc=%08x cpsr=%08x\n", event,
                 g_tick_ctx != nullptr ? g_tick_ctx : "", cycles, static_cast<unsigned long long>(before),
                 static_cast<unsigned long long>(before + cycles), g_cpu.R[15], g_cpu.cpsr);
}

// Order inside one chunk: the line is drawn and HBlank DMA runs before the VBlank latch and
// VBlank DMA; the host's input and frame hooks see the new frame before its interrupts are
// raised, and VBlank is requested before HBlank.
void handle_ppu_events(gba::GbaBus& bus, gba::GbaPpu& ppu, u32 events) {
    gba::GbaIo& io = bus.io;
    const u16 dispstat = io.dispstat();
    const bool hblank = (events & gba::GbaPpu::kEventHBlank) != 0;
    const bool vblank = (events & gba::GbaPpu::kEventVBlank) != 0;
    const bool new_frame = (events & gba::GbaPpu::kEventFrameWrap) != 0;
    if (hblank) {
        const u32 line = hblank_line(ppu);
        if (line < gba::GbaPpu::kVBlankLine) {
            render_line(bus, ppu, line);
            io.run_timed_dma(gba::GbaIo::kDmaHBlank);
        }
    }
    if (vblank) {
        ppu.mark_framebuffer_latched();
        ++g_runtime_vblank_starts;
        io.run_timed_dma(gba::GbaIo::kDmaVBlank);
        if (!in_session_execution()) {
            call_vblank_input_hook();
            if (new_frame) call_frame_start_hook();
        }
        if ((dispstat & 0x0008) != 0) io.request_irq(gba::GbaIo::kIrqVBlank);
        if (hblank && (dispstat & 0x0010) != 0) io.request_irq(gba::GbaIo::kIrqHBlank);
    } else {
        if (new_frame && !in_session_execution()) call_frame_start_hook();
        if (hblank && (dispstat & 0x0010) != 0) io.request_irq(gba::GbaIo::kIrqHBlank);
    }
    if ((events & gba::GbaPpu::kEventVCount) != 0 && (dispstat & 0x0020) != 0) io.request_irq(gba::GbaIo::kIrqVCount);
}

namespace {

// Returns the distance to the nearest device event afterwards when it is known without asking
// the devices again, else 0: a last chunk that stopped short of every event moved each
// device's distance by the chunk alone (an attached serial device is not asked to promise it).
u32 advance_devices(gba::GbaBus& bus, gba::GbaPpu& ppu, u64 n) {
    const DeviceTickScope scope;
    ++clock_state().idle_disturb_epoch;
    // DMA and the frame hooks may write work RAM.
    ++g_runtime_ram_write_epoch;
    gba::GbaIo& io = bus.io;
    u32 after = 0;
    while (n > 0) {
        const u32 nearest = nearest_event(bus, ppu, true);
        u32 chunk = nearest;
        if (n < chunk) chunk = static_cast<u32>(n);
        if (chunk == 0) chunk = 1;
        bus.audio.tick(chunk);
        io.tick_timers(chunk);
        io.tick_sio(chunk);
        const u32 events = ppu.tick(chunk, static_cast<unsigned short>((io.dispstat() >> 8) & 0xFF));
        if (events != 0) handle_ppu_events(bus, ppu, events);
        n -= chunk;
        after = chunk < nearest && io.serial_device == nullptr ? nearest - chunk : 0;
    }
    return after;
}

// `known` is the nearest event's distance if the caller knows it, else 0.
void set_horizon(gba::GbaBus& bus, gba::GbaPpu& ppu, u32 known) {
    const bool line_events = line_events_matter(bus);
    u32 nearest = known != 0 && line_events ? known : nearest_event(bus, ppu, line_events);
    if (nearest == 0) nearest = 1;
    // Measured from the devices' present time: cycles they are still owed come off.
    ClockState& clock = clock_state();
    clock.event_budget = static_cast<s64>(nearest) - static_cast<s64>(clock.pending_cycles);
}

}  // namespace

void tick_devices(gba::GbaBus& bus, gba::GbaPpu& ppu, u64 n) {
    advance_devices(bus, ppu, n);
    // A new frame, an interrupt, a DMA or a hook's change of the discount: the inline tick and
    // yield test see them from now on.
    refresh_inline_paths();
}

void advance_console_devices(gba::GbaBus& bus, gba::GbaPpu& ppu, u64 n) { advance_devices(bus, ppu, n); }

bool session_ticks_unbound(const gba::GbaBus& bus, u32 n) {
    return in_session_execution() && n != 0 && bus.write_observer == nullptr && bus.rom_read16_override == nullptr &&
           bus.rom_read32_override == nullptr && g_runtime_shadow_tick == 0;
}

// advance_devices for a span short of every device event: one chunk in which each device only
// counts, so neither the nearest event nor the lent clock is needed (nothing here reads the
// clock or raises anything).
bool runtime_session_count_owned_devices(gba::GbaBus& bus, gba::GbaPpu& ppu, u32 n) {
    if (!session_ticks_unbound(bus, n)) return false;
    runtime_session_count_devices(bus, ppu, n, true);
    return true;
}

void runtime_session_count_devices(gba::GbaBus& bus, gba::GbaPpu& ppu, u32 n, bool serial) {
    gba::GbaIo& io = bus.io;
    assert(session_ticks_unbound(bus, n));
    assert(n < ppu.cycles_until_next_event() && n < bus.audio.cycles_until_next_shared_event() &&
           n < io.cycles_until_next_timer_event() && n < io.cycles_until_next_sio_event());
    ++clock_state().idle_disturb_epoch;
    ++g_runtime_ram_write_epoch;
    io.bind_guest_cpu(&g_runtime_cycles, &g_cpu.R[15]);
    bus.audio.tick(n);
    io.count_timers(n);
    if (serial) io.tick_sio(n);
    ppu.tick_inside_line(n);
}

void recompute_horizon(gba::GbaBus& bus, gba::GbaPpu& ppu) {
    set_horizon(bus, ppu, 0);
    refresh_inline_paths();
}

void flush_to_horizon(gba::GbaBus& bus, gba::GbaPpu& ppu) {
    ClockState& clock = clock_state();
    u32 known = 0;
    if (clock.pending_cycles != 0) {
        // Zeroed first: a hook run by the tick that reaches the devices again must not hand
        // them the same cycles twice.
        const u64 pending = clock.pending_cycles;
        clock.pending_cycles = 0;
        known = advance_devices(bus, ppu, pending);
    }
    // One refresh for both steps: nothing between them reads the inline words.
    set_horizon(bus, ppu, known);
    refresh_inline_paths();
}

namespace {

// Cycles from the picture unit's present time to the end of its frame; never 0.
u32 cycles_to_frame_end(const gba::GbaPpu& ppu) {
    const u32 into = ppu.line * gba::GbaPpu::kCyclesPerLine + ppu.dot * gba::GbaPpu::kCyclesPerDot + ppu.dot_cycles;
    return into < gba::GbaPpu::kCyclesPerFrame ? gba::GbaPpu::kCyclesPerFrame - into : gba::GbaPpu::kCyclesPerFrame;
}

// Pays `stall` cycles up to the end of the frame at most; what is left is owed, in the debt.
void pay_stall(gba::GbaBus& bus, gba::GbaPpu& ppu, u32 stall) {
    ClockState& clock = clock_state();
    g_runtime_cycles += stall;
    if (clock.pending_cycles != 0) {
        const u64 pending = clock.pending_cycles;
        clock.pending_cycles = 0;
        tick_devices(bus, ppu, pending);
    }
    // A transfer retriggered before it ends stalls the CPU for good: a bounded run must still
    // end at its frame, so a frame boundary ends what one charge pays.
    const u32 to_end = cycles_to_frame_end(ppu);
    const u32 owed = stall > to_end ? stall - to_end : 0;
    g_runtime_cycles -= owed;
    tick_devices(bus, ppu, stall - owed);
    clock.stall_owed = owed;
    bus.io.add_dma_debt(owed);
    recompute_horizon(bus, ppu);
}

}  // namespace

void charge_dma_stall(gba::GbaBus& bus, gba::GbaPpu& ppu) {
    const u32 stall = bus.io.dma_cycle_debt;
    if (stall == 0) return;
    bus.io.dma_cycle_debt = 0;
    cycle_probe("dma_steal", stall);
    ClockState& clock = clock_state();
    if (clock.in_device_tick) {
        // The devices are being advanced right now; they take the stall with the next flush.
        g_runtime_cycles += stall;
        clock.pending_cycles += stall;
        clock.event_budget -= stall;
        return;
    }
    pay_stall(bus, ppu, stall);
}

bool pay_owed_stall(gba::GbaBus& bus, gba::GbaPpu& ppu) {
    ClockState& clock = clock_state();
    // A state loaded since may have replaced the debt the part was kept in.
    const u32 owed = clock.stall_owed < bus.io.dma_cycle_debt ? clock.stall_owed : bus.io.dma_cycle_debt;
    clock.stall_owed = 0;
    if (owed == 0) return false;
    bus.io.dma_cycle_debt -= owed;
    pay_stall(bus, ppu, owed);
    return clock.stall_owed != 0;
}

u32 runtime_cycles_until_device_event() {
    const s64 budget = clock_state().event_budget;
    if (budget <= 0) return 1;
    return budget > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<u32>(budget);
}

}  // namespace vantle

using namespace vantle;

extern "C" {

void runtime_mmio_catch_up(void) {
    if (in_session_execution() || g_runtime_shadow_tick != 0) return;
    gba::GbaBus* bus = active_bus();
    gba::GbaPpu* ppu = active_ppu();
    ClockState& clock = clock_state();
    if (bus == nullptr || ppu == nullptr || clock.pending_cycles == 0) return;
    // Zeroed first: a hook run by the tick that reaches the devices again must not hand
    // them the same cycles twice.
    const u64 pending = clock.pending_cycles;
    clock.pending_cycles = 0;
    tick_devices(*bus, *ppu, pending);
}

void runtime_resync_horizon(void) {
    // The host or an I/O write may have changed what a tick or a yield test has to do.
    refresh_inline_paths();
    if (in_session_execution() || g_runtime_shadow_tick != 0) return;
    gba::GbaBus* bus = active_bus();
    gba::GbaPpu* ppu = active_ppu();
    if (bus == nullptr || ppu == nullptr) return;
    cycle_probe("resync", 0);
    charge_dma_stall(*bus, *ppu);
    recompute_horizon(*bus, *ppu);
}

}  // extern "C"
