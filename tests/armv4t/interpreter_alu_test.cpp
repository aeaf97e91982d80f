// Data processing: results and flags of the sixteen operations, the barrel shifter's edge
// amounts, R15 as an operand, and R15 as the destination.
#include <gtest/gtest.h>

#include "interp_fixture.h"

namespace armv4t::test {
namespace {

// R0 is the destination; R0-R3 start as given; flags in and out are packed NZCV.
struct AluCase {
    const char* what;
    bool thumb;
    u32 word;
    u32 r[4];
    u32 flags_in;
    u32 r0;
    u32 flags_out;
};

constexpr AluCase kArithmetic[] = {
    {"adds: signed overflow", false, 0xE091'0002, {0, 0x7FFF'FFFF, 1, 0}, 0, 0x8000'0000, N | V},
    {"adds: carry out, zero", false, 0xE091'0002, {0, 0xFFFF'FFFF, 1, 0}, V, 0, Z | C},
    {"subs: equal gives Z and C", false, 0xE051'0002, {0, 5, 5, 0}, N | V, 0, Z | C},
    {"subs: borrow clears C", false, 0xE051'0002, {0, 0, 1, 0}, C, 0xFFFF'FFFF, N},
    {"subs: signed overflow", false, 0xE051'0002, {0, 0x8000'0000, 1, 0}, 0, 0x7FFF'FFFF, C | V},
    {"rsbs: operands reversed", false, 0xE071'0002, {0, 1, 3, 0}, 0, 2, C},
    {"adcs: carry in added", false, 0xE0B1'0002, {0, 1, 1, 0}, C, 3, 0},
    {"adcs: carry in makes the carry out", false, 0xE0B1'0002, {0, 0xFFFF'FFFF, 0, 0}, C, 0,
     Z | C},
    {"sbcs: carry clear borrows one", false, 0xE0D1'0002, {0, 5, 3, 0}, 0, 1, C},
    {"sbcs: 0 - 0 - 1", false, 0xE0D1'0002, {0, 0, 0, 0}, 0, 0xFFFF'FFFF, N},
    {"rscs: reversed with borrow", false, 0xE0F1'0002, {0, 3, 5, 0}, 0, 1, C},
    {"add without S leaves flags", false, 0xE081'0002, {0, 0xFFFF'FFFF, 1, 0}, N | V, 0, N | V},
    {"THUMB neg 0: Z and C", true, 0x4248, {7, 0, 0, 0}, N, 0, Z | C},
    {"THUMB neg 1", true, 0x4248, {7, 1, 0, 0}, C, 0xFFFF'FFFF, N},
    {"THUMB cmp r0, #0 leaves r0", true, 0x2800, {0x8000'0000, 0, 0, 0}, 0, 0x8000'0000, N | C},
};

constexpr AluCase kLogical[] = {
    {"ands: zero, V kept, C from plain register", false, 0xE011'0002, {0, 0xF0, 0x0F, 0},
     C | V, 0, Z | C | V},
    {"eors", false, 0xE031'0002, {0, 0xFF00'FF00, 0x0F0F'0F0F, 0}, 0, 0xF00F'F00F, N},
    {"orrs", false, 0xE191'0002, {0, 0x10, 0x01, 0}, Z, 0x11, 0},
    {"bics", false, 0xE1D1'0002, {0, 0xFF, 0x0F, 0}, 0, 0xF0, 0},
    {"mvns", false, 0xE1F0'0002, {0, 0, 0, 0}, 0, 0xFFFF'FFFF, N},
    {"tst leaves r0", false, 0xE111'0002, {9, 0x8000'0000, 0x8000'0001, 0}, 0, 9, N},
    {"teq equal values", false, 0xE131'0002, {9, 0x55, 0x55, 0}, N, 9, Z},
    {"cmn leaves r0", false, 0xE171'0002, {9, 0xFFFF'FFFF, 1, 0}, 0, 9, Z | C},
    {"movs #imm unrotated: C unchanged", false, 0xE3B0'0001, {0, 0, 0, 0}, C, 1, C},
    {"movs #imm rotated: C = bit 31", false, 0xE3B0'0102, {0, 0, 0, 0}, 0, 0x8000'0000, N | C},
    {"THUMB movs #0", true, 0x2000, {5, 0, 0, 0}, N | C | V, 0, Z | C | V},
};

// MOVS r0, r2, <shift>: r2 = value, r3 = register amount.
constexpr AluCase kShifts[] = {
    {"lsl by r3 = 0: value and C kept", false, 0xE1B0'0312, {0, 0, 0x8000'0001, 0}, C, 0x8000'0001,
     N | C},
    {"lsl by 32: 0, C = bit 0", false, 0xE1B0'0312, {0, 0, 0x8000'0001, 32}, 0, 0, Z | C},
    {"lsl by 33: 0, C = 0", false, 0xE1B0'0312, {0, 0, 0xFFFF'FFFF, 33}, C, 0, Z},
    {"lsl amount is the low byte only", false, 0xE1B0'0312, {0, 0, 1, 0x101}, 0, 2, 0},
    {"lsl by 1: C = bit 31", false, 0xE1B0'0082, {0, 0, 0x8000'0001, 0}, 0, 2, C},
    {"lsr by 32: 0, C = bit 31", false, 0xE1B0'0332, {0, 0, 0x8000'0000, 32}, 0, 0, Z | C},
    {"lsr by 33: 0, C = 0", false, 0xE1B0'0332, {0, 0, 0x8000'0000, 33}, C, 0, Z},
    {"lsr by r3 = 0 keeps C", false, 0xE1B0'0332, {0, 0, 4, 0}, C, 4, C},
    {"lsr #32 (immediate 0)", false, 0xE1B0'0022, {0, 0, 0x8000'0000, 0}, 0, 0, Z | C},
    {"lsr #1: C = bit 0", false, 0xE1B0'00A2, {0, 0, 3, 0}, 0, 1, C},
    {"asr by 40: sign fill", false, 0xE1B0'0352, {0, 0, 0x8000'0000, 40}, 0, 0xFFFF'FFFF, N | C},
    {"asr #32 positive", false, 0xE1B0'0042, {0, 0, 0x7FFF'FFFF, 0}, C, 0, Z},
    {"asr by r3 = 0 keeps C", false, 0xE1B0'0352, {0, 0, 0x8000'0000, 0}, C, 0x8000'0000, N | C},
    {"ror by 32: value, C = bit 31", false, 0xE1B0'0372, {0, 0, 0x8000'0000, 32}, 0, 0x8000'0000,
     N | C},
    {"ror by 36: rotate by 4", false, 0xE1B0'0372, {0, 0, 0x0000'0012, 36}, C, 0x2000'0001, 0},
    {"rrx: C shifted in, bit 0 out", false, 0xE1B0'0062, {0, 0, 0x0000'0003, 0}, C, 0x8000'0001,
     N | C},
    {"THUMB lsr #32 form", true, 0x0810, {0, 0, 0x8000'0000, 0}, 0, 0, Z | C},
    {"THUMB lsl #0 is a plain move", true, 0x0010, {0, 0, 0x8000'0000, 0}, C, 0x8000'0000, N | C},
    {"THUMB ror r0, r3 by 0 keeps C", true, 0x41D8, {0x10, 0, 0, 0}, C, 0x10, C},
    {"THUMB asr r0, r3 by 32", true, 0x4118, {0x8000'0000, 0, 0, 32}, 0, 0xFFFF'FFFF, N | C},
};

void run_alu_cases(const char* table, const AluCase* cases, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const AluCase& c = cases[i];
        SCOPED_TRACE(testing::Message() << table << ": " << c.what);
        Cpu cpu;
        for (int r = 0; r < 4; ++r) cpu.s.R[r] = c.r[r];
        set_nzcv(cpu.s.cpsr, c.flags_in);
        const StepStatus st =
            c.thumb ? cpu.thumb(static_cast<u16>(c.word), kRom + 2) : cpu.arm(c.word);
        EXPECT_EQ(st, StepStatus::executed);
        EXPECT_EQ(cpu.s.R[0], c.r0);
        EXPECT_EQ(nzcv(cpu.s.cpsr), c.flags_out);
        EXPECT_EQ(cpu.s.R[15], kRom + 4) << "advanced past the instruction";
    }
}

TEST(InterpAlu, ArithmeticResultsAndFlags) {
    run_alu_cases("arithmetic", kArithmetic, std::size(kArithmetic));
}

TEST(InterpAlu, LogicalResultsAndShifterCarry) {
    run_alu_cases("logical", kLogical, std::size(kLogical));
}

TEST(InterpAlu, ShifterEdgeAmounts) { run_alu_cases("shift", kShifts, std::size(kShifts)); }

TEST(InterpAlu, R15AsAnOperand) {
    struct PcOperandCase {
        const char* what;
        bool thumb;
        u32 word;
        u32 pc;
        u32 r0;
    };
    constexpr PcOperandCase kCases[] = {
        {"THUMB add r0, pc, #8 aligns pc + 4", true, 0xA002, 0x0800'0002, 0x0800'000C},
        {"THUMB add r0, pc (register) does not align", true, 0x4478, 0x0800'0002, 0x0800'0006},
        {"ARM add r0, pc, #0 reads pc + 8", false, 0xE28F'0000, 0x0800'0000, 0x0800'0008},
        {"ARM rn = pc with a register shift reads pc + 12", false, 0xE08F'0312, 0x0800'0000,
         0x0800'000C},
        {"ARM rm = pc with a register shift reads pc + 12", false, 0xE1A0'031F, 0x0800'0000,
         0x0800'000C},
        {"ARM rm = pc with an immediate shift reads pc + 8", false, 0xE1A0'008F, 0x0800'0000,
         0x1000'0010},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        Cpu cpu;
        cpu.s.R[0] = 0;
        cpu.s.R[2] = 0;
        cpu.s.R[3] = 0;
        c.thumb ? cpu.thumb(static_cast<u16>(c.word), c.pc) : cpu.arm(c.word, c.pc);
        EXPECT_EQ(cpu.s.R[0], c.r0);
    }
}

// MOVS PC, LR is the exception return only where there is an SPSR; elsewhere it is a branch
// that sets the flags.
TEST(InterpAlu, MovsPcLrReturnsFromExceptionOnlyWithAnSpsr) {
    Cpu svc;
    svc.set_mode(kModeSvc);
    svc.s.R[14] = 0x0800'0200;
    svc.s.SPSR[kBankSvc] = N | kModeSys;
    EXPECT_EQ(svc.arm(0xE1B0'F00E), StepStatus::exception_return);
    EXPECT_EQ(svc.s.R[15], 0x0800'0200u);
    EXPECT_EQ(svc.s.cpsr.mode, kModeSys);
    EXPECT_EQ(nzcv(svc.s.cpsr), N) << "flags from the SPSR, not from the result";
    EXPECT_EQ(svc.s.R[13], 0x5000u);
    EXPECT_EQ(svc.s.SP[kBankSvc], 0x10Du);

    Cpu sys;
    sys.s.R[14] = 0x0800'0201;
    set_nzcv(sys.s.cpsr, Z | C);
    EXPECT_EQ(sys.arm(0xE1B0'F00E), StepStatus::branched);
    EXPECT_EQ(sys.s.R[15], 0x0800'0200u) << "ARM target aligned to a word";
    EXPECT_EQ(sys.s.cpsr.mode, kModeSys);
    EXPECT_EQ(nzcv(sys.s.cpsr), C) << "N and Z from the result, C from the shifter";
}

TEST(InterpAlu, ExceptionReturnAlignsToTheRestoredState) {
    struct ReturnCase {
        const char* what;
        u32 spsr;
        u32 lr;
        u32 pc;
    };
    constexpr ReturnCase kCases[] = {
        {"into THUMB: bit 0 cleared", kPsrT | kModeUsr, 0x0800'0107, 0x0800'0102},
        {"into ARM: bits 0-1 cleared", kModeUsr, 0x0800'0107, 0x0800'0100},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        Cpu cpu;
        cpu.set_mode(kModeIrq);
        cpu.s.SPSR[kBankIrq] = c.spsr;
        cpu.s.R[14] = c.lr;
        EXPECT_EQ(cpu.arm(0xE25E'F004, 0x18), StepStatus::exception_return);  // SUBS PC, LR, #4
        EXPECT_EQ(cpu.s.R[15], c.pc);
        EXPECT_EQ(cpu.s.thumb, (c.spsr & kPsrT) ? 1 : 0);
    }
}

TEST(InterpAlu, WritesToR15Branch) {
    struct PcWriteCase {
        const char* what;
        bool thumb;
        u32 word;
        u32 r1;
        u32 pc;
    };
    constexpr PcWriteCase kCases[] = {
        {"ARM mov pc, r1 clears bits 0-1", false, 0xE1A0'F001, 0x0800'0123, 0x0800'0120},
        {"THUMB mov pc, r1 clears bit 0 and stays THUMB", true, 0x468F, 0x0800'0123, 0x0800'0122},
        {"THUMB add pc, r1 adds pc + 4", true, 0x448F, 0x10, kRom + 0x14},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        Cpu cpu;
        cpu.s.R[1] = c.r1;
        const StepStatus st = c.thumb ? cpu.thumb(static_cast<u16>(c.word)) : cpu.arm(c.word);
        EXPECT_EQ(st, StepStatus::branched);
        EXPECT_EQ(cpu.s.R[15], c.pc);
        EXPECT_EQ(cpu.s.thumb, c.thumb ? 1 : 0);
    }
}

// The ARM compare-into-R15 form sets the flags in USR and SYS; in a mode with an SPSR it
// copies the SPSR into the CPSR (banks exchanged) and goes on at the next instruction.
TEST(InterpAlu, CompareWithRdR15) {
    struct Case {
        const char* what;
        u32 word;
        u32 mode;
        u32 spsr;  // of the mode, when it has one
        u32 cpsr_after;
    };
    constexpr u32 kSysZC = 0x6000'001F;
    const Case kCases[] = {
        {"CMP in USR sets the flags", 0xE150'F001, kModeUsr, 0, 0x6000'0010},
        {"CMN in SYS sets the flags", 0xE170'F001, kModeSys, 0, 0x0000'001F},
        {"CMP in IRQ copies the SPSR", 0xE150'F001, kModeIrq, kSysZC, kSysZC},
        {"TST in SVC copies the SPSR", 0xE110'F001, kModeSvc, 0x8000'0010, 0x8000'0010},
        {"TEQ in FIQ copies the SPSR to IRQ mode", 0xE130'F001, kModeFiq, 0x2000'0012, 0x2000'0012},
        {"CMP in IRQ may return to THUMB", 0xE150'F001, kModeIrq, 0x0000'003F, 0x0000'003F},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        Cpu cpu;
        cpu.set_mode(c.mode);
        if (!mode_has_no_spsr(c.mode)) cpu.s.SPSR[bank_of_mode(c.mode)] = c.spsr;
        cpu.s.R[0] = 1;
        cpu.s.R[1] = 1;
        const bool copies = !mode_has_no_spsr(c.mode);
        EXPECT_EQ(cpu.arm(c.word), copies ? StepStatus::exception_return : StepStatus::executed);
        EXPECT_EQ(cpu.s.R[15], kRom + 4);
        EXPECT_EQ(pack_cpsr(cpu.s.cpsr), c.cpsr_after);
        EXPECT_EQ(cpu.s.thumb, (c.cpsr_after >> 5) & 1u);
        if (copies) {
            // The banks follow the mode: the old mode's SP is saved, the new one's is visible.
            EXPECT_EQ(cpu.s.SP[bank_of_mode(c.mode)], 0x10Du);
            EXPECT_EQ(cpu.s.R[13], 0x5000u + bank_of_mode(c.cpsr_after & 0x1F));
        }
    }
}

}  // namespace
}  // namespace armv4t::test
