// Writing an MP2K driver state into console memory for tests: the SoundInfo cell and record,
// channel records and wave headers, at guest addresses in EWRAM, IWRAM or ROM.
#pragma once

#include <cstring>
#include <vector>

#include "gba/mp2k.h"

struct DriverMemory {
    static constexpr u32 kInfo = 0x0300'1000;

    u8* rom = nullptr;
    u64 rom_size = 0;
    u8* ewram = nullptr;
    u8* iwram = nullptr;

    u8* at(u32 address) const {
        switch (address >> 24) {
            case 2: return ewram + (address & 0x3FFFF);
            case 3: return iwram + (address & 0x7FFF);
            default: return rom + (address & 0x1FFFFFF);
        }
    }
    void put32(u32 address, u32 value) const { std::memcpy(at(address), &value, 4); }
    void put16(u32 address, u16 value) const { std::memcpy(at(address), &value, 2); }
    void put8(u32 address, u8 value) const { *at(address) = value; }

    gba::MemView view() const { return {rom, rom_size, ewram, 0x40000, iwram, 0x8000}; }

    // A live driver: 0 channels in the record (counted as 1), master volume 12, reverb 5.
    void live_driver(u32 pcm_rate = 13'379) const {
        put32(0x0300'7FF0, kInfo);
        put32(kInfo, 0x6873'6D54);
        put8(kInfo + 5, 0x85);
        put8(kInfo + 6, 0);
        put8(kInfo + 7, 0x1C);
        put32(kInfo + 16, 224);
        put32(kInfo + 20, pcm_rate);
    }
    static u32 channel(u32 k) { return kInfo + 80 + 64 * k; }
    void play(u32 k, u8 status, u8 type, u32 wave, u32 count) const {
        put8(channel(k), status);
        put8(channel(k) + 1, type);
        put32(channel(k) + 24, count);
        put32(channel(k) + 36, wave);
    }
    void wave_header(u32 wave, u16 flags, u32 loop_start, u32 size) const {
        put16(wave + 2, flags);
        put32(wave + 8, loop_start);
        put32(wave + 12, size);
    }
};

// Driver memory with its own arrays.
struct OwnedDriverMemory : DriverMemory {
    std::vector<u8> rom_bytes = std::vector<u8>(0x10000, 0);
    std::vector<u8> ewram_bytes = std::vector<u8>(0x40000, 0);
    std::vector<u8> iwram_bytes = std::vector<u8>(0x8000, 0);

    OwnedDriverMemory() {
        rom = rom_bytes.data();
        rom_size = rom_bytes.size();
        ewram = ewram_bytes.data();
        iwram = iwram_bytes.data();
    }
};
