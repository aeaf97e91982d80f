// Consoles for the device-state stream tests: a bus and picture unit on the heap, configured
// as a streaming console (emulated clock on) with one of the save memories.
#pragma once

#include <cstring>
#include <memory>
#include <vector>

#include "gba/bus.h"
#include "gba/console_wiring.h"
#include "gba/device_state.h"
#include "gba/ppu.h"

enum class SaveKind { None, Sram32, Sram64, Eeprom512, Eeprom8K, Flash64, Flash128 };

struct StreamConsole {
    std::unique_ptr<gba::GbaBus> owned_bus = std::make_unique<gba::GbaBus>();
    std::unique_ptr<gba::GbaPpu> owned_ppu = std::make_unique<gba::GbaPpu>();
    gba::GbaBus& bus = *owned_bus;
    gba::GbaPpu& ppu = *owned_ppu;

    explicit StreamConsole(SaveKind kind = SaveKind::None) {
        gba::wire_console(bus, ppu);
        bus.rtc.set_emulated_clock(0, 0);
        switch (kind) {
            case SaveKind::None: break;
            case SaveKind::Sram32: bus.save.configure_sram(32768); break;
            case SaveKind::Sram64: bus.save.configure_sram(65536); break;
            case SaveKind::Eeprom512: bus.save.configure_eeprom(512); break;
            case SaveKind::Eeprom8K: bus.save.configure_eeprom(8192); break;
            case SaveKind::Flash64: bus.save.configure_flash(65536); break;
            case SaveKind::Flash128: bus.save.configure_flash(131072); break;
        }
    }

    std::vector<u8> save() const { return gba::save_device_state(bus, ppu); }
    bool load(const std::vector<u8>& stream) { return gba::load_device_state(bus, ppu, stream); }
};

// The bytes of V: what the save memory's three vectors add to the fixed part of a stream.
inline u64 save_vector_bytes(const gba::GbaSave& save) {
    return save.sram.size() + save.eeprom_bits.size() + save.flash.size();
}

// Mixes the first `slots` slots of the current sample event at the fastest sample rate, with
// a square wave sounding so the mixed frames are not silence.
inline void mix_slots(gba::GbaAudio& audio, u32 slots) {
    audio.master_enable = true;
    audio.route[2] = audio.route[3] = true;
    audio.ch2.active = 1;
    audio.ch2.volume = 15;
    audio.ch2.frequency = 1'900;
    audio.update_soundbias(0xC200);
    audio.cycle_position = slots * audio.sample_period;
    audio.sample_until_current_time();
}

inline void poke_le(std::vector<u8>& stream, std::size_t offset, u64 value, unsigned width) {
    for (unsigned i = 0; i < width; ++i) stream[offset + i] = static_cast<u8>(value >> (8 * i));
}
