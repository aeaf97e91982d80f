// The symbol table of a little-endian ELF32 file, as the finder's listing tests need it: the
// STT_FUNC symbols and the $a/$t/$d mapping symbols of the team's own test programs.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "common/types.h"

namespace finder_test {

struct ElfSymbol {
    std::string name;
    u32 value = 0;
    u8 type = 0;  // STT_*: 2 is a function
    u32 section_end = 0;  // end address of the symbol's section (0 when it has none)
};

inline u32 elf_u32(const std::string& b, size_t at) {
    if (at + 4 > b.size()) return 0;
    u32 v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
inline u16 elf_u16(const std::string& b, size_t at) {
    if (at + 2 > b.size()) return 0;
    u16 v = 0;
    std::memcpy(&v, b.data() + at, 2);
    return v;
}

// Empty when the file is not an ELF32 with a symbol table.
inline std::vector<ElfSymbol> read_elf_symbols(const std::string& elf) {
    std::vector<ElfSymbol> out;
    if (elf.size() < 52 || elf.compare(0, 4, "\x7F" "ELF") != 0 || elf[4] != 1) return out;
    const u32 shoff = elf_u32(elf, 0x20);
    const u16 shentsize = elf_u16(elf, 0x2E);
    const u16 shnum = elf_u16(elf, 0x30);
    auto section = [&](u32 i, u32 field) { return elf_u32(elf, size_t{shoff} + size_t{i} * shentsize + field); };
    for (u32 i = 0; i < shnum; ++i) {
        if (section(i, 4) != 2) continue;  // SHT_SYMTAB
        const u32 offset = section(i, 0x10);
        const u32 size = section(i, 0x14);
        const u32 strtab = section(section(i, 0x18), 0x10);
        for (u32 at = offset; at + 16 <= offset + size && at + 16 <= elf.size(); at += 16) {
            ElfSymbol sym;
            const size_t name = size_t{strtab} + elf_u32(elf, at);
            if (name < elf.size()) sym.name = elf.c_str() + name;
            sym.value = elf_u32(elf, at + 4);
            sym.type = static_cast<u8>(elf[at + 12] & 0xF);
            const u16 shndx = elf_u16(elf, at + 14);
            if (shndx != 0 && shndx < shnum) sym.section_end = section(shndx, 0x0C) + section(shndx, 0x14);
            out.push_back(std::move(sym));
        }
    }
    return out;
}

}  // namespace finder_test
