// Branches, the THUMB long branch with link, and the statuses of instructions the interpreter
// does not execute itself (software interrupt, undefined, not implemented, failed condition).
#include <gtest/gtest.h>

#include "interp_fixture.h"

namespace armv4t::test {
namespace {

TEST(InterpBranch, BranchesAndExchange) {
    struct BranchCase {
        const char* what;
        bool thumb;
        u32 word;
        u32 r0;
        u32 pc_after;
        u32 lr_after;  // 0x10E: unchanged
        u8 thumb_after;
    };
    constexpr BranchCase kCases[] = {
        {"b to itself + 8", false, 0xEA00'0000, 0, kRom + 8, 0x10E, 0},
        {"bl links the next instruction", false, 0xEB00'0000, 0, kRom + 8, kRom + 4, 0},
        {"bx r0 with bit 0 set enters THUMB", false, 0xE12F'FF10, 0x0800'0101, 0x0800'0100, 0x10E,
         1},
        {"THUMB bx r0 with bit 0 clear enters ARM", true, 0x4700, 0x0800'0200, 0x0800'0200, 0x10E,
         0},
        {"THUMB bx pc enters ARM at pc + 4", true, 0x4778, 0, kRom + 4, 0x10E, 0},
        {"THUMB b to itself", true, 0xE7FE, 0, kRom, 0x10E, 1},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        Cpu cpu;
        cpu.s.R[0] = c.r0;
        const StepStatus st = c.thumb ? cpu.thumb(static_cast<u16>(c.word)) : cpu.arm(c.word);
        EXPECT_EQ(st, StepStatus::branched);
        EXPECT_EQ(cpu.s.R[15], c.pc_after);
        EXPECT_EQ(cpu.s.R[14], c.lr_after);
        EXPECT_EQ(cpu.s.thumb, c.thumb_after);
        EXPECT_EQ(cpu.s.cpsr.t, c.thumb_after) << "T and thumb move together";
    }
}

TEST(InterpBranch, LongBranchWithLinkRunsAsTwoHalves) {
    Cpu cpu;
    EXPECT_EQ(cpu.thumb(0xF000, kRom), StepStatus::executed);  // bl.hi: offset 0
    EXPECT_EQ(cpu.s.R[14], kRom + 4);
    EXPECT_EQ(cpu.s.R[15], kRom + 2);
    EXPECT_EQ(cpu.thumb(0xF802, kRom + 2), StepStatus::branched);  // bl.lo: + 4
    EXPECT_EQ(cpu.s.R[15], kRom + 8);
    EXPECT_EQ(cpu.s.R[14], (kRom + 4) | 1) << "return to after the pair, THUMB bit set";

    // The second half met alone completes whatever LR holds.
    Cpu alone;
    alone.s.R[14] = 0x0300'1001;
    EXPECT_EQ(alone.thumb(0xF804, 0x0800'0500), StepStatus::branched);
    EXPECT_EQ(alone.s.R[15], 0x0300'1008u);
    EXPECT_EQ(alone.s.R[14], 0x0800'0503u);

    // A negative first half: pc + 4 - 4096.
    Cpu back;
    back.thumb(0xF7FF, kRom + 0x2000);
    EXPECT_EQ(back.s.R[14], kRom + 0x2000 + 4 - 4096);
}

// Conditions are tested before anything else, the undefined flag included.
TEST(InterpBranch, FailedConditionOnlyAdvances) {
    struct CondCase {
        const char* what;
        bool thumb;
        u32 word;
    };
    constexpr CondCase kCases[] = {
        {"beq with Z clear", false, 0x0A00'0010},
        {"THUMB beq with Z clear", true, 0xD010},
        {"undefined word under a failing condition", false, 0x07F0'00F0},
        {"swieq with Z clear", false, 0x0F00'0000},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        Cpu cpu;
        CPUState expected = cpu.s;
        const StepStatus st = c.thumb ? cpu.thumb(static_cast<u16>(c.word)) : cpu.arm(c.word);
        EXPECT_EQ(st, StepStatus::executed);
        expected.R[15] = kRom + (c.thumb ? 2 : 4);
        expected.thumb = cpu.s.thumb;
        expected.cpsr.t = cpu.s.cpsr.t;
        expect_same_state(cpu.s, expected);
    }
}

// Statuses 3-5 execute nothing and leave R15 on the instruction.
TEST(InterpBranch, StatusesThatExecuteNothing) {
    auto record = [](IrOp op, bool undefined) {
        Instr in;
        in.pc = kRom;
        in.cond = Cond::always;
        in.op = op;
        in.undefined = undefined ? 1 : 0;
        return in;
    };
    struct NothingCase {
        const char* what;
        Instr in;
        StepStatus status;
    };
    const NothingCase kCases[] = {
        {"ARM swi", ArmDecoder::decode(0xEF00'0005, kRom), StepStatus::software_interrupt},
        {"THUMB swi", ThumbDecoder::decode(0xDF05, kRom), StepStatus::software_interrupt},
        {"undefined ARM word", ArmDecoder::decode(0xE7F0'00F0, kRom), StepStatus::undefined},
        {"undefined THUMB halfword", ThumbDecoder::decode(0xB100, kRom), StepStatus::undefined},
        {"op 0 without the flag", record(IrOp::undefined, false), StepStatus::not_implemented},
        {"blx", record(IrOp::blx, false), StepStatus::not_implemented},
        {"op past the list", record(static_cast<IrOp>(44), false), StepStatus::not_implemented},
        {"op 0xFFFF", record(static_cast<IrOp>(0xFFFF), false), StepStatus::not_implemented},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        Cpu cpu;
        cpu.s.R[15] = kRom;
        const CPUState before = cpu.s;
        EXPECT_EQ(Interpreter::step(cpu.s, cpu.bus, c.in, &cpu.cycles), c.status);
        expect_same_state(cpu.s, before);
        if (c.status != StepStatus::software_interrupt) {
            EXPECT_EQ(cpu.cycles, 1u);
        }
    }
}

}  // namespace
}  // namespace armv4t::test
