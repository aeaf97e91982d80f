#include "gba/cart_matrix.h"

#include <algorithm>

namespace gba {

namespace {
constexpr u32 kSelectCommand = 0x0, kSelectSource = 0x4, kSelectDestination = 0x8, kSelectLength = 0xC;

bool is_map_command(u32 command) { return command == 1 || command == 0x11; }
}  // namespace

void GbaMatrixMemory::configure(const u8* rom, u64 size) {
    rom_size = size;
    active = rom != nullptr && size > 0x2000000 && rom[0xAC] == 'M';
    reset();
}

void GbaMatrixMemory::reset() {
    for (u32& page : pages) page = 0;
    remap_count = 0;
    mapped_end = 0;
    command = 0;
    source = 0;
    destination = 0;
    length = 0x1000;
    if (!active) return;
    // The state after mapping image 0x200-0x11FF into window 0x1000-0x1FFF.
    source = 0x200;
    destination = 0x1000;
    mapped_end = 0x1200;
    for (u32 k = 0; k < 8; ++k) pages[k] = k * kPageBytes;
    for (u32 k = 8; k < 16; ++k) pages[k] = (k - 7) * kPageBytes;
}

void GbaMatrixMemory::write32(u32 address, u32 value) {
    if (!active || !is_register_address(address)) return;
    write_register(address & 0x3C, value);
}

void GbaMatrixMemory::write_register(u32 select, u32 value) {
    switch (select) {
        case kSelectCommand:
            command = value;
            if (is_map_command(command) && map_pages()) ++remap_count;
            break;
        case kSelectSource: source = value & 0x3FFFFFF; break;
        case kSelectDestination: destination = value & 0x7FFFFF; break;
        case kSelectLength:
            if (value != 0) length = value << 9;  // the guest writes a count of pages
            break;
        default: break;
    }
}

void GbaMatrixMemory::write16(u32 address, u16 value) {
    if (!active || !is_register_address(address)) return;
    switch (address & 0x3C) {
        case kSelectCommand:
            command = (command & 0xFFFF0000u) | value;
            if (is_map_command(command) && map_pages()) ++remap_count;
            break;
        case kSelectSource: source = (source & 0x3FF0000u) | value; break;
        case kSelectDestination: destination = (destination & 0x7F0000u) | value; break;
        case kSelectLength: {
            const u32 t = (length & 0xFFFF0000u) | value;
            if (t != 0) length = t << 9;
            break;
        }
        default: break;
    }
}

bool GbaMatrixMemory::remap() { return map_pages(); }

bool GbaMatrixMemory::map_pages() {
    constexpr u32 kPageBits = 0x1E00;  // multiples of 0x200 below 0x2000
    if ((destination & ~kPageBits) != 0 || (length & ~kPageBits) != 0) return false;
    if (length == 0 || destination + length - 1 >= kWindowBytes) return false;
    for (u32 i = 0; i < length / kPageBytes; ++i)
        pages[(destination / kPageBytes + i) & 15] = source + i * kPageBytes;
    const u64 end = std::min<u64>(u64{source} + length, 0xFFFFFFFFull);
    mapped_end = std::max(mapped_end, static_cast<u32>(end));
    return true;
}

}  // namespace gba
