#include "gba/bus_waits.h"

#include <cstring>

namespace gba {

namespace {

void set_entry(RuntimeWaitTable& t, u32 index, u8 n16, u8 s16, u8 n32, u8 s32) {
    t.N16[index] = n16;
    t.S16[index] = s16;
    t.N32[index] = n32;
    t.S32[index] = s32;
}

// A cartridge wait state covers two top-byte indices; 32-bit accesses are two 16-bit ones.
void set_rom_pair(RuntimeWaitTable& t, u32 index, u8 n, u8 s) {
    for (u32 i = index; i < index + 2; ++i)
        set_entry(t, i, n, s, static_cast<u8>(n + s + 1), static_cast<u8>(2 * s + 1));
}

}  // namespace

void waits_reset(RuntimeWaitTable& table) {
    std::memset(&table, 0, sizeof table);
    set_entry(table, 0x2, 2, 2, 5, 5);
    set_entry(table, 0x5, 0, 0, 1, 1);
    set_entry(table, 0x6, 0, 0, 1, 1);
    set_rom_pair(table, 0x8, 4, 2);
    set_rom_pair(table, 0xA, 4, 4);
    set_rom_pair(table, 0xC, 4, 8);
    for (u32 i = 0xE; i <= 0xF; ++i) set_entry(table, i, 4, 4, 9, 9);
}

void waits_apply_waitcnt(RuntimeWaitTable& table, u16 w) {
    set_rom_pair(table, 0x8, kRomN[(w >> 2) & 3], kRomS[(w >> 4) & 1]);
    set_rom_pair(table, 0xA, kRomN[(w >> 5) & 3], kRomS[2 + ((w >> 7) & 1)]);
    set_rom_pair(table, 0xC, kRomN[(w >> 8) & 3], kRomS[4 + ((w >> 10) & 1)]);
    const u8 sram = kRomN[w & 3];
    for (u32 i = 0xE; i <= 0xF; ++i)
        set_entry(table, i, sram, sram, static_cast<u8>(2 * sram + 1), static_cast<u8>(2 * sram + 1));
    table.prefetch_on = (w >> 14) & 1u;
}

bool waits_apply_memctl(RuntimeWaitTable& table, u32 memctl) {
    const u32 c = 15 - ((memctl >> 24) & 0xF);
    if (c == 0) return false;
    const u8 w = static_cast<u8>(c);
    set_entry(table, 0x2, w, w, static_cast<u8>(2 * c + 1), static_cast<u8>(2 * c + 1));
    return true;
}

int waits_access_cycles(const RuntimeWaitTable& table, u32 address, u8 size, bool sequential) {
    return static_cast<int>(wait_table_access_cycles(&table, address, size, sequential ? 1 : 0));
}

int waits_code(const RuntimeWaitTable& table, u32 address, bool thumb, bool sequential) {
    if (address > 0x0FFFFFFFu) return 0;
    const u32 i = address >> 24;
    if (thumb) return sequential ? table.S16[i] : table.N16[i];
    return sequential ? table.S32[i] : table.N32[i];
}

int waits_prefetch_stall(RuntimeWaitTable& table, int cycles, u32 pc, bool thumb) {
    return cycles + wait_table_prefetch_delta(&table, static_cast<u32>(cycles), pc, thumb ? 1 : 0);
}

}  // namespace gba
