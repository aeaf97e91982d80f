// A sound unit for tests, with helpers that write its registers as the guest would (through
// write_io8/16) and that set up channels with known, steady outputs.
#pragma once

#include <memory>
#include <vector>

#include "gba/audio.h"

struct AudioFixture {
    std::unique_ptr<gba::GbaAudio> owned = std::make_unique<gba::GbaAudio>();
    gba::GbaAudio& audio = *owned;

    void w8(u32 offset, u8 value) { audio.write_io8(offset, value); }
    void w16(u32 offset, u16 value) { audio.write_io16(offset, value); }

    // Master on, both master volumes 7, PSG at 100 %, no routing.
    void power_on() {
        w8(0x84, 0x80);
        w8(0x80, 0x77);
        w8(0x82, 0x02);
    }

    // Channel 3 playing a flat wave of nibble 0xF (value +15) at full volume.
    void start_flat_wave() {
        w8(0x70, 0x40);  // bank 1 selected: the writes fill bank 0
        for (u32 o = 0x90; o <= 0x9F; ++o) w8(o, 0xFF);
        w8(0x70, 0x80);  // DAC on, bank 0 plays
        w8(0x73, 0x20);  // volume code 1 (100 %)
        w16(0x74, 0x8000);
    }

    // Drains everything as stereo frames with the plain drain.
    std::vector<gba::GbaAudio::StereoFrame> drain_all() {
        std::vector<gba::GbaAudio::StereoFrame> out(gba::GbaAudio::kRingFrames);
        out.resize(audio.drain_stereo_samples(out.data(), static_cast<u32>(out.size())));
        return out;
    }
};
