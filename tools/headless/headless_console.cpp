#include "headless_console.h"

#include <algorithm>

#include "gba/io.h"
#include "runtime/runtime.h"
#include "runtime/runtime_internal.h"
#include "selfheal/force_interp.h"

namespace vantle::headless {

namespace {

constexpr u32 kUserStack = 0x03007F00;
constexpr u32 kIrqStack = 0x03007FA0;
constexpr u32 kSvcStack = 0x03007FE0;

// The state at the BIOS reset vector: supervisor mode, interrupts masked.
void reset_to_bios() {
    g_cpu = {};
    g_cpu.cpsr = 0xD3;
    g_cpu.R[13] = kSvcStack;
    g_cpu.bank_sp[bank_index(ARM_MODE_USR)] = kUserStack;
    g_cpu.bank_sp[bank_index(ARM_MODE_IRQ)] = kIrqStack;
    g_cpu.bank_sp[bank_index(ARM_MODE_SVC)] = kSvcStack;
}

// The state the BIOS leaves after its intro, entering the cartridge in system mode.
void skip_to_cartridge(gba::GbaBus& bus) {
    g_cpu = {};
    g_cpu.cpsr = ARM_MODE_SYS;
    g_cpu.R[13] = kUserStack;
    g_cpu.bank_sp[bank_index(ARM_MODE_IRQ)] = kIrqStack;
    g_cpu.bank_sp[bank_index(ARM_MODE_SVC)] = kSvcStack;
    bus.write32(0x03007FFC, 0);  // no interrupt handler yet
    g_cpu.R[15] = 0x08000000;
}

}  // namespace

Console::Console(const std::vector<u8>& rom, const gba::GbaBios* bios)
    : bus_(std::make_unique<gba::GbaBus>()), ppu_(std::make_unique<gba::GbaPpu>()) {
    bus_->bios = bios;
    bus_->io.ppu = ppu_.get();
    bus_->io.dma_bus = bus_.get();
    bus_->set_rom(rom.data(), rom.size());
    set_active_bus(bus_.get());
    set_active_ppu(ppu_.get());
    runtime_init(bus_.get());
    g_runtime_cycles = 0;
    if (bios != nullptr) {
        reset_to_bios();
    } else {
        skip_to_cartridge(*bus_);
    }
    g_force_interp = 1;
}

Console::~Console() {
    runtime_shutdown();
    set_active_ppu(nullptr);
    set_active_bus(nullptr);
}

void Console::step() {
    gba::GbaIo& io = bus_->io;
    if (!io.halted) {
        // Forced steps until the frame ends or the CPU halts.
        force_interp_run(ppu_->frame_counter);
        return;
    }
    // A halted CPU only lets time pass: advance to the next device event until an interrupt
    // wakes it or the frame ends, at most one frame's worth per step.
    u32 budget = gba::GbaPpu::kCyclesPerFrame;
    const u64 frame = ppu_->frame_counter;
    while (io.halted && budget > 0 && ppu_->frame_counter == frame) {
        const u32 n = std::min(runtime_cycles_until_device_event(), budget);
        runtime_tick(n);
        budget -= n;
    }
}

// A frame is 280,896 cycles, from line 0 to the end of line 227; the picture unit counts
// them, so N frames end at N x 280,896 cycles after a reset.
u64 Console::run_frames(u64 frames) {
    const u64 first = ppu_->frame_counter;
    while (ppu_->frame_counter - first < frames) step();
    return ppu_->frame_counter - first;
}

}  // namespace vantle::headless
