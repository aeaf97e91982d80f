// The cartridge GPIO port and its sensors: register reads and writes through the bus, pin
// latching, the gyro's sample protocol and sweep, the solar sensor's counter and light sources.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "gba/bus.h"
#include "gba/gpio.h"

namespace {

using gba::GbaGyro;
using gba::GbaSolarSensor;
using gba::GpioPort;

// A device that drives fixed levels and records what it was given.
class FakeDevice : public gba::GpioDevice {
public:
    // While false, the port must neither pass writes on to the device nor read its levels.
    bool active = true;
    // One entry per pin: 0 or 1 is a driven level, -1 leaves the pin to the next device.
    int levels[4] = {-1, -1, -1, -1};
    std::vector<u8> writes;
    bool gpio_active() const override { return active; }
    void gpio_write(u8 pins) override { writes.push_back(pins); }
    int gpio_drive(u8 pin) const override { return levels[pin]; }
};

// The first 0x200 bytes hold the low byte of their own offset, so a read of 0x080000C4 that falls
// through to ROM gives 0xC4 and cannot be mistaken for a port value. The four-byte game code sits
// at 0xAC and is written only if it fits completely, which takes at least 0xB0 bytes.
std::vector<u8> rom_with_code(const char* code, u64 size = 0x200) {
    std::vector<u8> rom(size, 0);
    for (u32 k = 0; k < 0x200 && k < size; ++k) rom[k] = static_cast<u8>(k);
    if (size >= 0xB0) std::copy(code, code + 4, rom.begin() + 0xAC);
    return rom;
}

TEST(GpioPort, ReadsAsRomUntilActiveAndReadEnabled) {
    auto bus = std::make_unique<gba::GbaBus>();
    const std::vector<u8> rom = rom_with_code("VTST");
    bus->set_rom(rom.data(), rom.size());
    EXPECT_EQ(bus->read8(0x080000C4), 0xC4);  // no active device
    FakeDevice device;
    bus->gpio.attach(&device);
    EXPECT_EQ(bus->read8(0x080000C4), 0xC4);  // read enable 0: still ROM
    bus->write16(0x080000C6, 0x0F);
    bus->write16(0x080000C4, 0x05);  // writes reach the port without read enable
    // A single entry shows that only the data write reaches the device; the direction write before
    // it does not.
    EXPECT_EQ(device.writes, std::vector<u8>{5});
    bus->write16(0x080000C8, 1);
    EXPECT_EQ(bus->read16(0x080000C4), 0x0005);
    EXPECT_EQ(bus->read16(0x080000C6), 0x000F);
    EXPECT_EQ(bus->read16(0x080000C8), 0x0001);
    EXPECT_EQ(bus->read8(0x0A0000C4), 0x05);  // mirror
}

TEST(GpioPort, InputPinsShowTheFirstDrivingDevice) {
    GpioPort port;
    FakeDevice inactive, first, second;
    inactive.active = false;
    inactive.levels[2] = 0;
    first.levels[2] = 1;
    second.levels[2] = 0;
    second.levels[3] = 1;
    port.attach(&inactive);
    port.attach(&first);
    port.attach(&second);
    port.write(0xC8, 1);
    port.write(0xC6, 0b0011);  // pins 0 and 1 outputs
    port.write(0xC4, 0b1110);
    // The inactive device is attached first and would pull pin 2 low, but it is skipped. `first`
    // then decides pin 2 over `second`, and since it leaves pin 3 at -1, `second` decides that
    // one.
    EXPECT_EQ(port.read(0xC4), 0b1110);  // pin 0, 1 from data; 2 from `first`, 3 from `second`
    EXPECT_TRUE(inactive.writes.empty());
    port.write(0xC6, 0b1111);  // every pin an output: the data register, whatever is driven
    port.write(0xC4, 0b0001);
    EXPECT_EQ(port.read(0xC4), 0b0001);
    // The registers are halfwords with their value in the low byte, so the odd address reads 0.
    EXPECT_EQ(port.read(0xC5), 0);
    port.write(0xC8, 0);
    // With read enable off the port itself answers 0, even for a direction register last written
    // as 0b1111. The ROM bytes in the first test come from reading through the bus.
    EXPECT_EQ(port.read(0xC6), 0);
}

TEST(GpioPort, AttachIgnoresDuplicatesAndAFifthDevice) {
    GpioPort port;
    FakeDevice d[5];
    port.attach(&d[0]);
    port.attach(&d[0]);
    port.attach(nullptr);
    EXPECT_EQ(port.device_count, 1);
    // d[0] is refused again as a duplicate, d[1] to d[3] take the remaining three slots, and d[4]
    // finds none free.
    for (auto& device : d) port.attach(&device);
    EXPECT_EQ(port.device_count, 4);
    EXPECT_EQ(port.devices[3], &d[3]);
}

struct GyroCodeCase {
    const char* code;
    u64 size;
    bool active;
};

TEST(GbaGyro, GameCodeActivates) {
    // 176 bytes is the smallest ROM that holds the whole code, which ends at 0xB0; one byte less
    // must leave the gyro off. The RZWX case shows that the last letter counts too.
    for (const GyroCodeCase c : {GyroCodeCase{"RZWE", 0x200, true}, GyroCodeCase{"RZWJ", 0x200, true},
                                 GyroCodeCase{"RZWP", 176, true}, GyroCodeCase{"RZWP", 175, false},
                                 GyroCodeCase{"RZWX", 0x200, false}}) {
        SCOPED_TRACE(c.code);
        GbaGyro gyro;
        const std::vector<u8> rom = rom_with_code(c.code, c.size);
        gyro.configure(rom.data(), rom.size());
        EXPECT_EQ(gyro.enabled, c.active);
    }
}

TEST(GbaGyro, SampleBitsOnPin2MostSignificantFirst) {
    GbaGyro gyro;
    const std::vector<u8> rom = rom_with_code("RZWE");
    gyro.configure(rom.data(), rom.size());
    // The offset is added to a resting sample of 1792, so 956 gives 0x0ABC (2748).
    gyro.set_sample_offset(0x0ABC - 1792);  // sample 0x0ABC
    GpioPort port;
    port.attach(&gyro);
    port.write(0xC8, 1);
    // Pin 2 stays an input so that the gyro's data bit shows in reads; the others are outputs.
    port.write(0xC6, 0b1011);
    port.write(0xC4, 0b0001);  // capture
    // The top bit is readable straight after the capture, so only 15 clock pulses are needed for
    // the other bits.
    u32 sample = (port.read(0xC4) >> 2) & 1;
    for (int k = 1; k < 16; ++k) {
        port.write(0xC4, 0b0010);
        port.write(0xC4, 0b0000);  // falling clock edge: next bit
        sample = (sample << 1) | ((port.read(0xC4) >> 2) & 1);
    }
    EXPECT_EQ(sample, 0x0ABCu);
    port.write(0xC4, 0b0010);
    port.write(0xC4, 0b0000);
    EXPECT_EQ((port.read(0xC4) >> 2) & 1, 0);  // zeros after the sixteenth
}

TEST(GbaGyro, TestEnvironmentPinsOrSweeps) {
    struct Case {
        const char* value;
        std::vector<u16> samples;
    };
    // Numbers are offsets from 1792, decimal or hex, and the sum is clamped to 12 bits: 5000 gives
    // 6792, held at 4095; -5000 is held at 0; 0x10 gives 1808. The sweep begins at 512 and climbs
    // 2560 over 119 steps, with fractions dropped: 512 + 2560 / 119 is 533, and 512 + 5120 / 119
    // is 555.
    const Case cases[] = {
        {"5000", {4095}},
        {"-5000", {0}},
        {"0x10", {1808}},
        {"sweep", {512, 533, 555}},
    };
    const std::vector<u8> rom = rom_with_code("RZWE");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        ::setenv("VANTLE_GYRO_TEST", c.value, 1);
        // A new gyro for each value, built after the variable is set, so that neither an old
        // setting nor sweep progress carries over.
        GbaGyro gyro;
        gyro.configure(rom.data(), rom.size());
        for (u16 expect : c.samples) EXPECT_EQ(gyro.capture_sample(), expect);
    }
    ::setenv("VANTLE_GYRO_TEST", "sweep", 1);
    GbaGyro gyro;
    gyro.configure(rom.data(), rom.size());
    std::vector<u16> all;
    // A full sweep is 240 samples, 120 up and 120 down. The peak and the low point each appear
    // twice in a row, at samples 119 and 120 and again at 239 and 240, which is the wrap to the
    // next sweep.
    for (int k = 0; k < 241; ++k) all.push_back(gyro.capture_sample());
    EXPECT_EQ(all[119], 3072);
    EXPECT_EQ(all[120], 3072);
    EXPECT_EQ(all[239], 512);
    EXPECT_EQ(all[240], 512);
    ::unsetenv("VANTLE_GYRO_TEST");
}

