// Lowered data processing: the shifter operand forms, R15 as an operand, the jumps, the
// exception-return and PSR-restoring shapes, the live immediate and the override sites.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "armv4t/arm_decoder.h"
#include "armv4t/lower.h"
#include "armv4t/thumb_decoder.h"

namespace armv4t {
namespace {

constexpr u32 kPc = 0x0300'0000;  // IWRAM: costs fold to constants
const std::string kInd = "    ";

// The result holds just the statements of the operation, without the frame, so the cycle variable
// appears in it undeclared. A refusal is reported by EXPECT_TRUE, and the caller still receives
// whatever text was written.
std::string dp_text(const Instr& in, const CodegenCtx& ctx = {}) {
    std::string out;
    EXPECT_TRUE(emit_data_processing(out, in, ctx, kInd));
    return out;
}

std::string arm(u32 word, const CodegenCtx& ctx = {}) {
    return dp_text(ArmDecoder::decode(word, kPc), ctx);
}

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The statements have to run before value and carry are used, since those two are expressions that
// may name the variables declared there. A nullptr field is not compared, whereas an empty string
// requires that nothing was emitted.
struct Op2Case {
    const char* what;
    u32 word;
    const char* statements;
    const char* value;
    const char* carry;
};

TEST(lower_text_dp, SecondOperandForms) {
    // An immediate is folded while the text is generated. 0xE3A0020F rotates 0x0F right by 2 * 2 =
    // 4 bits into 0xF0000000, and its bit 31 becomes carry 1. 0xE3A00E3F rotates 0x3F right by 28
    // into 0x3F0, with carry 0. A rotation of zero leaves the carry as it was, hence cpsr_c().
    const Op2Case cases[] = {
        {"mov r0, r1: unchanged, carry kept", 0xE1A0'0001,
         "    uint32_t _rm_03000000 = g_cpu.R[1];\n"
         "    uint32_t _op2_03000000;\n"
         "    uint32_t _co_03000000;\n"
         "    _op2_03000000 = _rm_03000000;\n"
         "    _co_03000000 = cpsr_c();\n",
         "_op2_03000000", "_co_03000000"},
        {"lsl #3", 0xE1A0'0181, nullptr, nullptr, nullptr},
        {"immediate, rotation 0", 0xE3A0'00FF, "", "0x000000FFu", "cpsr_c()"},
        {"immediate, rotated, bit 31 set", 0xE3A0'020F, "", "0xF0000000u", "1u"},
        {"immediate, rotated, bit 31 clear", 0xE3A0'0E3F, "", "0x000003F0u", "0u"},
    };
    for (const Op2Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Op2Code code = emit_op2(ArmDecoder::decode(c.word, kPc), {}, kInd);
        if (c.statements) {
            EXPECT_EQ(code.statements, c.statements);
        }
        if (c.value) {
            EXPECT_EQ(code.value, c.value);
        }
        if (c.carry) {
            EXPECT_EQ(code.carry, c.carry);
        }
    }
}

TEST(lower_text_dp, ConstantShiftLines) {
    struct Case {
        const char* what;
        u32 word;
        const char* lines;
    };
    // An encoded amount of zero has a special meaning for three shift types: lsr and asr stand for
    // 32, and ror becomes rrx. The results for 32 are written as constants or a sign test because
    // shifting a 32-bit value by 32 is undefined in C. The carry is the last bit shifted out, so
    // lsl #3 takes bit 32 - 3 = 29 and lsr #5 takes bit 4.
    const Case cases[] = {
        {"lsl #3", 0xE1A0'0181,
         "    _op2_03000000 = _rm_03000000 << 3;\n    _co_03000000 = (_rm_03000000 >> 29) & 1u;\n"},
        {"lsr #32", 0xE1A0'0021,
         "    _op2_03000000 = 0u;\n    _co_03000000 = (_rm_03000000 >> 31) & 1u;\n"},
        {"lsr #5", 0xE1A0'02A1,
         "    _op2_03000000 = _rm_03000000 >> 5;\n    _co_03000000 = (_rm_03000000 >> 4) & 1u;\n"},
        {"asr #32", 0xE1A0'0041,
         "    _op2_03000000 = (_rm_03000000 & 0x80000000u) ? 0xFFFFFFFFu : 0u;\n"
         "    _co_03000000 = (_rm_03000000 >> 31) & 1u;\n"},
        {"asr #1", 0xE1A0'00C1,
         "    _op2_03000000 = (uint32_t)((int32_t)_rm_03000000 >> 1);\n"
         "    _co_03000000 = (_rm_03000000 >> 0) & 1u;\n"},
        {"ror #8", 0xE1A0'0461,
         "    _op2_03000000 = (_rm_03000000 >> 8) | (_rm_03000000 << 24);\n"
         "    _co_03000000 = (_op2_03000000 >> 31) & 1u;\n"},
        {"rrx", 0xE1A0'0061,
         "    _op2_03000000 = (_rm_03000000 >> 1) | (cpsr_c() << 31);\n"
         "    _co_03000000 = _rm_03000000 & 1u;\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(has(emit_op2(ArmDecoder::decode(c.word, kPc), {}, kInd).statements, c.lines));
    }
}

TEST(lower_text_dp, RegisterShiftLinesKeepTheirColumns) {
    // The count is the low byte of the register and is split at 0 and 32. Zero keeps value and
    // carry, and handling it first means that count - 1 cannot wrap in the second arm. The
    // comparison is exact, so the padding before the braces is part of the expected text.
    const std::string lsr = emit_op2(ArmDecoder::decode(0xE1A0'0231, kPc), {}, kInd).statements;
    EXPECT_EQ(lsr,
              "    uint32_t _rm_03000000 = g_cpu.R[1];\n"
              "    uint32_t _op2_03000000;\n"
              "    uint32_t _co_03000000;\n"
              "    uint32_t _cnt_03000000 = (g_cpu.R[2]) & 0xFFu;\n"
              "    if (_cnt_03000000 == 0)      { _op2_03000000 = _rm_03000000; _co_03000000 = cpsr_c(); }\n"
              "    else if (_cnt_03000000 < 32) { _op2_03000000 = _rm_03000000 >> _cnt_03000000; _co_03000000 = (_rm_03000000 >> (_cnt_03000000 - 1u)) & 1u; }\n"
              "    else if (_cnt_03000000 == 32){ _op2_03000000 = 0u; _co_03000000 = (_rm_03000000 >> 31) & 1u; }\n"
              "    else                                { _op2_03000000 = 0u; _co_03000000 = 0u; }\n");
    // Past the explicit cases asr does not drop to zero as lsr does: it fills the result with the
    // sign bit and also takes the carry from bit 31.
    const std::string asr = emit_op2(ArmDecoder::decode(0xE1A0'0251, kPc), {}, kInd).statements;
    EXPECT_TRUE(has(asr,
                    "    else                                { _op2_03000000 = (_rm_03000000 & 0x80000000u) ? 0xFFFFFFFFu : 0u; _co_03000000 = (_rm_03000000 >> 31) & 1u; }\n"));
    // A rotation repeats every 32, so a count of 40 acts as 8. Counts such as 32 or 64 reduce to
    // 0: they leave the value alone but still set the carry from bit 31. That arm is separate
    // because _rm << (32u - 0) would be an undefined shift.
    const std::string ror = emit_op2(ArmDecoder::decode(0xE1A0'0271, kPc), {}, kInd).statements;
    EXPECT_TRUE(has(ror,
                    "    else { uint32_t _n = _cnt_03000000 & 31u; if (_n == 0) { _op2_03000000 = _rm_03000000; _co_03000000 = (_rm_03000000 >> 31) & 1u; } else { _op2_03000000 = (_rm_03000000 >> _n) | (_rm_03000000 << (32u - _n)); _co_03000000 = (_op2_03000000 >> 31) & 1u; } }\n"));
    Instr rrx = ArmDecoder::decode(0xE1A0'0231, kPc);
    // No encoding yields rrx with a register count, so the shift kind is set by hand. The lowering
    // reports the operation to the runtime and still assigns both variables, so that the
    // statements after it have defined values to read.
    rrx.op2.shift = kShiftRrx;
    EXPECT_TRUE(has(emit_op2(rrx, {}, kInd).statements,
                    "    runtime_unimplemented_op(\"reg-shift RRX\", 0x03000000u);\n"
                    "    _op2_03000000 = 0u; _co_03000000 = 0u;\n"));
}

TEST(lower_text_dp, ProgramCounterOperands) {
    struct Case {
        const char* what;
        bool thumb;
        u32 word;
        const char* line;
    };
    // R15 reads ahead of the instruction: pc + 8 in ARM, pc + 12 when a register supplies the
    // shift count, and pc + 4 in THUMB. The immediate form of THUMB add also clears the low two
    // bits; at 0x03000002 the base would be 0x03000006 & ~3 = 0x03000004. The hi-register form
    // does not align.
    const Case cases[] = {
        {"ARM rm = pc", false, 0xE081'000F, "_rm_03000000 = 0x03000008u;"},
        {"ARM rm = pc beside a register shift", false, 0xE081'031F, "_rm_03000000 = 0x0300000Cu;"},
        {"ARM rn = pc beside a register shift", false, 0xE08F'0312, "_rn_03000000 = 0x0300000Cu;"},
        {"ARM rn = pc beside an immediate", false, 0xE28F'0004, "_rn_03000000 = 0x03000008u;"},
        {"ARM rs = pc", false, 0xE081'0F12, "_cnt_03000000 = (0x0300000Cu) & 0xFFu;"},
        {"THUMB add r0, pc, #4 word-aligns", true, 0xA001, "_rn_03000000 = 0x03000004u & ~3u;"},
        {"THUMB add r0, pc (hi register)", true, 0x4478, "_rm_03000000 = 0x03000004u;"},
        {"THUMB lsl r0, r7", true, 0x40B8, "_cnt_03000000 = (g_cpu.R[7]) & 0xFFu;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Instr in = c.thumb ? ThumbDecoder::decode(static_cast<u16>(c.word), kPc)
                                 : ArmDecoder::decode(c.word, kPc);
        const std::string text = dp_text(in);
        EXPECT_TRUE(has(text, c.line)) << text;
    }
}

TEST(lower_text_dp, ResultsAndFlagLines) {
    struct Case {
        const char* what;
        u32 word;
        const char* result;
        const char* flags;
    };
    // The reversed forms swap the operands in the flag call as well as in the result, since carry
    // and overflow depend on the order. For sbc and rsc a clear carry means a borrow, so 1 - C is
    // subtracted. The immediates here have no rotation, so the logical operations pass the current
    // carry through unchanged.
    const Case cases[] = {
        {"ands", 0xE211'0001, "_r_03000000 = _rn_03000000 & 0x00000001u;",
         "arm_set_nzc_logic(_r_03000000, cpsr_c());"},
        {"rsbs", 0xE271'0001, "_r_03000000 = 0x00000001u - _rn_03000000;",
         "arm_set_nzcv_sub(0x00000001u, _rn_03000000, _r_03000000);"},
        {"adcs", 0xE2B1'0001, "_r_03000000 = _rn_03000000 + 0x00000001u + cpsr_c();",
         "arm_set_nzcv_adc(_rn_03000000, 0x00000001u, cpsr_c(), _r_03000000);"},
        {"sbcs", 0xE2D1'0001, "_r_03000000 = _rn_03000000 - 0x00000001u - (1u - cpsr_c());",
         "arm_set_nzcv_sbc(_rn_03000000, 0x00000001u, cpsr_c(), _r_03000000);"},
        {"rscs", 0xE2F1'0001, "_r_03000000 = 0x00000001u - _rn_03000000 - (1u - cpsr_c());",
         "arm_set_nzcv_sbc(0x00000001u, _rn_03000000, cpsr_c(), _r_03000000);"},
        {"bics", 0xE3D1'0001, "_r_03000000 = _rn_03000000 & ~(0x00000001u);",
         "arm_set_nzc_logic(_r_03000000, cpsr_c());"},
        {"cmn", 0xE371'0001, "_r_03000000 = _rn_03000000 + 0x00000001u;",
         "arm_set_nzcv_add(_rn_03000000, 0x00000001u, _r_03000000);"},
        {"mvns", 0xE3F0'0001, "_r_03000000 = ~(0x00000001u);",
         "arm_set_nzc_logic(_r_03000000, cpsr_c());"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string text = arm(c.word);
        EXPECT_TRUE(has(text, c.result)) << text;
        EXPECT_TRUE(has(text, c.flags)) << text;
    }
    EXPECT_FALSE(has(arm(0xE3F0'0001), "_rn_")) << "mvn reads no first operand";
    EXPECT_FALSE(has(arm(0xE1A0'0001), "_rn_")) << "mov reads no first operand";
    EXPECT_FALSE(has(arm(0xE371'0001), "g_cpu.R[0] =")) << "a compare stores no result";
}

TEST(lower_text_dp, JumpsAndTheReturnCheck) {
    // The address is masked to a word boundary because an ARM write to R15 does not change state.
    // The target is a run-time value, so the refill is a runtime call, and the tick precedes both
    // exits so that the return and the dispatch are charged alike.
    EXPECT_EQ(arm(0xE1A0'F00E),  // mov pc, lr
              "    uint32_t _rm_03000000 = g_cpu.R[14];\n"
              "    uint32_t _op2_03000000;\n"
              "    uint32_t _co_03000000;\n"
              "    _op2_03000000 = _rm_03000000;\n"
              "    _co_03000000 = cpsr_c();\n"
              "    uint32_t _r_03000000;\n"
              "    _r_03000000 = _op2_03000000;\n"
              "    uint32_t _pc_03000000 = _r_03000000 & ~3u;\n"
              "    g_cpu.R[15] = _pc_03000000;\n"
              "    _cyc_03000000 += runtime_refill_cycles(_pc_03000000, 0u);\n"
              "    runtime_tick(_cyc_03000000);\n"
              "    if (runtime_call_should_return(_pc_03000000)) return;\n"
              "    VANTLE_TAIL_DISPATCH(_pc_03000000);\n");
    // The return check depends on the shape of the instruction, not on the value that reaches R15.
    // Another source register, an add, or LR passed through a shift goes straight to the
    // dispatcher.
    const u32 no_check[] = {0xE1A0'F000, 0xE08F'F000, 0xE1A0'F11E};  // mov pc,r0; add pc,pc,r0; mov pc,lr,lsl r1
    for (u32 word : no_check) {
        SCOPED_TRACE(word);
        const std::string text = arm(word);
        EXPECT_FALSE(has(text, "runtime_call_should_return")) << text;
        EXPECT_TRUE(has(text, "    VANTLE_TAIL_DISPATCH(_pc_03000000);\n")) << text;
    }
    // THUMB clears just bit 0 and passes 1u as the state of the refill.
    const std::string thumb = dp_text(ThumbDecoder::decode(0x4687, kPc));  // mov pc, r0
    EXPECT_TRUE(has(thumb, "    uint32_t _pc_03000000 = _r_03000000 & ~1u;\n"
                           "    g_cpu.R[15] = _pc_03000000;\n"
                           "    _cyc_03000000 += runtime_refill_cycles(_pc_03000000, 1u);\n"))
        << thumb;
}

TEST(lower_text_dp, ExceptionReturnAndPsrRestoringCompare) {
    const std::string priv = std::string(kPrivilegedTest);
    // Everything before the result assignment is the operand code tested above, so the comparison
    // begins at that line. When the condition holds, the exception return is charged, ticked and
    // performed, and the function returns. Otherwise the instruction goes on as a flag-setting
    // move followed by an ordinary jump with its return check.
    EXPECT_EQ(arm(0xE1B0'F00E).substr(arm(0xE1B0'F00E).find("    _r_03000000 = ")),  // movs pc, lr
              "    _r_03000000 = _op2_03000000;\n"
              "    if (" + priv + ") {\n"
              "        _cyc_03000000 += runtime_exception_return_refill(_r_03000000);\n"
              "        runtime_tick(_cyc_03000000);\n"
              "        runtime_exception_return(_r_03000000);\n"
              "        return;\n"
              "    }\n"
              "    arm_set_nzc_logic(_r_03000000, _co_03000000);\n"
              "    uint32_t _pc_03000000 = _r_03000000 & ~3u;\n"
              "    g_cpu.R[15] = _pc_03000000;\n"
              "    _cyc_03000000 += runtime_refill_cycles(_pc_03000000, 0u);\n"
              "    runtime_tick(_cyc_03000000);\n"
              "    if (runtime_call_should_return(_pc_03000000)) return;\n"
              "    VANTLE_TAIL_DISPATCH(_pc_03000000);\n");

    const std::string cmp = arm(0xE151'F002);  // cmp r1, r2 with rd 15
    // The flags are written before the CPSR is restored, because in the other order the comparison
    // would overwrite the restored flags. Nothing jumps here, so the refill is computed for the
    // next instruction, 0x03000004.
    EXPECT_EQ(cmp.substr(cmp.find("    _r_03000000 = ")),
              "    _r_03000000 = _rn_03000000 - _op2_03000000;\n"
              "    arm_set_nzcv_sub(_rn_03000000, _op2_03000000, _r_03000000);\n"
              "    if (" + priv + ") {\n"
              "        _cyc_03000000 += 2u + runtime_exception_return_refill(0x03000004u);\n"
              "        runtime_restore_cpsr_from_spsr();\n"
              "    }\n");
    // THUMB's CMP PC, Rm only sets the flags, as in the interpreter.
    const std::string thumb_cmp = dp_text(ThumbDecoder::decode(0x4587, kPc));  // cmp pc, r0
    EXPECT_FALSE(has(thumb_cmp, "runtime_restore_cpsr_from_spsr")) << thumb_cmp;
    EXPECT_TRUE(has(thumb_cmp, "arm_set_nzcv_sub(")) << thumb_cmp;
}

TEST(lower_text_dp, LiveImmediateIsReadAtEachUse) {
    // With range_start equal to kPc the instruction's offset from the base is 0. The encoded value
    // 1 does not appear as an operand: the runtime call stands in its place both in the
    // subtraction and in the flag call, with no local variable holding it between them.
    CodegenCtx ctx;
    ctx.pc_base = "_base";
    ctx.range_start = kPc;
    ctx.live_immediate = 1;
    const std::string text = arm(0xE351'0001, ctx);  // cmp r1, #1
    const std::string live = "runtime_native_arm_immediate((_base + 0x00000000u))";
    EXPECT_TRUE(has(text, "_r_03000000 = _rn_03000000 - " + live + ";")) << text;
    EXPECT_TRUE(has(text, "arm_set_nzcv_sub(_rn_03000000, " + live + ", _r_03000000);")) << text;
}

TEST(lower_text_dp, OverrideSites) {
    // The addresses are given out of order on purpose for the check below: std::set iterates in
    // ascending order, so the generated comparisons list 0x08000100 before 0x08000200.
    const std::set<u32> sites = {0x0800'0200, 0x0200'0010, 0x0800'0100};
    CodegenCtx fixed;
    fixed.alu_override_sites = &sites;
    const Instr cmp = ThumbDecoder::decode(0x28F0, 0x0800'0100);  // cmp r0, #240
    // At a fixed address the lookup happens during generation. A listed site calls the runtime
    // unconditionally, passing the encoded 0xF0 along, and the operand's value becomes the
    // variable. The unlisted address 0x08000102 keeps its constant and needs no statement.
    EXPECT_EQ(emit_op2(cmp, fixed, kInd).statements,
              "    uint32_t _imm_08000100 = runtime_thumb_alu_immediate(0x08000100u, 0x000000F0u);\n");
    EXPECT_EQ(emit_op2(cmp, fixed, kInd).value, "_imm_08000100");
    EXPECT_EQ(emit_op2(ThumbDecoder::decode(0x28F0, 0x0800'0102), fixed, kInd).statements, "");

    // Relocated code learns its address at run time, so 0x08000400 is compared with the sites even
    // though it is not one of them. Just the sites in the region of range_start are listed, which
    // drops 0x02000010. When no comparison matches, the encoded constant is used.
    CodegenCtx rom = fixed;
    rom.pc_base = "_b";
    rom.range_start = 0x0800'0000;
    EXPECT_EQ(emit_op2(ThumbDecoder::decode(0x28F0, 0x0800'0400), rom, kInd).statements,
              "    uint32_t _imm_08000400 = ((_b + 0x00000400u) == 0x08000100u || "
              "(_b + 0x00000400u) == 0x08000200u) ? runtime_thumb_alu_immediate((_b + "
              "0x00000400u), 0x000000F0u) : 0x000000F0u;\n");

    // The same set seen from EWRAM leaves a single comparison, since the two cartridge sites are
    // dropped.
    CodegenCtx ram = fixed;
    ram.pc_base = "_b";
    ram.range_start = 0x0200'0000;
    EXPECT_EQ(emit_op2(ThumbDecoder::decode(0x28F0, 0x0200'0040), ram, kInd).statements,
              "    uint32_t _imm_02000040 = ((_b + 0x00000040u) == 0x02000010u) ? "
              "runtime_thumb_alu_immediate((_b + 0x00000040u), 0x000000F0u) : 0x000000F0u;\n");
}

}  // namespace
}  // namespace armv4t
