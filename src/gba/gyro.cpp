// The gyro sensor of the cartridges whose game code is RZWE, RZWJ or RZWP: a capture latches a
// 12-bit motion sample, which the guest clocks out most significant bit first.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "gba/gpio.h"

namespace gba {

namespace {

constexpr u32 kSweepPeriod = 240;

bool gyro_game_code(const u8* rom, u64 size) {
    if (rom == nullptr || size < 176) return false;
    for (const char* code : {"RZWE", "RZWJ", "RZWP"})
        if (std::memcmp(rom + 0xAC, code, 4) == 0) return true;
    return false;
}

}  // namespace

void GbaGyro::configure(const u8* rom, u64 size) {
    *this = GbaGyro{};
    enabled = gyro_game_code(rom, size);
    if (!enabled) return;
    // A test hook: "sweep" runs the triangle sweep, a number pins the sample offset.
    const char* text = std::getenv("VANTLE_GYRO_TEST");
    if (text == nullptr || *text == '\0') return;
    if (std::strcmp(text, "sweep") == 0) {
        sweep = true;
        return;
    }
    set_sample_offset(static_cast<s32>(std::clamp<long long>(std::strtoll(text, nullptr, 0), kMinOffset, kMaxOffset)));
}

void GbaGyro::set_sample_offset(s32 value) { sample_offset = std::clamp(value, kMinOffset, kMaxOffset); }

u16 GbaGyro::take_sample() {
    s32 offset = sample_offset;
    if (sweep) {
        const u32 p = sweep_counter++ % kSweepPeriod;
        const u32 t = p < kSweepPeriod / 2 ? p : kSweepPeriod - 1 - p;
        offset = static_cast<s32>(t * 2560 / 119) - 1280;
    }
    return static_cast<u16>(offset + 1792);
}

u16 GbaGyro::capture_sample() {
    shift = take_sample();
    return shift;
}

void GbaGyro::gpio_write(u8 pins) {
    const bool pin1 = (pins & 2) != 0;
    if ((pins & 1) != 0) {
        const u16 sample = take_sample();
        out_bit = static_cast<u8>(sample >> 15);
        shift = static_cast<u16>(sample << 1);
        driving = true;
    } else if (last_pin1 && !pin1) {
        out_bit = static_cast<u8>(shift >> 15);
        shift = static_cast<u16>(shift << 1);
        driving = true;
    }
    last_pin1 = pin1;
    pin3_level = (pins >> 3) & 1;
}

int GbaGyro::gpio_drive(u8 pin) const { return pin == 2 && driving ? out_bit : -1; }

}  // namespace gba
