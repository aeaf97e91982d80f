// The I/O register block at 0x04000000-0x040003FF. For now a plain register file: writes
// are stored and read back, KEYINPUT and SOUNDBIAS start at their power-on values, and no
// register has side effects yet.
#pragma once

#include "armv4t/bus.h"
#include "common/types.h"

namespace gba {

class GbaAudio;
class GbaPpu;

class GbaIo {
public:
    static constexpr u32 kSize = 0x400;

    GbaPpu* ppu = nullptr;
    armv4t::Bus* dma_bus = nullptr;
    GbaAudio* audio = nullptr;
    u8 regs[kSize] = {};
    u64 unhandled_count = 0;

    GbaIo();
    GbaIo(const GbaIo&) = delete;
    GbaIo& operator=(const GbaIo&) = delete;

    u8 read8(u32 offset);
    u16 read16(u32 offset);
    u32 read32(u32 offset);
    void write8(u32 offset, u8 value);
    void write16(u32 offset, u16 value);
    void write32(u32 offset, u32 value);
};

}  // namespace gba
