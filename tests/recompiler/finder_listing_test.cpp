// Whole programs through the finder: the team's own test programs, whose ELF symbols say where
// the functions are, and the public test ROMs and the open BIOS, whose reviewed listings are
// kept as golden files. Every listing must be deterministic, sorted and free of overlaps.
#include <algorithm>
#include <filesystem>
#include <map>

#include "recompiler/elf_function_symbols.h"
#include "recompiler/finder_fixture.h"
#include "recompiler/finder_listing.h"

namespace {

namespace fs = std::filesystem;
using finder_test::read_text;
using vantle::CpuMode;
using vantle::FunctionFinder;

constexpr u32 kCartBase = 0x0800'0000;
constexpr u64 kNoLimit = ~u64{0};

struct Image {
    std::string bytes;
    u32 base = 0;
    const u8* data() const { return reinterpret_cast<const u8*>(bytes.data()); }
};

// Runs the finder without a limit and checks that the brake stayed quiet.
void run_seeded(FunctionFinder& finder, const std::vector<u32>& arm_seeds) {
    for (u32 addr : arm_seeds) {
        vantle::FunctionSeed seed;
        seed.addr = addr;
        finder.add_seed(seed);
    }
    testing::internal::CaptureStderr();
    finder.run(kNoLimit);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("WORKLIST BRAKE"), std::string::npos) << err;
}

s64 displacement(const vantle::Function& fn) { return s64{fn.source == 0 ? fn.start : fn.source} - s64{fn.start}; }

// Sorted by (start, mode); functions of one mode and displacement do not overlap; entries are
// ascending, unique and inside the function or one of its ranges.
void expect_listing_invariants(const FunctionFinder& finder) {
    std::map<std::pair<bool, s64>, const vantle::Function*> last;
    for (size_t i = 0; i < finder.functions.size(); ++i) {
        const vantle::Function& fn = finder.functions[i];
        SCOPED_TRACE(fn.name);
        if (i > 0) {
            const vantle::Function& prev = finder.functions[i - 1];
            EXPECT_TRUE(prev.start < fn.start || (prev.start == fn.start && !is_thumb(prev.mode) && is_thumb(fn.mode)));
        }
        const auto kind = std::make_pair(is_thumb(fn.mode), displacement(fn));
        if (last.contains(kind)) {
            EXPECT_LE(last[kind]->end, fn.start) << "overlaps " << last[kind]->name;
        }
        last[kind] = &fn;
        for (size_t e = 0; e < fn.entries.size(); ++e) {
            const u32 at = fn.entries[e];
            if (e > 0) {
                EXPECT_LT(fn.entries[e - 1], at);
            }
            const bool inside = (fn.start <= at && at < fn.end) ||
                                std::any_of(fn.ranges.begin(), fn.ranges.end(),
                                            [&](const auto& r) { return r.first <= at && at < r.second; });
            EXPECT_TRUE(inside) << "entry " << std::hex << at;
        }
    }
}

// One listing, twice from fresh finders: the same text both times.
std::string stable_listing(const Image& image, const std::vector<u32>& seeds) {
    std::string first;
    for (int pass = 0; pass < 2; ++pass) {
        FunctionFinder finder(image.data(), image.bytes.size(), image.base);
        run_seeded(finder, seeds);
        expect_listing_invariants(finder);
        const std::string listing = vantle::format_finder_listing(finder);
        if (pass == 0) first = listing;
        EXPECT_EQ(listing, first) << "the second run printed another listing";
    }
    return first;
}

void expect_golden(const std::string& listing, const std::string& golden_name) {
    const fs::path golden = fs::path(VANTLE_SOURCE_DIR) / "tests/recompiler/golden" / golden_name;
    ASSERT_TRUE(fs::exists(golden)) << golden;
    EXPECT_EQ(listing, read_text(golden)) << "listing differs from " << golden;
}

// STT_FUNC symbols that no rule of the finder reaches from the cartridge entry, with the rule.
struct Exempt {
    const char* program;
    const char* symbol;
    const char* why;
};
const Exempt kExempt[] = {
    {"block", "thumb_block",
     "reached only from code behind an exception return (ldm {pc}^), which resumes at an address "
     "held in an ARM literal; that literal has no LR push behind it, so the ARM prologue test keeps "
     "it from becoming a seed"},
    {"loadstore", "thumb_loadstore",
     "reached only from code behind an exception return, whose resume address is an ARM literal "
     "without an LR push (the ARM prologue test)"},
    {"timing", "rom_thumb",
     "referenced only by code the program copies to IWRAM; no code copy is declared, so that code "
     "is data to the finder"},
};

