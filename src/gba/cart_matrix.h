// The ROM page mapper of cartridges larger than the 32 MiB ROM window: the first 8 KiB of
// the window is sixteen 512-byte pages that the game points anywhere in the image by writing
// mapper registers. For every other cartridge it is inactive and translate is a bounds check.
#pragma once

#include "common/snapshot_stream.h"
#include "common/types.h"

namespace gba {

class GbaMatrixMemory {
public:
    static constexpr u32 kPageBytes = 0x200;
    static constexpr u32 kWindowBytes = 0x2000;

    bool active = false;
    u64 rom_size = 0;
    u32 command = 0;
    u32 source = 0;       // ROM byte offset, 26 bits
    u32 destination = 0;  // window byte offset, 23 bits
    u32 length = 0x1000;  // bytes
    u32 remap_count = 0;
    u32 mapped_end = 0;   // highest source + length mapped, saturating
    u32 pages[16] = {};

    void configure(const u8* rom, u64 size);
    // The 97-byte state record inside the bus record. A failed read changes nothing; a record
    // of another image size leaves the mapper reset and inactive.
    void serialize(vantle::debug::SnapshotWriter& writer) const;
    void deserialize(vantle::debug::SnapshotReader& reader);
    void reset();
    // Image offset of a window offset; false unless the whole access lies inside the image.
    bool translate(u64 offset, u64 size, u64* out) const {
        if (out == nullptr || size == 0) return false;
        if (active && offset < kWindowBytes) offset = pages[offset >> 9] + (offset & 0x1FF);
        if (offset > rom_size || rom_size - offset < size) return false;
        *out = offset;
        return true;
    }
    static bool is_register_address(u32 address) { return ((address >> 8) & 0x1FFFF) == 0x8001; }
    void write16(u32 address, u16 value);
    void write32(u32 address, u32 value);
    void write_register(u32 select, u32 value);
    bool remap();

private:
    bool map_pages();
};

}  // namespace gba
