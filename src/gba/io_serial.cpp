// The serial port: plugging a link device into the block, and the device-less transfer that
// completes after its bit time with all ones received, as if no partner were connected.
#include <stdexcept>

#include "gba/io.h"
#include "gba/serial_device.h"
#include "gba/serial_registers.h"

namespace gba {

namespace {

using serial::kSiocnt;
using serial::kSiodata32;
constexpr u16 kSioStart = serial::kStart;
constexpr u16 kSioInternalClock = serial::kInternalClock;
constexpr u16 kSioIrqEnable = serial::kIrqEnable;

// Transfer length in cycles by (32-bit ? 2 : 0) + (2 MHz ? 1 : 0).
constexpr u32 kSioCycles[4] = {512, 64, 2048, 256};

}  // namespace

GbaSerialDevice::~GbaSerialDevice() {
    if (io == nullptr) return;
    if (io->serial_device == this) io->serial_device = nullptr;
    io->sio_busy = false;
    io->sio_countdown = 0;
    io = nullptr;
}

void GbaSerialDevice::request_irq() {
    if (io != nullptr) io->request_irq(GbaIo::kIrqSerial);
}

void GbaIo::set_serial_device(GbaSerialDevice* device) {
    if (device == serial_device) {
        if (device == nullptr) {
            sio_busy = false;
            sio_countdown = 0;
        }
        return;
    }
    if (device != nullptr && device->io != nullptr) {
        throw std::logic_error("serial device already belongs to a GBA");
    }
    if (serial_device != nullptr) {
        GbaSerialDevice* old = serial_device;
        serial_device = nullptr;
        old->io = nullptr;
        old->connection_changed();
    }
    sio_busy = false;
    sio_countdown = 0;
    if (device == nullptr) return;
    serial_device = device;
    device->io = this;
    device->connection_changed();
}

void GbaIo::write16_siocnt(u16 value) {
    const u16 old = reg16(kSiocnt);
    store16(kSiocnt, value);
    // An externally clocked transfer waits for a partner's clock that never comes.
    const bool starts = (old & kSioStart) == 0 && (value & kSioStart) != 0 && (value & kSioInternalClock) != 0;
    if (!starts || sio_busy) return;
    sio_busy = true;
    sio_countdown = kSioCycles[((value >> 12) & 1) * 2 + ((value >> 1) & 1)];
}

void GbaIo::tick_sio(u32 cycles) {
    if (serial_device != nullptr) {
        serial_device->tick(cycles);
        return;
    }
    if (!sio_busy) return;
    if (cycles < sio_countdown) {
        sio_countdown -= cycles;
        return;
    }
    sio_busy = false;
    sio_countdown = 0;
    // No partner drives the line, so every received bit is 1.
    for (u32 k = 0; k < 4; ++k) regs[kSiodata32 + k] = 0xFF;
    const u16 siocnt = static_cast<u16>(reg16(kSiocnt) & ~kSioStart);
    store16(kSiocnt, siocnt);
    if ((siocnt & kSioIrqEnable) != 0) request_irq(kIrqSerial);
}

u32 GbaIo::cycles_until_next_sio_event() const {
    if (serial_device != nullptr) return serial_device->cycles_until_event();
    if (!sio_busy) return 0xFFFFFFFFu;
    return sio_countdown > 0 ? sio_countdown : 1;
}

}  // namespace gba
