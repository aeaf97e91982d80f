// The function walk, one seed at a time, on assembled snippets: where a function ends, what it
// notes for discovery, and how it meets data.
#include <functional>

#include "recompiler/finder_fixture.h"

namespace {

using finder_test::GuestFixture;
using finder_test::ImageBuilder;
using finder_test::load_fixture;
using vantle::CpuMode;
using vantle::FunctionFinder;

// The fixture loads once, on the first call, and then serves every case. Its static lifetime
// matters: Walk keeps a reference to it and builds its finder from a pointer into its image.
const GuestFixture& thumb_fixture() {
    static const GuestFixture f = load_fixture("walk_thumb");
    return f;
}
const GuestFixture& arm_fixture() {
    static const GuestFixture f = load_fixture("walk_arm");
    return f;
}

// One finder over one shared fixture. Data ranges, tables, seeds and counters live in the finder,
// so a new Walk starts without those of an earlier case. `fx` has to stay declared before
// `finder`: members are initialised in declaration order, and the constructor reads `fx` to set up
// the finder.
struct Walk {
    const GuestFixture& fx;
    FunctionFinder finder;
    explicit Walk(const GuestFixture& fixture) : fx(fixture), finder(fx.image.data(), fx.image.size(), fx.base) {}

    // Walks the snippet at a label; true when it produced a function.
    bool walk(const std::string& label, bool speculative = false) {
        // Success is read from the growth of the function list, so a known key, a dropped
        // speculative walk and an unmapped address all come back as false.
        const size_t before = finder.functions.size();
        finder.discover_one(fx.at(label), fx.mode_at(fx.at(label)), "", 0, speculative);
        return finder.functions.size() > before;
    }
    // Needs a walk that returned true before it. It refers to the newest function, so after a
    // second successful walk the same call describes a different one.
    const vantle::Function& fn() const { return finder.functions.back(); }
    u32 at(const std::string& label) const { return fx.at(label); }
};

// `thumb` picks the fixture, and with it the labels that `check` may use. The checks return void
// because a failed ASSERT leaves its enclosing function by a plain return; that ends one case and
// the loop goes on to the next.
struct WalkCase {
    const char* what;
    bool thumb;
    std::function<void(Walk&)> check;
};

const WalkCase kWalkCases[] = {
    {"a seed whose key is already known produces nothing and changes nothing", true,
     [](Walk& w) {
         ASSERT_TRUE(w.walk("cmp_bhi"));
         // Taken after the first walk, so that a second walk which noted the BHI target again
         // would show up as a difference.
         const size_t noted = w.finder.stats.noted_targets;
         EXPECT_FALSE(w.walk("cmp_bhi"));
         EXPECT_EQ(w.finder.functions.size(), 1u);
         EXPECT_EQ(w.finder.stats.noted_targets, noted);
     }},
    {"CMP, BHI x, more code, BX LR: the walk goes on past BHI and ends behind BX LR", true,
     [](Walk& w) {
         ASSERT_TRUE(w.walk("cmp_bhi"));
         EXPECT_EQ(w.fn().end, w.at("cmp_bhi_end"));
         EXPECT_EQ(w.fn().walk_end, w.at("cmp_bhi_end"));
         // The list holds more than calls: a conditional branch puts its target there too. The
         // fall-through address is absent, since this same walk carries on through it.
         EXPECT_EQ(w.fn().calls, std::vector<u32>{w.at("cmp_bhi_x")});
         EXPECT_TRUE(w.fn().has_indirect_jump) << "BX LR writes the PC indirectly";
     }},
    {"ARM BXNE LR ends the function behind it and notes the next address", false,
     [](Walk& w) {
         ASSERT_TRUE(w.walk("bxne_lr"));
         EXPECT_EQ(w.fn().end, w.at("bxne_next"));
         // When the condition fails, execution continues behind the BXNE. The walk stops there all
         // the same, so that address has to be noted or the code following it would not be
         // discovered from here.
         EXPECT_EQ(w.fn().calls, std::vector<u32>{w.at("bxne_next")});
     }},
    {"THUMB BL pair at a: calls gets the target, then a + 4, and the walk goes on", true,
     [](Walk& w) {
         ASSERT_TRUE(w.walk("bl_pair"));
         // The comparison depends on order: target first, return address second. The pair is two
         // halfwords, which is why the return address is a + 4.
         EXPECT_EQ(w.fn().calls, (std::vector<u32>{w.at("bl_callee"), w.at("bl_pair_ret")}));
         EXPECT_EQ(w.fn().end, w.at("bl_pair_end"));
     }},
    {"SWI at a notes a + 2 and the walk continues", true,
     [](Walk& w) {
         ASSERT_TRUE(w.walk("swi_site"));
         EXPECT_EQ(w.fn().calls, std::vector<u32>{w.at("swi_resume")});
         EXPECT_EQ(w.fn().end, w.at("swi_site_end"));
     }},
    {"an unconditional B into another function ends the walk behind the B", true,
     [](Walk& w) {
         ASSERT_TRUE(w.walk("b_other"));
         EXPECT_EQ(w.fn().end, w.at("b_other_end"));
         EXPECT_EQ(w.fn().calls, std::vector<u32>{w.at("cmp_bhi")});
     }},
    {"BX to a known odd address notes a THUMB target", true,
     [](Walk& w) {
         ASSERT_TRUE(w.walk("bx_odd"));
         EXPECT_EQ(w.fn().calls, std::vector<u32>{w.at("bx_thumb_target")});
         // Bit 0 of a BX target selects the instruction set. An odd target keeps THUMB, so the
         // address goes into `calls` and no seed for the other set may appear.
         EXPECT_TRUE(w.finder.cross_seeds.empty());
         EXPECT_EQ(w.fn().end, w.at("bx_odd_end"));
     }},
    {"BX to a known even address seeds ARM code in the other instruction set", true,
     [](Walk& w) {
         ASSERT_TRUE(w.walk("bx_even"));
         EXPECT_TRUE(w.fn().calls.empty());
         ASSERT_EQ(w.finder.cross_seeds.size(), 1u);
         EXPECT_EQ(w.finder.cross_seeds[0].addr, w.at("bx_arm_target"));
         EXPECT_EQ(w.finder.cross_seeds[0].mode, CpuMode::arm);
         // The target is known from the code and not guessed at, so the seed must carry the firm
         // form, which is not dropped silently when it meets data.
         EXPECT_FALSE(w.finder.cross_seeds[0].speculative);
     }},
    {"a block longer than 4,096 instructions ends after exactly 4,096", true,
     [](Walk& w) {
         ASSERT_TRUE(w.walk("long_block"));
         // THUMB instructions take 2 bytes here, so the cut falls 8,192 bytes behind the label.
         EXPECT_EQ(w.fn().end, w.at("long_block") + 4096 * 2);
     }},
    {"the PC reaching data records a branch collision at the function's start", true,
     [](Walk& w) {
         // The range has to be registered before the walk. Its first byte is where the function
         // ends, as `end` is exclusive.
         w.finder.add_data_range(w.at("data_walk_data"), w.at("data_walk_data") + 2, "pool");
         ASSERT_TRUE(w.walk("data_walk"));
         EXPECT_EQ(w.fn().end, w.at("data_walk_data"));
         ASSERT_EQ(w.finder.collisions.size(), 1u);
         const vantle::DataRangeCollision& c = w.finder.collisions[0];
         EXPECT_EQ(c.addr, w.at("data_walk_data"));
         EXPECT_EQ(c.function_start, w.at("data_walk"));
         EXPECT_EQ(c.function_name, w.fn().name);
         EXPECT_EQ(c.kind, "branch");
         EXPECT_EQ(c.range_name, "pool");
     }},
    {"a block that meets data ends the walk: the next block is not walked", true,
     [](Walk& w) {
         w.finder.add_thumb_relative_table(w.at("rel_table"), 1, 2, w.at("rel_fn") + 4);
         w.finder.add_data_range(w.at("rel_block0_data"), w.at("rel_block0_data") + 2, "pool");
         ASSERT_TRUE(w.walk("rel_fn"));
         EXPECT_EQ(w.fn().end, w.at("rel_fn_end"));
         // Both blocks stay listed as entries although only the first has a walked range, and that
         // one is cut at the data.
         EXPECT_EQ(w.fn().entries, (std::vector<u32>{w.at("rel_block0"), w.at("rel_block1")}));
         using Range = std::pair<u32, u32>;
         EXPECT_EQ(w.fn().ranges, (std::vector<Range>{{w.at("rel_block0"), w.at("rel_block0_data")}}));
         ASSERT_EQ(w.finder.collisions.size(), 1u);
         EXPECT_EQ(w.finder.collisions[0].addr, w.at("rel_block0_data"));
     }},
    {"without data, the first block runs through the second, which is then not walked again", true,
     [](Walk& w) {
         w.finder.add_thumb_relative_table(w.at("rel_table"), 1, 2, w.at("rel_fn") + 4);
         ASSERT_TRUE(w.walk("rel_fn"));
         using Range = std::pair<u32, u32>;
         // A single range spans both blocks up to the table. A second range starting at rel_block1
         // would mean that the same code was walked twice.
         EXPECT_EQ(w.fn().ranges, (std::vector<Range>{{w.at("rel_block0"), w.at("rel_table")}}));
         EXPECT_EQ(w.fn().entries, (std::vector<u32>{w.at("rel_block0"), w.at("rel_block1")}));
     }},
    {"a speculative walk into data leaves no function, no collision and no pending seeds", true,
     [](Walk& w) {
         w.finder.add_data_range(w.at("data_walk_data"), w.at("data_walk_data") + 2, "pool");
         // A seed is left pending on purpose. Without it the list would be empty anyway, and the
         // check below could not tell whether the dropped walk clears it.
         w.finder.cross_seeds.push_back(vantle::speculative_seed(w.at("cmp_bhi"), CpuMode::thumb));
         EXPECT_FALSE(w.walk("data_walk", true));
         EXPECT_TRUE(w.finder.collisions.empty());
         EXPECT_TRUE(w.finder.cross_seeds.empty());
         // A key left behind would make a later, firm seed at this address count as already known
         // and produce nothing.
         EXPECT_FALSE(w.finder.function_index.contains(vantle::code_key(w.at("data_walk"), CpuMode::thumb)));
         EXPECT_FALSE(w.finder.collision_hit);
     }},
    {"an undefined instruction at the seed still gives a function with end = start", false,
     [](Walk& w) {
         ASSERT_TRUE(w.walk("arm_undefined"));
         EXPECT_EQ(w.fn().end, w.at("arm_undefined"));
         EXPECT_EQ(w.finder.stats.undefined_stops, 1u);
     }},
    {"a seed inside data records a collision at the seed and yields an empty function", true,
     [](Walk& w) {
         w.finder.add_data_range(w.at("cmp_bhi"), w.at("cmp_bhi") + 4, "table");
         ASSERT_TRUE(w.walk("cmp_bhi"));
         // Start and end coincide: the collision comes before the first instruction is taken, yet
         // a firm seed still gets its function. The speculative case below gets none.
         EXPECT_EQ(w.fn().end, w.at("cmp_bhi"));
         ASSERT_EQ(w.finder.collisions.size(), 1u);
         EXPECT_EQ(w.finder.collisions[0].addr, w.at("cmp_bhi"));
         EXPECT_EQ(w.finder.collisions[0].kind, "branch");
     }},
    {"a speculative seed inside data is dropped", true,
     [](Walk& w) {
         w.finder.add_data_range(w.at("cmp_bhi"), w.at("cmp_bhi") + 4, "table");
         EXPECT_FALSE(w.walk("cmp_bhi", true));
         EXPECT_TRUE(w.finder.collisions.empty());
     }},
    {"LDR PC from a literal notes the loaded address; ARM BL notes its target and goes on", false,
     [](Walk& w) {
         ASSERT_TRUE(w.walk("ldr_pc_literal"));
         EXPECT_EQ(w.fn().end, w.at("ldr_pc_literal_end"));
         EXPECT_EQ(w.fn().calls, std::vector<u32>{w.at("arm_callee")});
         ASSERT_TRUE(w.walk("arm_bl"));
         // `fn()` now means the second function. Unlike the THUMB BL pair, the ARM BL adds only
         // its target and not the return address.
         EXPECT_EQ(w.fn().calls, std::vector<u32>{w.at("arm_callee")});
         EXPECT_EQ(w.fn().end, w.at("arm_bl_end"));
     }},
};

TEST(finder_walk, EdgeCases) {
    for (const WalkCase& c : kWalkCases) {
        SCOPED_TRACE(c.what);
        // The Walk is built inside the loop, so the order of the table does not matter and two
        // cases can put different data at the same label.
        Walk w(c.thumb ? thumb_fixture() : arm_fixture());
        c.check(w);
    }
}

// Names and sources of walked functions, on an image assembled in memory.
TEST(finder_walk, NamesAndDisplacedSource) {
    ImageBuilder image(0x1000);
    image.fill_half(0, 0x1000, 0x4770);  // THUMB bx lr everywhere
    image.word(0x100, 0xE12F'FF1E);      // ARM bx lr
    FunctionFinder finder(image.bytes.data(), image.bytes.size(), 0x0800'0000);
    finder.discover_one(0x0800'0ABC, CpuMode::thumb, "", 0, false);
    ASSERT_EQ(finder.functions.size(), 1u);
    EXPECT_EQ(finder.functions[0].name, "tfunc_08000ABC");
    // A source of 0 stands for the address itself, and an empty name is replaced by one made from
    // the address.
    EXPECT_EQ(finder.functions[0].source, 0x0800'0ABCu);
    finder.discover_one(0x0300'0000, CpuMode::arm, "ram_copy", 0x0800'0100, false);
    ASSERT_EQ(finder.functions.size(), 2u);
    EXPECT_EQ(finder.functions[1].name, "ram_copy");
    EXPECT_EQ(finder.functions[1].source, 0x0800'0100u);
    EXPECT_EQ(finder.functions[1].end, 0x0300'0004u) << "fetched at the source, walked at the address";
    // A source outside the image, or an address that does not map, gives nothing.
    finder.discover_one(0x0300'0100, CpuMode::arm, "", 0x0900'0000, false);
    // Source 0 makes the finder fetch at 0x03000200, while the image covers only 0x08000000 up to
    // 0x08001000.
    finder.discover_one(0x0300'0200, CpuMode::arm, "", 0, false);
    EXPECT_EQ(finder.functions.size(), 2u);
}

}  // namespace
