// The memory access bridge of generated code: the active console, guest loads and stores,
// and the cycle costs of accesses, the cartridge prefetch buffer and multiplies. EWRAM and
// IWRAM accesses, by far the most frequent, are served from the bus's arrays without a
// virtual call; everything else goes through the bus object. Guest thread only.
#include <bit>
#include <cstring>

#include "armv4t/interp_bus.h"
#include "common/bytes.h"
#include "gba/bus.h"
#include "gba/bus_waits.h"
#include "gba/ppu.h"
#include "runtime/inline_paths.h"
#include "runtime/runtime_internal.h"

extern "C" {
int (*g_runtime_bus_read_override)(u32 pc, u32 address, u32 width, u32 value, u32* out) = nullptr;
int (*g_runtime_thumb_alu_imm_override)(u32 pc, u32 imm, u32* out) = nullptr;
const u8* (*g_runtime_ram_code_view)(u32 address, u32 length) = nullptr;
const u8* (*g_runtime_ram_code_ram_view)(u32 address, u32 length) = nullptr;
u8* g_runtime_ram_code_ram[2] = {nullptr, nullptr};
// Native-region blocks read the observer through this C-linkage slot; void* shares the alias
// set of every object pointer.
static void* const g_no_write_observer = nullptr;
void* const* g_runtime_write_observer_slot = &g_no_write_observer;
uint32_t g_runtime_ram_write_epoch = 0;
}

