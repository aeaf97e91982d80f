// Session execution of a multiplayer session: the yield test that stops native execution at a
// safe instruction boundary (one instruction, or a slice of simple instructions up to a cycle
// deadline), the boundary before RAM code, private-memory regions that run one console
// natively without its partners, and the settlement of native regions. Guest thread only.
#include <array>
#include <cstdio>
#include <cstdlib>

#include "gba/bus.h"
#include "gba/ppu.h"
#include "runtime/hooks.h"
#include "runtime/inline_paths.h"
#include "runtime/runtime_internal.h"

extern "C" {
int g_runtime_native_region_context = 1;
}

namespace vantle {

namespace {

constexpr u32 kMaxPrivateBudget = 0x10000;

SliceSafeCheck g_slice_safe_check = nullptr;
bool g_check_passes_simple_arm = false;

// THUMB instructions that touch nothing but registers and the flags, and branches.
bool simple_thumb(u16 h) {
    if (h < 0x4800 || h > 0xEFFF) return true;
    if ((h >> 11) == 0x1C) return true;                              // unconditional branch
    return (h >> 12) == 0xD && (h & 0xF00) <= 0xD00;                 // conditional branch
}

// ARM data processing (immediate or register, not a multiply or halfword transfer) and branches.
bool simple_arm(u32 w) {
    if ((w >> 28) == 0xF) return false;
    if ((w & 0x06000000) == 0x02000000) return true;
    return (w & 0x0E000000) == 0 && (w & 0x90) != 0x90;
}

// Cartridge instructions the quick test passed, keyed by address with the THUMB state in bit 0
// (0: none), while the owner keeps the image `rom` as it is. Nearly every instruction of a
// slice asks the quick test, and most ask it again in a later slice.
struct CartridgeAnswers {
    static constexpr u32 kSlots = 4096;
    bool kept = false;
    const u8* rom = nullptr;  // the image answered for; null while no slot is filled
    std::array<u32, kSlots> passed{};

    static bool cartridge(u32 pc) { return pc - 0x08000000u < 0x06000000u; }
    static u32 slot(u32 pc) { return (pc >> 1) & (kSlots - 1); }
    void forget(bool keep) {
        kept = keep;
        if (rom == nullptr) return;
        rom = nullptr;
        passed.fill(0);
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
        return simple_thumb(static_cast<u16>(bus.rom_data[offset] | (bus.rom_data[offset + 1] << 8)));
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
    return simple_arm(u32{p[0]} | (u32{p[1]} << 8) | (u32{p[2]} << 16) | (u32{p[3]} << 24));
}

inline bool quick_simple(const gba::GbaBus& bus) {
    const u32 pc = g_cpu.R[15];
    if (!CartridgeAnswers::cartridge(pc)) return quick_simple_decoded(bus);
    CartridgeAnswers& a = g_cartridge_answers;
    const u32 key = pc | ((g_cpu.cpsr & ARM_PSR_T) != 0 ? 1u : 0u);  // never 0 in the cartridge
    u32& passed = a.passed[CartridgeAnswers::slot(pc)];
    if (passed == key && a.rom == bus.rom_data) return true;
    if (!quick_simple_decoded(bus)) return false;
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

// The instruction runs alone and ends the slice.
int run_alone(SessionState& s, gba::GbaBus* bus) {
    if (bus != nullptr) {
        if (interrupt_suspends(*bus)) return 1;
        refresh_bios_open_bus(*bus);
    }
    s.instruction_started = true;
    s.slice_stopped = true;
    s.slice_open_until = 0;
    return 0;
}

[[noreturn]] void bad_settlement(const char* what) { runtime_fatal(96, "runtime: invalid %s settlement\n", what); }

// Moves a settled region's registers, waits, disturbances and bus context into the runtime.
void take_region(RuntimeNativeRegion& region) {
    for (int r = 0; r < 15; ++r) g_cpu.R[r] = region.cpu.R[r];
    store_guest_pc(region.cpu.R[15]);
    g_cpu.cpsr = region.cpu.cpsr;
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
    s.slice_open_until = 0;
    s.private_memory_owner = nullptr;
    s.private_memory_deadline = 0;
    s.private_memory_owner_check = nullptr;
    s.execution = on;
    g_cartridge_answers.forget(false);
    g_runtime_native_region_context = on ? 0 : 1;
    refresh_inline_paths();
}

void runtime_session_begin_instruction() {
    SessionState& s = session_state();
    s.instruction_started = false;
    s.slice = false;
    s.slice_open_until = 0;
}

void runtime_session_begin_slice(u64 deadline) {
    SessionState& s = session_state();
    s.instruction_started = false;
    s.slice = true;
    s.slice_stopped = false;
    s.slice_deadline = deadline;
    s.slice_open_until = 0;
}

void runtime_session_ram_dispatch_boundary(u32 pc) {
    SessionState& s = session_state();
    if (!s.execution) return;
    if (s.instruction_started) {
        store_guest_pc(pc);
        throw RuntimeDispatchYield{};
    }
    s.slice = false;
    s.slice_open_until = 0;
}

namespace {

[[gnu::noinline]] int should_yield_decided() {
    if (runtime_dispatch_suspended()) return 1;
    SessionState& s = session_state();
    gba::GbaBus* bus = active_bus();
    if (s.slice && bus != nullptr) {
        // A slice that has begun ends at its deadline or stop whatever comes next: no decode.
        if (s.instruction_started && (s.slice_stopped || g_runtime_cycles >= s.slice_deadline || bus->io.halted))
            return runtime_suspend_dispatch();
        if (quick_simple(*bus) || multiplayer_slice_safe_full(*bus, g_cpu)) {
            if (interrupt_suspends(*bus)) return 1;
            s.instruction_started = true;
            s.slice_open_until = s.slice_stopped ? 0 : s.slice_deadline;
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
    const SessionState& s = session_state();
    const gba::GbaBus* bus = active_bus();
    if (!s.dispatch_suspended && s.slice_open_until != 0) {
        if (g_runtime_cycles >= s.slice_open_until || bus == nullptr || bus->io.halted) return runtime_suspend_dispatch();
        const u32 pc = g_cpu.R[15];
        const CartridgeAnswers& a = g_cartridge_answers;
        const u32 key = pc | ((g_cpu.cpsr & ARM_PSR_T) != 0 ? 1u : 0u);
        if (CartridgeAnswers::cartridge(pc) && a.passed[CartridgeAnswers::slot(pc)] == key && a.rom == bus->rom_data &&
            ((g_cpu.cpsr & ARM_PSR_I) != 0 || !bus->io.irq_pending()))
            return 0;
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
    s.slice_open_until = 0;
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
