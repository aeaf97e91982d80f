// The cartridge GPIO port at ROM offsets 0xC4-0xC9 and the sensors that can sit on it.
// Until the cartridge devices are modelled, every device reports itself absent, so the
// port stays inactive and those offsets read as ROM.
#pragma once

#include "common/types.h"

namespace gba {

class GpioDevice {
public:
    virtual ~GpioDevice() = default;
    virtual bool gpio_active() const = 0;
    virtual void gpio_write(u8 pins) = 0;
    // Level (0 or 1) the device drives on a pin, or -1 when it does not drive it.
    virtual int gpio_drive(u8 pin) const = 0;
};

struct GpioPort {
    u8 data = 0;
    u8 driven = 0;
    u8 direction = 0;
    u8 read_enable = 0;
    GpioDevice* devices[4] = {};
    s32 device_count = 0;

    void attach(GpioDevice* device);
    bool active() const;
    u8 read(u32 offset) const;
    void write(u32 offset, u8 value);
};

class GbaGyro : public GpioDevice {
public:
    bool enabled = false;
    void configure(const u8* rom, u64 size);
    bool gpio_active() const override { return enabled; }
    void gpio_write(u8) override {}
    int gpio_drive(u8) const override { return -1; }
};

class GbaSolarSensor : public GpioDevice {
public:
    bool enabled = false;
    void configure(bool enable);
    bool gpio_active() const override { return enabled; }
    void gpio_write(u8) override {}
    int gpio_drive(u8) const override { return -1; }
};

}  // namespace gba
