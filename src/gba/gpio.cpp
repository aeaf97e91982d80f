#include "gba/gpio.h"

namespace gba {

void GpioPort::attach(GpioDevice* device) {
    if (device == nullptr || device_count >= 4) return;
    for (s32 i = 0; i < device_count; ++i)
        if (devices[i] == device) return;
    devices[device_count++] = device;
}

bool GpioPort::active() const {
    for (s32 i = 0; i < device_count; ++i)
        if (devices[i]->gpio_active()) return true;
    return false;
}

u8 GpioPort::read(u32 offset) const {
    if (read_enable == 0) return 0;
    switch (offset) {
        case 0xC4: return static_cast<u8>(((data & direction) | (driven & ~direction)) & 0xF);
        case 0xC6: return direction;
        case 0xC8: return 1;
        default: return 0;
    }
}

void GpioPort::write(u32 offset, u8 value) {
    switch (offset) {
        case 0xC4:
            data = value & 0xF;
            for (s32 i = 0; i < device_count; ++i) devices[i]->gpio_write(data);
            break;
        case 0xC6: direction = value & 0xF; break;
        case 0xC8: read_enable = value & 1; break;
        default: break;
    }
}

// The sensors are not modelled yet: a cartridge never reports them.
void GbaGyro::configure(const u8*, u64) { enabled = false; }
void GbaSolarSensor::configure(bool) { enabled = false; }

}  // namespace gba
