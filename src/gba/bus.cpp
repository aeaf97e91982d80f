// Read and write rules of the console bus: one classification switch per access.
#include "gba/bus.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/bytes.h"
#include "gba/bios.h"
#include "gba/bus_waits.h"

namespace gba {

namespace {

// Reads `size` little-endian bytes; every byte is resolved through the array's mirror mask,
// so even a misaligned access at the very end of an array stays inside it.
inline u32 load_masked(const u8* mem, u32 mask, u32 offset, u8 size) {
    if (offset + size - 1 <= mask) return load_le(mem + offset, size);
    u32 value = 0;
    for (u32 k = 0; k < size; ++k) value |= u32{mem[(offset + k) & mask]} << (8 * k);
    return value;
}

inline void store_masked(u8* mem, u32 mask, u32 offset, u32 value, u8 size) {
    if (offset + size - 1 <= mask) return store_le(mem + offset, value, size);
    for (u32 k = 0; k < size; ++k) mem[(offset + k) & mask] = static_cast<u8>(value >> (8 * k));
}

// Shift of a narrow read out of a 32-bit open-bus word.
inline u32 open_bus_lane(u32 word, u32 address, u8 size) {
    if (size == 1) return (word >> (8 * (address & 3))) & 0xFF;
    if (size == 2) return (word >> (8 * (address & 2))) & 0xFFFF;
    return word;
}

inline bool in_gpio_window(u32 offset, u8 size) {
    const u32 last = size == 1 ? 0xC9 : size == 2 ? 0xC8 : 0xC6;
    return offset >= 0xC4 && offset <= last;
}

inline bool is_memctl_offset(u32 offset) { return (offset & 0xFFFF) >= 0x800 && (offset & 0xFFFF) <= 0x803; }

}  // namespace

GbaBus::GbaBus() {
    waits_reset(own_waits);
    io.audio = &audio;
}

GbaBus::GbaBus(GbaAudio::RecordCheck check) : audio(check) {
    waits_reset(own_waits);
    io.audio = &audio;
}

GbaBus::GbaBus(GbaAudio::Storage kept) : audio(std::move(kept)) {
    waits_reset(own_waits);
    io.audio = &audio;
}

u8 GbaBus::read8(u32 address) { return static_cast<u8>(read_value(address, 1)); }
u16 GbaBus::read16(u32 address) { return static_cast<u16>(read_value(address, 2)); }
u32 GbaBus::read32(u32 address) { return read_value(address, 4); }
void GbaBus::write8(u32 address, u8 value) { write_value(address, value, 1); }
void GbaBus::write16(u32 address, u16 value) { write_value(address, value, 2); }
void GbaBus::write32(u32 address, u32 value) { write_value(address, value, 4); }

u32 GbaBus::read_value(u32 address, u8 size) {
    const Region region = classify(address);
    const u32 offset = resolve_offset(region, address);
    switch (region) {
        case Region::BIOS: {
            if (bios == nullptr || !bios_readable) return open_bus_lane(bios_open_bus, address, size);
            if (size == 1) return bios->read8(offset);
            if (size == 2) return bios->read16(offset);
            last_bios_word = bios->read32(offset);
            return last_bios_word;
        }
        case Region::EWRAM: return load_masked(ewram, kEwramBytes - 1, offset, size);
        case Region::IWRAM: return load_masked(iwram, kIwramBytes - 1, offset, size);
        case Region::PAL: return load_masked(palette, kPaletteBytes - 1, offset, size);
        case Region::OAM: return load_masked(oam, kOamBytes - 1, offset, size);
        case Region::VRAM: return read_vram(address, offset, size);
        case Region::IO: {
            if (write_observer != nullptr) write_observer->on_bus_read(address);
            if (is_memctl_offset(offset)) return memctl_read(offset, size);
            if (size == 1) return io.read8(offset);
            if (size == 2) return io.read16(offset);
            return io.read32(offset);
        }
        case Region::ROM: return read_rom(address, offset, size);
        case Region::SAVE: return read_save(address, size);
        default: {
            const u32 word = prefetch_word(cpu_pc, cpu_thumb);
            log_unmapped(address, word, false, size);
            return open_bus_lane(word, address, size);
        }
    }
}

u32 GbaBus::read_rom(u32 address, u32 offset, u8 size) {
    // The window test first: it is all most reads need, and the port asks its devices.
    if (in_gpio_window(offset, size) && gpio.read_enable != 0 && gpio.active()) {
        u32 value = 0;
        for (u32 k = 0; k < size; ++k) value |= u32{gpio.read(offset + k)} << (8 * k);
        return value;
    }
    if (save.eeprom_enabled && (address >> 24) == 0x0D) {
        const u32 bit = save.eeprom_read_bit();
        return size == 1 ? (bit & 0xFF) : (bit & 0xFFFF);
    }
    u64 image_offset = 0;
    if (rom_data != nullptr && rom_mapper.translate(offset, size, &image_offset)) {
        u32 value = load_le(rom_data + image_offset, size);
        if (size == 2 && rom_read16_override != nullptr) {
            u16 replaced = static_cast<u16>(value);
            if (rom_read16_override(address, static_cast<u16>(value), &replaced) != 0) value = replaced;
        } else if (size == 4 && rom_read32_override != nullptr) {
            u32 replaced = value;
            if (rom_read32_override(address, value, &replaced) != 0) value = replaced;
        }
        return value;
    }
    // Past the end of the image the cartridge bus returns the address halves it latched.
    const u32 half = (offset >> 1) & 0xFFFF;
    if (size == 1) return (half >> (8 * (offset & 1))) & 0xFF;
    if (size == 2) return half;
    return half | (((half + 1) & 0xFFFF) << 16);
}

// The save chip sits on an 8-bit bus that sees the address as the instruction gave it (the
// callers do not align it): a wider read sees the byte at that address in every lane.
u32 GbaBus::read_save(u32 address, u8 size) {
    const u32 offset = resolve_offset(Region::SAVE, address);
    u32 byte = 0xFF;  // without a chip the data lines float high
    if (save.sram_enabled) {
        byte = save.sram_read(offset);
    } else if (save.flash_enabled) {
        byte = save.flash_read(offset);
    } else {
        log_unmapped(address, byte, false, size);
    }
    if (size == 1) return byte;
    if (size == 2) return byte * 0x0101u;
    return byte * 0x01010101u;
}

bool GbaBus::observer_consumes(Region region, u32 offset, u32 address, u8 size, u32 value) {
    u8 code = kObserveOther;
    const u8* mem = nullptr;
    u32 bytes = 0;
    switch (region) {
        case Region::EWRAM: code = kObserveEwram, mem = ewram, bytes = kEwramBytes; break;
        case Region::IWRAM: code = kObserveIwram, mem = iwram, bytes = kIwramBytes; break;
        case Region::PAL: code = kObservePalette, mem = palette, bytes = kPaletteBytes; break;
        case Region::VRAM: code = kObserveVram, mem = vram, bytes = kVramBytes; break;
        case Region::OAM: code = kObserveOam, mem = oam, bytes = kOamBytes; break;
        default: break;
    }
    u32 old_value = 0;
    if (mem != nullptr && offset + size <= bytes) old_value = load_le(mem + offset, size);
    return write_observer->on_bus_write(code, offset, address, size, old_value, value);
}

void GbaBus::write_value(u32 address, u32 value, u8 size) {
    const Region region = classify(address);
    const u32 offset = resolve_offset(region, address);
    if (write_observer != nullptr && observer_consumes(region, offset, address, size, value)) return;
    switch (region) {
        case Region::BIOS: return;
        case Region::EWRAM: return store_masked(ewram, kEwramBytes - 1, offset, value, size);
        case Region::IWRAM: return store_masked(iwram, kIwramBytes - 1, offset, value, size);
        case Region::PAL:
            // Palette RAM has a 16-bit data bus: a byte store lands in both halves.
            if (size == 1) return store_masked(palette, kPaletteBytes - 1, offset & ~1u, value * 0x0101u, 2);
            return store_masked(palette, kPaletteBytes - 1, offset, value, size);
        case Region::VRAM: return write_vram(address, offset, value, size);
        case Region::OAM:
            if (size == 1) return;  // OAM ignores byte stores
            return store_masked(oam, kOamBytes - 1, offset, value, size);
        case Region::IO:
            if (is_memctl_offset(offset)) return memctl_write(offset, value, size);
            ++io_writes;
            if (size == 1) io.write8(offset, static_cast<u8>(value));
            else if (size == 2) io.write16(offset, static_cast<u16>(value));
            else io.write32(offset, value);
            note_io_write(offset, size);
            return;
        case Region::ROM: return write_rom(address, offset, value, size);
        case Region::SAVE: return write_save(address, offset, value, size);
        default: return log_unmapped(address, value, true, size);
    }
}

// A wider store reaches the chip as one byte: the lane of the value that the address selects.
void GbaBus::write_save(u32 address, u32 offset, u32 value, u8 size) {
    const u8 byte = static_cast<u8>(value >> (8 * (address & (size - 1u))));
    if (save.sram_enabled) return save.sram_write(offset, byte);
    if (save.flash_enabled) return save.flash_write(offset, byte);
    log_unmapped(address, value, true, size);
}

// In the bitmap modes the frame buffers take over the decoding of the upper 32 KiB: its first
// 16 KiB (0x18000-0x1BFFF of each 128 KiB mirror) is then empty, reading 0 and dropping
// writes. Its last 16 KiB, and all of it in the tile modes, mirror the object tiles.
bool GbaBus::in_bitmap_vram_hole(u32 address) const {
    return (address & 0x1C000) == 0x18000 && display_mode() >= 3;
}

u32 GbaBus::display_mode() const { return io.regs[0] & 7u; }

u32 GbaBus::read_vram(u32 address, u32 offset, u8 size) const {
    if (offset + size <= kVramBytes && !in_bitmap_vram_hole(address)) return load_le(vram + offset, size);
    // A unit in the hole or running off the end of the array: each byte finds its own mirror.
    u32 value = 0;
    for (u32 k = 0; k < size; ++k) {
        if (!in_bitmap_vram_hole(address + k)) value |= u32{vram[vram_offset(address + k)]} << (8 * k);
    }
    return value;
}

void GbaBus::write_vram(u32 address, u32 offset, u32 value, u8 size) {
    if (size == 1) {
        // Byte stores reach only background VRAM (64 KiB in tile modes, 80 KiB in bitmap
        // modes) and are doubled into the halfword; sprite VRAM ignores them.
        const u32 limit = display_mode() <= 2 ? 0x10000 : 0x14000;
        if (offset >= limit || in_bitmap_vram_hole(address)) return;
        return store_le(vram + (offset & ~1u), value * 0x0101u, 2);
    }
    if (offset + size <= kVramBytes && !in_bitmap_vram_hole(address)) return store_le(vram + offset, value, size);
    for (u32 k = 0; k < size; ++k) {
        if (!in_bitmap_vram_hole(address + k)) vram[vram_offset(address + k)] = static_cast<u8>(value >> (8 * k));
    }
}

void GbaBus::write_rom(u32 address, u32 offset, u32 value, u8 size) {
    if (rom_mapper.active && GbaMatrixMemory::is_register_address(address)) {
        if (size == 2) return rom_mapper.write16(address, static_cast<u16>(value));
        if (size == 4) return rom_mapper.write32(address, value);
        return log_unmapped(address, value, true, size);
    }
    if (in_gpio_window(offset, size) && gpio.active()) return gpio.write(offset, static_cast<u8>(value));
    if (save.eeprom_enabled && (address >> 24) == 0x0D) return save.eeprom_write_bit(static_cast<u16>(value));
    log_unmapped(address, value, true, size);
}

void GbaBus::log_unmapped(u32 address, u32 value, bool write, u8 size) {
    ++unmapped_accesses;
    if (log_unmapped_on_)
        std::fprintf(stderr, "[gba:bus] UNMAPPED %s%u @ 0x%08x = 0x%x\n", write ? "W" : "R", unsigned{size}, address,
                     value);
}

u32 GbaBus::prefetch_word(u32 pc, bool thumb) const {
    const u64 ahead = u64{pc} + (thumb ? 4 : 8);
    const u8 fetch = thumb ? 2 : 4;
    if (ahead <= 0x3FFF) {  // BIOS bytes answer whether or not the BIOS is readable
        if (bios == nullptr) return 0;
        if (!thumb) return bios->read32(static_cast<u32>(ahead));
        return bios->read16(static_cast<u32>(ahead)) * 0x00010001u;
    }
    const u32 lo = thumb ? 0x07FFFFFCu : 0x07FFFFF8u;
    const u32 hi = thumb ? 0x0DFFFFFBu : 0x0DFFFFF7u;
    if (rom_data == nullptr || pc < lo || pc > hi) return 0;
    u64 image_offset = 0;
    if (!rom_mapper.translate(ahead & 0x1FFFFFF, fetch, &image_offset)) return 0;
    const u32 value = load_le(rom_data + image_offset, fetch);
    return thumb ? value * 0x00010001u : value;
}

}  // namespace gba
