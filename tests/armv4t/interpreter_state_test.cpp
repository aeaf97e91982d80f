// Interpreter state: the condition test, pipeline reads of R15, the exception entries and the
// return from an exception.
#include <gtest/gtest.h>

#include "interp_fixture.h"

namespace armv4t::test {
namespace {

TEST(InterpState, ConditionsFollowTheFlags) {
    for (u32 flags = 0; flags < 16; ++flags) {
        CPSR p;
        set_nzcv(p, flags << 28);
        const bool n = p.n, z = p.z, c = p.c, v = p.v;
        // Indexed by the condition code, from EQ at 0 to NV at 15. With flags 9, N and V are set
        // and Z is clear, so n == v holds: GE and GT pass while LT and LE fail. Entry 15 is false
        // for every flag combination.
        const bool expected[16] = {
            z,  !z, c,  !c, n,  !n, v,  !v,  c && !z, !c || z, n == v, n != v,
            !z && n == v, z || n != v, true, false,
        };
        for (u32 cond = 0; cond < 16; ++cond) {
            SCOPED_TRACE(testing::Message() << "cond " << cond << " nzcv " << flags);
            EXPECT_EQ(Interpreter::cond_passes(static_cast<Cond>(cond), p), expected[cond]);
        }
        // Values beyond the four-bit field must fail quietly, whatever the flags are, and not
        // select some other condition.
        EXPECT_FALSE(Interpreter::cond_passes(static_cast<Cond>(16), p));
        EXPECT_FALSE(Interpreter::cond_passes(static_cast<Cond>(0xFF), p));
    }
}

TEST(InterpState, PipelineReadsOfR15) {
    struct PcCase {
        const char* what;
        bool thumb;
        u32 pc;
        u32 read_reg_15;
        u32 stm_value;
    };
    // An ordinary read gives pc + 8 in ARM state and pc + 4 in THUMB state. The value a
    // store-multiple writes is pc + 12 in ARM state; in THUMB state it is the pc rounded down to a
    // word plus 8, so 0x08000000 and 0x08000002 both give 0x08000008.
    constexpr PcCase kCases[] = {
        {"ARM at a word", false, 0x0800'0000, 0x0800'0008, 0x0800'000C},
        {"THUMB at a word", true, 0x0800'0000, 0x0800'0004, 0x0800'0008},
        {"THUMB between words: read not aligned", true, 0x0800'0002, 0x0800'0006, 0x0800'0008},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        CPUState s;
        s.R[15] = c.pc;
        s.R[3] = 0x1234;
        Instr in;
        in.pc = c.pc;
        in.thumb = c.thumb ? 1 : 0;
        EXPECT_EQ(Interpreter::read_reg(s, 15, in), c.read_reg_15);
        EXPECT_EQ(Interpreter::read_reg(s, 3, in), 0x1234u);
        EXPECT_EQ(stm_pc_store_value(s, in), c.stm_value);
    }
}

TEST(InterpState, PackedStatusHoldsOnlyImplementedBits) {
    const CPSR p = unpack_cpsr(0xFFFF'FFFF);
    // Bits 8 to 27 have no field to live in and are dropped on the way through. In the second
    // value, 0xA sets N and C, and 0x33 splits into T (0x20) and the SVC mode number 0x13.
    EXPECT_EQ(pack_cpsr(p), 0xF000'00FFu);
    const CPSR q = unpack_cpsr(0xA000'0033);
    EXPECT_TRUE(q.n && !q.z && q.c && !q.v && !q.i && !q.f && q.t);
    EXPECT_EQ(q.mode, u32{kModeSvc});
}

TEST(InterpExceptions, IrqEntryFromThumbUserCode) {
    Cpu cpu;
    cpu.set_mode(kModeUsr);
    cpu.s.thumb = 1;
    cpu.s.cpsr.t = 1;
    set_nzcv(cpu.s.cpsr, N | C);
    // Read before the entry, because R13 and R14 are replaced by the IRQ bank's values and the
    // originals can then be found only in the user slots.
    const u32 user_sp = cpu.s.R[13], user_lr = cpu.s.R[14];

    Interpreter::enter_irq(cpu.s, 0x0800'0100);

    // The link register is the interrupted address plus 4 even for THUMB code, which is what lets
    // a handler return with SUBS PC, LR, #4 whatever state it interrupted.
    EXPECT_EQ(cpu.s.R[14], 0x0800'0104u);
    EXPECT_EQ(cpu.s.R[15], 0x18u);
    EXPECT_EQ(cpu.s.R[13], 0x5002u) << "IRQ stack from its bank";
    EXPECT_EQ(cpu.s.SP[kBankUsr], user_sp);
    EXPECT_EQ(cpu.s.LR[kBankUsr], user_lr);
    EXPECT_EQ(cpu.s.cpsr.mode, kModeIrq);
    EXPECT_EQ(cpu.s.cpsr.i, 1u);
    EXPECT_EQ(cpu.s.cpsr.t, 0u);
    EXPECT_EQ(cpu.s.thumb, 0);
    EXPECT_EQ(nzcv(cpu.s.cpsr), N | C) << "flags survive the entry";
    EXPECT_EQ(cpu.s.SPSR[kBankIrq], N | C | kPsrT | kModeUsr);
    EXPECT_EQ(cpu.s.R[8], 0x108u) << "R8-R12 are not banked for IRQ";
}

TEST(InterpExceptions, SwiEntryFromSystemMode) {
    Cpu cpu;
    cpu.s.cpsr.f = 1;
    Interpreter::enter_swi(cpu.s, 0x0800'0102, true);
    // Unlike the IRQ entry, this one takes the address to return to and puts it in the link
    // register without adding anything.
    EXPECT_EQ(cpu.s.R[14], 0x0800'0102u);
    EXPECT_EQ(cpu.s.R[15], 8u);
    EXPECT_EQ(cpu.s.R[13], 0x5003u);
    EXPECT_EQ(cpu.s.SP[kBankUsr], 0x10Du);
    EXPECT_EQ(cpu.s.LR[kBankUsr], 0x10Eu);
    EXPECT_EQ(cpu.s.cpsr.mode, kModeSvc);
    EXPECT_EQ(cpu.s.cpsr.f, 1u) << "F unchanged";
    EXPECT_EQ(cpu.s.SPSR[kBankSvc], kPsrF | kModeSys);
}

// Leaving FIQ for an exception must put FIQ's R8-R12 away; otherwise the handler would run on
// them and the next bank switch would save them over the user registers.
TEST(InterpExceptions, EntryFromFiqPutsFiqRegistersAway) {
    Cpu cpu;
    cpu.set_mode(kModeFiq);
    for (u32 i = 0; i < 5; ++i) cpu.s.R[8 + i] = 0xF00 + i;
    Interpreter::enter_irq(cpu.s, 0x0800'0000);
    for (u32 i = 0; i < 5; ++i) {
        EXPECT_EQ(cpu.s.R[8 + i], 0x700 + i) << "user R" << 8 + i << " live in IRQ mode";
        EXPECT_EQ(cpu.s.fiq_r8_r12[i], 0xF00 + i);
    }
    // The entry recorded FIQ as the mode in the IRQ bank's SPSR, so returning switches banks
    // again: the user values go back to their array and FIQ's 0xF00 to 0xF04 become live.
    Interpreter::exception_return(cpu.s, 0x0800'0000);
    EXPECT_EQ(cpu.s.cpsr.mode, kModeFiq);
    for (u32 i = 0; i < 5; ++i) {
        EXPECT_EQ(cpu.s.R[8 + i], 0xF00 + i);
        EXPECT_EQ(cpu.s.usr_r8_r12[i], 0x700 + i);
    }
}

TEST(InterpExceptions, ReturnRestoresStatusAndBanks) {
    Cpu cpu;
    cpu.set_mode(kModeIrq);
    cpu.s.SPSR[kBankIrq] = Z | V | kPsrT | kModeSys;
    const u32 irq_sp = cpu.s.R[13], irq_lr = cpu.s.R[14];
    Interpreter::exception_return(cpu.s, 0x0800'0123);
    // Bit 0 is kept although the restored state is THUMB, so a caller that needs an aligned pc
    // must mask it before the call.
    EXPECT_EQ(cpu.s.R[15], 0x0800'0123u) << "the new pc exactly";
    EXPECT_EQ(cpu.s.cpsr.mode, kModeSys);
    EXPECT_EQ(nzcv(cpu.s.cpsr), Z | V);
    EXPECT_EQ(cpu.s.thumb, 1);
    EXPECT_EQ(cpu.s.cpsr.t, 1u);
    EXPECT_EQ(cpu.s.R[13], 0x5000u);
    EXPECT_EQ(cpu.s.R[14], 0x6000u);
    EXPECT_EQ(cpu.s.SP[kBankIrq], irq_sp);
    EXPECT_EQ(cpu.s.LR[kBankIrq], irq_lr);
}

TEST(InterpExceptions, ReturnWithoutSpsrChangesOnlyR15) {
    for (u32 mode : {kModeSys, kModeUsr}) {
        SCOPED_TRACE(mode);
        Cpu cpu;
        cpu.set_mode(mode);
        // Starting from a full copy and changing one field turns the comparison into a check that
        // no other register, bank slot or status bit moved.
        CPUState expected = cpu.s;
        expected.R[15] = 0x0800'0200;
        Interpreter::exception_return(cpu.s, 0x0800'0200);
        expect_same_state(cpu.s, expected);
        // USR and SYS have no SPSR to restore from. MRS may read slot 0 in these modes, but its
        // contents must not reach the CPSR.
        Interpreter::restore_cpsr_from_spsr(cpu.s);
        expect_same_state(cpu.s, expected);
    }
}

// An interrupt taken in THUMB user code and left with SUBS PC, LR, #4 resumes exactly where it
// struck, with the user registers, status and stack as they were.
TEST(InterpExceptions, IrqEntryAndHandlerReturnRoundTrip) {
    Cpu cpu;
    cpu.set_mode(kModeUsr);
    cpu.s.thumb = 1;
    cpu.s.cpsr.t = 1;
    set_nzcv(cpu.s.cpsr, Z | C);
    cpu.s.R[15] = 0x0800'0100;
    const CPUState before = cpu.s;

    Interpreter::enter_irq(cpu.s, 0x0800'0100);
    EXPECT_EQ(cpu.arm(0xE25E'F004, 0x18), StepStatus::exception_return);  // SUBS PC, LR, #4

    CPUState expected = before;
    // Taken from the result, so this test does not check it. The assignments after it list what a
    // round trip leaves behind: the live registers are back as they were, but the bank slots keep
    // the copies made while switching.
    expected.SP[kBankIrq] = cpu.s.SP[kBankIrq];
    expected.LR[kBankIrq] = 0x0800'0104;
    expected.SPSR[kBankIrq] = Z | C | kPsrT | kModeUsr;
    expected.SP[kBankUsr] = before.R[13];
    expected.LR[kBankUsr] = before.R[14];
    for (u32 i = 0; i < 5; ++i) expected.usr_r8_r12[i] = before.R[8 + i];
    expect_same_state(cpu.s, expected);
}

}  // namespace
}  // namespace armv4t::test
