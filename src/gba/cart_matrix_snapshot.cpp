// The page mapper's state record, 97 bytes inside the bus record, little-endian:
//   0 active u8 | 1 rom_size low u32 | 5 rom_size high u32 | 9 command u32 | 13 source u32
//   17 destination u32 | 21 length u32 | 25 remap_count u32 | 29 mapped_end u32 | 33 pages 16 x u32
// The mapper stays active only for a record of the image now loaded (same size, above 32 MiB).
#include "common/snapshot_stream.h"
#include "gba/cart_matrix.h"

namespace gba {

void GbaMatrixMemory::serialize(vantle::debug::SnapshotWriter& w) const {
    w.u8(active ? 1 : 0);
    w.u64(rom_size);
    w.u32(command);
    w.u32(source);
    w.u32(destination);
    w.u32(length);
    w.u32(remap_count);
    w.u32(mapped_end);
    for (u32 page : pages) w.u32(page);
}

void GbaMatrixMemory::deserialize(vantle::debug::SnapshotReader& r) {
    GbaMatrixMemory next = *this;
    const bool saved_active = r.u8() != 0;
    const u64 saved_size = r.u64();
    next.command = r.u32();
    next.source = r.u32();
    next.destination = r.u32();
    next.length = r.u32();
    next.remap_count = r.u32();
    next.mapped_end = r.u32();
    for (u32& page : next.pages) page = r.u32();
    if (!r.ok) return;
    if (!saved_active || saved_size != rom_size || rom_size <= 0x2000000) {
        next.active = false;
        next.reset();
    } else {
        next.active = true;
    }
    *this = next;
}

}  // namespace gba
