// The walk's register facts, on snippets of assembled code fed in a straight line.
#include <functional>

#include "recompiler/finder_fixture.h"

namespace {

using finder_test::GuestFixture;
using finder_test::load_fixture;
using finder_test::StraightLineDriver;
using vantle::CpuMode;
using vantle::FunctionFinder;

// THUMB and ARM snippets are assembled into separate images with their own labels. A row must look
// its labels up in the image its thumb flag selects.
const GuestFixture& thumb_fixture() {
    static const GuestFixture f = load_fixture("facts_thumb");
    return f;
}
const GuestFixture& arm_fixture() {
    static const GuestFixture f = load_fixture("facts_arm");
    return f;
}

// Ties one snippet to a finder and a driver of its own. Construction only sets them up; no
// instruction is fed until run() is called, and the facts then stay readable in the driver.
struct Snippet {
    // Must stay before driver, which is constructed from a reference to this finder.
    FunctionFinder finder;
    StraightLineDriver driver;
    const GuestFixture& fixture;

    Snippet(const GuestFixture& fx, const std::string& name, bool literal_seeds = true)
        : finder(fx.image.data(), fx.image.size(), fx.base),
          driver(configure(finder, literal_seeds), fx.at(name), fx.mode_at(fx.at(name))),
          fixture(fx) {}
    // Called inside the driver's initialiser so that the option is set after the finder exists but
    // before the driver is built on it. It returns the same finder, not a copy.
    static FunctionFinder& configure(FunctionFinder& f, bool literal_seeds) {
        f.literal_code_seeds = literal_seeds;
        return f;
    }
    // The end label is exclusive: the instruction at name_end is not fed. Some rows decode that
    // instruction themselves to question the facts as they stand just before it.
    void run(const std::string& name) { driver.run(fixture.at(name), fixture.at(name + "_end")); }
    const vantle::RegConst& reg(u8 r) const { return driver.facts->facts().regs[r].constant; }
};

struct FactsCase {
    const char* what;
    bool thumb;
    const char* snippet;
    std::function<void(Snippet&)> check;
};

const FactsCase kFactsCases[] = {
    {"THUMB ldr r0, [pc, #8] at 2 mod 4 reads the word at the address + 10", true, "ldr_pc_mod2",
     [](Snippet& s) {
         EXPECT_TRUE(s.reg(0).known);
         // The PC reads as the address + 4, rounded down to a multiple of 4. For an instruction at
         // offset 2 that is 6, rounded to 4, and adding 8 gives 12, which is the offset + 10.
         // Without the rounding the load would be placed two bytes too far on.
         EXPECT_EQ(s.reg(0).value, 0x11223344u);
         // The address fact carries the epoch in which it was made. No call came after the load,
         // so it must still match the current one.
         EXPECT_EQ(s.driver.facts->facts().regs[0].address_epoch, s.driver.facts->epoch());
     }},
    {"ARM ldr from an address 2 mod 4 rotates the word right by 16", false, "rotated_load",
     [](Snippet& s) {
         EXPECT_TRUE(s.reg(0).known);
         // An ARMv4 word load reads the aligned word and rotates it right by 8 times the low two
         // address bits: 2 * 8 = 16 here, which turns 0xAABBCCDD into 0xCCDDAABB.
         EXPECT_EQ(s.reg(0).value, 0xCCDDAABBu);
     }},
    {"MOVEQ r0, #1 makes r0 known although conditional", false, "moveq_known",
     [](Snippet& s) {
         // The condition is not part of the fact: r0 is recorded with the value the move gives it.
         EXPECT_TRUE(s.reg(0).known);
         EXPECT_EQ(s.reg(0).value, 1u);
     }},
    {"after a BL, r0 is unknown, r1 stays known and the older bound opens no relative table", true, "after_bl",
     [](Snippet& s) {
         EXPECT_FALSE(s.reg(0).known);
         EXPECT_TRUE(s.reg(1).known);
         EXPECT_EQ(s.reg(1).value, 7u);
         // The bound on the index was recorded before the call and so carries an older epoch. It
         // may no longer limit a table, so neither a jump table nor case blocks may appear.
         EXPECT_TRUE(s.finder.jump_tables.empty());
         EXPECT_TRUE(s.driver.walked->block_starts.empty());
         EXPECT_EQ(s.driver.facts->epoch(), 3u) << "each half of the BL pair is a call";
     }},
    {"PUSH {r3} with r3 known: POP {pc} reads r3's value from the slot", true, "push_pop_known",
     [](Snippet& s) {
         // The POP sits at the end label and has not been stepped. It is only decoded, so the
         // query sees the stack slots as the PUSH left them.
         const armv4t::Instr pop = s.driver.decode(s.fixture.at("push_pop_known_end"));
         const std::optional<u32> slot = s.driver.facts->slot_value_for_load(pop);
         ASSERT_TRUE(slot.has_value());
         // The slot keeps the pushed value whole, THUMB bit included, which is why 1 is added to
         // the label.
         EXPECT_EQ(*slot, s.fixture.at("callee") + 1);
     }},
    {"PUSH {r4, lr} with LR unknown: POP {r4, pc} finds nothing for the PC and r4 ends unknown", true,
     "push_pop_unknown",
     [](Snippet& s) {
         const u32 pop_at = s.fixture.at("push_pop_unknown_end");
         const armv4t::Instr pop = s.driver.decode(pop_at);
         EXPECT_FALSE(s.driver.facts->slot_value_for_load(pop).has_value());
         EXPECT_TRUE(s.reg(4).known);
         // Stepped by hand because run() stopped before it. The POP overwrites r4 from a slot
         // whose value is not known, so the constant r4 held until now has to be dropped.
         s.driver.facts->step(pop);
         EXPECT_FALSE(s.reg(4).known);
     }},
    {"CMP r1, #7 then BLS x: x starts with r1 at most 7", true, "bound_ls",
     [](Snippet& s) {
         // The bound is true on the taken path only, so it is stored under the branch target and
         // waits there until that address is walked.
         const auto it = s.finder.seed_bounds.find(s.fixture.at("bound_target"));
         ASSERT_NE(it, s.finder.seed_bounds.end());
         EXPECT_EQ(it->second.reg, 1);
         EXPECT_EQ(it->second.bound, 7u);
         // Falling through BLS means r1 is above 7, which gives no upper limit.
         EXPECT_FALSE(s.driver.facts->facts().regs[1].bound.known);
     }},
    {"CMP r1, #7 then BHI x: the fall-through holds r1 at most 7", true, "bound_hi",
     [](Snippet& s) {
         // The mirror of the BLS row: BHI leaves when r1 is above 7, so the limit belongs to the
         // fall-through and nothing is stored for the target.
         const vantle::IndexBound& b = s.driver.facts->facts().regs[1].bound;
         EXPECT_TRUE(b.known);
         EXPECT_EQ(b.max, 7u);
         EXPECT_EQ(b.epoch, s.driver.facts->epoch());
         EXPECT_TRUE(s.finder.seed_bounds.empty());
     }},
    {"CMP r1, #7 then BCS x: the fall-through holds r1 at most 6", true, "bound_cs",
     [](Snippet& s) {
         EXPECT_TRUE(s.driver.facts->facts().regs[1].bound.known);
         // BCS is taken when r1 is at least 7, unsigned. Falling through means r1 < 7, so the
         // largest value is 7 - 1 = 6.
         EXPECT_EQ(s.driver.facts->facts().regs[1].bound.max, 6u);
     }},
    {"CMP r1, #0 then BCC x gives no bound", true, "bound_cc_zero",
     [](Snippet& s) {
         // BCC would need r1 below 0 unsigned, which cannot happen. Working out the bound as 0 - 1
         // would wrap to 0xFFFFFFFF and pass for a real limit.
         EXPECT_TRUE(s.finder.seed_bounds.empty());
         EXPECT_FALSE(s.driver.facts->facts().regs[1].bound.known);
     }},
    {"a branch that does not follow the compare directly gives no bound", true, "bound_not_adjacent",
     [](Snippet& s) { EXPECT_FALSE(s.driver.facts->facts().regs[1].bound.known); }},
    {"LDRSB without a RAM code window: a signed byte, but no scaled index", true, "ldrsb_byte",
     [](Snippet& s) {
         EXPECT_TRUE(s.driver.facts->facts().regs[0].byte.is_byte);
         EXPECT_TRUE(s.driver.facts->facts().regs[0].byte.is_signed);
         // Snippet never opens a RAM code window, which is what keeps this fact from forming.
         EXPECT_FALSE(s.driver.facts->facts().regs[0].scaled_byte.valid);
     }},
    {"a write-back load leaves its base unknown", false, "writeback_base",
     [](Snippet& s) {
         EXPECT_FALSE(s.reg(1).known);
         EXPECT_FALSE(s.reg(2).known) << "r1 no longer holds the word's address";
     }},
};

TEST(finder_facts, EdgeCases) {
    for (const FactsCase& c : kFactsCases) {
        SCOPED_TRACE(c.what);
        // Each row starts with its own finder, so the checks for empty tables and seeds see only
        // what this snippet produced.
        Snippet s(c.thumb ? thumb_fixture() : arm_fixture(), c.snippet);
        s.run(c.snippet);
        c.check(s);
    }
}

// The halfword relative switch: the bound reaches the LDRH through `lsls r1, r1, #1`, which
// overwrites the index it scales.
TEST(finder_facts, HalfwordRelativeSwitchBecomesBlocks) {
    const GuestFixture& fx = thumb_fixture();
    Snippet s(fx, "relative_switch");
    s.run("relative_switch");
    const u32 table = fx.at("relative_table");
    ASSERT_EQ(s.finder.jump_tables.size(), 1u);
    const vantle::JumpTable& jt = s.finder.jump_tables[0];
    EXPECT_EQ(jt.base, table);
    EXPECT_EQ(jt.entry_size, 2u);
    // The count comes from the bound, the highest index plus one. Five entries of two bytes give
    // the 10 bytes that the data range below has to cover.
    EXPECT_EQ(jt.count, 5u);
    // The site is the ADD that changes the PC, not the LDRH that reads the table entry.
    EXPECT_EQ(jt.site, fx.at("relative_add"));
    EXPECT_EQ(jt.mode, CpuMode::thumb);
    EXPECT_TRUE(jt.bounded);
    EXPECT_FALSE(jt.via_bx);
    ASSERT_EQ(s.finder.data_ranges.size(), 1u);
    EXPECT_EQ(s.finder.data_ranges[0].start, table);
    EXPECT_EQ(s.finder.data_ranges[0].end, table + 10);
    EXPECT_EQ(s.finder.data_ranges[0].name, "auto Thumb relative jump_table");
    const std::vector<u32> cases = {fx.at("relative_case0"), fx.at("relative_case1"), fx.at("relative_case2"),
                                    fx.at("relative_case3"), fx.at("relative_case4")};
    // The cases are blocks of the function being walked, in table order, and not new functions.
    // They have to reach both the walk's block list and the function's entries.
    EXPECT_EQ(s.driver.walked->block_starts, cases);
    EXPECT_EQ(s.driver.function.entries, cases);
    EXPECT_EQ(s.finder.stats.table_sites, 1u);
}

TEST(finder_facts, InterruptVectorStoreSeedsOneCallback) {
    const GuestFixture& fx = thumb_fixture();
    Snippet s(fx, "irq_vector_store");
    s.run("irq_vector_store");
    ASSERT_EQ(s.finder.callback_seeds.size(), 1u);
    const vantle::FunctionSeed& seed = s.finder.callback_seeds[0];
    // The seed holds the even code address; the THUMB state is kept in its mode.
    EXPECT_EQ(seed.addr, fx.at("handler"));
    EXPECT_EQ(seed.mode, CpuMode::thumb);
    EXPECT_TRUE(seed.speculative);
    EXPECT_TRUE(seed.note.empty());
    EXPECT_EQ(s.finder.stats.callback_seeds, 1u);
    // The same store again is the same key: no second seed.
    s.run("irq_vector_store");
    EXPECT_EQ(s.finder.callback_seeds.size(), 1u);
}

TEST(finder_facts, LiteralPointingAtArmPushIsSpeculativeSeed) {
    const GuestFixture& fx = arm_fixture();
    {
        // Each scope has its own finder, so the run with literal seeds cannot leave anything
        // behind for the run without them.
        Snippet s(fx, "literal_arm_func");
        s.run("literal_arm_func");
        ASSERT_EQ(s.finder.speculative_seeds.size(), 1u);
        EXPECT_EQ(s.finder.speculative_seeds[0].addr, fx.at("arm_func"));
        EXPECT_EQ(s.finder.speculative_seeds[0].mode, CpuMode::arm);
        EXPECT_TRUE(s.finder.speculative_seeds[0].speculative);
        EXPECT_EQ(s.finder.stats.literal_pointers, 1u);
        EXPECT_EQ(s.finder.stats.literal_seeds, 1u);
    }
    {
        Snippet s(fx, "literal_arm_func", false);
        s.run("literal_arm_func");
        EXPECT_TRUE(s.finder.speculative_seeds.empty());
        // With the option off the literal is not even counted as a pointer, so the pointer check
        // is skipped as a whole and not just its last step.
        EXPECT_EQ(s.finder.stats.literal_pointers, 0u);
        EXPECT_TRUE(s.reg(0).known) << "the constant itself is still known";
    }
}

TEST(finder_facts, ByteIndexedTableEnumeratesCallbacksOncePerKey) {
    const GuestFixture& fx = thumb_fixture();
    Snippet s(fx, "byte_table_jump");
    s.run("byte_table_jump");
    std::vector<u32> seeded;
    for (const vantle::FunctionSeed& seed : s.finder.callback_seeds) {
        EXPECT_EQ(seed.mode, CpuMode::thumb);
        EXPECT_TRUE(seed.speculative);
        seeded.push_back(seed.addr);
    }
    // Compared as an ordered list: the seeds follow the order in which the table is read, and each
    // target appears once.
    EXPECT_EQ(seeded, (std::vector<u32>{fx.at("handler"), fx.at("callee")}));
    EXPECT_TRUE(s.finder.jump_tables.empty()) << "an enumerated table is not a word table";
    EXPECT_EQ(s.finder.stats.table_sites, 1u);

    // The second driver starts with fresh register facts but works on the same finder, so the
    // table is found again while its callback keys are already taken. The seed count must stay at
    // 2.
    StraightLineDriver again(s.finder, fx.at("byte_table_jump"), CpuMode::thumb);
    again.run(fx.at("byte_table_jump"), fx.at("byte_table_jump_end"));
    EXPECT_EQ(s.finder.callback_seeds.size(), 2u);
}

struct WordTableCase {
    const char* what;
    bool thumb;
    const char* snippet;
    const char* table;
    u32 count;
    bool via_bx;
    bool bounded;
    // Listed in table order, since the cross seeds are compared index by index.
    std::vector<const char*> targets;
    u32 site_offset;  // from the snippet's end label back to the jump
};

TEST(finder_facts, WordTableJumps) {
    const WordTableCase cases[] = {
        {"ARM: a bounded register-offset load entered with BX", false, "arm_bounded_table", "arm_case_table", 3,
         true, true, {"arm_case0", "arm_case1", "arm_case2"}, 4},
        {"ARM: an address formed by ADD Rd, Rb, Ri, LSL #2 keeps the bound", false, "arm_add_table",
         "arm_case_table", 3, false, true, {"arm_case0", "arm_case1", "arm_case2"}, 4},
        {"THUMB: a call of a BX r3 veneer jumps through the loaded entry", true, "call_via_table",
         "thumb_case_table", 2, true, false, {"handler", "callee"}, 4},
    };
    for (const WordTableCase& c : cases) {
        SCOPED_TRACE(c.what);
        const GuestFixture& fx = c.thumb ? thumb_fixture() : arm_fixture();
        Snippet s(fx, c.snippet);
        s.run(c.snippet);
        ASSERT_EQ(s.finder.jump_tables.size(), 1u);
        const vantle::JumpTable& jt = s.finder.jump_tables[0];
        EXPECT_EQ(jt.base, fx.at(c.table));
        EXPECT_EQ(jt.count, c.count);
        EXPECT_EQ(jt.via_bx, c.via_bx);
        EXPECT_EQ(jt.bounded, c.bounded);
        // The distance is 4 bytes in both states: one ARM instruction, or a THUMB BL pair, whose
        // first halfword is the site.
        EXPECT_EQ(jt.site, fx.at(std::string(c.snippet) + "_end") - c.site_offset);
        // Has to be an ASSERT: with a wrong size the loop below would index past the end of
        // cross_seeds.
        ASSERT_EQ(s.finder.cross_seeds.size(), c.targets.size());
        for (size_t i = 0; i < c.targets.size(); ++i) {
            EXPECT_EQ(s.finder.cross_seeds[i].addr, fx.at(c.targets[i]));
            EXPECT_EQ(s.finder.cross_seeds[i].mode, c.thumb ? CpuMode::thumb : CpuMode::arm);
        }
    }
}

struct PatchCase {
    const char* what;
    const char* snippet;
    size_t sites;
};

TEST(finder_facts, RamInstructionPatches) {
    const PatchCase cases[] = {
        {"compare and conditional store of a STR into a RAM table", "ram_patch", 1},
        {"a replacement that is not a STR", "ram_patch_not_store", 0},
    };
    for (const PatchCase& c : cases) {
        SCOPED_TRACE(c.what);
        Snippet s(arm_fixture(), c.snippet);
        s.run(c.snippet);
        ASSERT_EQ(s.finder.ram_patch_sites.size(), c.sites);
        // The size has just been checked to be 0, so there is no first element to look at.
        if (c.sites == 0) continue;
        EXPECT_EQ(s.finder.ram_patch_sites[0].table, 0x0300'1000u);
        // The word that must be in the table for the patch to apply is mov r0, r0, and the one
        // written over it is str r1, [r0, #4]. The row with no sites differs in the second: its
        // replacement is not a store.
        EXPECT_EQ(s.finder.ram_patch_sites[0].expected, 0xE1A0'0000u);
        EXPECT_EQ(s.finder.ram_patch_sites[0].replacement, 0xE580'1004u);
    }
}

TEST(finder_facts, ClobberRules) {
    using armv4t::ArmDecoder;
    using vantle::WalkFacts;
    struct ClobberCase {
        const char* what;
        u32 word;
        // Bit n stands for register n. For ldmia r2!, {r0, r4} the loaded registers give 1 + 16
        // and the write-back of r2 gives 4, in all 21 or 0x15.
        u16 expect;  // registers the instruction may write
    };
    const ClobberCase cases[] = {
        {"bl writes every register", 0xEB000000, 0xFFFF},
        {"swi writes every register", 0xEF000000, 0xFFFF},
        {"cmp writes none", 0xE3510004, 0x0000},
        {"ldr r0, [r1], #4 writes r0 and r1", 0xE4910004, 0x0003},
        {"str r0, [r1, #4]! writes r1", 0xE5A10004, 0x0002},
        {"ldmia r2!, {r0, r4} writes r0, r2 and r4", 0xE8B20011, 0x0015},
        {"stmdb sp!, {r4, lr} writes sp", 0xE92D4010, 0x2000},
        {"umull r0, r1, r2, r3 writes r0 and r1", 0xE0810392, 0x0003},
        {"add r5, r6, r7 writes r5", 0xE0865007, 0x0020},
    };
    for (const ClobberCase& c : cases) {
        SCOPED_TRACE(c.what);
        const armv4t::Instr in = ArmDecoder::decode(c.word, 0x0800'0000);
        u16 got = 0;
        // All sixteen registers are asked about and gathered into a mask, so a register reported
        // by mistake fails the test just as a missing one does.
        for (u8 r = 0; r < 16; ++r) {
            if (WalkFacts::may_clobber_register(in, r)) got |= static_cast<u16>(1u << r);
        }
        EXPECT_EQ(got, c.expect);
    }
}

}  // namespace
