// Gated runs: which instructions a run may hold (only what the session's quick slice test
// passes, with nothing out of line in the text), how a block splits into runs, and the text of
// a run's first instruction and of its gated copy.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "armv4t/arm_decoder.h"
#include "armv4t/lower.h"
#include "armv4t/thumb_decoder.h"

namespace armv4t {
namespace {

constexpr u32 kRom = 0x0800'0000u;

// The default address lies in the cartridge range, so a refusal in the tests that use it comes
// from the instruction and not from where it sits.
Instr decode(u32 raw, bool thumb, u32 pc = kRom + 0x100) {
    return thumb ? ThumbDecoder::decode(static_cast<u16>(raw), pc) : ArmDecoder::decode(raw, pc);
}

TEST(lower_gate, member_and_end_by_encoding) {
    struct Case {
        const char* what;
        u32 raw;
        bool thumb;
        bool member;
        bool end;
        // Set only for conditional branches. These are never members, but they can both end a run
        // and sit inside one, so such a case has member false and end true.
        bool passes = false;  // a run goes on past it where not taken
    };
    // Every member may also end a run, while a branch may end one without being a member. Calls,
    // software interrupts, memory accesses, multiplies and register-specified shifts are refused
    // in both roles, so each of them splits the block around it.
    constexpr Case kCases[] = {
        {"ARM add r0,r0,#1", 0xE2800001, false, true, true},
        {"ARM subcs r0,r0,r1,lsr #1: a member, conditional or not", 0x204000A1, false, true, true},
        {"ARM cmp r0,r1", 0xE1500001, false, true, true},
        {"ARM add r0,r0,r1,lsl r2: the shift's internal cycle asks the prefetch", 0xE0800211, false, false, false},
        {"ARM mov pc,lr writes R15", 0xE1A0F00E, false, false, false},
        {"ARM movs pc,lr returns from an exception", 0xE1B0F00E, false, false, false},
        {"ARM msr cpsr_c,r0 can unmask interrupts", 0xE121F000, false, false, false},
        {"ARM mrs r0,cpsr", 0xE10F0000, false, false, false},
        {"ARM mul r0,r1,r2", 0xE0000291, false, false, false},
        {"ARM ldr r0,[r1]", 0xE5910000, false, false, false},
        {"ARM b", 0xEA000010, false, false, true},
        {"ARM bne", 0x1A000010, false, false, true, true},
        {"ARM bl is a call", 0xEB000010, false, false, false},
        {"ARM bx lr", 0xE12FFF1E, false, false, true},
        {"ARM bxeq lr", 0x012FFF1E, false, false, true, true},
        {"ARM bleq is a call", 0x0B000010, false, false, false},
        {"ARM swi", 0xEF000005, false, false, false},
        {"ARM add under NV never runs", 0xF2800001, false, false, false},
        {"THUMB movs r0,#1", 0x2001, true, true, true},
        {"THUMB lsls r1,r0,#2", 0x0081, true, true, true},
        {"THUMB cmp r0,r1", 0x4288, true, true, true},
        {"THUMB lsls r0,r1 (by register)", 0x4088, true, false, false},
        {"THUMB add r0,pc,#4: the quick test refuses it", 0xA001, true, false, false},
        {"THUMB add sp,#8: the quick test refuses it", 0xB002, true, false, false},
        {"THUMB mov pc,r1 writes R15", 0x468F, true, false, false},
        {"THUMB muls r0,r1", 0x4348, true, false, false},
        {"THUMB ldr r0,[r1]", 0x6808, true, false, false},
        {"THUMB b", 0xE010, true, false, true},
        {"THUMB beq", 0xD010, true, false, true, true},
        {"THUMB bx lr", 0x4770, true, false, true},
        {"THUMB bl high half", 0xF000, true, false, false},
        {"THUMB swi", 0xDF05, true, false, false},
    };
    const CodegenCtx ctx;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        const Instr in = decode(c.raw, c.thumb);
        // The three answers are checked separately because the splitter needs different ones at
        // different places: member for the start of a run, end for its last instruction and passes
        // for a branch it continues across.
        EXPECT_EQ(gated_run_member(in, ctx), c.member);
        EXPECT_EQ(gated_run_end(in, ctx), c.end);
        EXPECT_EQ(gated_run_passes(in, ctx), c.passes);
    }
}

TEST(lower_gate, only_fixed_cartridge_code_outside_regions) {
    // The same encoding is decoded at three addresses, so only the pc can account for the
    // different answers.
    const Instr rom = decode(0xE2800001, false);
    const Instr iwram = decode(0xE2800001, false, 0x0300'0100u);
    const Instr sram = decode(0xE2800001, false, 0x0E00'0000u);
    CodegenCtx ctx;
    EXPECT_TRUE(gated_run_member(rom, ctx));
    EXPECT_FALSE(gated_run_member(iwram, ctx)) << "the quick slot test answers only the cartridge";
    EXPECT_FALSE(gated_run_member(sram, ctx));
    // Each variant is a fresh copy of the accepting context with one field changed, so every
    // refusal can be traced to that field alone.
    CodegenCtx region = ctx;
    region.native_region = 1;
    EXPECT_FALSE(gated_run_member(rom, region));
    CodegenCtx relocated = ctx;
    relocated.pc_base = "_ram_base";
    EXPECT_FALSE(gated_run_member(rom, relocated));
    // The context holds only a pointer to this set, so the set has to outlive the calls that use
    // the context.
    const std::set<u32> overridden{rom.pc};
    CodegenCtx override_site = ctx;
    override_site.alu_override_sites = &overridden;
    EXPECT_FALSE(gated_run_member(rom, override_site));
}

// THUMB words at kRom: the runs as (first, count).
std::vector<std::pair<u32, u32>> runs_of(const std::vector<u16>& code, const std::set<u32>& breaks = {}) {
    std::vector<Instr> block;
    u32 pc = kRom;
    // The comma keeps both steps in the loop body: the instruction is decoded at the current pc,
    // and only then does the pc move on by one halfword.
    for (u16 h : code) block.push_back(decode(h, true, pc)), pc += 2;
    std::vector<std::pair<u32, u32>> out;
    // Breaks are passed in and not worked out from the branches. A BEQ in the block may target an
    // address inside a run without splitting it unless the caller lists that address.
    for (const GatedRun& run : gated_runs(block, CodegenCtx{}, breaks)) out.emplace_back(run.first, run.count);
    return out;
}

TEST(lower_gate, block_splits_into_runs) {
    using Runs = std::vector<std::pair<u32, u32>>;
    // The letters of each block below map to addresses two bytes apart, so the instruction at
    // index 4 sits at kRom + 8.
    constexpr u16 kMov = 0x2001, kAdd = 0x3001, kCmp = 0x4288, kLoad = 0x6808, kBeq = 0xD0FC, kBx = 0x4770;
    constexpr u16 kB = 0xE7FC;
    EXPECT_EQ(runs_of({kMov, kAdd, kCmp, kBeq, kMov, kAdd}), (Runs{{kRom, 6}}))
        << "a run goes on past a conditional branch";
    EXPECT_EQ(runs_of({kMov, kAdd, kCmp, kB, kMov, kAdd}), (Runs{{kRom, 4}, {kRom + 8, 2}}))
        << "an unconditional branch ends a run, the next one starts after it";
    // The run crosses both conditional branches and takes in the BX at index 5, which makes six.
    // The MOV after it is left alone and, being a single instruction, forms no run.
    EXPECT_EQ(runs_of({kMov, kCmp, kBeq, kAdd, kBeq, kBx, kMov}), (Runs{{kRom, 6}})) << "a branch ends it still";
    EXPECT_EQ(runs_of({kMov, kBeq, kLoad, kAdd}), (Runs{{kRom, 2}})) << "a conditional branch may end a run";
    EXPECT_EQ(runs_of({kMov, kBeq, kAdd}, {kRom + 4}), (Runs{{kRom, 2}})) << "and a branch target after it";
    EXPECT_EQ(runs_of({kMov, kLoad, kAdd, kCmp, kBx}), (Runs{{kRom + 4, 3}})) << "a load is in none";
    // MOV and BX make a run of two. ADD is then cut off by the load, and the BEQ cannot start a
    // run, so neither of them appears in the result.
    EXPECT_EQ(runs_of({kMov, kBx, kAdd, kLoad, kBeq}), (Runs{{kRom, 2}})) << "a run holds two at least";
    EXPECT_EQ(runs_of({kBeq, kMov, kAdd}), (Runs{{kRom + 2, 2}})) << "none starts at a branch";
    EXPECT_EQ(runs_of({kMov, kAdd, kCmp, kAdd, kBeq}, {kRom + 4}), (Runs{{kRom, 2}, {kRom + 4, 3}}))
        << "a branch target starts a run";
    // The break at kRom + 4 cuts CMP off from the first two, and on its own it is too short to be
    // a run.
    EXPECT_EQ(runs_of({kMov, kAdd, kCmp}, {kRom + 4}), (Runs{{kRom, 2}}));
}

TEST(lower_gate, first_instruction_and_copy_text) {
    const Instr first = decode(0x2001, true, kRom);
    const Instr last = decode(0x4770, true, kRom + 2);
    CodegenCtx ctx;
    // This ungated text has two uses: it shows what is absent without a gate, and it is the input
    // that the gated copy is made from further down.
    const std::string plain = emit_reference_instr(first, ctx, nullptr);
    ctx.gate_head = 1;
    const std::string head = emit_reference_instr(first, ctx, nullptr);
    EXPECT_EQ(std::string::npos, plain.find("runtime_yield_gate"));
    // The gate has three outcomes: 0 carries on with the ordinary text, 2 jumps to this
    // instruction's label in the gated copy, and anything else returns to the caller.
    const std::string test =
        "    switch (runtime_yield_gate_thumb()) {\n    case 0: break;\n    case 2: goto GS_08000000;\n"
        "    default: return;\n    }\n    if (g_runtime_insn_trace) runtime_insn_fp();\n";
    // The gate must directly follow the store to R15, so that when it returns early the pc already
    // names the instruction to resume at.
    EXPECT_NE(std::string::npos, head.find("    g_cpu.R[15] = 0x08000000u;\n" + test)) << head;
    EXPECT_EQ(std::string::npos, head.find("runtime_should_yield_thumb()"));

    // The copy is made from text without a gate, so the flag has to be cleared before the last
    // instruction is emitted below.
    ctx.gate_head = 0;
    const std::string copy_first = gated_copy_text(first, plain, 0, 2, ctx);
    // Entering at the first instruction counts the tests of the later ones in advance: with two in
    // the run that is 1. This is why the copy itself contains no yield test.
    EXPECT_EQ(0u, copy_first.find("GS_08000000: {\n    runtime_gate_count(1u);\n    {\n"));
    EXPECT_EQ(std::string::npos, copy_first.find("runtime_should_yield"));
    EXPECT_EQ(std::string::npos, copy_first.find("runtime_insn_fp"));
    EXPECT_NE(std::string::npos, copy_first.find("runtime_gated_tick(_cyc_08000000);\n"));
    EXPECT_EQ(std::string::npos, copy_first.find("runtime_tick("));

    const std::string copy_last = gated_copy_text(last, emit_reference_instr(last, ctx, nullptr), 1, 2, ctx);
    // Before each later instruction the copy checks the clock. If the run has to stop, the tests
    // counted in advance but not reached are given back, here 2 - 1 = 1, and control goes to the
    // ordinary text of the same instruction.
    EXPECT_EQ(0u, copy_last.find("    if (runtime_gate_ends(runtime_gate_deadline())) {\n        runtime_gate_uncount(1u);\n"
                                 "        goto GR_08000002;\n    }\n    {\n"))
        << "the last instruction is no entry";
    EXPECT_NE(std::string::npos, copy_last.find("    runtime_tick(_cyc_08000002);\n")) << "a branch keeps its tick";
    // Finding the string at the size minus its own length means that the copy ends with it. The
    // jump goes to the instruction after the run, at 0x08000004.
    EXPECT_EQ(copy_last.size() - std::string("    goto GR_08000004;\n    }\n").size(),
              copy_last.rfind("    goto GR_08000004;\n    }\n"));
    // The copy is made by rewriting the emitted text, so text without the expected pieces must
    // raise an error and not pass through unchanged.
    EXPECT_THROW(gated_copy_text(first, "    /* other */\n", 0, 2, ctx), std::logic_error);
}

// The later instructions of a run but its last are entries: their own gate made their test and
// the clock check, so the copy goes on there after counting the tests after them.
TEST(lower_gate, later_entries_count_the_tests_after_them) {
    struct Case {
        u32 index;
        u32 count;
        bool entry;
    };
    // An instruction is an entry when at least one more follows it in the run, so index 2 of 4 is
    // one and index 3 of 4 is not.
    constexpr Case kCases[] = {{0, 2, true}, {1, 2, false}, {0, 4, true}, {1, 4, true}, {2, 4, true}, {3, 4, false}};
    for (const Case& c : kCases) EXPECT_EQ(gated_entry(c.index, c.count), c.entry) << c.index << " of " << c.count;

    CodegenCtx ctx;
    std::vector<Instr> run;
    std::string copy;
    for (u32 i = 0; i < 4; ++i) {
        run.push_back(decode(0x3001, true, kRom + 2 * i));  // adds r0,#1
        // The pieces are joined in run order, because each relies on falling through into the next
        // and the last one adds the closing jump and the entry stubs for the whole run.
        copy += gated_copy_text(run.back(), emit_reference_instr(run.back(), ctx, nullptr), i, 4, ctx);
    }
    // The GE label stands after the clock check, so a jump to it skips that check, while control
    // falling through from the previous instruction still makes it.
    EXPECT_NE(std::string::npos, copy.find("        goto GR_08000002;\n    }\nGE_08000002:;\n    {\n"));
    EXPECT_NE(std::string::npos, copy.find("        goto GR_08000004;\n    }\nGE_08000004:;\n    {\n"));
    EXPECT_EQ(std::string::npos, copy.find("GE_08000006"));
    // Each stub counts the tests after its own instruction, the run's length minus the index minus
    // 1: 4 - 1 - 1 = 2 at 0x08000002 and 1 at 0x08000004. The jump in front keeps a finished run
    // from falling into the stubs.
    const std::string tail =
        "    goto GR_08000008;\n"
        "GS_08000002:\n    runtime_gate_count(2u);\n    goto GE_08000002;\n"
        "GS_08000004:\n    runtime_gate_count(1u);\n    goto GE_08000004;\n"
        "    }\n";
    EXPECT_EQ(copy.size() - tail.size(), copy.rfind(tail)) << copy;

    // Their ordinary text opens the gate to its own label.
    ctx.gate_head = 1;
    EXPECT_NE(std::string::npos, emit_reference_instr(run[2], ctx, nullptr).find("    case 2: goto GS_08000004;\n"));
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    // The search resumes one character after each match, so overlapping occurrences are counted as
    // well.
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// A conditional branch inside a run: where taken, the copy leaves for the target with the
// tests of the run's later instructions given back before anything else runs (what the epoch
// holds then is what the ordinary text's tests counted up to the branch); not taken, it goes on.
TEST(lower_gate, branch_inside_a_run_gives_back_the_later_tests_where_taken) {
    struct Case {
        const char* what;
        u32 raw;
        bool thumb;
        u32 index;
        u32 count;
        const char* leave;  // the first line of the taken path after the give-back
    };
    constexpr Case kCases[] = {
        {"THUMB beq, two after it", 0xD0FC, true, 1, 4, "        _cyc_08000100 = 3u"},
        {"THUMB bne, one after it", 0xD1FC, true, 3, 5, "        _cyc_08000100 = 3u"},
        {"ARM bcc, seven after it", 0x3A000010, false, 2, 10, "        _cyc_08000100 = 3u"},
        {"ARM bxeq lr, one after it", 0x012FFF1E, false, 1, 3, "        _cyc_08000100 = 3u"},
    };
    const CodegenCtx ctx;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        const Instr in = decode(c.raw, c.thumb, kRom + 0x100);
        const std::string lowered = emit_reference_instr(in, ctx, nullptr);
        const std::string copy = gated_copy_text(in, lowered, c.index, c.count, ctx);
        const std::string cond = "    if (arm_cond_passes(0x" + lower_hex(static_cast<u32>(in.cond)) + "u)) {\n";
        // A taken branch has made its own test, so only those after it are returned: for the BEQ
        // at index 1 of 4 that is 4 - 1 - 1 = 2. The clock check in front of the branch returns
        // one more, 3, because there the branch's own test has not been reached either.
        const std::string give_back = "        runtime_gate_uncount(" + std::to_string(c.count - c.index - 1) + "u);\n";
        EXPECT_NE(std::string::npos, copy.find(cond + give_back + c.leave)) << copy;
        EXPECT_EQ(2u, count_of(copy, "runtime_gate_uncount(")) << "the clock's give-back before it and the branch's";
        EXPECT_EQ(0u, copy.find("    if (runtime_gate_ends(runtime_gate_deadline())) {\n        runtime_gate_uncount(" +
                                std::to_string(c.count - c.index) + "u);\n        goto GR_08000100;\n    }\n"
                                "GE_08000100:;\n"));
        // The one jump to ordinary text belongs to the clock check; a branch in the middle must
        // otherwise fall through into the next instruction's copy.
        EXPECT_EQ(1u, count_of(copy, "goto GR_")) << "not the run's last: no goto after it";
        EXPECT_EQ(1u, count_of(copy, "        runtime_tick(_cyc_08000100);\n")) << "taken, a branch keeps its own tick";
        const std::string skip = "    runtime_gated_tick(_cyc_08000100);\n    }\n";
        EXPECT_EQ(copy.size() - skip.size(), copy.rfind(skip)) << "not taken, it charges the skip as a member";
        EXPECT_EQ(1u, count_of(copy, "runtime_gated_tick("));
        // The same branch as the run's last leaves nothing to give back.
        const std::string last = gated_copy_text(in, lowered, c.count - 1, c.count, ctx);
        // As the last instruction its count would be zero, so the taken path must hold no
        // give-back at all.
        EXPECT_EQ(std::string::npos, last.find(cond + "        runtime_gate_uncount("));
    }
    // Only a conditional branch lets a run go on.
    const Instr load = decode(0x6808, true, kRom + 0x100);
    // This branch and the BX below always leave, so nothing after them in a run could be reached.
    // Index 1 of 3 places each in the middle, where the copy has to be refused.
    const Instr b = decode(0xE7FC, true, kRom + 0x100);
    const Instr bx = decode(0xE12FFF1E, false, kRom + 0x100);
    for (const Instr* in : {&load, &b, &bx})
        EXPECT_THROW(gated_copy_text(*in, emit_reference_instr(*in, ctx, nullptr), 1, 3, ctx), std::logic_error);
}

}  // namespace
}  // namespace armv4t
