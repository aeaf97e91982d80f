// The cartridge real-time clock on the GPIO port. Not modelled yet: it never reports itself
// present, so cartridges behave as if they had no clock.
#pragma once

#include "common/types.h"
#include "gba/gpio.h"

namespace gba {

class GbaRtc : public GpioDevice {
public:
    bool enabled = false;
    void configure(const u8* rom, u64 size);
    bool gpio_active() const override { return enabled; }
    void gpio_write(u8) override {}
    int gpio_drive(u8) const override { return -1; }
};

}  // namespace gba