const char* exempt_reason(const std::string& program, const std::string& symbol) {
    for (const Exempt& e : kExempt) {
        if (program == e.program && symbol == e.symbol) return e.why;
    }
    return nullptr;
}

TEST(finder_listing, TeamProgramsStartAFunctionAtEverySymbol) {
    std::vector<fs::path> elves;
    for (const auto& entry : fs::directory_iterator(VANTLE_GBA_PROGRAM_DIR)) {
        if (entry.path().extension() == ".elf") elves.push_back(entry.path());
    }
    std::sort(elves.begin(), elves.end());
    ASSERT_FALSE(elves.empty()) << "no programs in " << VANTLE_GBA_PROGRAM_DIR;
    for (const fs::path& elf : elves) {
        const std::string program = elf.stem().string();
        SCOPED_TRACE(program);
        Image image{read_text(fs::path(elf).replace_extension(".gba")), kCartBase};
        const std::vector<finder_test::ElfSymbol> symbols = finder_test::read_elf_symbols(read_text(elf));
        ASSERT_FALSE(symbols.empty());
        FunctionFinder finder(image.data(), image.bytes.size(), image.base);
        run_seeded(finder, {kCartBase});
        expect_listing_invariants(finder);
        const u64 image_end = u64{kCartBase} + image.bytes.size();

        for (const finder_test::ElfSymbol& sym : symbols) {
            if (sym.type != 2) continue;
            const u32 addr = sym.value & ~1u;
            // Code linked to run in IWRAM or EWRAM lies outside the cartridge image.
            if (addr < kCartBase || addr >= image_end) continue;
            if (exempt_reason(program, sym.name) != nullptr) continue;
            const CpuMode mode = (sym.value & 1u) != 0 ? CpuMode::thumb : CpuMode::arm;
            EXPECT_TRUE(finder.function_index.contains(vantle::code_key(addr, mode)) &&
                        finder.function_index.at(vantle::code_key(addr, mode)) < finder.functions.size())
                << "no function at " << sym.name;
        }

        // Data ranges from the mapping symbols: each $d runs to the next mapping symbol or the end
        // of its section. (Code linked to run in RAM is stored behind the last ROM section and
        // carries its mapping symbols at its RAM addresses.)
        struct Mapping {
            u32 at;
            char kind;
            u32 section_end;
        };
        std::vector<Mapping> mapping;
        for (const finder_test::ElfSymbol& sym : symbols) {
            if (sym.value >= kCartBase && sym.value < image_end && (sym.name == "$a" || sym.name == "$t" || sym.name == "$d"))
                mapping.push_back({sym.value, sym.name[1], sym.section_end});
        }
        std::sort(mapping.begin(), mapping.end(), [](const Mapping& a, const Mapping& b) { return a.at < b.at; });
        for (const vantle::Function& fn : finder.functions) {
            const auto after = std::upper_bound(mapping.begin(), mapping.end(), fn.start,
                                                [](u32 start, const Mapping& m) { return start < m.at; });
            if (after == mapping.begin()) continue;
            const Mapping& m = *std::prev(after);
            EXPECT_FALSE(m.kind == 'd' && fn.start < m.section_end) << fn.name << " starts inside data";
        }
    }
}

std::vector<fs::path> public_test_roms() {
    std::vector<fs::path> roms;
    const fs::path dir = fs::path(VANTLE_TESTROMS_DIR) / "gba-tests";
    if (!fs::exists(dir)) return roms;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (entry.path().extension() == ".gba") roms.push_back(entry.path());
    }
    std::sort(roms.begin(), roms.end());
    return roms;
}

TEST(finder_listing, PublicTestRomsMatchTheirGoldens) {
    const std::vector<fs::path> roms = public_test_roms();
    if (roms.empty()) GTEST_SKIP() << "public test ROMs not present";
    for (const fs::path& rom : roms) {
        SCOPED_TRACE(rom.string());
        const Image image{read_text(rom), kCartBase};
        const std::string name = "gba-tests_" + rom.parent_path().filename().string() + "_" + rom.stem().string() + ".txt";
        expect_golden(stable_listing(image, {kCartBase}), name);
    }
}

TEST(finder_listing, OpenBiosMatchesItsGolden) {
    const fs::path bios = fs::path(VANTLE_TESTROMS_DIR) / "open-bios/bios.bin";
    if (!fs::exists(bios)) GTEST_SKIP() << "open BIOS not present";
    const Image image{read_text(bios), 0};
    expect_golden(stable_listing(image, {0x00, 0x08, 0x18}), "open-bios.txt");
}

}  // namespace
