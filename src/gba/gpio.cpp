// The GPIO port registers: writes reach the active devices, reads combine the console's own
// outputs with the levels the devices drive on the input pins.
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

u8 GpioPort::read_data() const { return static_cast<u8>(((data & direction) | (driven & ~direction)) & 0xF); }

u8 GpioPort::read(u32 offset) const {
    if (read_enable == 0) return 0;
    switch (offset) {
        case 0xC4: return read_data();
        case 0xC6: return direction;
        case 0xC8: return 1;
        default: return 0;
    }
}

void GpioPort::write(u32 offset, u8 value) {
    switch (offset) {
        case 0xC4:
            data = value & 0xF;
            for (s32 i = 0; i < device_count; ++i)
                if (devices[i]->gpio_active()) devices[i]->gpio_write(data);
            latch_driven();
            break;
        case 0xC6:
            direction = value & 0xF;
            latch_driven();
            break;
        case 0xC8: read_enable = value & 1; break;
        default: break;
    }
}

void GpioPort::latch_driven() {
    u8 levels = 0;
    for (u8 pin = 0; pin < 4; ++pin) {
        if ((direction >> pin) & 1) continue;
        for (s32 i = 0; i < device_count; ++i) {
            if (!devices[i]->gpio_active()) continue;
            const int level = devices[i]->gpio_drive(pin);
            if (level < 0) continue;
            levels |= static_cast<u8>((level & 1) << pin);
            break;
        }
    }
    driven = levels;
}

}  // namespace gba
