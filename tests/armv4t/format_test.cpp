// Instruction text: the head, every operand form, and the names of operations and conditions.
#include <gtest/gtest.h>

#include <string>

#include "armv4t/arm_decoder.h"
#include "armv4t/format.h"
#include "armv4t/thumb_decoder.h"

namespace armv4t {
namespace {

// Checks the text that format_ir gives for decoded words. Each table row goes through text_of,
// which picks the decoder by state, and check_texts compares the result with the expected line.
// One test alters decoded records by hand to reach texts that no decoder output leads to, and the
// last two pin the name tables that the expectation parser in instr_expect.h also reads.
struct TextCase {
    const char* what;
    bool thumb;
    u32 word;
    u32 pc;
    const char* text;
};

// For THUMB rows just the low 16 bits of the word are decoded.
std::string text_of(const TextCase& c) {
    return format_ir(c.thumb ? ThumbDecoder::decode(static_cast<u16>(c.word), c.pc)
                             : ArmDecoder::decode(c.word, c.pc));
}

// Uses EXPECT with a trace of the row's label, so one bad row is named and the remaining rows
// still run.
void check_texts(std::span<const TextCase> cases) {
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(text_of(c), c.text);
    }
}

// A line is the address in hex, T or A for the state, then the text. For example 0xBD10 has bit 8
// set for PC and 0x10 for r4, and POP prints as the ldm on r13 that it decodes to.
constexpr TextCase kReferenceLines[] = {
    {"THUMB ADDS R0, R1, #1", true, 0x1C48, 0x0800'0124, "08000124 T adds r0,r1,#0x1"},
    {"ARM ADDEQS R0, R1, R2", false, 0x0091'0002, 0x0800'01A0, "080001a0 A addeqs r0,r1,r2"},
    {"THUMB POP {R4, PC}", true, 0xBD10, 0x0800'0130, "08000130 T ldm r13!,{r4,r15}"},
    {"THUMB SWI 5", true, 0xDF05, 0x0800'0300, "08000300 T swi #0x5"},
    {"ARM MSR CPSR_fc, R0", false, 0xE129'F000, 0x0800'0400, "08000400 A msr cpsr_cf,r0"},
    {"undefined THUMB halfword", true, 0xB100, 0x0800'0200, "08000200 T UND raw=0x0000b100"},
};

constexpr u32 kPc = 0x0800'0000;

// Shift amounts print as stored in the record. In 0xE1A00182 bits 11-7 hold 3, hence lsl #3; LSR
// #32 is encoded with amount 0 and so prints #0.
constexpr TextCase kShifterOperands[] = {
    {"plain register", false, 0xE081'0002, kPc, "08000000 A add r0,r1,r2"},
    {"immediate shift", false, 0xE1A0'0182, kPc, "08000000 A mov r0,r2,lsl #3"},
    {"shift by register", false, 0xE1A0'0452, kPc, "08000000 A mov r0,r2,asr r4"},
    {"rrx has no amount", false, 0xE1A0'0062, kPc, "08000000 A mov r0,r2,rrx"},
    {"LSR #32 shows its stored amount", false, 0xE1A0'0022, kPc, "08000000 A mov r0,r2,lsr #0"},
    {"compare shows rn only", true, 0x2900, kPc, "08000000 T cmps r1,#0x0"},
    {"mvn shows rd only", false, 0xE1F0'7918, kPc, "08000000 A mvns r7,r8,lsl r9"},
    {"THUMB shift by register", true, 0x4088, kPc, "08000000 T movs r0,r0,lsl r1"},
};

// Post-indexed forms print no exclamation mark. The halfword offset is split over two nibbles: F
// and E in 0xE1D10FBE join to 0xfe.
constexpr TextCase kAddressing[] = {
    {"pre-indexed", false, 0xE591'0004, kPc, "08000000 A ldr r0,[r1,#0x4]"},
    {"post-indexed", false, 0xE491'0004, kPc, "08000000 A ldr r0,[r1],#0x4"},
    {"pre-indexed, down, write-back", false, 0xE531'0004, kPc, "08000000 A ldr r0,[r1,#-0x4]!"},
    {"register offset", false, 0xE791'0002, kPc, "08000000 A ldr r0,[r1,+r2]"},
    {"register offset hides its shift", false, 0xE731'0182, kPc, "08000000 A ldr r0,[r1,-r2]!"},
    {"post-indexed register", false, 0xE681'0002, kPc, "08000000 A str r0,[r1],+r2"},
    {"offset 0 is not shown", true, 0x9800, kPc, "08000000 T ldr r0,[r13]"},
    {"halfword immediate", false, 0xE1D1'0FBE, kPc, "08000000 A ldrh r0,[r1,#0xfe]"},
};

// Targets are absolute: a zero offset gives pc + 8 in ARM state and pc + 4 for bl.hi. In the
// immediate msr, 0x0F rotated right by 4 gives 0xf0000000.
constexpr TextCase kOtherOperands[] = {
    {"branch target", false, 0xEA00'0000, kPc, "08000000 A b 0x08000008"},
    {"condition nv", false, 0xFA00'0000, kPc, "08000000 A bnv 0x08000008"},
    {"bl.hi partial target", true, 0xF000, kPc, "08000000 T bl.hi 0x08000004"},
    {"bl.lo has no target", true, 0xF800, kPc, "08000000 T bl.lo 0x00000000"},
    {"bx", true, 0x4770, kPc, "08000000 T bx r14"},
    {"stm with write-back", false, 0xE92D'4010, kPc, "08000000 A stm r13!,{r4,r14}"},
    {"ldm with user bank", false, 0xE8FD'800F, kPc, "08000000 A ldm r13!^,{r0,r1,r2,r3,r15}"},
    {"empty list", false, 0xE880'0000, kPc, "08000000 A stm r0,{}"},
    {"mul", false, 0xE000'0291, kPc, "08000000 A mul r0,r1,r2"},
    {"mla", false, 0xE020'3291, kPc, "08000000 A mla r0,r1,r2,r3"},
    {"ARM swi", false, 0xEF12'3456, kPc, "08000000 A swi #0x123456"},
    {"mrs", false, 0xE14F'1000, kPc, "08000000 A mrs r1,spsr"},
    {"msr immediate", false, 0xE328'F20F, kPc, "08000000 A msr cpsr_f,#0xf0000000"},
    {"swp shows its raw form", false, 0xE102'0091, kPc, "08000000 A swp raw=0xe1020091"},
    {"long multiply shows its raw form", false, 0xE081'0392, kPc,
     "08000000 A umull raw=0xe0810392"},
    {"undefined ARM word keeps its condition", false, 0x5E00'0000, kPc,
     "08000000 A UNDpl raw=0x5e000000"},
};

TEST(FormatIr, ReferenceLines) { check_texts(kReferenceLines); }
TEST(FormatIr, ShifterOperands) { check_texts(kShifterOperands); }
TEST(FormatIr, SingleTransferAddressing) { check_texts(kAddressing); }
TEST(FormatIr, OtherOperandForms) { check_texts(kOtherOperands); }

// One record is reused and altered step by step, so each expectation depends on the assignments
// since the last decode.
TEST(FormatIr, RecordsNoDecoderProduces) {
    Instr r = ArmDecoder::decode(0xE081'0002, kPc);  // add r0,r1,r2
    // The name still comes from op, but the operands give way to the raw word.
    r.undefined = 1;
    EXPECT_EQ(format_ir(r), "08000000 A add raw=0xe0810002") << "undefined wins over op";

    r = ArmDecoder::decode(0xE1A0'0182, kPc);  // mov r0,r2,lsl #3
    // Shift codes run from 0 to 4; 7 has no name, yet the amount is still printed.
    r.op2.shift = 7;
    EXPECT_EQ(format_ir(r), "08000000 A mov r0,r2,? #3");

    r = ArmDecoder::decode(0xE129'F000, kPc);  // msr cpsr_fc,r0
    r.psr_mask = 0;
    EXPECT_EQ(format_ir(r), "08000000 A msr cpsr_,r0");

    // 50 lies past the last operation, so the msr operands still in the record must not be
    // printed.
    r.op = static_cast<IrOp>(50);
    r.raw = 0x1234;
    EXPECT_EQ(format_ir(r), "08000000 A ? raw=0x00001234");

    // No decoder yields blx, so its text can be reached just by setting op; the operand comes from
    // rm.
    r.op = IrOp::blx;
    r.rm = 3;
    EXPECT_EQ(format_ir(r), "08000000 A blx r3");
}

// The position in this table is the operation's number, so inserting or reordering IrOp values
// fails here. 44 is the first number past the table.
TEST(FormatIr, OperationNames) {
    constexpr const char* kNames[] = {
        "UND", "and", "eor", "sub", "rsb", "add", "adc", "sbc", "rsc", "tst", "teq",
        "cmp", "cmn", "orr", "mov", "bic", "mvn", "b", "bl", "bx", "blx", "bl.hi",
        "bl.lo", "ldr", "str", "ldrb", "strb", "ldrh", "strh", "ldrsb", "ldrsh", "ldm",
        "stm", "swp", "swpb", "mul", "mla", "umull", "umlal", "smull", "smlal", "swi",
        "mrs", "msr"};
    for (u16 n = 0; n < kIrOpCount; ++n) EXPECT_STREQ(ir_op_name(static_cast<IrOp>(n)), kNames[n]);
    EXPECT_STREQ(ir_op_name(static_cast<IrOp>(44)), "?");
    EXPECT_STREQ(ir_op_name(static_cast<IrOp>(0xFFFF)), "?");
}

// Condition 14 prints as an empty string, which is why unconditional instructions show a bare
// name.
TEST(FormatIr, ConditionTexts) {
    constexpr const char* kTexts[] = {"eq", "ne", "cs", "cc", "mi", "pl", "vs", "vc",
                                      "hi", "ls", "ge", "lt", "gt", "le", "",   "nv"};
    for (u8 n = 0; n < 16; ++n) EXPECT_STREQ(cond_text(static_cast<Cond>(n)), kTexts[n]);
    EXPECT_STREQ(cond_text(static_cast<Cond>(16)), "??");
    EXPECT_STREQ(cond_text(static_cast<Cond>(0xFF)), "??");
}

}  // namespace
}  // namespace armv4t