// Select the sensor, reset it, then count clocks until pin 3 goes high.
int clocks_until_high(GbaSolarSensor& solar) {
    // Pin 1 is reset, pin 0 the clock, and pin 2 low selects the sensor. Reset also takes in the
    // current light level, so a change of light shows from the next call on.
    solar.gpio_write(0b0010);  // reset, selected
    solar.gpio_write(0b0000);
    // The limit exceeds the counter's 4096 states, so a sensor that never answers ends in -1
    // instead of an endless loop. The pin is tested before the first clock, which makes 0 a
    // possible result.
    for (int n = 0; n < 5000; ++n) {
        if (solar.gpio_drive(3) == 1) return n;
        solar.gpio_write(0b0001);
        // The clock must fall again before the next rise can count.
        solar.gpio_write(0b0000);
    }
    return -1;
}

TEST(GbaSolarSensor, LightSetsTheClocksToTheOutput) {
    ::unsetenv("RECOMP_SOLAR_OFF");
    ::unsetenv("RECOMP_SOLAR_FIXED");
    GbaSolarSensor solar;
    testing::internal::CaptureStdout();
    solar.configure(true);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "solar_sensor=ENABLED\n");
    EXPECT_EQ(solar.diagnostic_brightness(), -1);
    EXPECT_EQ(clocks_until_high(solar), 255);  // dark: threshold 0xFF
    // The threshold is 255 minus the brightness: full light needs no clocks, and the provider's
    // 200 below needs 55.
    solar.override_level = 255;
    EXPECT_EQ(clocks_until_high(solar), 0);
    // Back to -1, meaning no override, so that the provider's level is used.
    solar.override_level = -1;
    solar.light_provider = [] { return u8{200}; };
    EXPECT_EQ(clocks_until_high(solar), 55);
}