namespace vantle {

namespace {

constexpr u32 kEwramMask = gba::GbaBus::kEwramBytes - 1;
constexpr u32 kIwramMask = gba::GbaBus::kIwramBytes - 1;

const u8* active_bus_code_view(u32 address, u32 length) {
    const gba::GbaBus* bus = active_bus();
    return bus != nullptr ? bus->native_code_view(address, length) : nullptr;
}

inline void fill_access_context(gba::GbaBus& bus) {
    const u32 pc = g_cpu.R[15];
    bus.cpu_pc = pc;
    bus.bios_readable = pc <= 0x3FFF;
    bus.cpu_thumb = (g_cpu.cpsr & ARM_PSR_T) != 0;
}

inline bool is_ram(u32 top) { return top - 2u < 2u; }  // EWRAM 0x02, IWRAM 0x03
inline bool is_cartridge(u32 top) { return top - 8u < 6u; }  // 0x08-0x0D

// Generated code passes the address as the instruction formed it; the bus sees it as the
// console presents it: aligned to the unit, except in the 8-bit save region.
template <u32 W>
constexpr u32 unit_address(u32 address) {
    return armv4t::bus_unit_address(address, W);
}

// The array and the offset of a RAM access of W bytes, aligned to the unit (so it never runs
// past the end of the array).
template <u32 W>
inline u8* ram_unit(gba::GbaBus& bus, u32 address, u32 top, u32* offset) {
    *offset = address & ((top == 2 ? kEwramMask : kIwramMask) & ~(W - 1));
    return top == 2 ? bus.ewram : bus.iwram;
}

template <u32 W>
inline u32 bus_read(gba::GbaBus& bus, u32 address) {
    fill_access_context(bus);
    if constexpr (W == 1) {
        return bus.read8(address);
    } else if constexpr (W == 2) {
        return bus.read16(unit_address<W>(address));
    } else {
        return bus.read32(unit_address<W>(address));
    }
}

template <u32 W>
inline void bus_write(gba::GbaBus& bus, u32 address, u32 value) {
    fill_access_context(bus);
    if constexpr (W == 1) {
        bus.write8(address, static_cast<u8>(value));
    } else if constexpr (W == 2) {
        bus.write16(unit_address<W>(address), static_cast<u16>(value));
    } else {
        bus.write32(unit_address<W>(address), value);
    }
}

// DISPSTAT and VCOUNT (DISPCNT beside them in a word) show the picture unit's counters and
// nothing another device moves. Their reads see the counters moved by the owed cycles, for the
// read alone, instead of every device caught up: those cycles stop short of every event that
// matters, so the lines they cross are drawn, and the other devices move, at the next catch-up,
// which comes before any access that could change what those lines show or what they see.
// No device moves, so an idle loop polling VCOUNT sees only the read itself. False: not such
// a read, or one the devices must catch up for.
template <u32 W>
bool read_counters_ahead(RuntimeState& state, gba::GbaBus& bus, u32 address, u32* value) {
    constexpr u32 kDispcnt = 0x04000000, kCountersEnd = 0x04000008;
    const u32 unit = unit_address<W>(address);
    if (unit < kDispcnt || unit + W > kCountersEnd) return false;
    gba::GbaPpu* ppu = state.console.ppu;
    const u64 owed = state.clock.pending_cycles;
    if (ppu == nullptr || bus.io.ppu != ppu || bus.io.serial_device != nullptr || owed == 0 || owed > 0x7FFFFFFFu ||
        in_session_execution() || g_runtime_shadow_tick != 0)
        return false;
    const gba::GbaPpu::Counters now = ppu->counters();
    ppu->set_counters(ppu->counters_after(owed));
    *value = bus_read<W>(bus, address);
    ppu->set_counters(now);
    return true;
}

template <u32 W>
u32 read_guest(u32 address) {
    RuntimeState& state = runtime_state();
    gba::GbaBus* bus = state.console.bus;
    const u32 top = address >> 24;
    u32 value = 0;
    bool high = false;
    if (is_ram(top)) {
        if (bus != nullptr) {
            fill_access_context(*bus);
            // An installed observer switches the fast paths off so that it sees every access.
            if (bus->write_observer == nullptr) {
                u32 offset = 0;
                const u8* ram = ram_unit<W>(*bus, address, top, &offset);
                value = load_le<W>(ram + offset);
            } else {
                value = bus_read<W>(*bus, address);
            }
        }
    } else if (top == 0x04) {
        // Devices catch up first so the guest sees registers exact to the cycle.
        const bool ahead = bus != nullptr && read_counters_ahead<W>(state, *bus, address, &value);
        if (!ahead) runtime_mmio_catch_up();
        state.console.last_mmio_read_addr = unit_address<W>(address);
        state.console.last_mmio_read_width = W;
        state.console.last_mmio_read_pc = g_cpu.R[15];
        state.console.last_mmio_read_cycles = g_runtime_cycles;
        ++state.clock.idle_disturb_epoch;
        if (bus != nullptr && !ahead) value = bus_read<W>(*bus, address);
    } else {
        if (is_cartridge(top)) {
            // Only the GPIO port of the cartridge can change between two reads.
            const u32 offset = address & 0x1FFFFFF;
            if (offset >= 0xC0 && offset <= 0xCB) ++state.clock.idle_disturb_epoch;
        } else if (address >= 0x4000) {
            ++state.clock.idle_disturb_epoch;
            high = address > 0x0DFFFFFF;
        }
        if (bus != nullptr) value = bus_read<W>(*bus, address);
    }
    if (g_runtime_bus_read_override != nullptr) {
        u32 replaced = value;
        if (g_runtime_bus_read_override(g_cpu.R[15], unit_address<W>(address), W, value, &replaced) != 0)
            value = replaced;
    }
    if (high && g_runtime_trace_enabled)
        runtime_trace_event(kTraceMemRead, g_cpu.R[15], unit_address<W>(address), value, W);
    return value;
}

template <u32 W>
void write_guest(u32 address, u32 value) {
    RuntimeState& state = runtime_state();
    gba::GbaBus* bus = state.console.bus;
    const u32 top = address >> 24;
    if (top == 0x04) {
        // Devices see the write at its exact cycle, and a write that starts a DMA or moves
        // an event changes the horizon. Both steps do nothing in session execution or shadow
        // mode, where the session ticks the devices itself.
        runtime_mmio_catch_up();
        if (bus != nullptr) bus_write<W>(*bus, address, value);
        ++state.clock.idle_disturb_epoch;
        // A DMA it starts may copy into work RAM.
        ++g_runtime_ram_write_epoch;
        runtime_resync_horizon();
        return;
    }
    // The lines the picture unit still owes are drawn from video memory as it was at their
    // HBlank (the guest need not stop there: see the horizon).
    if (top - 5u < 3u) runtime_mmio_catch_up();
    if (bus != nullptr) {
        if (is_ram(top) && bus->write_observer == nullptr) {
            u32 offset = 0;
            u8* ram = ram_unit<W>(*bus, address, top, &offset);
            store_le<W>(ram + offset, value);
        } else {
            bus_write<W>(*bus, address, value);
            ++g_runtime_ram_write_epoch;
        }
    }
    ++state.clock.idle_disturb_epoch;
}

// Significant bytes of a multiplier operand: the multiplier array stops early once the
// remaining high bits are all zero (or, signed, all one).
u32 multiplier_bytes(u32 operand, bool is_signed) {
    u32 bytes = 1;
    for (u32 shift = 8; shift < 32; shift += 8) {
        const u32 rest = operand >> shift;
        const bool settled = rest == 0 || (is_signed && rest == (0xFFFFFFFFu >> shift));
        if (settled) break;
        ++bytes;
    }
    return bytes;
}

}  // namespace

namespace {

bool g_sampler_asked = false;

// Asked at the first bind only: a session binds a console at every dispatch.
[[gnu::noinline]] void ask_pc_sampler() {
    g_sampler_asked = true;
    start_pc_sampler_once();
}

// set_active_bus but for the inline paths' refresh.
void bind_active_bus(gba::GbaBus* bus) {
    ++g_runtime_ram_write_epoch;
    g_runtime_ram_code_view = &active_bus_code_view;
    runtime_state().console.bus = bus;
    if (bus != nullptr) {
        g_runtime_ram_code_ram[0] = bus->ewram;
        g_runtime_ram_code_ram[1] = bus->iwram;
        g_runtime_write_observer_slot = reinterpret_cast<void* const*>(&bus->write_observer);
        g_runtime_ram_code_ram_view = &active_bus_code_view;
        bus->bind_wait_table(&g_runtime_waits);
        // The I/O block stamps its captures with the guest clock and program counter.
        bus->io.bind_guest_cpu(&g_runtime_cycles, &g_cpu.R[15]);
        // Mods' sound calls carry no console: they reach the active one's mixer.
        gba::bind_mod_audio(&bus->audio.mod_mixer);
        if (!g_sampler_asked) ask_pc_sampler();
        return;
    }
    // Without a console nobody may read the arrays directly, so the standard-view mark goes too.
    g_runtime_ram_code_ram[0] = nullptr;
    g_runtime_ram_code_ram[1] = nullptr;
    g_runtime_write_observer_slot = &g_no_write_observer;
    g_runtime_ram_code_ram_view = nullptr;
    gba::bind_mod_audio(nullptr);
    if (gba::GbaBus* owner = gba::GbaBus::wait_table_owner()) {
        owner->bind_wait_table(nullptr);
        gba::waits_reset(g_runtime_waits);
    }
}

}  // namespace

void set_active_bus(gba::GbaBus* bus) {
    bind_active_bus(bus);
    refresh_inline_paths();
}

void set_active_ppu(gba::GbaPpu* ppu) {
    runtime_state().console.ppu = ppu;
    refresh_inline_paths();
}

void bind_active_console(gba::GbaBus* bus, gba::GbaPpu* ppu) {
    bind_active_bus(bus);
    runtime_state().console.ppu = ppu;
}

void sync_bios_access() {
    if (gba::GbaBus* bus = active_bus()) fill_access_context(*bus);
}

bool should_trace_unmapped_read(u32 address) { return address > 0x0DFFFFFF; }

void trace_unmapped_read(u32 address, u32 value, u32 width) {
    if (g_runtime_trace_enabled && should_trace_unmapped_read(address))
        runtime_trace_event(kTraceMemRead, g_cpu.R[15], address, value, width);
}

}  // namespace vantle

