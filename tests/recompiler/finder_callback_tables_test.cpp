// Referenced callback seeds inside a RAM code window: callback tables, setter pairs, tables at
// referenced addresses and self-relative tables, on images assembled in memory; the per-finder
// budgets of callback flow analysis on a generated image; and a C program of callbacks copied
// to IWRAM, found whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "recompiler/finder_fixture.h"

namespace {

using finder_test::GuestFixture;
using finder_test::ImageBuilder;
using finder_test::load_fixture;
using vantle::CpuMode;
using vantle::FunctionFinder;
using Flow = FunctionFinder::CallbackFlow;

// Start of IWRAM. The hand-built images are based here, so an address minus kBase is the offset
// that the tests list and compare.
constexpr u32 kBase = 0x0300'0000;
// Both variables lie past the 0x1000 bytes of the image and past each code window the tests set,
// so the literal in a setter can't pass for a pointer to a routine.
constexpr u32 kVar1 = 0x0300'7100;
constexpr u32 kVar2 = 0x0300'7104;
// Routines of the image, as offsets.
constexpr u32 kP1 = 0x100, kP2 = 0x120, kP3 = 0x140, kP4 = 0x160;  // THUMB functions with a prologue
// A setter stores r1 in its variable and returns without pushing anything, so it is valid THUMB
// code that lacks a prologue. The cases below rely on that difference.
constexpr u32 kS1 = 0x200, kS2 = 0x220;                            // setters of kVar1 and kVar2
constexpr u32 kArm = 0x300;                                        // an ARM function with a prologue
constexpr u32 kBxLr = 0x380;                                       // an empty routine
constexpr u32 kTable = 0x400;

// The routines shared by the table tests. A case adds its own table words afterwards, so those
// must stay clear of the routine offsets: 0x100 to 0x16B, the two setters at 0x200 and 0x220,
// 0x300 to 0x317, and 0x380.
struct Image {
    ImageBuilder b{0x1000};
    Image() {
        for (u32 p : {kP1, kP2, kP3, kP4}) {
            // Six halfwords take 12 bytes, which fits the 0x20 spacing of kP1 to kP4. The push
            // that includes lr makes it a prologue; the moves in between only give the body some
            // length.
            const u16 code[] = {0xB510, 0x2000, 0x2100, 0x2200, 0x2300, 0xBD10};  // push {r4, lr} ... pop {r4, pc}
            for (u32 i = 0; i < 6; ++i) b.half(p + 2 * i, code[i]);
        }
        setter(kS1, kVar1);
        setter(kS2, kVar2);
        // The same routine in ARM code: push {r4, lr}, four moves of zero into r0 to r3, pop {r4,
        // pc}.
        const u32 arm[] = {0xE92D4010, 0xE3A00000, 0xE3A01000, 0xE3A02000, 0xE3A03000, 0xE8BD8010};
        for (u32 i = 0; i < 6; ++i) b.word(kArm + 4 * i, arm[i]);
        b.half(kBxLr, 0x4770);
    }
    // ldr r0, [pc, #4]; str r1, [r0]; bx lr; nop; .word variable
    void setter(u32 at, u32 variable) {
        // The load takes its base from the instruction address plus 4, rounded down to a word. For
        // a setter at 0x200 that is 0x204, plus 4 gives 0x208, where the variable's address is
        // written. This holds only if the setter is word aligned; the nop fills the halfword
        // before the literal.
        const u16 code[] = {0x4801, 0x6001, 0x4770, 0x46C0};
        for (u32 i = 0; i < 4; ++i) b.half(at + 2 * i, code[i]);
        b.word(at + 8, variable);
    }
    void words(u32 at, std::initializer_list<u32> values) {
        for (u32 v : values) {
            b.word(at, v);
            at += 4;
        }
    }
};

// Bit 0 marks a THUMB target, as for bx. Offsets are even, so adding 1 sets it: 0x100 becomes
// 0x03000101.
constexpr u32 thumb_ptr(u32 offset) { return kBase + offset + 1; }
// A plain address with bit 0 clear, used for ARM targets, for tables and for references to data.
constexpr u32 addr(u32 offset) { return kBase + offset; }

struct Finder {
    FunctionFinder finder;
    // The window can end before the image does. With window_end 0x800, a table at 0x900 is still
    // in the image but lies outside the code window.
    explicit Finder(const Image& image, u32 window_end = 0x1000)
        : finder(image.b.bytes.data(), image.b.bytes.size(), kBase) {
        finder.ram_code_lo = kBase;
        finder.ram_code_hi = kBase + window_end;
    }
    // Reduces seeds to sorted offsets, so a comparison doesn't depend on the order of collection.
    // ARM seeds are dropped, while a target seeded twice stays twice and fails the comparison.
    std::vector<u32> seeded_thumb(const std::vector<vantle::FunctionSeed>& seeds) const {
        std::vector<u32> out;
        for (const vantle::FunctionSeed& s : seeds) {
            if (vantle::is_thumb(s.mode)) out.push_back(s.addr - kBase);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
};

// One table layout and its expected result. Since the collected offsets are sorted, seeds must be
// listed in ascending order, with the functions before the setters.
struct TableCase {
    const char* what;
    std::function<void(Image&)> build;
    // Also selects where the test places its reference: 0x800 means the table is at far, any other
    // value means it is at kTable.
    u32 window_end;
    std::vector<u32> seeds;  // offsets of the THUMB seeds collected
    // Expected value of the callback_tables counter, which is 0 when the table is rejected as a
    // whole.
    u64 tables;
};

TEST(finder_referenced_callbacks, CallbackTables) {
    const u32 far = 0x900;  // outside a window that ends at 0x800
    const TableCase cases[] = {
        {"four pointers to four distinct prologue functions",
         [](Image& i) { i.words(kTable, {thumb_ptr(kP1), thumb_ptr(kP2), thumb_ptr(kP3), thumb_ptr(kP4), 0}); },
         0x1000, {kP1, kP2, kP3, kP4}, 1},
        {"four pointers with a repeated target",
         [](Image& i) { i.words(kTable, {thumb_ptr(kP1), thumb_ptr(kP2), thumb_ptr(kP3), thumb_ptr(kP1), 0}); },
         0x1000, {}, 0},
        {"four pointers, one without a prologue",
         [](Image& i) { i.words(kTable, {thumb_ptr(kP1), thumb_ptr(kP2), thumb_ptr(kP3), thumb_ptr(kS1), 0}); },
         0x1000, {}, 0},
        {"two entries outside the window: a setter and a function",
         [far](Image& i) { i.words(far, {thumb_ptr(kS1), thumb_ptr(kP1)}); }, 0x800, {kP1, kS1}, 1},
        {"two entries outside the window: two setters",
         [far](Image& i) { i.words(far, {thumb_ptr(kS1), thumb_ptr(kS2)}); }, 0x800, {}, 0},
        {"pairs of setter and callback; a zero pair does not break the table",
         [](Image& i) {
             // Three setter and callback pairs with a zero pair at 0x410. kS1 appears twice but is
             // expected once among the seeds, and kP3 shows that the pair after the gap is still
             // read.
             i.words(kTable, {thumb_ptr(kS1), thumb_ptr(kP1), thumb_ptr(kS2), thumb_ptr(kP2), 0, 0,
                              thumb_ptr(kS1), thumb_ptr(kP3)});
         },
         0x1000, {kP1, kP2, kP3, kS1, kS2}, 1},
        {"pairs with only one distinct setter",
         [](Image& i) {
             // Both pairs use kS1, and with one distinct setter even the valid functions kP1 and
             // kP2 are not seeded.
             i.words(kTable, {thumb_ptr(kS1), thumb_ptr(kP1), thumb_ptr(kS1), thumb_ptr(kP2), 0, 0, 0, 0});
         },
         0x1000, {}, 0},
    };
    // A new image and finder for each case keep seeds, keys and counters from carrying over.
    for (const TableCase& c : cases) {
        SCOPED_TRACE(c.what);
        Image image;
        c.build(image);
        // A reference to the table's start, as code would hold it in a literal pool.
        const u32 table = c.window_end == 0x800 ? addr(far) : addr(kTable);
        // For the 0x800 window this word is outside the window too, so the reference must be found
        // in the rest of the image.
        image.words(0xF00, {table});
        Finder f(image, c.window_end);
        const std::vector<vantle::FunctionSeed> seeds = f.finder.collect_referenced_callback_seeds();
        EXPECT_EQ(f.seeded_thumb(seeds), c.seeds);
        EXPECT_EQ(f.finder.stats.callback_tables, c.tables);
        // These seeds are guesses from data, hence speculative. Each must also be entered in
        // callback_keys under its address and mode together. Cases that expect no seeds skip this
        // loop.
        for (const vantle::FunctionSeed& s : seeds) {
            EXPECT_TRUE(s.speculative);
            EXPECT_TRUE(f.finder.callback_keys.contains(vantle::code_key(s.addr, s.mode)));
        }
    }
}

// With no code window the table and self-relative harvests must add nothing, though the image
// holds a table that would qualify. A direct reference to a prologue still counts.
TEST(finder_referenced_callbacks, EmptyWindow) {
    Image image;
    image.words(kTable, {thumb_ptr(kP1), thumb_ptr(kP2), thumb_ptr(kP3), thumb_ptr(kP4)});
    image.words(0xF00, {addr(kTable)});
    Finder f(image);
    // Equal bounds make the window empty; this replaces the bounds that the Finder constructor
    // set.
    f.finder.ram_code_lo = f.finder.ram_code_hi = 0;
    EXPECT_TRUE(f.finder.collect_referenced_callback_seeds().empty());
    f.finder.harvest_aot_reference(addr(kTable));
    EXPECT_TRUE(f.finder.callback_seeds.empty());
    EXPECT_TRUE(f.finder.aot_tables_scanned.empty()) << "no table scan without a window";
    // The address is passed with bit 0 clear, so the THUMB mode has to come from the code found
    // there.
    f.finder.harvest_aot_reference(addr(kP1));
    ASSERT_EQ(f.finder.callback_seeds.size(), 1u) << "a referenced THUMB prologue is still seeded";
    EXPECT_EQ(f.finder.callback_seeds[0].addr, addr(kP1));
    // The inputs of the relative harvest are set by hand. The count must stay at 1, the seed left
    // from kP1.
    f.finder.relative_offsets = {0, 4};
    f.finder.aot_references = {addr(0)};
    f.finder.references_changed = true;
    f.finder.harvest_relative_callbacks();
    EXPECT_EQ(f.finder.callback_seeds.size(), 1u);
}

// The table member doesn't own its words. They live as long as the cases array that was
// initialised with them, so a copy of a case must not outlive that array.
struct AotCase {
    const char* what;
    std::initializer_list<u32> table;
    std::vector<std::pair<u32, CpuMode>> seeds;
};

TEST(finder_referenced_callbacks, TablesAtReferencedAddresses) {
    const AotCase cases[] = {
        {"three THUMB pointers and one ARM pointer",
         {thumb_ptr(kP1), thumb_ptr(kP2), thumb_ptr(kP3), addr(kArm)},
         {{kP1, CpuMode::thumb}, {kP2, CpuMode::thumb}, {kP3, CpuMode::thumb}, {kArm, CpuMode::arm}}},
        {"the scan stops at the first word outside the window",
         {thumb_ptr(kP1), thumb_ptr(kP2), 0x0800'0001u, thumb_ptr(kP3)},
         {{kP1, CpuMode::thumb}, {kP2, CpuMode::thumb}}},
        {"a single pointer yields nothing", {thumb_ptr(kP1), 0}, {}},
    };
    // Two pointers are enough here and one is not. In the second case 0x08000001 at 0x408 ends the
    // scan, so kP1 and kP2 are seeded but kP3 behind it is not.
    for (const AotCase& c : cases) {
        SCOPED_TRACE(c.what);
        Image image;
        image.words(kTable, c.table);
        Finder f(image);
        f.finder.harvest_aot_reference(addr(kTable));
        std::vector<std::pair<u32, CpuMode>> got;
        // Order is kept, so the expected seeds follow the table. Seed addresses have bit 0 clear
        // and the mode carries that information instead.
        for (const vantle::FunctionSeed& s : f.finder.callback_seeds) got.emplace_back(s.addr - kBase, s.mode);
        EXPECT_EQ(got, c.seeds);
        EXPECT_TRUE(f.finder.aot_references.contains(addr(kTable)));
        // A referenced address is scanned once, however often it is referenced.
        const size_t before = f.finder.callback_seeds.size();
        // Without this, known keys could hide a second scan by rejecting its seeds as duplicates.
        // With the keys gone, an unchanged count shows that the address itself is remembered.
        f.finder.callback_keys.clear();
        f.finder.harvest_aot_reference(addr(kTable));
        EXPECT_EQ(f.finder.callback_seeds.size(), before);
    }
}

// The offsets say where entries sit relative to a referenced address, and the words are the table
// contents placed at offset 0 of the image.
struct RelativeCase {
    const char* what;
    std::set<u32> offsets;
    std::initializer_list<u32> words;
    std::vector<u32> seeds;
};

TEST(finder_referenced_callbacks, SelfRelativeTables) {
    const RelativeCase cases[] = {
        {"entries resolve against the table start", {0, 4}, {0x101, 0x121}, {kP1, kP2}},
        {"an empty routine is seeded beside two real functions", {0, 4, 8}, {0x101, 0x381, 0x121},
         {kP1, kBxLr, kP2}},
        {"an empty routine beside one function is not", {0, 4}, {0x101, 0x381}, {}},
        {"without offset 0 nothing is resolved", {4, 8}, {0x101, 0x121, 0x141}, {}},
    };
    // An entry is added to the table start: 0x03000000 plus 0x101 gives 0x03000101, the THUMB
    // function at kP1. The word 0x381 leads to the lone bx lr at kBxLr, which is accepted only
    // beside two real functions.
    for (const RelativeCase& c : cases) {
        SCOPED_TRACE(c.what);
        Image image;
        // The table starts at the image base, so an entry is simply a routine's offset plus 1. At
        // most three words are written, well below the first routine at 0x100.
        image.words(0, c.words);
        Finder f(image);
        f.finder.relative_offsets = c.offsets;
        f.finder.aot_references = {addr(0)};
        f.finder.references_changed = true;
        f.finder.harvest_relative_callbacks();
        std::vector<u32> got;
        for (const vantle::FunctionSeed& s : f.finder.callback_seeds) got.push_back(s.addr - kBase);
        EXPECT_EQ(got, c.seeds);
        // The harvest clears the flag even when it seeds nothing, as in the last two cases.
        EXPECT_FALSE(f.finder.references_changed);
    }
}

// Budgets: a generated image of empty routines gives as many distinct contexts as wanted.
struct BudgetCase {
    // One flow and branch setting with the number of distinct contexts it accepts. The message
    // must match stderr exactly, including the newline.
    Flow flow;
    bool branch;
    size_t budget;
    const char* message;
};

TEST(finder_callback_budgets, EachBudgetReportsOnceAndThenSkips) {
    ImageBuilder image(0x4000);
    // 0x4000 bytes hold 8192 routines of one halfword. The branch case uses indices up to 4097, so
    // its last address, kBase + 0x2002, is still inside the image.
    image.fill_half(0, image.bytes.size(), 0x4770);  // bx lr everywhere
    const BudgetCase cases[] = {
        {Flow::call_site, true, 4096,
         "[finder] callback branch analysis budget exhausted; additional branch contexts remain unexamined\n"},
        {Flow::call_site, false, 262'144,
         "[finder] callback call-site analysis budget exhausted; additional contexts remain unexamined\n"},
        {Flow::byte_domain_call_site, false, 262'144,
         "[finder] callback byte-domain call-site analysis budget exhausted; additional contexts remain "
         "unexamined\n"},
        {Flow::branch_call_site, false, 65'536,
         "[finder] callback branch call-site analysis budget exhausted; additional contexts remain unexamined\n"},
    };
    for (const BudgetCase& c : cases) {
        SCOPED_TRACE(c.message);
        // A new finder per case, since both the used budget and the report already made are kept
        // in it.
        FunctionFinder finder(image.bytes.data(), image.bytes.size(), kBase);
        finder.ram_code_lo = kBase;
        finder.ram_code_hi = kBase + 0x4000;
        // Branch contexts differ by address, the others by the value of r0.
        auto context = [&](u32 i) {
            const u32 values[4] = {c.branch ? 0 : i, 0, 0, 0};
            finder.harvest_contextual_callbacks(c.branch ? kBase + 2 * i : kBase, c.branch ? 0 : 1, values, 0,
                                                c.branch, c.flow);
        };
        testing::internal::CaptureStderr();
        // Exactly the budget is used here, and the last accepted context must still be silent.
        for (u32 i = 0; i < c.budget; ++i) context(i);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(finder.stats.contextual_contexts, c.budget);
        testing::internal::CaptureStderr();
        // Three more calls: two new contexts and one already analysed. Together they may print the
        // message once, and the context counter must not move.
        context(static_cast<u32>(c.budget));
        context(static_cast<u32>(c.budget) + 1);
        context(0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        EXPECT_EQ(finder.stats.contextual_contexts, c.budget);
    }
}

// The mapping symbols' data ranges: a $d range ends at the next mapping symbol or the image end.
std::vector<std::pair<u32, u32>> literal_ranges(const GuestFixture& fx) {
    // Ranges are half-open and rely on mapping being in address order. A $d at 0x20 followed by a
    // code symbol at 0x28 gives [0x20, 0x28).
    std::vector<std::pair<u32, u32>> out;
    for (size_t i = 0; i < fx.mapping.size(); ++i) {
        if (fx.mapping[i].second != 'd') continue;
        const u32 end = i + 1 < fx.mapping.size() ? fx.mapping[i + 1].first
                                                  : fx.base + static_cast<u32>(fx.image.size());
        out.emplace_back(fx.mapping[i].first, end);
    }
    return out;
}

TEST(finder_callback_program, FindsEveryFunctionOfAProgramCopiedToIwram) {
    const GuestFixture fx = load_fixture("callbacks_program");
    // The program must be linked at its IWRAM address, because the symbol values are later
    // compared directly with the starts the finder reports.
    ASSERT_EQ(fx.base, kBase);
    // The cartridge holds the program behind a header; start-up copies it to IWRAM.
    constexpr u32 kRom = 0x0800'0000;
    constexpr u32 kAt = 0x100;
    // 0x100 bytes come before the program and 0x40 after it, so its ROM and IWRAM offsets differ
    // and it doesn't end with the cartridge.
    std::vector<u8> cart(kAt + fx.image.size() + 0x40, 0);
    std::copy(fx.image.begin(), fx.image.end(), cart.begin() + kAt);
    const u32 size = static_cast<u32>(fx.image.size());
    FunctionFinder finder(cart.data(), cart.size(), kRom);
    // Ties the IWRAM range to its source bytes at kRom + kAt. The finder is built on the ROM image
    // alone, so this is how the code at kBase can be read.
    finder.add_code_copy(kBase, kRom + kAt, size, "iwram code");
    finder.ram_code_lo = kBase;
    finder.ram_code_hi = kBase + size;
    vantle::FunctionSeed seed;
    // The only seed given. Every other function has to be reached from here through calls,
    // branches or callbacks.
    seed.addr = fx.at("program_start");
    seed.mode = CpuMode::thumb;
    finder.add_seed(seed);
    finder.run(~u64{0});

    // Both start and mode must match: a function found at the right address but decoded as ARM
    // doesn't count.
    auto found = [&](u32 start) {
        return std::any_of(finder.functions.begin(), finder.functions.end(), [&](const vantle::Function& fn) {
            return fn.start == start && vantle::is_thumb(fn.mode);
        });
    };
    // Keeps the loop below from passing on a nearly empty symbol list.
    ASSERT_GE(fx.functions.size(), 10u);
    // Symbols of THUMB functions carry bit 0, while the starts kept by the finder don't, so it is
    // masked off before the lookup.
    for (const auto& [name, value] : fx.functions) EXPECT_TRUE(found(value & ~1u)) << name;
    const auto pools = literal_ranges(fx);
    // Without any ranges the check below would pass without testing anything.
    ASSERT_FALSE(pools.empty());
    // The opposite check: finding everything isn't enough if constants are taken for code as well.
    // Each function start is compared with every data range.
    for (const vantle::Function& fn : finder.functions) {
        for (const auto& [lo, hi] : pools)
            EXPECT_FALSE(lo <= fn.start && fn.start < hi) << std::hex << fn.name << " starts in a literal pool";
    }
    EXPECT_GE(finder.stats.callback_seeds, 6u) << "the handlers reach discovery only as callbacks";
}

}  // namespace
