// The solar light sensor: a reset latches the inverted light level, and a counter clocked by
// the guest raises the output once it reaches that level, so brighter light answers sooner.
#include <cstdio>
#include <cstdlib>

#include "gba/gpio.h"

namespace gba {

namespace {

// A light level from the environment: a C-notation integer 0-255, else nothing.
bool fixed_level_from_env(u8* out) {
    const char* text = std::getenv("RECOMP_SOLAR_FIXED");
    if (text == nullptr) return false;
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 0);
    if (end == text || value < 0 || value > 255) return false;
    *out = static_cast<u8>(value);
    return true;
}

}  // namespace

void GbaSolarSensor::configure(bool enable) {
    enabled = enable && std::getenv("RECOMP_SOLAR_OFF") == nullptr;
    counter = 0;
    threshold = 0xFF;
    armed = false;
    driving = false;
    fixed_level = 0;
    fixed = fixed_level_from_env(&fixed_level);
    if (enabled) std::printf("solar_sensor=ENABLED%s\n", fixed ? " (RECOMP_SOLAR_FIXED pinned)" : "");
}

s32 GbaSolarSensor::diagnostic_brightness() const {
    if (override_level >= 0) return override_level;
    if (fixed) return fixed_level;
    if (light_provider != nullptr) return light_provider();
    return -1;
}

// The complement of the level, so a reset latches 255 - level; -1 (0xFF, dark) without a source.
s32 GbaSolarSensor::sample_threshold() const {
    const s32 level = diagnostic_brightness();
    return level < 0 ? -1 : ~level;
}

void GbaSolarSensor::gpio_write(u8 pins) {
    driving = (pins & 4) == 0;
    if (!driving) return;  // deselected
    if ((pins & 2) != 0) {
        armed = true;
        counter = 0;
        threshold = static_cast<u8>(sample_threshold() & 0xFF);
    }
    if ((pins & 1) != 0 && armed) counter = (counter + 1) & 0xFFF;
    armed = (pins & 1) == 0;
}

int GbaSolarSensor::gpio_drive(u8 pin) const {
    if (pin != 3 || !driving) return -1;
    return counter >= threshold ? 1 : 0;
}

}  // namespace gba
