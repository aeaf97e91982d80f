// Lowered text: the context's builders, the per-instruction frame, the unsupported and
// undefined forms, software interrupts, PSR moves and the two context checks.
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>

#include "armv4t/arm_decoder.h"
#include "armv4t/lower.h"
#include "armv4t/thumb_decoder.h"

namespace armv4t {
namespace {

// The base is the text of a C expression, not a number. Emitted addresses become that expression
// plus the distance from range_start.
CodegenCtx relocated(std::string base, u32 range_start) {
    CodegenCtx ctx;
    ctx.pc_base = std::move(base);
    ctx.range_start = range_start;
    return ctx;
}

// Builds a record without a decoder, for operations whose cost or name matters but not their
// operands. The remaining fields keep their defaults, so a caller sets rd or reg_list itself when
// the lowering looks at them.
Instr record(IrOp op, u32 pc, bool thumb = false) {
    Instr in;
    in.op = op;
    in.pc = pc;
    in.thumb = thumb ? 1 : 0;
    in.cond = Cond::always;
    return in;
}

struct TextCase {
    const char* what;
    std::string got;
    const char* expect;
};

// The texts in got are built while the list is formed, so every emitter has run before the first
// comparison. The trace label tells which row a mismatch belongs to.
void check_texts(std::initializer_list<TextCase> cases) {
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.got, c.expect);
    }
}