TEST(GbaSolarSensor, CounterWrapsAndDeselectFreezes) {
    GbaSolarSensor solar;
    solar.enabled = true;
    // The last value of a 12-bit counter, armed for the next rising clock, so a single pulse must
    // bring it to 0.
    solar.counter = 4095;
    solar.armed = true;
    solar.gpio_write(0b0001);
    EXPECT_EQ(solar.counter, 0);
    solar.gpio_write(0b0000);
    // A reset would replace this 7, so its survival proves that the reset below was ignored.
    solar.threshold = 7;
    solar.gpio_write(0b0111);  // deselected: reset and clock ignored
    EXPECT_EQ(solar.counter, 0);
    EXPECT_EQ(solar.threshold, 7);
    EXPECT_TRUE(solar.armed);
    // A deselected sensor gives -1 and leaves the pin to other devices.
    EXPECT_EQ(solar.gpio_drive(3), -1);
    solar.gpio_write(0b0011);  // reset and clock together count once after the reset
    EXPECT_EQ(solar.counter, 1);
}

TEST(GbaSolarSensor, EnvironmentSwitches) {
    struct Case {
        const char* off;
        const char* fixed;
        bool enabled;
        s32 level;
    };
    // A fixed level must be a number up to 255, in decimal or hex; 300 and "bright" are ignored
    // and leave -1. The off switch works by being set at all, so "0" disables the sensor as well.
    const Case cases[] = {
        {nullptr, "0x80", true, 128},
        {nullptr, "300", true, -1},
        {nullptr, "bright", true, -1},
        {"0", nullptr, false, -1},
        {"", "12", false, 12},
    };
    for (const auto& c : cases) {
        // A null pointer means the variable is unset; it is shown as "-" because std::string
        // cannot be built from null.
        SCOPED_TRACE(std::string(c.off ? c.off : "-") + "/" + (c.fixed ? c.fixed : "-"));
        c.off ? ::setenv("RECOMP_SOLAR_OFF", c.off, 1) : ::unsetenv("RECOMP_SOLAR_OFF");
        c.fixed ? ::setenv("RECOMP_SOLAR_FIXED", c.fixed, 1) : ::unsetenv("RECOMP_SOLAR_FIXED");
        GbaSolarSensor solar;
        testing::internal::CaptureStdout();
        solar.configure(true);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(solar.enabled, c.enabled);
        EXPECT_EQ(solar.diagnostic_brightness(), c.level);
        // A disabled sensor prints nothing, even when a fixed level was read.
        const char* line = !c.enabled ? "" : c.level >= 0 ? "solar_sensor=ENABLED (RECOMP_SOLAR_FIXED pinned)\n"
                                                           : "solar_sensor=ENABLED\n";
        EXPECT_EQ(out, line);
    }
    ::unsetenv("RECOMP_SOLAR_OFF");
    ::unsetenv("RECOMP_SOLAR_FIXED");
}

}  // namespace
