// One console of a multiplayer session: its machine description, its saved execution and
// timing state, and its own bus and picture unit. Created only by the session.
#pragma once

#include <memory>
#include <string>

#include "gba/bus.h"
#include "gba/ppu.h"
#include "gba/serial_device.h"
#include "multiplayer/session_config.h"
#include "runtime/runtime_internal.h"

namespace vantle {

struct GbaInstance {
    u32 machine_id = 0;
    std::string program_identity;
    std::string cartridge_identity;
    u8 boot_source = 0;
    RuntimeArmContext context;
    RuntimeTimingContext timing;  // cycles: the console's own CPU clock
    std::unique_ptr<gba::GbaBus> bus;
    std::unique_ptr<gba::GbaPpu> ppu;
    // Set with a THUMB ALU immediate override that is harmless inside look-ahead slices.
    u8 thumb_override_slice_safe = 0;
    gba::GbaSerialDevice* serial_endpoint = nullptr;  // owned by the link medium

    // Not booted and without cartridge or BIOS: the netplay side prepares the console.
    explicit GbaInstance(GbaMachineDescriptor descriptor);
    // Back to what the constructor leaves, with the same description, in the storage of the
    // same bus and of the picture unit's frames (their memory stays mapped), except the frames'
    // bytes past the plain layout, which are not meaningful.
    void renew();
    GbaInstance(const GbaInstance&) = delete;
    GbaInstance& operator=(const GbaInstance&) = delete;

private:
    void start();
};

}  // namespace vantle
