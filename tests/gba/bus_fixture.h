// A console bus on the heap (it holds ~400 KiB of memories) with a small synthetic ROM.
#pragma once

#include <memory>
#include <vector>

#include "gba/bus.h"

struct BusFixture {
    std::unique_ptr<gba::GbaBus> owned = std::make_unique<gba::GbaBus>();
    gba::GbaBus& bus = *owned;
    std::vector<u8> rom;

    // A ROM whose byte n is n & 0xFF, so any read can be predicted from its offset.
    void load_counting_rom(u64 size) {
        rom.resize(size);
        for (u64 i = 0; i < size; ++i) rom[i] = static_cast<u8>(i);
        bus.set_rom(rom.data(), rom.size());
    }
};
