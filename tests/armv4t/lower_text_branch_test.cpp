// Lowered branches as golden texts: gotos inside the block (with the idle back-edge), tail
// dispatches and returns, calls with their push and check, calls and tail calls by name,
// refill charges by target region, the return check of bx, and the THUMB bl halves.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "armv4t/arm_decoder.h"
#include "armv4t/lower.h"
#include "armv4t/thumb_decoder.h"

namespace armv4t {
namespace {

// THUMB unconditional b at pc to target.
Instr thumb_b(u32 pc, u32 target) {
    // The offset counts halfwords from pc + 4 and keeps 11 bits, so a backward distance wraps into
    // its two's complement form. From 0x08000120 to 0x08000100 the distance is -0x24, which halves
    // to -0x12 and encodes as 0xE7EE. Nothing checks the range, so a target further than about 2
    // KB away would silently decode to another address.
    return ThumbDecoder::decode(static_cast<u16>(0xE000 | (((target - (pc + 4)) >> 1) & 0x7FF)), pc);
}

// The offset counts words from pc + 8 and keeps 24 bits, with the condition nibble fixed at 0xE
// (AL). A linked branch from 0x08000200 to 0x08000204 has a distance of -4, so its word is
// 0xEBFFFFFF.
Instr arm_branch(u32 pc, u32 target, bool link) {
    return ArmDecoder::decode((link ? 0xEB00'0000u : 0xEA00'0000u) | (((target - (pc + 8)) >> 2) & 0xFF'FFFFu), pc);
}

// The branch's own lines: the text without the three prologue lines and the cycle variable
// before it, and without the closing store and tick after it.
std::string body(const std::string& text) {
    std::size_t from = 0;
    // Skips four newlines, leaving from at the first character of the fifth line. The text must
    // hold a complete frame: when find runs out, npos + 1 is 0 and the scan would begin again at
    // the start rather than fail.
    for (int i = 0; i < 4; ++i) from = text.find('\n', from) + 1;
    std::size_t to = text.size() - 1;
    // Starting at the final newline, two steps back land on the newline that ends the last line
    // before the closing pair. The substr below adds 1 so that this newline stays in the result.
    for (int i = 0; i < 2; ++i) to = text.rfind('\n', to - 1);
    return text.substr(from, to + 1 - from);
}

// Refilling the pipeline at a cartridge target costs one non-sequential and one sequential fetch.
// Index 8 is the top byte of 0x08000000, and the 16 and 32 rows serve THUMB and ARM targets.
constexpr const char* kRomRefill16 = "(uint32_t)g_runtime_waits.n16[8] + (uint32_t)g_runtime_waits.s16[8]";
constexpr const char* kRomRefill32 = "(uint32_t)g_runtime_waits.n32[8] + (uint32_t)g_runtime_waits.s32[8]";

// Both contexts describe blocks at fixed cartridge addresses and carry no names, labels or idle
// marks. A test that needs one of those copies a context and points it at a local container, which
// must outlive the emit call because the context holds just the pointer.
class lower_text_branch : public ::testing::Test {
protected:
    lower_text_branch() {
        thumb_block.range_start = 0x0800'0100;
        thumb_block.range_end = 0x0800'0140;
        thumb_block.thumb = 1;
        arm_block.range_start = 0x0800'0200;
        arm_block.range_end = 0x0800'0240;
    }
    CodegenCtx thumb_block;
    CodegenCtx arm_block;
};

TEST_F(lower_text_branch, BackwardGotoWithAndWithoutIdleMark) {
    // The one full frame in this suite, which shows the lines that body() cuts off elsewhere. R15
    // gets the target first, then the refill and the prefetch charge are added, and the tick comes
    // before the goto so that the cycles are paid before control leaves the instruction. The trace
    // event belongs to the goto form: the dispatched branch in the next test has none.
    EXPECT_EQ(emit_reference_instr(thumb_b(0x0800'0120, 0x0800'0100), thumb_block, nullptr),
              "    g_cpu.R[15] = 0x08000120u;\n"
              "    if (runtime_should_yield_thumb()) return;\n"
              "    if (g_runtime_insn_trace) runtime_insn_fp();\n"
              "    uint32_t _cyc_08000120 = 3u + (uint32_t)g_runtime_waits.s16[8];\n"
              "    g_cpu.R[15] = 0x08000100u;\n"
              "    _cyc_08000120 += " + std::string(kRomRefill16) + ";\n"
              "    _cyc_08000120 += runtime_prefetch_jump(0x08000120u, 1u);\n"
              "    if (runtime_trace_enabled()) runtime_trace_event(RUNTIME_TRACE_BRANCH, 0x08000120u, 0x08000100u, 0u, 0u);\n"
              "    runtime_tick(_cyc_08000120);\n"
              "    goto L_08000100;\n"
              "    g_cpu.R[15] = 0x08000122u;\n"
              "    runtime_tick(_cyc_08000120);\n");
    // The set is keyed by the address of the branch, 0x08000120, while the emitted
    // runtime_idle_backedge call receives the target. The call sits between the tick and the goto,
    // so the cycles of this pass are already accounted for when it runs.
    const std::set<u32> idle{0x0800'0120};
    CodegenCtx ctx = thumb_block;
    ctx.idle_branches = &idle;
    EXPECT_NE(emit_reference_instr(thumb_b(0x0800'0120, 0x0800'0100), ctx, nullptr)
                  .find("    runtime_tick(_cyc_08000120);\n"
                        "    runtime_idle_backedge(0x08000100u);\n"
                        "    goto L_08000100;\n"),
              std::string::npos);
}

TEST_F(lower_text_branch, ForwardJumpsAndTheBlockStart) {
    // 0x08000130 lies inside the block's range, but the context lists no labels, so there is
    // nothing a goto could land on and the branch leaves through the dispatcher. Being in range is
    // not enough for a forward target.
    const std::string dispatch = body(emit_reference_instr(thumb_b(0x0800'0120, 0x0800'0130), thumb_block, nullptr));
    EXPECT_EQ(dispatch, "    g_cpu.R[15] = 0x08000130u;\n"
                        "    _cyc_08000120 += " + std::string(kRomRefill16) + ";\n"
                        "    _cyc_08000120 += runtime_prefetch_jump(0x08000120u, 1u);\n"
                        "    runtime_tick(_cyc_08000120);\n"
                        "    VANTLE_TAIL_DISPATCH(0x08000130u);\n");
    // Listing the same target as a label is the one change, and it turns the dispatch into a goto.
    const std::set<u32> labels{0x0800'0130};
    CodegenCtx labelled = thumb_block;
    labelled.labels = &labels;
    EXPECT_NE(emit_reference_instr(thumb_b(0x0800'0120, 0x0800'0130), labelled, nullptr).find("    goto L_08000130;\n"),
              std::string::npos);
    // The block's first instruction branching to itself: the dispatcher re-enters the block.
    EXPECT_EQ(body(emit_reference_instr(thumb_b(0x0800'0100, 0x0800'0100), thumb_block, nullptr)),
              "    g_cpu.R[15] = 0x08000100u;\n"
              "    _cyc_08000100 += " + std::string(kRomRefill16) + ";\n"
              "    _cyc_08000100 += runtime_prefetch_jump(0x08000100u, 1u);\n"
              "    runtime_tick(_cyc_08000100);\n"
              "    return;\n");
}

TEST_F(lower_text_branch, CallsDirectAndByName) {
    // The call goes to the next instruction, so the target and the return address are both
    // 0x08000204, and the expected text has no runtime_call_push_return line, unlike the named
    // call below. After the tick the cycle variable is set to 0, otherwise the frame's closing
    // tick would charge the same cycles a second time.
    EXPECT_EQ(body(emit_reference_instr(arm_branch(0x0800'0200, 0x0800'0204, true), arm_block, nullptr)),
              "    g_cpu.R[14] = 0x08000204u;\n"
              "    g_cpu.R[15] = 0x08000204u;\n"
              "    _cyc_08000200 += " + std::string(kRomRefill32) + ";\n"
              "    _cyc_08000200 += runtime_prefetch_jump(0x08000200u, 0u);\n"
              "    runtime_tick(_cyc_08000200);\n"
              "    _cyc_08000200 = 0u;\n"
              "    runtime_dispatch(0x08000204u);\n"
              "    if (g_cpu.R[15] != 0x08000204u) { runtime_call_cancel_return(0x08000204u); return; }\n");
    // A key is the address times two, plus one for a THUMB function, so ARM and THUMB code at one
    // address can have separate names. Widening to u64 before the multiplication keeps the top
    // address bit.
    const std::map<u64, std::string> names{{u64{0x0800'1000} * 2, "fn_08001000"}};
    CodegenCtx named = arm_block;
    named.names = &names;
    // The return address is pushed before the tick and the call. After the callee comes back, R15
    // must equal 0x08000204; any other value means control went elsewhere, so the pushed return is
    // cancelled and this function returns as well.
    EXPECT_EQ(body(emit_reference_instr(arm_branch(0x0800'0200, 0x0800'1000, true), named, nullptr)),
              "    g_cpu.R[14] = 0x08000204u;\n"
              "    g_cpu.R[15] = 0x08001000u;\n"
              "    _cyc_08000200 += " + std::string(kRomRefill32) + ";\n"
              "    _cyc_08000200 += runtime_prefetch_jump(0x08000200u, 0u);\n"
              "    runtime_call_push_return(0x08000204u);\n"
              "    runtime_tick(_cyc_08000200);\n"
              "    _cyc_08000200 = 0u;\n"
              "    fn_08001000();\n"
              "    if (g_cpu.R[15] != 0x08000204u) { runtime_call_cancel_return(0x08000204u); return; }\n");
    // Without the link bit the same named target gets no R14 store, no push and no check
    // afterwards. Control does not come back here, so a tail call is enough.
    EXPECT_EQ(body(emit_reference_instr(arm_branch(0x0800'0200, 0x0800'1000, false), named, nullptr)),
              "    g_cpu.R[15] = 0x08001000u;\n"
              "    _cyc_08000200 += " + std::string(kRomRefill32) + ";\n"
              "    _cyc_08000200 += runtime_prefetch_jump(0x08000200u, 0u);\n"
              "    runtime_tick(_cyc_08000200);\n"
              "    VANTLE_TAIL_CALL(fn_08001000);\n");
    // Relocatable code never calls by name, and leaves the refill to the runtime.
    named.pc_base = "_base";
    // The names map is still set, so the missing name is due to pc_base alone. Addresses become
    // offsets from range_start 0x08000200: the target 0x08001000 gives 0xE00, the branch 0 and the
    // return address 4.
    const std::string relocated = emit_reference_instr(arm_branch(0x0800'0200, 0x0800'1000, true), named, nullptr);
    EXPECT_EQ(relocated.find("fn_08001000"), std::string::npos);
    EXPECT_NE(relocated.find("    _cyc_08000200 += runtime_refill_cycles((_base + 0x00000E00u), 0u);\n"
                             "    _cyc_08000200 += runtime_prefetch_jump((_base + 0x00000000u), 0u);\n"
                             "    runtime_call_push_return((_base + 0x00000004u));\n"),
              std::string::npos)
        << relocated;
}

TEST_F(lower_text_branch, RefillByTargetRegion) {
    struct Case {
        const char* what;
        u32 target;
        bool thumb;
        const char* charge;  // empty: none
    };
    // The ARM charge for palette memory is 2u because its bus is 16 bits wide: each of the two
    // word fetches takes one extra cycle, while THUMB fetches fit the bus and add nothing. EWRAM
    // timing is read at run time from row 2.
    const Case cases[] = {
        {"ARM into palette memory", 0x0500'0000, false, "2u"},
        {"THUMB into palette memory", 0x0500'0000, true, ""},
        {"ARM into IWRAM", 0x0300'0000, false, ""},
        {"THUMB into EWRAM", 0x0200'0000, true,
         "(uint32_t)g_runtime_waits.n16[2] + (uint32_t)g_runtime_waits.s16[2]"},
        {"above the address space", 0x1000'0000, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The record is filled by hand because an encoded ARM branch reaches about 32 MB, so none
        // at 0x03000100 could name 0x10000000.
        Instr in;
        in.op = IrOp::bl;
        in.cond = Cond::always;
        in.pc = 0x0300'0100;
        in.thumb = c.thumb ? 1 : 0;
        in.target = c.target;
        const std::string text = emit_reference_instr(in, {}, nullptr);
        const std::string line = "    _cyc_03000100 += ";
        // An empty charge means that no line adds to the cycle variable at all. This also shows
        // that a branch located in IWRAM gets no runtime_prefetch_jump line, unlike the cartridge
        // branches above.
        if (*c.charge == '\0') EXPECT_EQ(text.find(line), std::string::npos) << text;
        else EXPECT_NE(text.find(line + c.charge + ";\n"), std::string::npos) << text;
    }
}

TEST_F(lower_text_branch, ExchangeAndItsReturnCheck) {
    // The target is known only at run time, so the refill is a runtime call. Bit 0 of the register
    // picks the new state and is masked off the address. R15 and the T bit are both stored before
    // the return check, so a caller resumed by that return sees the state of the target.
    const std::string bx_lr = body(emit_reference_instr(ArmDecoder::decode(0xE12F'FF1E, 0x0800'0200), arm_block, nullptr));
    EXPECT_EQ(bx_lr, "    uint32_t _bxt_08000200 = g_cpu.R[14];\n"
                     "    g_cpu.R[15] = _bxt_08000200 & ~1u;\n"
                     "    if (_bxt_08000200 & 1u) g_cpu.cpsr |= CPSR_T_BIT; else g_cpu.cpsr &= ~CPSR_T_BIT;\n"
                     "    _cyc_08000200 += runtime_refill_cycles(_bxt_08000200 & ~1u, _bxt_08000200 & 1u);\n"
                     "    _cyc_08000200 += runtime_prefetch_jump(0x08000200u, 0u);\n"
                     "    runtime_tick(_cyc_08000200);\n"
                     "    if (runtime_call_should_return(g_cpu.R[15])) return;\n"
                     "    VANTLE_TAIL_DISPATCH_WITH_EXCHANGE(_bxt_08000200);\n");
    // For a register other than LR the return check is left out unless the context sets
    // bx_may_return.
    const Instr bx_r3 = ArmDecoder::decode(0xE12F'FF13, 0x0800'0200);
    const std::string check = "runtime_call_should_return";
    EXPECT_EQ(emit_reference_instr(bx_r3, arm_block, nullptr).find(check), std::string::npos);
    CodegenCtx may_return = arm_block;
    may_return.bx_may_return = 1;
    EXPECT_NE(emit_reference_instr(bx_r3, may_return, nullptr).find(check), std::string::npos);
    // Conditional: inside the condition block, the frame's closing lines outside it.
    const std::string bxne = emit_reference_instr(ArmDecoder::decode(0x112F'FF13, 0x0800'0200), arm_block, nullptr);
    // The executed cost replaces the skip cost by assignment; adding it would charge the opcode
    // fetch twice.
    EXPECT_NE(bxne.find("    if (arm_cond_passes(0x1u)) {\n"
                        "        _cyc_08000200 = 3u + (uint32_t)g_runtime_waits.s32[8];\n"
                        "        uint32_t _bxt_08000200 = g_cpu.R[3];\n"),
              std::string::npos);
    EXPECT_NE(bxne.find("        VANTLE_TAIL_DISPATCH_WITH_EXCHANGE(_bxt_08000200);\n"
                        "    }\n"
                        "    g_cpu.R[15] = 0x08000204u;\n"
                        "    runtime_tick(_cyc_08000200);\n"),
              std::string::npos);
}

// The THUMB veneer's "bx pc" reaches the ARM code after it: called by name when it has one,
// with the exchange's trace event; otherwise, or misaligned, through the dispatcher.
TEST_F(lower_text_branch, ExchangeThroughR15CallsTheNamedTarget) {
    const std::map<u64, std::string> names{{u64{0x0800'0108} * 2, "gf_afunc_08000108"}};
    CodegenCtx named = thumb_block;
    named.names = &names;
    // In THUMB state bx pc reads pc + 4, here 0x08000104 + 4 = 0x08000108. Bit 0 is clear, so the
    // target is ARM code and its name is found under the even key.
    const std::string veneer = emit_reference_instr(ThumbDecoder::decode(0x4778, 0x0800'0104), named, nullptr);
    EXPECT_NE(veneer.find("    uint32_t _bxt_08000104 = 0x08000108u;\n"), std::string::npos) << veneer;
    EXPECT_NE(veneer.find("    runtime_tick(_cyc_08000104);\n"
                          "    if (runtime_trace_enabled()) runtime_trace_event(2u /* exchange */, _bxt_08000104 & ~1u, "
                          "_bxt_08000104, 0u, 0u);\n"
                          "    VANTLE_TAIL_CALL(gf_afunc_08000108);\n"),
              std::string::npos)
        << veneer;
    EXPECT_EQ(veneer.find("DISPATCH"), std::string::npos) << veneer;

    const auto dispatched = [&](u32 pc, const CodegenCtx& ctx) {
        return emit_reference_instr(ThumbDecoder::decode(0x4778, pc), ctx, nullptr).find("VANTLE_TAIL_DISPATCH_WITH_EXCHANGE") !=
               std::string::npos;
    };
    EXPECT_TRUE(dispatched(0x0800'0104, thumb_block)) << "no names";
    const std::map<u64, std::string> thumb_name{{u64{0x0800'0108} * 2 + 1, "gf_tfunc_08000108"}};
    CodegenCtx thumb_named = thumb_block;
    thumb_named.names = &thumb_name;
    EXPECT_TRUE(dispatched(0x0800'0104, thumb_named)) << "only a THUMB function there";
    // At 0x08000106 the operand is 0x0800010A. Both that address and the word below it have names,
    // so the test fails if the lowering either rounds the target down or accepts it as it is.
    const std::map<u64, std::string> odd{{u64{0x0800'0108} * 2, "gf_afunc_08000108"}, {u64{0x0800'010A} * 2, "x"}};
    CodegenCtx odd_named = thumb_block;
    odd_named.names = &odd;
    EXPECT_TRUE(dispatched(0x0800'0106, odd_named)) << "a target that is not word-aligned";
}

TEST_F(lower_text_branch, ThumbLongBranchHalves) {
    // The first half computes 0x08000200 + 4 + (1 << 12) = 0x08001204 and stores it in R14, with
    // no jump yet.
    EXPECT_EQ(body(emit_reference_instr(ThumbDecoder::decode(0xF001, 0x0800'0200), thumb_block, nullptr)),
              "    g_cpu.R[14] = 0x08001204u;\n");
    const Instr second = ThumbDecoder::decode(0xF804, 0x0800'0202);
    // The target is read from R14 before R14 is overwritten with the return address, whose bit 0
    // is set for THUMB (0x08000205). The push and the check use the even form 0x08000204, which is
    // what R15 holds.
    EXPECT_EQ(body(emit_reference_instr(second, thumb_block, nullptr)),
              "    uint32_t _blt_08000202 = (g_cpu.R[14] + 0x00000008u) & ~1u;\n"
              "    g_cpu.R[14] = 0x08000205u;\n"
              "    g_cpu.R[15] = _blt_08000202;\n"
              "    runtime_call_push_return(0x08000204u);\n"
              "    _cyc_08000202 += runtime_refill_cycles(_blt_08000202, 1u);\n"
              "    _cyc_08000202 += runtime_prefetch_jump(0x08000202u, 1u);\n"
              "    runtime_tick(_cyc_08000202);\n"
              "    _cyc_08000202 = 0u;\n"
              "    runtime_dispatch(_blt_08000202);\n"
              "    if (g_cpu.R[15] != 0x08000204u) { runtime_call_cancel_return(0x08000204u); return; }\n");
    // A call whose callee never reads LR is entered as a jump, with LR still set.
    const std::map<u32, u32> jumps{{0x0800'0202, 0x0800'0300}};
    CodegenCtx ctx = thumb_block;
    ctx.bl_jumps = &jumps;
    // The target is now a constant, so the refill is the cartridge sum instead of a runtime call,
    // and neither the push nor the return check is emitted.
    EXPECT_EQ(body(emit_reference_instr(second, ctx, nullptr)),
              "    g_cpu.R[14] = 0x08000205u;\n"
              "    g_cpu.R[15] = 0x08000300u;\n"
              "    _cyc_08000202 += " + std::string(kRomRefill16) + ";\n"
              "    _cyc_08000202 += runtime_prefetch_jump(0x08000202u, 1u);\n"
              "    runtime_tick(_cyc_08000202);\n"
              "    VANTLE_TAIL_DISPATCH(0x08000300u);\n");

    // The target its first half sets, when that has a name, is called directly: entered at the
    // second half (a resume), LR may hold anything, so the dispatcher serves any other target.
    const std::map<u32, u32> targets{{0x0800'0202, 0x0800'120C}};
    const std::map<u64, std::string> names{{u64{0x0800'120C} * 2 + 1, "gf_tfunc_0800120C"}};
    CodegenCtx named = thumb_block;
    named.bl_targets = &targets;
    named.names = &names;
    const std::string direct = body(emit_reference_instr(second, named, nullptr));
    EXPECT_NE(direct.find("    _cyc_08000202 = 0u;\n"
                          "    if (_blt_08000202 == 0x0800120Cu) gf_tfunc_0800120C(); else runtime_dispatch(_blt_08000202);\n"
                          "    if (g_cpu.R[15] != 0x08000204u) {"),
              std::string::npos)
        << direct;
    CodegenCtx unnamed = thumb_block;
    unnamed.bl_targets = &targets;
    // The four leading spaces matter: they match the dispatch as a statement of its own, not the
    // one that follows the else in the named form.
    EXPECT_NE(body(emit_reference_instr(second, unnamed, nullptr)).find("    runtime_dispatch(_blt_08000202);\n"),
              std::string::npos);
}

}  // namespace
}  // namespace armv4t
