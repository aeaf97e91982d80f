// Jump-table validation: word tables and Thumb relative tables on images assembled in memory,
// and the gcc -O2 THUMB switch fixture run through the straight-line driver.
#include <cstdlib>
#include <functional>

#include "switch_fixture.h"

namespace {

using finder_test::ImageBuilder;
using vantle::CpuMode;
using vantle::FunctionFinder;

constexpr u32 kBase = 0x0800'0000;
constexpr u32 kSize = 0x800;
constexpr u32 kTable = 0x400;  // image offset of the table in each row
constexpr u16 kThumbMovs = 0x2000;
constexpr u32 kArmNop = 0xE1A00000;
constexpr u32 kArmPushR4Lr = 0xE92D4010;

struct TableWorld {
    ImageBuilder image{kSize};
    std::unique_ptr<FunctionFinder> finder;
    vantle::Function function;
    std::unique_ptr<vantle::WalkedFunction> walked;

    TableWorld(CpuMode mode, u32 start) {
        if (vantle::is_thumb(mode)) {
            image.fill_half(0, kSize, kThumbMovs);
        } else {
            image.fill_word(0, kSize, kArmNop);
        }
        function.start = start;
        function.mode = mode;
        walked = std::make_unique<vantle::WalkedFunction>(vantle::WalkedFunction{function, {}});
    }
    FunctionFinder& make() {
        finder = std::make_unique<FunctionFinder>(image.bytes.data(), image.bytes.size(), kBase);
        return *finder;
    }
    void words(u32 offset, std::initializer_list<u32> values) {
        for (u32 v : values) {
            image.word(offset, v);
            offset += 4;
        }
    }
};

struct TableCase {
    const char* what;
    CpuMode mode;
    u32 function_start;
    std::function<void(TableWorld&)> setup;  // writes the image
    std::function<void(TableWorld&, FunctionFinder&)> check;
};

const TableCase kTableCases[] = {
    {"a bounded table of five whose third word is zero is rejected, and its base is settled",
     CpuMode::thumb, kBase,
     [](TableWorld& w) { w.words(kTable, {kBase + 0x100, kBase + 0x120, 0, kBase + 0x140, kBase + 0x160}); },
     [](TableWorld& w, FunctionFinder& f) {
         validate_word_table(f, *w.walked, kBase + kTable, 4, kBase + 0x10, false, 5);
         EXPECT_EQ(f.stats.tables_rejected_bounded, 1u);
         EXPECT_TRUE(f.data_ranges.empty());
         EXPECT_TRUE(f.cross_seeds.empty());
         EXPECT_EQ(f.table_bases.count(kBase + kTable), 1u);
         validate_word_table(f, *w.walked, kBase + kTable, 4, kBase + 0x10, false, 0);
         EXPECT_EQ(f.stats.tables_rejected_bounded + f.stats.tables_rejected_unbounded, 1u);
         EXPECT_TRUE(f.jump_tables.empty());
     }},
    {"an unbounded BX table of two odd words and a zero gives two THUMB targets", CpuMode::thumb, kBase,
     [](TableWorld& w) { w.words(kTable, {kBase + 0x101, kBase + 0x121, 0}); },
     [](TableWorld& w, FunctionFinder& f) {
         validate_word_table(f, *w.walked, kBase + kTable, 4, kBase + 0x10, true, 0);
         ASSERT_EQ(f.data_ranges.size(), 1u);
         EXPECT_EQ(f.data_ranges[0].start, kBase + kTable);
         EXPECT_EQ(f.data_ranges[0].end, kBase + kTable + 8);
         EXPECT_EQ(f.data_ranges[0].name, "auto jump_table");
         ASSERT_EQ(f.cross_seeds.size(), 2u);
         EXPECT_EQ(f.cross_seeds[0].addr, kBase + 0x100);
         EXPECT_EQ(f.cross_seeds[0].mode, CpuMode::thumb);
         EXPECT_EQ(f.cross_seeds[0].note, "autojt_08000400_00");
         EXPECT_FALSE(f.cross_seeds[0].speculative);
         EXPECT_EQ(f.cross_seeds[1].addr, kBase + 0x120);
         EXPECT_EQ(f.cross_seeds[1].note, "autojt_08000400_01");
         ASSERT_EQ(f.jump_tables.size(), 1u);
         EXPECT_EQ(f.jump_tables[0].count, 2u);
         EXPECT_TRUE(f.jump_tables[0].via_bx);
         EXPECT_FALSE(f.jump_tables[0].bounded);
         EXPECT_EQ(f.stats.tables_accepted, 1u);
         EXPECT_EQ(f.stats.table_targets, 2u);
     }},
    {"an even BX target is ARM code", CpuMode::thumb, kBase,
     [](TableWorld& w) {
         w.image.fill_word(0x200, 0x300, kArmNop);
         w.words(kTable, {kBase + 0x200, kBase + 0x220, 0});
     },
     [](TableWorld& w, FunctionFinder& f) {
         validate_word_table(f, *w.walked, kBase + kTable, 4, kBase + 0x10, true, 0);
         ASSERT_EQ(f.cross_seeds.size(), 2u);
         EXPECT_EQ(f.cross_seeds[0].mode, CpuMode::arm);
     }},
    {"an unbounded table whose first word lies in a data range is an overlap", CpuMode::thumb, kBase,
     [](TableWorld& w) { w.words(kTable, {kBase + 0x101, kBase + 0x121, 0}); },
     [](TableWorld& w, FunctionFinder& f) {
         f.add_data_range(kBase + kTable, kBase + kTable + 4, "known data");
         validate_word_table(f, *w.walked, kBase + kTable, 4, kBase + 0x10, true, 0);
         EXPECT_EQ(f.stats.tables_overlap, 1u);
         EXPECT_EQ(f.data_ranges.size(), 1u);
         EXPECT_TRUE(f.cross_seeds.empty());
     }},
    {"an unbounded table with one target is rejected", CpuMode::thumb, kBase,
     [](TableWorld& w) { w.words(kTable, {kBase + 0x101, 0x0000'1235, 0}); },
     [](TableWorld& w, FunctionFinder& f) {
         validate_word_table(f, *w.walked, kBase + kTable, 4, kBase + 0x10, true, 0);
         EXPECT_EQ(f.stats.tables_rejected_unbounded, 1u);
         EXPECT_TRUE(f.cross_seeds.empty());
     }},
    {"a table that ends where its ARM function starts keeps its hole", CpuMode::arm, kBase + kTable + 16,
     [](TableWorld& w) {
         w.words(kTable, {kBase + 0x100, kBase + 0x120, 0, kBase + 0x140});
         w.image.word(kTable + 16, kArmPushR4Lr);
     },
     [](TableWorld& w, FunctionFinder& f) {
         validate_word_table(f, *w.walked, kBase + kTable, 4, kBase + kTable + 0x40, false, 0);
         ASSERT_EQ(f.jump_tables.size(), 1u);
         EXPECT_EQ(f.jump_tables[0].count, 4u);
         EXPECT_TRUE(f.jump_tables[0].bounded);
         EXPECT_EQ(f.jump_tables[0].mode, CpuMode::arm);
         ASSERT_EQ(f.data_ranges.size(), 1u);
         EXPECT_EQ(f.data_ranges[0].end, kBase + kTable + 16);
         ASSERT_EQ(f.cross_seeds.size(), 3u);
         EXPECT_EQ(f.cross_seeds[2].addr, kBase + 0x140);
         EXPECT_EQ(f.cross_seeds[2].note, "autojt_08000400_03");
     }},
    {"an entry size other than 4 is no word table", CpuMode::thumb, kBase,
     [](TableWorld& w) { w.words(kTable, {kBase + 0x101, kBase + 0x121, 0}); },
     [](TableWorld& w, FunctionFinder& f) {
         validate_word_table(f, *w.walked, kBase + kTable, 2, kBase + 0x10, true, 0);
         EXPECT_TRUE(f.table_bases.empty());
         EXPECT_TRUE(f.cross_seeds.empty());
     }},
    {"a relative table of halfwords at an odd base is rejected", CpuMode::thumb, kBase,
     [](TableWorld& w) { w.image.fill_half(kTable, kTable + 8, 0x0010); },
     [](TableWorld& w, FunctionFinder& f) {
         EXPECT_FALSE(validate_thumb_relative_table(f, *w.walked, kBase + kTable + 1, 2, 3, kBase + 0x100, false));
         EXPECT_TRUE(w.walked->block_starts.empty());
     }},
    {"a relative table with a target inside itself is rejected", CpuMode::thumb, kBase,
     [](TableWorld& w) { w.image.word(kTable, 0x0000'0010); },
     [](TableWorld& w, FunctionFinder& f) {
         // Site + 4 is the table itself; the second entry, 0, points at it.
         EXPECT_FALSE(validate_thumb_relative_table(f, *w.walked, kBase + kTable, 2, 2, kBase + kTable - 4, false));
         EXPECT_TRUE(f.data_ranges.empty());
         EXPECT_TRUE(f.jump_tables.empty());
     }},
    {"a relative table whose target is undefined code is rejected", CpuMode::thumb, kBase,
     [](TableWorld& w) {
         w.image.word(kTable, 0x0000'0008);  // bytes 8, 0: targets 0x114 and 0x104
         w.image.half(0x114, 0xE800);  // BLX suffix, undefined on ARMv4T
     },
     [](TableWorld& w, FunctionFinder& f) {
         EXPECT_FALSE(validate_thumb_relative_table(f, *w.walked, kBase + kTable, 1, 2, kBase + 0x100, false));
     }},
    {"the targets of a configured relative table become blocks without an automatic data range",
     CpuMode::thumb, kBase,
     [](TableWorld& w) { w.image.word(kTable, 0x0004'0200); },  // bytes 0, 2, 4, 0
     [](TableWorld& w, FunctionFinder& f) {
         f.add_thumb_relative_table(kBase + kTable, 1, 3, kBase + 0x104);
         EXPECT_TRUE(validate_thumb_relative_table(f, *w.walked, kBase + kTable, 1, 3, kBase + 0x100, true));
         const std::vector<u32> blocks = {kBase + 0x104, kBase + 0x108, kBase + 0x10C};
         EXPECT_EQ(w.walked->block_starts, blocks);
         EXPECT_EQ(w.function.entries, blocks);
         ASSERT_EQ(f.data_ranges.size(), 1u);
         EXPECT_EQ(f.data_ranges[0].name, "Thumb relative jump_table");
         EXPECT_TRUE(f.jump_tables.empty());
         EXPECT_TRUE(f.table_bases.empty());
     }},
    {"an automatic relative table at a known base is registered once", CpuMode::thumb, kBase,
     [](TableWorld& w) { w.image.word(kTable, 0x0004'0200); },
     [](TableWorld& w, FunctionFinder& f) {
         EXPECT_TRUE(validate_thumb_relative_table(f, *w.walked, kBase + kTable, 1, 3, kBase + 0x100, false));
         EXPECT_TRUE(validate_thumb_relative_table(f, *w.walked, kBase + kTable, 1, 3, kBase + 0x100, false));
         EXPECT_EQ(f.jump_tables.size(), 1u);
         EXPECT_EQ(f.data_ranges.size(), 1u);
         EXPECT_EQ(f.stats.table_targets, 3u);
         EXPECT_EQ(w.walked->block_starts.size(), 3u);
     }},
    {"with the RAM code window empty a copy loop yields no seed", CpuMode::thumb, kBase,
     [](TableWorld&) {},
     [](TableWorld&, FunctionFinder& f) {
         std::array<vantle::KnownRegister, 16> regs{};
         regs[0] = {true, kBase + kTable};
         regs[1] = {true, 0x0300'0000};
         vantle::detect_pointer_table_loop(f, kBase + 0x100, kBase + 0x110, regs);
         EXPECT_TRUE(f.callback_seeds.empty());
         EXPECT_EQ(f.stats.pointer_table_loops, 0u);
     }},
};

TEST(finder_jump_tables, EdgeCases) {
    for (const TableCase& c : kTableCases) {
        SCOPED_TRACE(c.what);
        TableWorld world(c.mode, c.function_start);
        c.setup(world);
        c.check(world, world.make());
    }
}

// The instruction mnemonics of a function in the objdump listing, in order.
std::vector<std::string> disassembled(const std::string& listing, const std::string& function) {
    std::vector<std::string> out;
    std::istringstream in(listing);
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        if (line.find("<" + function + ">:") != std::string::npos) {
            inside = true;
            continue;
        }
        if (!inside) continue;
        if (line.empty()) break;
        const size_t second_tab = line.find('\t', line.find('\t') + 1);
        if (second_tab == std::string::npos) continue;
        std::string text = line.substr(second_tab + 1);
        if (const size_t comment = text.find('@'); comment != std::string::npos) text.erase(comment);
        while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
        out.push_back(text);
    }
    return out;
}

// The switch must stay the shape these tests are about; a compiler change shows here first.
TEST(finder_jump_tables, SwitchFixtureIsTheGccShape) {
    const finder_test::GuestFixture fx = finder_test::load_fixture("switch_thumb");
    const std::vector<std::string> code = disassembled(fx.disassembly, "dispatch");
    ASSERT_GE(code.size(), 6u);
    const std::vector<std::string> head(code.begin(), code.begin() + 6);
    EXPECT_EQ(head, (std::vector<std::string>{"cmp\tr0, #5", "bhi.n\t8000014 <dispatch+0x14>",
                                              "ldr\tr3, [pc, #64]", "lsls\tr0, r0, #2", "ldr\tr3, [r3, r0]",
                                              "mov\tpc, r3"}));
    EXPECT_EQ(fx.functions.at("dispatch"), 0x0800'0001u);
    EXPECT_EQ(fx.base, 0x0800'0000u);
}

TEST(finder_jump_tables, SwitchFixtureBecomesSixCaseSeeds) {
    if (std::getenv("VANTLE_NO_JT") != nullptr) GTEST_SKIP() << "VANTLE_NO_JT is set";
    finder_test::SwitchRun sw;
    sw.run();
    ASSERT_EQ(sw.table, 0x0800'004Cu);
    ASSERT_EQ(sw.finder.data_ranges.size(), 1u);
    EXPECT_EQ(sw.finder.data_ranges[0].start, sw.table);
    EXPECT_EQ(sw.finder.data_ranges[0].end, sw.table + 24);
    EXPECT_EQ(sw.finder.data_ranges[0].name, "auto jump_table");
    ASSERT_EQ(sw.finder.cross_seeds.size(), 6u);
    for (u32 i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        const vantle::FunctionSeed& seed = sw.finder.cross_seeds[i];
        char note[32];
        std::snprintf(note, sizeof note, "autojt_%08X_%02u", sw.table, i);
        EXPECT_EQ(seed.note, note);
        EXPECT_EQ(seed.addr, sw.finder.read_u32(sw.table + 4 * i) & ~1u);
        EXPECT_EQ(seed.mode, CpuMode::thumb);
    }
    ASSERT_EQ(sw.finder.jump_tables.size(), 1u);
    const vantle::JumpTable& jt = sw.finder.jump_tables[0];
    EXPECT_EQ(jt.site, 0x0800'000Au);
    EXPECT_EQ(jt.count, 6u);
    EXPECT_FALSE(jt.via_bx);
    EXPECT_FALSE(jt.bounded);
    EXPECT_EQ(sw.finder.stats.table_sites, 1u);
}

TEST(finder_jump_tables, FixturesAreReproducible) {
    for (const char* name : {"switch_thumb", "facts_thumb", "facts_arm"}) {
        for (const char* ext : {".bin", ".nm", ".funcs", ".dis"}) {
            SCOPED_TRACE(std::string(name) + ext);
            const std::string first = finder_test::read_text(finder_test::fixture_dir() / (std::string(name) + ext));
            const std::string again =
                finder_test::read_text(finder_test::fixture_again_dir() / (std::string(name) + ext));
            EXPECT_FALSE(first.empty());
            EXPECT_EQ(first, again);
        }
    }
}

}  // namespace
