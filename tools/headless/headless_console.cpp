#include "headless_console.h"

#include <cstdio>
#include <cstdlib>

#include "gba/cart_header.h"
#include "gba/console_wiring.h"
#include "gba/io.h"
#include "runtime/bios_hle.h"
#include "runtime/runtime.h"
#include "runtime/runtime_internal.h"
#include "selfheal/overlay_layer.h"
#include "selfheal/selfheal.h"

namespace vantle::headless {

namespace {

constexpr u32 kUserStack = 0x03007F00;
constexpr u32 kIrqStack = 0x03007FA0;
constexpr u32 kSvcStack = 0x03007FE0;

// The runner's sessions customise nothing.
const RunOptions kRunnerOptions{};

// The state at the BIOS reset vector: supervisor mode, interrupts masked.
void reset_to_bios() {
    g_cpu = {};
    g_cpu.cpsr = 0xD3;
    g_cpu.R[13] = kSvcStack;
    g_cpu.bank_sp[bank_index(ARM_MODE_USR)] = kUserStack;
    g_cpu.bank_sp[bank_index(ARM_MODE_IRQ)] = kIrqStack;
    g_cpu.bank_sp[bank_index(ARM_MODE_SVC)] = kSvcStack;
}

// Without a BIOS image the runtime takes interrupts and runs the waits (Halt, Stop, IntrWait,
// VBlankIntrWait) as the BIOS does, and the emulated calls natively: any other call stops the
// run with one line instead of executing an empty BIOS.
bool (*g_emulated_calls)(u32 number, u32 region) = nullptr;

[[noreturn]] void stop_without_bios(const char* what, u32 value, u32 pc) {
    std::fprintf(stderr, "vantle_headless: %s 0x%02X at pc=0x%08X needs BIOS code; run with --bios FILE\n", what, value,
                 pc);
    std::exit(1);
}

bool emulated_calls_only(u32 number, u32 region) {
    if (g_emulated_calls != nullptr && g_emulated_calls(number, region)) return true;
    stop_without_bios("BIOS call", number, g_cpu.R[15]);
}

void start_without_bios() {
    gba::bios_hle_set_mode(gba::kBiosHle);
    g_emulated_calls = g_bios_hle_hook;
    g_bios_hle_hook = &emulated_calls_only;
}

// The save memory the cartridge's save-library tag names, at its default size.
void configure_detected_save(gba::GbaSave& save, const std::vector<u8>& rom) {
    switch (gba::detect_save_type(rom.data(), rom.size())) {
        case gba::SaveType::Sram: save.configure_sram(gba::GbaSave::kDefaultSramBytes); break;
        case gba::SaveType::Flash64K: save.configure_flash(gba::GbaSave::kFlashBankBytes); break;
        case gba::SaveType::Flash128K: save.configure_flash(2 * gba::GbaSave::kFlashBankBytes); break;
        case gba::SaveType::Eeprom: save.configure_eeprom(gba::GbaSave::kEepromMaxBytes); break;
        default: break;
    }
}

}  // namespace

Console::Console(const std::vector<u8>& rom, const gba::GbaBios* bios, bool skip_bios_intro, Stepping stepping)
    : session_(kRunnerOptions), stepping_(stepping) {
    session_.bus = std::make_unique<gba::GbaBus>();
    session_.ppu = std::make_unique<gba::GbaPpu>();
    gba::GbaBus& bus = *session_.bus;
    gba::wire_console(bus, *session_.ppu, bios);
    bus.set_rom(rom.data(), rom.size());
    configure_detected_save(bus.save, rom);
    // Runs stop at exact frame ends, a halted CPU's included.
    session_.loop.halted_step_ends_at_frame = true;
    self_heal_install();
    set_active_bus(&bus);
    set_active_ppu(session_.ppu.get());
    runtime_init(&bus);
    g_runtime_cycles = 0;
    if (bios == nullptr) start_without_bios();
    if (bios != nullptr && !skip_bios_intro) {
        reset_to_bios();
    } else {
        g_cpu = {};
        gba::bios_hle_boot_skip(0x08000000);
    }
    g_force_interp = stepping == Stepping::interpreted ? 1 : 0;
}

Console::~Console() {
    runtime_shutdown();
    set_active_ppu(nullptr);
    set_active_bus(nullptr);
}

// Self-heal stepping dispatches with no generated code, so every function goes through the
// self-heal layer; forced stepping interprets up to the frame's end or a HALT.
void Console::step() {
    session::step_guest(session_);
    if (stepping_ != Stepping::self_heal || first_native_) return;
    u64 native_calls = 0;
    overlay_counters(nullptr, &native_calls, nullptr, nullptr);
    if (native_calls != 0) first_native_ = std::chrono::steady_clock::now();
}

// A frame is 280,896 cycles, from line 0 to the end of line 227; the picture unit counts
// them, so N frames end at N x 280,896 cycles after a reset.
u64 Console::run_frames(u64 frames) {
    const u64 first = session_.ppu->frame_counter;
    while (session_.ppu->frame_counter - first < frames) step();
    return session_.ppu->frame_counter - first;
}

}  // namespace vantle::headless
