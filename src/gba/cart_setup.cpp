// Connecting a cartridge image to a console: page mapper, GPIO devices and the sound
// driver detection all depend on the image.
#include "gba/bus.h"

namespace gba {

void GbaBus::set_rom(const u8* rom, u64 size, std::string_view digest) {
    rom_data = rom;
    rom_size = size;
    rom_digest = digest;
    rom_mapper.configure(rom, size);
    rtc.configure(rom, size);
    gpio.attach(&rtc);
    gyro.configure(rom, size);
    gpio.attach(&gyro);
    solar.configure(solar_requested);
    gpio.attach(&solar);
    const std::vector<Mp2kSig> sigs = audio.mp2k_detection.detect(rom, size, rom_digest);
    audio.configure_shadow(sigs, rom, size, ewram, kEwramBytes, iwram, kIwramBytes, shadow_requested);
}

}  // namespace gba
