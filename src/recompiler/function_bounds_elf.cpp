// Function bounds from a little-endian ELF32 ARM file as the cross toolchain links it: the
// executable sections, their load addresses from the program headers, the STT_FUNC symbols
// and the $a/$t/$d mapping symbols that tell code from literal pools.
#include <algorithm>
#include <cstring>
#include <map>

#include "recompiler/function_bounds.h"

namespace vantle {
namespace {

// Reads code bounds and symbol values directly out of the bytes of an ELF file. ElfFile looks up
// header, section and segment fields on demand and throws when a read passes the end of the file.
// All symbol tables are gathered into one list, which is then used twice for each executable
// section: mapping symbols divide it into runs, and function symbols cut those runs into
// functions. Results come out section by section, so sorting, overlap and image limits remain for
// check_bounds.
constexpr u16 kMachineArm = 40;
constexpr u32 kSectionSymtab = 2;
constexpr u32 kSectionProgbits = 1;
constexpr u32 kFlagAlloc = 0x2;
constexpr u32 kFlagExec = 0x4;
constexpr u32 kSegmentLoad = 1;
constexpr u8 kSymbolFunc = 2;

class ElfFile {
public:
    // Only a reference is kept, so the string must outlive this object.
    explicit ElfFile(const std::string& bytes) : b_(bytes) {
        // 52 bytes is the whole ELF32 header, so later reads of its fields stay inside the file.
        // The literal is split because "E" would otherwise be taken as part of the hex escape.
        if (b_.size() < 52 || b_.compare(0, 4, "\x7F" "ELF") != 0) throw GeneratorError("not an ELF file");
        if (b_[4] != 1 || b_[5] != 1) throw GeneratorError("not a little-endian 32-bit ELF file");
        if (u16_at(0x12) != kMachineArm) throw GeneratorError("not an ARM ELF file (machine " + std::to_string(u16_at(0x12)) + ")");
    }

    // The 64-bit offset keeps the range check from wrapping. memcpy allows any alignment but takes
    // the bytes in host order, so this relies on a little-endian host.
    u32 u32_at(u64 at) const {
        if (at + 4 > b_.size()) throw GeneratorError("ELF file truncated");
        u32 v = 0;
        std::memcpy(&v, b_.data() + at, 4);
        return v;
    }
    u16 u16_at(u64 at) const {
        if (at + 2 > b_.size()) throw GeneratorError("ELF file truncated");
        u16 v = 0;
        std::memcpy(&v, b_.data() + at, 2);
        return v;
    }
    u8 u8_at(u64 at) const {
        if (at >= b_.size()) throw GeneratorError("ELF file truncated");
        return static_cast<u8>(b_[at]);
    }
    std::string text_at(u64 at) const {
        if (at >= b_.size()) throw GeneratorError("ELF string outside the file");
        const size_t end = b_.find('\0', at);
        if (end == std::string::npos) throw GeneratorError("ELF string not terminated");
        return b_.substr(at, end - at);
    }

    u32 section_count() const { return u16_at(0x30); }
    // `field` is a byte offset within the section header. With the table at 0x1000 and 40-byte
    // entries, field 0x0C of section 3 is read at 0x1000 + 120 + 12 = 0x1084. The index is not
    // compared with section_count() here.
    u32 section(u32 index, u32 field) const {
        return u32_at(u64{u32_at(0x20)} + u64{index} * u16_at(0x2E) + field);
    }
    u32 segment_count() const { return u16_at(0x2C); }
    u32 segment(u32 index, u32 field) const {
        return u32_at(u64{u32_at(0x1C)} + u64{index} * u16_at(0x2A) + field);
    }

