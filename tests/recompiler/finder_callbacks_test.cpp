// Callback discovery with a RAM code window, on THUMB routines assembled at the start of IWRAM:
// the THUMB summaries, callback flow analysis from call sites and the walk, and the stored
// pointer rule.
#include <functional>
#include <set>

#include "recompiler/finder_fixture.h"

namespace {

using finder_test::GuestFixture;
using finder_test::load_fixture;
using vantle::CpuMode;
using vantle::FunctionFinder;
using Flow = FunctionFinder::CallbackFlow;

// Loaded on the first call and then shared by the tests in this file. As a function-local static
// it outlives each finder, which is handed a raw pointer to the image bytes.
const GuestFixture& fixture() {
    static const GuestFixture f = load_fixture("callbacks_thumb");
    return f;
}

// A finder over the fixture with the window over all of it.
struct Windowed {
    // Must stay declared before finder: members are initialised in declaration order, and finder's
    // initialiser reads fx.
    const GuestFixture& fx = fixture();
    FunctionFinder finder{fx.image.data(), fx.image.size(), fx.base};
    Windowed() {
        // The window is the half-open range from ram_code_lo up to ram_code_hi, so the end is one
        // past the image's last byte. Tests that want no window set both bounds to 0 after
        // construction.
        finder.ram_code_lo = fx.base;
        finder.ram_code_hi = fx.base + static_cast<u32>(fx.image.size());
    }
    u32 at(const std::string& label) const { return fx.at(label); }
    // Keys are built from the even label address plus the THUMB mode, so a pointer harvested as
    // label + 1 is found here under the label itself.
    bool seeded(const std::string& label) const {
        return finder.callback_keys.contains(vantle::code_key(at(label), CpuMode::thumb));
    }
    // The last argument is the call depth. 0 means a fresh request rather than one nested inside
    // the analysis of a caller.
    FunctionFinder::ThumbCallEffects effects(const std::string& label) {
        return finder.thumb_call_effects(at(label), CpuMode::thumb, 0);
    }
    // Bit 0 of mask says that r0 is known and holds values[0]. With mask 0 the r0 argument is
    // still passed but counts as unknown. r1 to r3 are never marked known by the masks used here,
    // so their zeros are only fillers.
    void context(const std::string& label, u8 mask, u32 r0, bool branch = false, Flow flow = Flow::call_site) {
        const u32 values[4] = {r0, 0, 0, 0};
        finder.harvest_contextual_callbacks(at(label), mask, values, 0, branch, flow);
    }
    // Unlike context(), this gives the finder no register values: the walk has to work out
    // constants and call sites from the routine's code before callback discovery can start.
    void walk(const std::string& label) { finder.discover_one(at(label), CpuMode::thumb, "", 0, false); }
};

struct EffectsCase {
    const char* routine;
    bool valid;
    // Bit n stands for register n. 0x7FFF is r0 to lr with the pc left out, 0x7FFE also loses r0,
    // and 0x3FFD loses r1 and lr.
    u16 preserved;
    // True for a store at or above the stack pointer the routine was entered with, since that
    // memory belongs to the caller and may hold values the caller still relies on.
    bool writes_caller_stack;
};

TEST(finder_call_effects, RoutinesFromTheirCode) {
    const EffectsCase cases[] = {
        {"eff_push_pop", true, 0x7FFE, false},       // r0 written
        {"eff_with_call", true, 0x3FFD, false},      // r1 lost in the callee, lr to the call
        {"eff_pop_bx_r3", false, 0, false},          // returns through r3
        {"eff_store_caller", true, 0x7FFF, true},    // str r0, [sp, #8] with sp unmoved
        {"eff_store_below", true, 0x7FFF, false},    // stores only below the entry sp
        {"eff_forever", false, 0, false},            // no return within the budget
        {"veneer_r0", false, 0, false},
    };
    for (const EffectsCase& c : cases) {
        SCOPED_TRACE(c.routine);
        // A new finder for each row keeps effects cached by one routine from answering for
        // another.
        Windowed w;
        const FunctionFinder::ThumbCallEffects e = w.effects(c.routine);
        // The whole struct is compared, so a refused routine must also report an empty preserved
        // mask and no stack write, not just valid == false.
        EXPECT_EQ(e, (FunctionFinder::ThumbCallEffects{c.valid, c.preserved, c.writes_caller_stack}));
    }
}

TEST(finder_call_effects, MutualRecursionLeavesBothInvalidAndIsCached) {
    Windowed w;
    // Only mut_a is requested. The cache entry for mut_b checked below can therefore come only
    // from the nested request made while mut_a was still being analysed.
    EXPECT_FALSE(w.effects("mut_a").valid);
    const u64 a = vantle::code_key(w.at("mut_a"), CpuMode::thumb);
    const u64 b = vantle::code_key(w.at("mut_b"), CpuMode::thumb);
    ASSERT_TRUE(w.finder.call_effects_cache.contains(b));
    EXPECT_FALSE(w.finder.call_effects_cache.at(b).valid) << "the inner request for mut_a was refused";
    ASSERT_TRUE(w.finder.call_effects_cache.contains(a));
    EXPECT_FALSE(w.finder.call_effects_cache.at(a).valid);
    // An entry left in the active set would make a later request for that routine look like
    // recursion and be refused.
    EXPECT_TRUE(w.finder.call_effects_active.empty());
}

TEST(finder_call_effects, ACalleeIsAnalysedOnceAndRefusalsAreNotCached) {
    Windowed w;
    EXPECT_TRUE(w.effects("calls_shared_1").valid);
    EXPECT_TRUE(w.effects("calls_shared_2").valid);
    EXPECT_EQ(w.finder.stats.call_effects_analysed, 3u) << "two callers and their shared callee";
    // The repeat has to be answered from the cache: the result is still valid while the analysed
    // count stays at 3.
    EXPECT_TRUE(w.effects("calls_shared_1").valid);
    EXPECT_EQ(w.finder.stats.call_effects_analysed, 3u);

    // Too deep, misaligned or outside the image: refused and not remembered.
    EXPECT_FALSE(w.finder.thumb_call_effects(w.at("eff_store_below"), CpuMode::thumb, 12).valid);
    // The address plus 1 is odd. This query takes the plain code address, with the state in the
    // mode argument, and not a pointer with the THUMB bit set.
    EXPECT_FALSE(w.finder.thumb_call_effects(w.at("eff_store_below") + 1, CpuMode::thumb, 0).valid);
    EXPECT_FALSE(w.finder.thumb_call_effects(0x0800'0000u, CpuMode::thumb, 0).valid);
    // The cache key holds address and mode but not depth, so remembering the refusal at depth 12
    // would spoil the answer for the same routine at depth 0.
    EXPECT_FALSE(w.finder.call_effects_cache.contains(vantle::code_key(w.at("eff_store_below"), CpuMode::thumb)));
    EXPECT_TRUE(w.effects("eff_store_below").valid) << "the same routine at depth 0 is analysed then";
}

TEST(finder_thumb_summaries, CallbackLeaves) {
    const std::pair<const char*, bool> cases[] = {
        {"leaf_ok", true},   {"leaf_with_bl", false}, {"leaf_backward", false},
        {"leaf_sub_sp", false}, {"leaf_r4", false},   {"just_return", true},
        {"cb_one", false},  // PUSH is no leaf operation
    };
    Windowed w;
    for (const auto& [label, leaf] : cases) EXPECT_EQ(w.finder.is_thumb_callback_leaf(w.at(label)), leaf) << label;

    // Outside the window, or with none, nothing is a leaf.
    w.finder.ram_code_hi = w.at("leaf_ok");
    EXPECT_FALSE(w.finder.is_thumb_callback_leaf(w.at("leaf_ok")));
    w.finder.ram_code_lo = w.finder.ram_code_hi = 0;
    EXPECT_FALSE(w.finder.is_thumb_callback_leaf(w.at("just_return")));
}

TEST(finder_thumb_summaries, StoreRootsAndRamLeaf) {
    Windowed w;
    EXPECT_EQ(w.finder.thumb_ram_store_roots(w.at("roots_ram")), std::vector<u32>{0x0300'1230u});
    EXPECT_TRUE(w.finder.thumb_ram_store_roots(w.at("roots_rom")).empty()) << "a store to ROM adds no root";
    // The same address must come back through the leaf test's out value below, so the two
    // summaries agree on what leaf_ok stores to.
    EXPECT_EQ(w.finder.thumb_ram_store_roots(w.at("leaf_ok")), std::vector<u32>{0x0300'7100u});

    u32 variable = 0;
    EXPECT_TRUE(w.finder.is_thumb_ram_leaf(w.at("leaf_ok"), &variable));
    EXPECT_EQ(variable, 0x0300'7100u);
    // Code and image are unchanged from here on; closing the window alone has to turn both
    // summaries off.
    w.finder.ram_code_lo = w.finder.ram_code_hi = 0;
    EXPECT_TRUE(w.finder.thumb_ram_store_roots(w.at("roots_ram")).empty());
    EXPECT_FALSE(w.finder.is_thumb_ram_leaf(w.at("leaf_ok")));
}

// The check both drives the finder and asserts on it, which is why it takes a mutable Windowed.
// The Cases test gives each row its own, so rows may expect exact counts.
struct FlowCase {
    const char* what;
    std::function<void(Windowed&)> check;
};

const FlowCase kFlowCases[] = {
    {"a pointer in r0 reaches a veneer inside the callee", [](Windowed& w) {
         // The added 1 is the THUMB bit that BX looks at. The seed is then expected under the even
         // address.
         w.context("call_arg", 1, w.at("plain_cb") + 1);
         EXPECT_TRUE(w.seeded("plain_cb"));
     }},
    {"a constant loaded into r1 and called through BX R1 is seeded", [](Windowed& w) {
         // The known 0 in r0 is there to get the analysis started: a call site with no known
         // argument is turned away, as a later row shows. The callback itself comes from r1.
         w.context("loads_r1", 1, 0);
         EXPECT_TRUE(w.seeded("cb_two"));
     }},
    {"BX LR and BX PC routines are no veneers", [](Windowed& w) {
         w.context("r1_no_veneer", 1, 0);
         EXPECT_FALSE(w.seeded("cb_three")) << "the path ends at the BX PC routine, before the real veneer";
     }},
    {"a constant in r4 survives a call that preserves r4", [](Windowed& w) {
         // What survives depends on the callee's own code. Here it leaves r4 alone; in the next
         // row the callee overwrites r0 and the constant held there must be dropped.
         w.context("survives_call", 1, 0);
         EXPECT_TRUE(w.seeded("cb_three"));
     }},
    {"a constant in r0 does not survive a call that writes r0", [](Windowed& w) {
         w.context("lost_in_call", 1, 0);
         EXPECT_FALSE(w.seeded("cb_four"));
     }},
    {"AND with a two-bit mask follows all four values", [](Windowed& w) {
         // branch = true lets the analysis begin with no known argument. Two mask bits leave 2 * 2
         // = 4 possible results, few enough to follow one by one, and each leads to a different
         // callback.
         w.context("and_split", 0, 0, true);
         for (const char* cb : {"cb_one", "cb_two", "cb_three", "cb_four"}) EXPECT_TRUE(w.seeded(cb)) << cb;
     }},
    {"AND with a five-bit mask leaves the value unknown", [](Windowed& w) {
         // Five mask bits would mean 32 values. The value is left unknown instead of being split
         // that far, so nothing is seeded.
         w.context("and_wide", 0, 0, true);
         EXPECT_TRUE(w.finder.callback_seeds.empty());
     }},
    {"a load through an argument reads the word there; past the image end it reads nothing", [](Windowed& w) {
         w.context("load_arg", 1, w.at("pointer_table"));
         EXPECT_TRUE(w.seeded("cb_one"));
         const u32 end = w.fx.base + static_cast<u32>(w.fx.image.size());
         // A word needs four readable bytes: end - 2 has two left and end has none. For
         // 0xFFFF'FFFE, adding 4 wraps round to 2, so a bounds check that computes address + 4 in
         // 32 bits would wrongly pass.
         for (const u32 r0 : {end - 2, end, 0xFFFF'FFFEu}) w.context("load_arg", 1, r0);
         // The one seed is cb_one from the table read above; the three bad addresses added
         // nothing.
         EXPECT_EQ(w.finder.callback_seeds.size(), 1u);
     }},
    {"CMP with r0 known as 1 never follows BEQ", [](Windowed& w) {
         // The path taken by BEQ is the one that reaches cb_one, so a seed here would mean the
         // known compare result was ignored.
         w.context("cmp_known", 1, 1);
         EXPECT_FALSE(w.seeded("cb_one"));
     }},
    {"with r0 unknown both ways of BEQ are followed", [](Windowed& w) {
         w.context("cmp_known", 0, 0, true);
         EXPECT_TRUE(w.seeded("cb_one"));
     }},
    {"no known argument and no branch context: not analysed", [](Windowed& w) {
         w.context("call_arg", 0, 0);
         // The counter shows that the request was turned away at the start, not analysed without
         // result.
         EXPECT_EQ(w.finder.stats.contextual_contexts, 0u);
     }},
    {"a context is analysed once; another r0 is another context", [](Windowed& w) {
         w.context("call_arg", 1, w.at("plain_cb") + 1);
         w.context("call_arg", 1, w.at("plain_cb") + 1);
         EXPECT_EQ(w.finder.stats.contextual_contexts, 1u);
         w.context("call_arg", 1, w.at("cb_one") + 1);
         EXPECT_EQ(w.finder.stats.contextual_contexts, 2u);
         // Argument values are part of a context's identity, so the duplicate request left no
         // second entry. The contexts land in this set because context() uses Flow::call_site by
         // default.
         EXPECT_EQ(w.finder.call_site_contexts.contexts.size(), 2u);
     }},
    {"without a window neither entry point does anything", [](Windowed& w) {
         // Other rows show that these kinds of request have an effect when the window is open, so
         // the closed window alone must be what stops them here.
         w.finder.ram_code_lo = w.finder.ram_code_hi = 0;
         w.context("call_arg", 1, w.at("plain_cb") + 1);
         w.context("and_split", 0, 0, true);
         w.finder.harvest_stored_callback(w.at("cb_two") + 1);
         EXPECT_TRUE(w.finder.callback_seeds.empty());
         EXPECT_TRUE(w.finder.call_site_contexts.contexts.empty());
         EXPECT_TRUE(w.finder.branch_contexts.empty());
     }},
    {"stored pointers: a THUMB prologue is seeded; data and even values are not", [](Windowed& w) {
         // An odd value alone is not enough, since any odd data word would pass: the target must
         // also begin like a routine. leaf_ok has no PUSH and gets in as a callback leaf, while
         // cb_three fails for lack of the THUMB bit.
         w.finder.harvest_stored_callback(w.at("cb_two") + 1);
         w.finder.harvest_stored_callback(w.at("data_blob") + 1);
         w.finder.harvest_stored_callback(w.at("cb_three"));
         w.finder.harvest_stored_callback(w.at("leaf_ok") + 1);  // a callback leaf
         EXPECT_TRUE(w.seeded("cb_two"));
         EXPECT_FALSE(w.seeded("data_blob"));
         EXPECT_FALSE(w.seeded("cb_three"));
         EXPECT_TRUE(w.seeded("leaf_ok"));
         EXPECT_EQ(w.finder.callback_seeds.size(), 2u);
     }},
    {"walk: a pointer loaded into r0 before a BL reaches the callee's veneer", [](Windowed& w) {
         // The walk has to carry the loaded constant to the BL and start the contextual analysis
         // itself; no argument is supplied from outside.
         w.walk("walk_arg_pointer");
         EXPECT_TRUE(w.seeded("plain_cb"));
     }},
    {"walk: a byte argument is tried value by value", [](Windowed& w) {
         w.walk("walk_byte_argument");
         // One context for each unsigned byte value, 0 to 255. A smaller count would mean the
         // trial stopped early, perhaps before the value that matters.
         EXPECT_EQ(w.finder.byte_domain_contexts.contexts.size(), 256u);
         EXPECT_TRUE(w.seeded("cb_four")) << "only the value 7 reaches the veneer";
     }},
    {"walk: stored pointers go to the stored-callback rule", [](Windowed& w) {
         w.walk("walk_store_pointer");
         EXPECT_TRUE(w.seeded("cb_two"));
         EXPECT_FALSE(w.seeded("data_blob"));
     }},
};

// The walk's patterns that feed callback discovery, with and without a window.
TEST(finder_windowed_walk, CopyLoopRelativeOffsetAndCandidates) {
    for (const bool window : {true, false}) {
        SCOPED_TRACE(window ? "with a window" : "without a window");
        Windowed w;
        // Windowed opens the window in its constructor, so the run without one has to close it
        // before the first walk.
        if (!window) w.finder.ram_code_lo = w.finder.ram_code_hi = 0;
        w.walk("copy_loop");
        EXPECT_EQ(w.finder.stats.pointer_table_loops, window ? 1u : 0u);
        for (const char* cb : {"cb_one", "cb_two", "cb_three", "cb_four"}) EXPECT_EQ(w.seeded(cb), window) << cb;

        // The same finder goes on from the copy loop, so seeds and counters from the earlier walk
        // are still present; the checks below look at other fields.
        w.walk("rel_call");
        EXPECT_EQ(w.finder.relative_offsets, window ? std::set<u32>{4} : std::set<u32>{});
        EXPECT_EQ(w.finder.references_changed, window);

        // Candidates are gathered either way; only the run's contextual pass needs the window.
        w.walk("ctx_candidate");
        EXPECT_EQ(w.finder.contextual_pending, std::set<u32>{w.at("ctx_candidate_target")});
    }
}

TEST(finder_windowed_walk, SignedByteIndexOnlyWithAWindow) {
    for (const bool window : {true, false}) {
        Windowed w;
        if (!window) w.finder.ram_code_lo = w.finder.ram_code_hi = 0;
        // The driver feeds the instructions between the two labels in order, without the rest of
        // the discovery walk, so the facts can be read as they stand at the end label.
        finder_test::StraightLineDriver driver(w.finder, w.at("ldrsb_index"), CpuMode::thumb);
        driver.run(w.at("ldrsb_index"), w.at("ldrsb_index_end"));
        const vantle::RegisterFacts& f = driver.facts->facts();
        // Knowing that r0 holds a signed byte does not depend on the window; only the scaled form
        // checked next does.
        EXPECT_TRUE(f.regs[0].byte.is_byte && f.regs[0].byte.is_signed);
        EXPECT_EQ(f.regs[0].scaled_byte.valid, window);
        if (window) {
            // A signed byte runs from -128 to 127, so the sign has to be carried into the scaled
            // fact for the negative indices to be kept.
            EXPECT_TRUE(f.regs[0].scaled_byte.is_signed);
        }
    }
}

TEST(finder_callback_flow, Cases) {
    for (const FlowCase& c : kFlowCases) {
        SCOPED_TRACE(c.what);
        // Seeds, cached effects and context sets start empty for each row; the exact counts in the
        // table depend on it.
        Windowed w;
        c.check(w);
    }
}

}  // namespace
