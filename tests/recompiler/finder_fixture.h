// Test support for the function finder: fixtures built by the cross toolchain (raw image, the
// nm listing with its $a/$t/$d mapping symbols, the STT_FUNC symbols of readelf and the
// disassembly), small images assembled in memory, and a straight-line driver that decodes a
// run of fixture code and feeds it, instruction by instruction, to the walk's facts step.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "armv4t/arm_decoder.h"
#include "armv4t/thumb_decoder.h"
#include "recompiler/function_finder.h"
#include "recompiler/walk_facts.h"

namespace finder_test {

using vantle::CpuMode;

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct GuestFixture {
    std::vector<u8> image;
    u32 base = 0;
    std::map<std::string, u32> symbols;         // labels from the nm listing
    std::vector<std::pair<u32, char>> mapping;  // $a / $t / $d, ascending
    std::map<std::string, u32> functions;       // STT_FUNC name -> value (bit 0: THUMB)
    std::string disassembly;

    u32 at(const std::string& name) const {
        const auto it = symbols.find(name);
        EXPECT_NE(it, symbols.end()) << "no symbol " << name;
        return it == symbols.end() ? 0 : it->second;
    }
    // The instruction set in force at an address, from the mapping symbols.
    CpuMode mode_at(u32 addr) const {
        char kind = 'a';
        for (const auto& [where, k] : mapping) {
            if (where > addr) break;
            if (k != 'd') kind = k;
        }
        return kind == 't' ? CpuMode::thumb : CpuMode::arm;
    }
};

inline std::filesystem::path fixture_dir() { return VANTLE_FINDER_FIXTURE_DIR; }
inline std::filesystem::path fixture_again_dir() { return VANTLE_FINDER_FIXTURE_AGAIN_DIR; }

inline GuestFixture load_fixture(const std::string& name, const std::filesystem::path& dir = fixture_dir()) {
    GuestFixture f;
    const std::string bin = read_text(dir / (name + ".bin"));
    f.image.assign(bin.begin(), bin.end());
    std::istringstream nm(read_text(dir / (name + ".nm")));
    std::string line;
    bool first = true;
    while (std::getline(nm, line)) {
        std::istringstream fields(line);
        std::string value, type, symbol;
        if (!(fields >> value >> type >> symbol) || type == "A") continue;
        const u32 addr = static_cast<u32>(std::stoul(value, nullptr, 16));
        if (first) f.base = addr;
        first = false;
        if (symbol == "$a" || symbol == "$t" || symbol == "$d") {
            f.mapping.emplace_back(addr, symbol[1]);
        } else if (symbol.rfind("$", 0) != 0) {
            f.symbols[symbol] = addr;
        }
    }
    std::istringstream funcs(read_text(dir / (name + ".funcs")));
    while (std::getline(funcs, line)) {
        std::istringstream fields(line);
        std::string num, value, size, type, bind, vis, ndx, symbol;
        if (fields >> num >> value >> size >> type >> bind >> vis >> ndx >> symbol && type == "FUNC")
            f.functions[symbol] = static_cast<u32>(std::stoul(value, nullptr, 16));
    }
    f.disassembly = read_text(dir / (name + ".dis"));
    return f;
}

// A little-endian image assembled in memory, for rows that need exact words at exact places.
struct ImageBuilder {
    std::vector<u8> bytes;
    explicit ImageBuilder(size_t size, u8 fill = 0) : bytes(size, fill) {}
    void half(size_t offset, u16 value) {
        bytes.at(offset) = static_cast<u8>(value);
        bytes.at(offset + 1) = static_cast<u8>(value >> 8);
    }
    void word(size_t offset, u32 value) {
        half(offset, static_cast<u16>(value));
        half(offset + 2, static_cast<u16>(value >> 16));
    }
    void fill_half(size_t from, size_t to, u16 value) {
        for (size_t at = from; at + 1 < to; at += 2) half(at, value);
    }
    void fill_word(size_t from, size_t to, u32 value) {
        for (size_t at = from; at + 3 < to; at += 4) word(at, value);
    }
};

inline armv4t::Instr decode_at(const vantle::FunctionFinder& finder, u32 pc, CpuMode mode) {
    return vantle::is_thumb(mode) ? armv4t::ThumbDecoder::decode(finder.read_u16(pc), pc)
                                  : armv4t::ArmDecoder::decode(finder.read_u32(pc), pc);
}

// One walked function and its facts, fed in a straight line.
struct StraightLineDriver {
    vantle::FunctionFinder& finder;
    vantle::Function function;
    std::unique_ptr<vantle::WalkedFunction> walked;
    std::unique_ptr<vantle::WalkFacts> facts;

    StraightLineDriver(vantle::FunctionFinder& f, u32 start, CpuMode mode) : finder(f) {
        function.start = start;
        function.source = start;
        function.mode = mode;
        char name[32];
        std::snprintf(name, sizeof name, "%s_%08X", vantle::is_thumb(mode) ? "tfunc" : "afunc", start);
        function.name = name;
        walked = std::make_unique<vantle::WalkedFunction>(vantle::WalkedFunction{function, {}});
        facts = std::make_unique<vantle::WalkFacts>(finder, *walked);
        const auto bound = finder.seed_bounds.find(start);
        if (bound != finder.seed_bounds.end()) facts->bound_at_entry(bound->second.reg, bound->second.bound);
    }

    // Feeds every instruction in [from, to) in order.
    void run(u32 from, u32 to) {
        const u32 step = vantle::instruction_size(function.mode);
        for (u32 pc = from; pc < to; pc += step) facts->step(decode_at(finder, pc, function.mode));
    }
    armv4t::Instr decode(u32 pc) const { return decode_at(finder, pc, function.mode); }
};

}  // namespace finder_test
