/*
 * Wires a console around a zeroed 64 KiB cartridge and a one-entry native program, and detaches
 * the runtime again on destruction.
 */
#include "bridge_fixture.h"

#include <cstring>

#include "gba/console_wiring.h"

namespace bridge_fixture {

namespace {

void native_entry() {}

const DispatchEntry kEntries[] = {{kNativeEntry, 0, 0, {0, 0}, native_entry}};
const RuntimeNativeProgram kProgram = {kEntries, 1, nullptr, 0, nullptr, 0};

}  // namespace

Console::Console() {
    vantle::runtime_reset();
    vantle::self_heal_reset();
    vantle::self_heal_install();
    gba::wire_console(*bus, *ppu);
    bus->set_rom(rom.data(), rom.size());
    vantle::set_active_bus(bus.get());
    vantle::set_active_ppu(ppu.get());
    runtime_init(bus.get());
    runtime_select_native_program(&kProgram);
}

// The body runs before the members are destroyed, so the runtime shuts down while bus, ppu and rom
// still exist.
Console::~Console() {
    runtime_select_native_program(nullptr);
    runtime_shutdown();
    vantle::runtime_reset();
}

// The address must lie from kRom to kRom + 0xFFFC; kRom + 0x100 lands at offset 0x100.
void Console::put(u32 address, u32 word) { std::memcpy(rom.data() + (address - kRom), &word, 4); }

// Leaves cpsr as it was.
void Console::start_at(u32 pc, u32 lr) {
    g_cpu.R[15] = pc;
    g_cpu.R[14] = lr;
    g_cpu.R[13] = 0x03007F00;
}

}  // namespace bridge_fixture
