#include "multiplayer/gba_instance.h"

#include <memory>
#include <new>
#include <utility>

#include "gba/console_wiring.h"

namespace vantle {

namespace {

constexpr u32 kResetCpsr = 0xD3;  // supervisor mode, IRQ and FIQ masked, ARM state

// Destroys the object and builds one from `args` in its storage; when that throws, the
// storage is freed and the pointer left empty.
template <typename T, typename... Args>
void construct_again(std::unique_ptr<T>& owned, Args&&... args) {
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    T* raw = owned.release();
    std::destroy_at(raw);
    try {
        std::construct_at(raw, std::forward<Args>(args)...);
    } catch (...) {
        ::operator delete(raw);
        throw;
    }
    owned.reset(raw);
}

}  // namespace

GbaInstance::GbaInstance(GbaMachineDescriptor descriptor)
    : machine_id(descriptor.machine_id),
      program_identity(std::move(descriptor.program_identity)),
      cartridge_identity(std::move(descriptor.cartridge_identity)),
      boot_source(descriptor.boot_source),
      bus(std::make_unique<gba::GbaBus>()),
      ppu(std::make_unique<gba::GbaPpu>()) {
    start();
}

void GbaInstance::renew() {
    // The sound unit's rings (3.5 MiB of capture) are kept too.
    construct_again(bus, bus->audio.give_up_storage());
    // The frames are most of the unit's memory and need not be cleared past the plain layout.
    const gba::GbaPpu::FrameTails tails = ppu->frame_tails();
    ppu = std::make_unique<gba::GbaPpu>(std::move(ppu->working_frame), std::move(ppu->latched_frame), tails);
    context = {};
    timing = {};
    thumb_override_slice_safe = 0;
    serial_endpoint = nullptr;
    start();
}

void GbaInstance::start() {
    context.cpu.cpsr = kResetCpsr;
    context.ram_dispatch_boundary = &runtime_session_ram_dispatch_boundary;
    gba::wire_console(*bus, *ppu);
    bus->rtc.set_emulated_clock(0, 0);
}

}  // namespace vantle
