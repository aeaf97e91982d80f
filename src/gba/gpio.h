// The cartridge GPIO port at ROM offsets 0xC4 (data), 0xC6 (direction) and 0xC8 (read enable)
// and the sensors that can sit on its four pins. The port passes pin levels between the
// console and its devices: the clock, a gyro and a solar light sensor, attached in that order.
#pragma once

#include "common/types.h"

namespace gba {

class GpioDevice {
public:
    virtual ~GpioDevice() = default;
    virtual bool gpio_active() const = 0;
    // The data register after a guest write (bits 0-3 = pins 0-3), whatever each pin's direction.
    virtual void gpio_write(u8 pins) = 0;
    // Level (0 or 1) the device drives on a pin, or -1 when it does not drive it.
    virtual int gpio_drive(u8 pin) const = 0;
};

struct GpioPort {
    u8 data = 0;
    u8 driven = 0;  // device levels on the input pins, latched after each data or direction write
    u8 direction = 0;  // 1 = output of the console
    u8 read_enable = 0;
    GpioDevice* devices[4] = {};
    s32 device_count = 0;

    void attach(GpioDevice* device);
    bool active() const;
    u8 read(u32 offset) const;
    void write(u32 offset, u8 value);
    u8 read_data() const;
    void latch_driven();
};

// Gyro sensor. Pins: 0 capture, 1 serial clock, 2 serial data out, 3 kept.
class GbaGyro : public GpioDevice {
public:
    static constexpr s32 kMinOffset = -1792;
    static constexpr s32 kMaxOffset = 2303;

    bool enabled = false;
    bool last_pin1 = false;
    bool driving = false;
    u8 out_bit = 0;
    u8 pin3_level = 0;
    bool sweep = false;  // test mode: samples follow a triangle sweep
    s32 sample_offset = 0;
    u16 shift = 0;
    u32 sweep_counter = 0;

    void configure(const u8* rom, u64 size);
    void set_sample_offset(s32 value);
    u16 capture_sample();
    bool gpio_active() const override { return enabled; }
    void gpio_write(u8 pins) override;
    int gpio_drive(u8 pin) const override;

private:
    u16 take_sample();
};

// Solar light sensor. Pins: 0 clock, 1 reset, 2 select (active low), 3 output.
class GbaSolarSensor : public GpioDevice {
public:
    bool enabled = false;
    u8 (*light_provider)() = nullptr;  // host light 0 (dark) to 255
    u16 counter = 0;
    u8 threshold = 0xFF;
    bool armed = false;
    bool driving = false;
    bool fixed = false;
    s32 override_level = -1;
    u8 fixed_level = 0;

    void configure(bool enable);
    // The light level in force (override, fixed, provider), or -1 for none.
    s32 diagnostic_brightness() const;
    s32 sample_threshold() const;
    bool gpio_active() const override { return enabled; }
    void gpio_write(u8 pins) override;
    int gpio_drive(u8 pin) const override;
};

}  // namespace gba