extern "C" {

u32 bus_read_u8(u32 address) { return vantle::read_guest<1>(address); }
u32 bus_read_u16(u32 address) { return vantle::read_guest<2>(address); }
u32 bus_read_u32(u32 address) { return vantle::read_guest<4>(address); }
void bus_write_u8(u32 address, u32 value) { vantle::write_guest<1>(address, value); }
void bus_write_u16(u32 address, u32 value) { vantle::write_guest<2>(address, value); }
void bus_write_u32(u32 address, u32 value) { vantle::write_guest<4>(address, value); }

u32 runtime_mem_cycles(u32 address, u32 width, int sequential) {
    gba::GbaBus* bus = vantle::active_bus();
    if (bus == nullptr) return 1;
    return static_cast<u32>(bus->access_cycles(address, static_cast<u8>(width & 0xFF), sequential != 0));
}

// The cartridge prefetch buffer's correction of an instruction's cost (wait_table.h). In
// shadow mode the buffer is left as it was.
s32 runtime_prefetch_stall_delta(u32 stall, u32 pc, int thumb) {
    if (g_runtime_waits.prefetch_on == 0) return 0;
    if (g_runtime_shadow_tick == 0) return wait_table_prefetch_delta(&g_runtime_waits, stall, pc, thumb);
    RuntimeWaitTable scratch = g_runtime_waits;
    return wait_table_prefetch_delta(&scratch, stall, pc, thumb);
}

u32 runtime_mul_cycles(u32 operand, int is_signed, u32 extra) {
    return extra + vantle::multiplier_bytes(operand, is_signed != 0);
}

}  // extern "C"
