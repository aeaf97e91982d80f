// The memory bus of interpreted guest instructions that run inside the runtime's own paths
// (forced steps, the bridge, the BIOS routines of a direct start): data accesses through the
// runtime's flat access functions (device catch-up, hooks, traces as for generated code),
// timing questions answered by the console bus itself. Guest thread only.
#pragma once

#include "armv4t/interp_bus.h"
#include "gba/bus.h"

namespace vantle {

class GuestAccessBus final : public armv4t::Bus {
public:
    explicit GuestAccessBus(gba::GbaBus* bus) : console(bus) {}

    u8 read8(u32 address) override;
    u16 read16(u32 address) override;
    u32 read32(u32 address) override;
    void write8(u32 address, u8 value) override;
    void write16(u32 address, u16 value) override;
    void write32(u32 address, u32 value) override;
    int access_cycles(u32 address, u8 size, bool sequential) const override;
    int code_wait(u32 address, bool thumb, bool sequential) const override;
    int prefetch_stall(int cycles, u32 pc, bool thumb) override;

private:
    gba::GbaBus* console;
};

}  // namespace vantle
