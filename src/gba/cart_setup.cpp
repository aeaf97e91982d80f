// Connecting a cartridge image to a console: page mapper, GPIO devices and the sound
// driver detection all depend on the image.
#include "gba/bus.h"

namespace gba {

void GbaBus::set_rom(const u8* rom, u64 size, std::string_view digest) {
    set_rom(rom, size, digest, scan_cartridge(rom, size, digest));
}

GbaCartridgeScan GbaBus::scan_cartridge(const u8* rom, u64 size, std::string_view digest) {
    return {audio.mp2k_detection.detect(rom, size, digest), GbaRtc::image_has_clock(rom, size)};
}

void GbaBus::set_rom(const u8* rom, u64 size, std::string_view digest, const GbaCartridgeScan& scan) {
    rom_data = rom;
    rom_size = size;
    rom_digest = digest;
    rom_mapper.configure(rom, size);
    rtc.configure(scan.clock);
    gpio.attach(&rtc);
    gyro.configure(rom, size);
    gpio.attach(&gyro);
    solar.configure(solar_requested);
    gpio.attach(&solar);
    audio.configure_shadow(scan.sound_driver, rom, size, ewram, kEwramBytes, iwram, kIwramBytes, shadow_requested);
}

}  // namespace gba