TEST(lower_text, AddressAndNameBuilders) {
    const CodegenCtx fixed;
    const CodegenCtx ram = relocated("(_ram_base + 16u)", 0x0300'0010);
    // The offset is the address minus the range start: 0x03000104 - 0x03000010 = 0xF4. An address
    // 4 below the start becomes 0xFFFFFFFC, which is still right because the generated 32-bit
    // addition wraps back. The base is inserted as given, so a compound expression has to bring
    // its own parentheses.
    check_texts({
        {"fixed address", pc_expr(0x0800'0104, fixed), "0x08000104u"},
        {"relocated address", pc_expr(0x0300'0104, ram), "((_ram_base + 16u) + 0x000000F4u)"},
        {"below the range start wraps", pc_expr(0x0300'000C, ram),
         "((_ram_base + 16u) + 0xFFFFFFFCu)"},
        {"cycle variable, upper-case digits", cyc_var_for(record(IrOp::add, 0x0800'02A4)),
         "_cyc_080002A4"},
        {"suffix", uniq_suffix(record(IrOp::add, 0x0000'00AB)), "_000000AB"},
        {"hex constant", fmt_hex32(0xABCDEF), "0x00ABCDEFu"},
    });
}

TEST(lower_text, FetchWaitsAndCosts) {
    const CodegenCtx fixed;
    const CodegenCtx ram = relocated("_b", 0x0200'0000);
    // The two flags after the address are THUMB and sequential, and they choose among n16, s16,
    // n32 and s32. Regions with fixed timing give a constant that is folded into the cost, such as
    // 2 + 1 = 3u for ARM code in VRAM. Other regions stay a table read at run time. Relocated code
    // takes the row from the top byte of its base, as its region is not fixed.
    check_texts({
        {"IWRAM ARM", fetch_wait_expr(0x0300'0000, false, true), "0u"},
        {"IWRAM THUMB", fetch_wait_expr(0x0300'0000, true, false), "0u"},
        {"VRAM ARM takes two halfword fetches", fetch_wait_expr(0x0600'0000, false, true), "1u"},
        {"VRAM THUMB", fetch_wait_expr(0x0600'0000, true, true), "0u"},
        {"save memory row", fetch_wait_expr(0x0E00'0000, false, false),
         "(uint32_t)g_runtime_waits.n32[14]"},
        {"EWRAM row", fetch_wait_expr(0x0200'0000, true, true), "(uint32_t)g_runtime_waits.s16[2]"},
        {"above the map", fetch_wait_expr(0x1000'0000, false, false), "0u"},
        {"constant wait folds", cost_with_fetch(3, 0x0300'0000, false, true, fixed), "3u"},
        {"VRAM wait folds", cost_with_fetch(2, 0x0600'0000, false, true, fixed), "3u"},
        {"ROM wait is a sum", cost_with_fetch(1, 0x0800'0000, true, true, fixed),
         "1u + (uint32_t)g_runtime_waits.s16[8]"},
        {"relocated code picks the row at run time", cost_with_fetch(3, 0x0200'0010, false, false, ram),
         "3u + (uint32_t)g_runtime_waits.n32[(_b >> 24) & 15u]"},
    });
}

TEST(lower_text, PrefetchAdjustOnlyForCartridgeCode) {
    const CodegenCtx fixed;
    // The adjustment depends on where the instruction itself is, not on the address it accesses.
    // EWRAM code and code at 0x0E000000 get an empty string, so a caller can append the result
    // without testing the region. The last argument of the emitted call is the THUMB flag.
    EXPECT_EQ(prefetch_adjust_stmt(record(IrOp::ldr, 0x0200'0000), "1u", "_a", "    ", fixed), "");
    EXPECT_EQ(prefetch_adjust_stmt(record(IrOp::ldr, 0x0800'0010, true), "1u", "_a", "    ", fixed),
              "    _cyc_08000010 += runtime_prefetch_adjust(1u, _a, 0x08000010u, 1u);\n");
    EXPECT_EQ(prefetch_adjust_stmt(record(IrOp::ldr, 0x0E00'0000), "1u", "_a", "    ", fixed), "");
}

std::string lowered(const Instr& in, const CodegenCtx& ctx = {}, bool* no_lowering = nullptr) {
    return emit_reference_instr(in, ctx, no_lowering);
}

// The text after the PC store, yield, trace and cycle-variable lines.
std::string after_prologue(const std::string& text) {
    // Unlike body() in the branch tests, this keeps the closing R15 store and the tick, so the
    // expected texts below include them.
    std::size_t at = 0;
    for (int line = 0; line < 4 && at != std::string::npos; ++line) at = text.find('\n', at) + 1;
    return text.substr(at);
}

TEST(lower_text, UnconditionalAddFrame) {
    // R15 is stored before the yield check so that an early return leaves it at this instruction,
    // ready to resume. The closing lines move R15 on and then pay the cycles. The S bit is clear,
    // so no flag call appears between them.
    EXPECT_EQ(lowered(ArmDecoder::decode(0xE281'0001, 0x0800'0100)),  // add r0, r1, #1
              "    g_cpu.R[15] = 0x08000100u;\n"
              "    if (runtime_should_yield_arm()) return;\n"
              "    if (g_runtime_insn_trace) runtime_insn_fp();\n"
              "    uint32_t _cyc_08000100 = 1u + (uint32_t)g_runtime_waits.s32[8];\n"
              "    uint32_t _rn_08000100 = g_cpu.R[1];\n"
              "    uint32_t _r_08000100;\n"
              "    _r_08000100 = _rn_08000100 + 0x00000001u;\n"
              "    g_cpu.R[0] = _r_08000100;\n"
              "    g_cpu.R[15] = 0x08000104u;\n"
              "    runtime_tick(_cyc_08000100);\n");
}

// The cycle variable is declared outside the condition block with the skip cost and overwritten
// inside it. The closing lines stand after the block, so a skipped instruction also advances R15
// and is charged. The extra cycle of the executed form comes from the shift count held in a
// register.
TEST(lower_text, ConditionalFrames) {
    // addne r0, r1, r2, lsl r3 in IWRAM: the skip costs 1, the executed form 2.
    EXPECT_EQ(lowered(ArmDecoder::decode(0x1081'0312, 0x0300'0000)),
              "    g_cpu.R[15] = 0x03000000u;\n"
              "    if (runtime_should_yield_arm()) return;\n"
              "    if (g_runtime_insn_trace) runtime_insn_fp();\n"
              "    uint32_t _cyc_03000000 = 1u;\n"
              "    if (arm_cond_passes(0x1u)) {\n"
              "        _cyc_03000000 = 2u;\n"
              "        uint32_t _rm_03000000 = g_cpu.R[2];\n"
              "        uint32_t _op2_03000000;\n"
              "        uint32_t _co_03000000;\n"
              "        uint32_t _cnt_03000000 = (g_cpu.R[3]) & 0xFFu;\n"
              "        if (_cnt_03000000 == 0)      { _op2_03000000 = _rm_03000000; _co_03000000 = cpsr_c(); }\n"
              "        else if (_cnt_03000000 < 32) { _op2_03000000 = _rm_03000000 << _cnt_03000000; _co_03000000 = (_rm_03000000 >> (32u - _cnt_03000000)) & 1u; }\n"
              "        else if (_cnt_03000000 == 32){ _op2_03000000 = 0u; _co_03000000 = _rm_03000000 & 1u; }\n"
              "        else                                { _op2_03000000 = 0u; _co_03000000 = 0u; }\n"
              "        uint32_t _rn_03000000 = g_cpu.R[1];\n"
              "        uint32_t _r_03000000;\n"
              "        _r_03000000 = _rn_03000000 + _op2_03000000;\n"
              "        g_cpu.R[0] = _r_03000000;\n"
              "    }\n"
              "    g_cpu.R[15] = 0x03000004u;\n"
              "    runtime_tick(_cyc_03000000);\n");

    // The condition number is written in lower case without padding, 0xcu, while addresses use
    // eight upper-case digits. These are exact texts, so a change to either format shows up here.
    const std::string gt = lowered(ArmDecoder::decode(0xC281'0001, 0x0800'0100));
    EXPECT_NE(gt.find("    if (arm_cond_passes(0xcu)) {\n"
                      "        _cyc_08000100 = 1u + (uint32_t)g_runtime_waits.s32[8];\n"),
              std::string::npos)
        << gt;
}

TEST(lower_text, ThumbNextAddressAndNeverForm) {
    // A THUMB instruction is 2 bytes long, so the closing store goes from 0x08000124 to
    // 0x08000126.
    const std::string t = lowered(ThumbDecoder::decode(0x1C48, 0x0800'0124));  // adds r0, r1, #1
    EXPECT_NE(t.find("    g_cpu.R[15] = 0x08000126u;\n    runtime_tick(_cyc_08000124);\n"),
              std::string::npos)
        << t;

    // The condition is set by hand on an ordinary add. The form skips the yield check and the
    // cycle variable and ticks its cost directly, but it still moves R15 past the instruction and
    // keeps the trace line.
    Instr nv = ArmDecoder::decode(0xE281'0001, 0x0800'0100);
    nv.cond = Cond::nv;
    EXPECT_EQ(lowered(nv),
              "    /* cond NV: never executes */\n"
              "    g_cpu.R[15] = 0x08000100u;\n"
              "    if (g_runtime_insn_trace) runtime_insn_fp();\n"
              "    g_cpu.R[15] = 0x08000104u;\n"
              "    runtime_tick(1u + (uint32_t)g_runtime_waits.s32[8]);\n");
}

TEST(lower_text, UndefinedAndUnsupportedForms) {
    Instr und = record(IrOp::undefined, 0x0800'1234);
    und.undefined = 1;
    // Starting from true shows that the call writes the flag: an instruction marked undefined
    // counts as lowered. Its text has no frame at all, and the address is unpadded in the emitted
    // comment but padded in the call.
    bool flag = true;
    EXPECT_EQ(lowered(und, {}, &flag),
              "    /* undefined instruction at 0x8001234 */\n"
              "    runtime_unimplemented_op(\"undefined\", 0x08001234u);\n"
              "    return;\n");
    EXPECT_FALSE(flag);

    // An operation without a lowering keeps the whole frame, reports its name and address to the
    // runtime and returns. The flag becomes true, which is how the caller learns of it.
    EXPECT_EQ(lowered(record(IrOp::blx, 0x0300'0000), {}, &flag),
              "    g_cpu.R[15] = 0x03000000u;\n"
              "    if (runtime_should_yield_arm()) return;\n"
              "    if (g_runtime_insn_trace) runtime_insn_fp();\n"
              "    uint32_t _cyc_03000000 = 3u;\n"
              "    runtime_unimplemented_op(\"blx\", 0x03000000u);\n"
              "    return;\n"
              "    g_cpu.R[15] = 0x03000004u;\n"
              "    runtime_tick(_cyc_03000000);\n");
    EXPECT_TRUE(flag);

    // An UND record the decoder did not mark undefined still stops, under its name.
    EXPECT_NE(lowered(record(IrOp::undefined, 0x0300'0000), {}, &flag)
                  .find("    runtime_unimplemented_op(\"UND\", 0x03000000u);\n"),
              std::string::npos);
    EXPECT_TRUE(flag);
}

TEST(lower_text, CycleBaseOfTransfersBranchesAndMultiplies) {
    struct Case {
        const char* what;
        Instr in;
        const char* init;
    };
    // The address is in IWRAM, where fetches add no wait, so the base cost is a bare constant. An
    // empty list is charged like a load of R15, 4 cycles against 2 for a plain one.
    Instr ldm_empty = record(IrOp::ldm, 0x0300'0000);
    Instr ldm_pc = ldm_empty;
    // Bit 15 of the list stands for R15 and bit 0 for R0. Loading R15 refills the pipeline and
    // raises the cost; storing it, as str_pc does below, keeps the cost at 1.
    ldm_pc.reg_list = 0x8001;
    Instr ldm_plain = ldm_empty;
    ldm_plain.reg_list = 0x0003;
    Instr ldr_pc = record(IrOp::ldr, 0x0300'0000);
    ldr_pc.rd = 15;
    Instr str_pc = record(IrOp::str, 0x0300'0000);
    str_pc.rd = 15;
    const Case cases[] = {
        {"ldm, empty list", ldm_empty, "4u"},
        {"ldm loading R15", ldm_pc, "4u"},
        {"ldm", ldm_plain, "2u"},
        {"ldr into R15", ldr_pc, "4u"},
        {"str of R15", str_pc, "1u"},
        {"bl.hi", record(IrOp::bl_hi, 0x0300'0000, true), "1u"},
        {"bl.lo", record(IrOp::bl_lo, 0x0300'0000, true), "3u"},
        {"mul in ROM: non-sequential fetch", record(IrOp::mul, 0x0800'0000),
         "1u + (uint32_t)g_runtime_waits.n32[8]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string text = lowered(c.in);
        // The search covers the end of the declaration line, from the equals sign to the
        // semicolon, so a longer sum such as 1u plus a wait does not pass for 1u.
        EXPECT_NE(text.find(std::string(" = ") + c.init + ";\n"), std::string::npos) << text;
    }
}

TEST(lower_text, SoftwareInterruptAndPsrMoves) {
    // R15 already holds the return address 0x08000302 when the interrupt is entered, because
    // VANTLE_TAIL_SWI hands control away before the closing lines. The number 5 is the low byte of
    // the opcode; the ARM form below carries 24 bits.
    EXPECT_EQ(lowered(ThumbDecoder::decode(0xDF05, 0x0800'0300)),  // swi 5
              "    g_cpu.R[15] = 0x08000300u;\n"
              "    if (runtime_should_yield_thumb()) return;\n"
              "    if (g_runtime_insn_trace) runtime_insn_fp();\n"
              "    uint32_t _cyc_08000300 = 1u + (uint32_t)g_runtime_waits.s16[8];\n"
              "    g_cpu.R[15] = 0x08000302u;\n"
              "    VANTLE_TAIL_SWI(0x00000005u);\n"
              "    g_cpu.R[15] = 0x08000302u;\n"
              "    runtime_tick(_cyc_08000300);\n");

    // A conditional swi is charged the skip cost only: the runtime charges the entry.
    const std::string swieq = lowered(ArmDecoder::decode(0x0F12'3456, 0x0300'0000));
    EXPECT_NE(swieq.find("    uint32_t _cyc_03000000 = 1u;\n"
                         "    if (arm_cond_passes(0x0u)) {\n"
                         "        g_cpu.R[15] = 0x03000004u;\n"
                         "        VANTLE_TAIL_SWI(0x00123456u);\n"
                         "    }\n"),
              std::string::npos)
        << swieq;

    // The mask is the field nibble of the opcode: 9 is binary 1001, the flags and control fields,
    // and 8 is the flags field alone. The immediate 0x0F with rotation field 2 is turned right by
    // 4 bits into 0xF0000000. The source goes through a temporary, so register and immediate forms
    // share the same final call.
    check_texts({
        {"msr cpsr_fc, r0: mask 9",
         after_prologue(lowered(ArmDecoder::decode(0xE129'F000, 0x0300'0000))),
         "    uint32_t _msrv_03000000;\n"
         "    _msrv_03000000 = g_cpu.R[0];\n"
         "    runtime_msr_cpsr(_msrv_03000000, 9u);\n"
         "    g_cpu.R[15] = 0x03000004u;\n"
         "    runtime_tick(_cyc_03000000);\n"},
        {"msr spsr_f, #0xF0000000",
         after_prologue(lowered(ArmDecoder::decode(0xE368'F20F, 0x0300'0000))),
         "    uint32_t _msrv_03000000;\n"
         "    _msrv_03000000 = 0xF0000000u;\n"
         "    runtime_msr_spsr(_msrv_03000000, 8u);\n"
         "    g_cpu.R[15] = 0x03000004u;\n"
         "    runtime_tick(_cyc_03000000);\n"},
        {"mrs r3, spsr", after_prologue(lowered(ArmDecoder::decode(0xE14F'3000, 0x0300'0000))),
         "    g_cpu.R[3] = runtime_mrs_spsr();\n"
         "    g_cpu.R[15] = 0x03000004u;\n"
         "    runtime_tick(_cyc_03000000);\n"},
    });
}

// error: the message of the refusal, or nullptr when the instruction is accepted.
void expect_check(const Instr& in, const CodegenCtx& ctx, const char* error) {
    if (!error) {
        EXPECT_NO_THROW(lowered(in, ctx));
        return;
    }
    // Just std::invalid_argument is handled here. Another exception type would leave the helper
    // and be reported by the test framework as a failure of the whole test.
    try {
        lowered(in, ctx);
        ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), error);
    }
}

TEST(lower_text, ContextChecks) {
    struct Case {
        const char* what;
        u32 word;
        bool live;
        const char* error;  // nullptr: accepted
    };
    const char* live_msg = "live ARM immediate requires a guarded AL non-S MOV/ADD without PC operands";
    const char* base_msg = "runtime PC base requires canonical RAM/cartridge IR";
    // A live immediate is accepted for an unconditional mov, cmp, and or add with an immediate
    // operand and no R15. The S bit is refused on mov but cmp passes, although it sets flags. The
    // last row repeats the refused sub without the live flag, which shows that the refusal comes
    // from the flag and not from relocation.
    const Case cases[] = {
        {"live mov r0, #1", 0xE3A0'0001, true, nullptr},
        {"live cmp r1, #1", 0xE351'0001, true, nullptr},
        {"live and r0, r1, #1", 0xE201'0001, true, nullptr},
        {"live add r0, r1, #1", 0xE281'0001, true, nullptr},
        {"live movs r0, #1", 0xE3B0'0001, true, live_msg},
        {"live mov pc, #1", 0xE3A0'F001, true, live_msg},
        {"live add r0, pc, #1", 0xE28F'0001, true, live_msg},
        {"live cmp pc, #1", 0xE35F'0001, true, live_msg},
        {"live moveq r0, #1", 0x03A0'0001, true, live_msg},
        {"live mov r0, r1", 0xE1A0'0001, true, live_msg},
        {"live sub r0, r1, #1", 0xE241'0001, true, live_msg},
        {"relocated, not live", 0xE241'0001, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CodegenCtx ctx = relocated("_base", 0x0300'0000);
        ctx.live_immediate = c.live ? 1 : 0;
        const Instr in = ArmDecoder::decode(c.word, 0x0300'0010);
        expect_check(in, ctx, c.error);
    }

    CodegenCtx fixed;
    fixed.live_immediate = 1;  // a live immediate needs a base
    EXPECT_THROW(lowered(ArmDecoder::decode(0xE3A0'0001, 0x0300'0000), fixed), std::invalid_argument);
    // The same kind of move in THUMB is refused even with a valid base, since the live form is for
    // ARM instructions.
    Instr thumb_live = ThumbDecoder::decode(0x2001, 0x0300'0000);
    CodegenCtx live = relocated("_base", 0x0300'0000);
    live.live_immediate = 1;
    EXPECT_THROW(lowered(thumb_live, live), std::invalid_argument);

    struct BaseCase {
        u32 pc;
        u32 range_start;
        bool ok;
    };
    // The instruction and the range start must share a region, so 0x03000000 with a start of
    // 0x02000000 fails. EWRAM and the cartridge up to 0x0D000000 pass, while save memory, VRAM and
    // the lowest region are refused even when both addresses agree.
    const BaseCase bases[] = {
        {0x0300'0000, 0x0200'0000, false}, {0x0200'0100, 0x0200'0000, true},
        {0x0D00'0000, 0x0D00'0000, true},  {0x0E00'0000, 0x0E00'0000, false},
        {0x0600'0000, 0x0600'0000, false}, {0x0000'0100, 0x0000'0000, false},
    };
    for (const BaseCase& b : bases) {
        SCOPED_TRACE(b.pc);
        const CodegenCtx ctx = relocated("_base", b.range_start);
        // The instruction is a plain mov r0, #1, which lowers without trouble elsewhere, so a
        // refusal here can be traced to the base check.
        const Instr in = ArmDecoder::decode(0xE3A0'0001, b.pc);
        expect_check(in, ctx, b.ok ? nullptr : base_msg);
    }
}

}  // namespace
}  // namespace armv4t
