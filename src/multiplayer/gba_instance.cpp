#include "multiplayer/gba_instance.h"

#include <utility>

#include "gba/console_wiring.h"

namespace vantle {

namespace {
constexpr u32 kResetCpsr = 0xD3;  // supervisor mode, IRQ and FIQ masked, ARM state
}

GbaInstance::GbaInstance(GbaMachineDescriptor descriptor)
    : machine_id(descriptor.machine_id),
      program_identity(std::move(descriptor.program_identity)),
      cartridge_identity(std::move(descriptor.cartridge_identity)),
      boot_source(descriptor.boot_source),
      bus(std::make_unique<gba::GbaBus>()),
      ppu(std::make_unique<gba::GbaPpu>()) {
    context.cpu.cpsr = kResetCpsr;
    context.ram_dispatch_boundary = &runtime_session_ram_dispatch_boundary;
    gba::wire_console(*bus, *ppu);
    bus->rtc.set_emulated_clock(0, 0);
}

}  // namespace vantle