    // Where a section's bytes are loaded: the physical address of the load segment holding it.
    u32 load_address(u32 section_index) const {
        const u32 addr = section(section_index, 0x0C);
        const u32 offset = section(section_index, 0x10);
        for (u32 i = 0; i < segment_count(); ++i) {
            if (segment(i, 0) != kSegmentLoad) continue;
            const u32 vaddr = segment(i, 8);
            const u32 file_offset = segment(i, 4);
            const u32 filesz = segment(i, 0x10);
            // Address and file offset must both match, which tells apart segments that share a
            // run-time address. For a segment that runs at 0x03000000 and loads at 0x08001000, a
            // section at 0x03000040 gives 0x08001040.
            if (addr >= vaddr && addr - vaddr < segment(i, 0x14) && offset >= file_offset && offset - file_offset < filesz)
                return segment(i, 0x0C) + (addr - vaddr);
        }
        // A section in no load segment counts as loaded where it runs.
        return addr;
    }

private:
    const std::string& b_;
};

struct Symbol {
    std::string name;
    u32 value = 0;
    u32 size = 0;
    u8 type = 0;
    u32 section = 0;
};

std::vector<Symbol> read_symbols(const ElfFile& elf) {
    std::vector<Symbol> out;
    for (u32 i = 0; i < elf.section_count(); ++i) {
        if (elf.section(i, 4) != kSectionSymtab) continue;
        const u32 offset = elf.section(i, 0x10);
        const u32 size = elf.section(i, 0x14);
        const u32 link = elf.section(i, 0x18);
        if (link >= elf.section_count()) throw GeneratorError("ELF symbol table names no string table");
        const u32 strings = elf.section(link, 0x10);
        // Symbol entries are 16 bytes; an incomplete one at the end is ignored. The 64-bit sums
        // keep the loop from wrapping.
        for (u64 at = offset; at + 16 <= u64{offset} + size; at += 16) {
            Symbol s;
            s.name = elf.text_at(u64{strings} + elf.u32_at(at));
            s.value = elf.u32_at(at + 4);
            s.size = elf.u32_at(at + 8);
            // The low four bits hold the type, the high four the binding: 0x12 is a global
            // function, type 2.
            s.type = static_cast<u8>(elf.u8_at(at + 12) & 0xF);
            s.section = elf.u16_at(at + 14);
            out.push_back(std::move(s));
        }
    }
    return out;
}

// 'a', 't' or 'd' for a mapping symbol ("$a", "$t.12", ...), else 0.
char mapping_kind(const std::string& name) {
    if (name.size() < 2 || name[0] != '$' || (name.size() > 2 && name[2] != '.')) return 0;
    return name[1] == 'a' || name[1] == 't' || name[1] == 'd' ? name[1] : 0;
}

struct Run {
    u32 start = 0;
    u32 end = 0;
    char kind = 0;
};

// The mapping runs of one section, each up to the next mapping symbol or the section's end.
std::vector<Run> section_runs(const std::vector<Symbol>& symbols, u32 section, u32 section_end) {
    // The map orders the marks by address, whatever their order in the symbol table. For two marks
    // at one address the later symbol wins.
    std::map<u32, char> marks;
    for (const Symbol& s : symbols) {
        if (s.section != section) continue;
        if (const char kind = mapping_kind(s.name)) marks[s.value] = kind;
    }
    std::vector<Run> runs;
    for (auto it = marks.begin(); it != marks.end(); ++it) {
        const auto next = std::next(it);
        const u32 end = next == marks.end() ? section_end : next->first;
        // Drops a last mark at or past the section's end, so no run is empty. Bytes before the
        // first mark belong to no run.
        if (end > it->first) runs.push_back({it->first, end, it->second});
    }
    return runs;
}

}  // namespace

std::vector<FunctionBounds> read_elf_bounds(const std::string& elf_bytes) {
    const ElfFile elf(elf_bytes);
    // The maps below hold pointers into this vector, so it must not change while they are in use.
    const std::vector<Symbol> symbols = read_symbols(elf);
    std::vector<FunctionBounds> out;
    for (u32 sec = 0; sec < elf.section_count(); ++sec) {
        const u32 flags = elf.section(sec, 8);
        if (elf.section(sec, 4) != kSectionProgbits || (flags & kFlagAlloc) == 0 || (flags & kFlagExec) == 0) continue;
        const u32 addr = elf.section(sec, 0x0C);
        const u32 end = addr + elf.section(sec, 0x14);
        // May wrap when code loads below its run address, and the addition to f.start wraps back:
        // load 0x02000000 and run 0x03000000 give 0xFF000000, which takes 0x03000040 to
        // 0x02000040.
        const u32 displacement = elf.load_address(sec) - addr;

        // Function symbols of this section by start: name and end (0 when it has no size).
        std::map<u32, std::pair<const Symbol*, u32>> funcs;
        for (const Symbol& s : symbols) {
            if (s.section != sec || s.type != kSymbolFunc) continue;
            // Bit 0 only marks THUMB; the code itself starts at the even address.
            const u32 start = s.value & ~1u;
            funcs[start] = {&s, s.size != 0 ? start + s.size : 0};
        }
        for (const Run& run : section_runs(symbols, sec, end)) {
            if (run.kind == 'd') continue;
            const CpuMode mode = run.kind == 't' ? CpuMode::thumb : CpuMode::arm;
            // Cut points: the run's start, every function symbol inside it, and each sized
            // function's end.
            std::map<u32, const Symbol*> cuts{{run.start, nullptr}};
            // Only functions that start inside this run are found. Code that resumes after a
            // literal pool therefore becomes a separate function without a name.
            for (auto it = funcs.lower_bound(run.start); it != funcs.end() && it->first < run.end; ++it) {
                const Symbol& s = *it->second.first;
                if (((s.value & 1u) != 0) != is_thumb(mode))
                    throw GeneratorError("function " + s.name + " is marked " + (is_thumb(mode) ? "ARM" : "THUMB") +
                                      " but its code is " + (is_thumb(mode) ? "THUMB" : "ARM"));
                // Assignment, not emplace: the symbol must replace a nameless cut already made
                // here by the run's start or an earlier function's end.
                cuts[it->first] = &s;
                const u32 sized_end = it->second.second;
                // In a run 0x100-0x200 with f at 0x100 of size 0x40 and an unsized g at 0x180, the
                // cuts give f 0x100-0x140, a nameless 0x140-0x180 and g 0x180-0x200.
                if (sized_end > it->first && sized_end < run.end) cuts.emplace(sized_end, nullptr);
            }
            for (auto it = cuts.begin(); it != cuts.end(); ++it) {
                const auto next = std::next(it);
                FunctionBounds f;
                f.start = it->first;
                f.end = next == cuts.end() ? run.end : next->first;
                f.mode = mode;
                f.source = f.start + displacement;
                if (it->second != nullptr) f.name = it->second->name;
                out.push_back(std::move(f));
            }
        }
    }
    if (out.empty()) throw GeneratorError("the ELF file has no code with mapping symbols");
    return out;
}

u32 elf_symbol_value(const std::string& elf_bytes, const std::string& name) {
    const ElfFile elf(elf_bytes);
    for (const Symbol& s : read_symbols(elf)) {
        // Section 0 means the symbol is undefined in this file and has no usable value. Among
        // several definitions, the first in table order is returned.
        if (s.name == name && s.section != 0) return s.value;
    }
    throw GeneratorError("the ELF file has no symbol " + name);
}

}  // namespace vantle
