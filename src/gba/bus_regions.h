// Address classification: which region answers a guest address and the offset into it
// after mirroring. Every bus access starts here.
#pragma once

#include "common/types.h"

namespace gba {

enum class Region : u8 {
    BIOS = 0,
    EWRAM = 1,
    IWRAM = 2,
    IO = 3,
    PAL = 4,
    VRAM = 5,
    OAM = 6,
    ROM = 7,
    SAVE = 8,
    OPENBUS = 9,
    UNKNOWN = 10,
};

const char* region_name(Region region);

constexpr Region classify(u32 address) {
    if (address > 0x0FFFFFFFu) return Region::OPENBUS;
    switch (address >> 24) {
        case 0x0: return address <= 0x3FFF ? Region::BIOS : Region::OPENBUS;
        case 0x1: return Region::OPENBUS;
        case 0x2: return Region::EWRAM;
        case 0x3: return Region::IWRAM;
        case 0x4: return Region::IO;
        case 0x5: return Region::PAL;
        case 0x6: return Region::VRAM;
        case 0x7: return Region::OAM;
        case 0xE:
        case 0xF: return Region::SAVE;
        default: return Region::ROM;  // 0x08-0x0D
    }
}

// VRAM offset of an address: the upper 32 KiB of each 128 KiB mirror reaches the object
// tiles at 0x10000-0x17FFF again, so every offset lands inside the 96 KiB array. (In the
// bitmap modes the bus leaves the first 16 KiB of that upper part empty.)
constexpr u32 vram_offset(u32 address) {
    const u32 offset = address & 0x1FFFF;
    return offset < 0x18000 ? offset : offset - 0x8000;
}

constexpr u32 resolve_offset(Region region, u32 address) {
    switch (region) {
        case Region::BIOS: return address;
        case Region::EWRAM: return address & 0x3FFFF;
        case Region::IWRAM: return address & 0x7FFF;
        case Region::IO: return address - 0x04000000u;
        case Region::PAL: return address & 0x3FF;
        case Region::VRAM: return vram_offset(address);
        case Region::OAM: return address & 0x3FF;
        case Region::ROM: return address & 0x1FFFFFF;
        case Region::SAVE: return address - 0x0E000000u;
        default: return 0;
    }
}

}  // namespace gba
