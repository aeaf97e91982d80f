// A device on the console's serial port (link-cable or wireless-adapter endpoint). While
// plugged into a GbaIo it owns the serial registers 0x120-0x12B and 0x134-0x135 and raises
// the serial interrupt through request_irq. Called on the emulation thread from register
// accesses and scheduler ticks.
#pragma once

#include "common/types.h"

namespace gba {

class GbaIo;

class GbaSerialDevice {
public:
    static constexpr u32 kNoEvent = 0xFFFFFFFFu;

    GbaIo* io = nullptr;  // the block this device is plugged into, null when unplugged

    GbaSerialDevice() = default;
    GbaSerialDevice(const GbaSerialDevice&) = delete;
    GbaSerialDevice& operator=(const GbaSerialDevice&) = delete;
    // Unplugs from its block without calling connection_changed.
    virtual ~GbaSerialDevice();

    virtual u16 read16(u32 offset) const = 0;
    virtual void write16(u32 offset, u16 value, u16 mask) = 0;
    virtual void tick(u32 cycles) = 0;
    // Cycles to the next transfer event, kNoEvent when none is pending.
    virtual u32 cycles_until_event() const = 0;
    // Called after the device was plugged in or unplugged.
    virtual void connection_changed() {}

    // Sets IF bit 7 (serial) in the block it is plugged into; nothing when unplugged.
    void request_irq();
};

}  // namespace gba
