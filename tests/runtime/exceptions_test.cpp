// tests/runtime/exceptions_test.cpp: software interrupts, interrupts and exception returns
// (src/runtime/exceptions.cpp).
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/guest_fixture.h"

namespace {

using gba::GbaIo;

struct HleCall {
    u32 number;
    u32 region;
};
std::vector<HleCall> g_hle_calls;
bool g_hle_answer = true;

bool hle_hook(u32 number, u32 region) {
    g_hle_calls.push_back({number, region});
    return g_hle_answer;
}

class RuntimeExceptions : public RuntimeTest {
protected:
    void SetUp() override {
        RuntimeTest::SetUp();
        runtime_select_native_program(&fixture::kProgram);
        console = std::make_unique<Console>();
        g_hle_calls.clear();
        g_hle_answer = true;
        g_cpu.cpsr = ARM_MODE_USR;
        g_cpu.R[13] = 0x03007F00;
        g_cpu.bank_sp[3] = 0x03007FE0;  // SP_svc
        g_cpu.bank_sp[2] = 0x03007FA0;  // SP_irq
    }
    void TearDown() override {
        console.reset();
        RuntimeTest::TearDown();
    }
    std::unique_ptr<Console> console;
};

struct SwiCase {
    const char* what;
    bool thumb;
    u32 next_pc;
    u32 comment;
    bool emulated;
    u32 number;
    u32 cycles;
};

constexpr SwiCase kSwis[] = {
    {"THUMB SWI, emulated: wait + 1", true, 0x08001002, 0x0105, true, 0x05, 2 + 1},
    {"ARM SWI 0x050000, emulated: number 5", false, 0x08001004, 0x050000, true, 5, 5 + 1},
    {"THUMB SWI entered: wait + 3", true, 0x08001002, 0x0B, false, 0x0B, 2 + 3},
    {"ARM SWI from IWRAM entered: no wait", false, 0x03000104, 0x0B0000, false, 0x0B, 0 + 3},
};

TEST_F(RuntimeExceptions, SwiIsEmulatedOrEntersTheBiosVector) {
    for (const SwiCase& c : kSwis) {
        SCOPED_TRACE(c.what);
        g_hle_calls.clear();
        fixture::g_entered.clear();
        vantle::swi_ledger_clear();
        g_cpu.cpsr = ARM_MODE_USR | (c.thumb ? ARM_PSR_T : 0) | ARM_PSR_F;
        g_cpu.R[13] = 0x03007F00;
        g_cpu.R[15] = c.next_pc;
        g_hle_answer = c.emulated;
        g_bios_hle_hook = &hle_hook;
        const u64 start = g_runtime_cycles;
        runtime_swi(c.comment);
        const u32 swi_pc = c.next_pc - (c.thumb ? 2 : 4);
        ASSERT_EQ(g_hle_calls.size(), 1u);
        EXPECT_EQ(g_hle_calls[0].number, c.number);
        EXPECT_EQ(g_hle_calls[0].region, swi_pc >> 24);
        EXPECT_EQ(g_runtime_cycles - start, c.cycles);
        if (c.emulated) {
            EXPECT_EQ(g_cpu.cpsr & ARM_PSR_MODE, ARM_MODE_USR);
            EXPECT_EQ(g_cpu.R[15], c.next_pc);
            EXPECT_TRUE(fixture::g_entered.empty());
            continue;
        }
        EXPECT_EQ(fixture::entered_names(), std::vector<std::string>{"bios_swi"});
        EXPECT_EQ(g_cpu.cpsr, ARM_MODE_SVC | ARM_PSR_I | ARM_PSR_F) << "ARM state, IRQ masked, F kept";
        EXPECT_EQ(g_cpu.bank_spsr[3], ARM_MODE_USR | (c.thumb ? ARM_PSR_T : 0) | ARM_PSR_F);
        EXPECT_EQ(g_cpu.R[14], c.next_pc);
        EXPECT_EQ(g_cpu.R[13], 0x03007FE0u);
        EXPECT_EQ(g_cpu.bank_sp[0], 0x03007F00u);
        EXPECT_EQ(g_cpu.R[15], 0x08u);
        ASSERT_EQ(vantle::swi_ledger_depth(), 1u);
        // The BIOS returns: back in the caller's mode at the instruction after the SWI.
        runtime_exception_return(g_cpu.R[14]);
        EXPECT_EQ(g_cpu.cpsr, ARM_MODE_USR | (c.thumb ? ARM_PSR_T : 0) | ARM_PSR_F);
        EXPECT_EQ(g_cpu.R[15], c.next_pc);
        EXPECT_EQ(g_cpu.R[13], 0x03007F00u);
        EXPECT_EQ(g_cpu.bank_sp[3], 0x03007FE0u);
        EXPECT_EQ(vantle::swi_ledger_depth(), 0u);
    }
}

TEST_F(RuntimeExceptions, SvcReturnsAreCheckedAgainstTheLedger) {
    struct Case {
        const char* what;
        u32 target;
        u32 expect;
        bool message;
    };
    const Case cases[] = {
        {"the recorded continuation", 0x08001002, 0x08001002, false},
        {"differs only in bit 0", 0x08001003, 0x08001003, false},
        {"another address is corrected", 0x08004000, 0x08001002, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vantle::swi_ledger_clear();
        g_cpu.cpsr = ARM_MODE_USR | ARM_PSR_T;
        g_cpu.R[15] = 0x08001002;
        runtime_swi(0x01);
        testing::internal::CaptureStderr();
        runtime_exception_return(c.target);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(g_cpu.R[15], c.expect);
        EXPECT_EQ(err.find("SWI-return ledger override") != std::string::npos, c.message) << err;
    }
}

TEST_F(RuntimeExceptions, LedgerKeepsTheNewest64) {
    // 65 nested software interrupts: the outermost continuation is dropped.
    g_cpu.cpsr = ARM_MODE_USR;
    for (u32 i = 0; i < 65; ++i) {
        g_cpu.R[15] = 0x08002000 + 8 * i;
        runtime_swi(0);
    }
    EXPECT_EQ(vantle::swi_ledger_depth(), 64u);
    testing::internal::CaptureStderr();
    for (u32 i = 65; i-- > 1;) {
        g_cpu.bank_spsr[3] = ARM_MODE_SVC;
        runtime_exception_return(0x08002000 + 8 * i);
        EXPECT_EQ(g_cpu.R[15], 0x08002000 + 8 * i);
    }
    g_cpu.bank_spsr[3] = ARM_MODE_USR;
    runtime_exception_return(0x0800F000);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "inner returns match, the outermost goes unchecked";
    EXPECT_EQ(g_cpu.R[15], 0x0800F000u);
}

// The outer handler (at the vector) keeps LR and SPSR, as the BIOS does, then unmasks while
// the line is still up: the interrupt nests after its next instruction, and like generated
// code the handler asks the yield test before going on, which unwinds it to the handler loop.
// The nested level runs there, not inside the outer handler's host frame; its return resumes
// the outer handler at its next instruction (kUserIrqHandler), which returns in turn.
struct NestingLog {
    std::vector<std::string> lines;
    bool in_outer_frame = false;
    u32 outer_lr = 0;
    u32 outer_spsr = 0;
};

void handlers_that_nest(Console& console, NestingLog& log) {
    g_bios_irq_vector = [&console, &log] {
        const u32 depth = g_irq_nest_depth;
        log.lines.push_back("enter " + std::to_string(depth) + (log.in_outer_frame ? " inside the outer frame" : ""));
        if (depth == 1) {
            log.in_outer_frame = true;
            log.outer_lr = g_cpu.R[14];
            log.outer_spsr = runtime_mrs_spsr();
            runtime_msr_cpsr(g_cpu.cpsr & ~ARM_PSR_I, 1);
            g_cpu.R[15] = fixture::kUserIrqHandler;
            runtime_tick(1);
            const bool unwound = runtime_should_yield() != 0;
            log.in_outer_frame = false;
            if (unwound) return;
            log.lines.push_back("not unwound");
            return;
        }
        console.io.write16(0x202, 0xFFFF);
        log.lines.push_back("return " + std::to_string(depth));
        runtime_exception_return(g_cpu.R[14] - 4);
    };
    fixture::g_user_irq_handler = [&log] {
        log.lines.push_back("return " + std::to_string(g_irq_nest_depth));
        runtime_msr_spsr(log.outer_spsr, 0xF);
        g_cpu.R[14] = log.outer_lr;
        runtime_exception_return(g_cpu.R[14] - 4);
    };
}

TEST_F(RuntimeExceptions, InterruptInsideAHandlerNestsWithoutHostRecursion) {
    NestingLog log;
    handlers_that_nest(*console, log);
    g_cpu.R[15] = 0x08000100;
    g_cpu.R[0] = 11;
    g_cpu.R[12] = 12;
    console->raise_irq(GbaIo::kIrqVBlank);
    runtime_tick(1);
    EXPECT_EQ(log.lines, (std::vector<std::string>{"enter 1", "enter 2", "return 2", "return 1"}));
    EXPECT_EQ(g_runtime_irq_entries, 2u);
    EXPECT_EQ(g_runtime_irq_max_depth, 2u);
    EXPECT_EQ(g_irq_nest_depth, 0u);
    EXPECT_EQ(g_irq_iret_depth, 0u);
    EXPECT_EQ(g_cpu.cpsr, ARM_MODE_USR);
    EXPECT_EQ(g_cpu.R[15], 0x08000100u);
    EXPECT_EQ(g_cpu.R[13], 0x03007F00u);
    EXPECT_EQ(g_cpu.R[0], 11u);
    EXPECT_EQ(g_cpu.R[12], 12u);
    EXPECT_EQ(runtime_should_yield(), 0) << "no suspension is left behind";
}

// A direct start (no BIOS image) takes an interrupt with the BIOS's own entry: R0-R3, R12 and
// LR pushed on the IRQ stack, the handler at 0x03007FFC called in ARM state with R0 =
// 0x04000000 and LR at the exit, whose pops and SUBS PC, LR, #4 end the interrupt.
TEST_F(RuntimeExceptions, DirectStartTakesAnInterruptAsTheBiosDoes) {
    console->bios.loaded = false;
    bus_write_u32(0x03007FFC, fixture::kUserIrqHandler);
    u32 seen_r0 = 0, seen_lr = 0, seen_sp = 0, seen_cpsr = 0;
    std::vector<u32> stack;
    fixture::g_user_irq_handler = [&] {
        seen_r0 = g_cpu.R[0], seen_lr = g_cpu.R[14], seen_sp = g_cpu.R[13], seen_cpsr = g_cpu.cpsr;
        for (u32 i = 0; i < 6; ++i) stack.push_back(bus_read_u32(seen_sp + 4 * i));
        g_cpu.R[0] = 0xDEAD, g_cpu.R[3] = 0xBEEF, g_cpu.R[12] = 0xCAFE;
        g_cpu.R[15] = g_cpu.R[14];  // bx lr
    };
    g_cpu.cpsr = ARM_MODE_USR | ARM_PSR_T;
    for (u32 r = 0; r < 4; ++r) g_cpu.R[r] = r + 1;
    g_cpu.R[12] = 12;
    g_cpu.R[14] = 0x08000055;
    g_cpu.R[15] = 0x08000100;
    const u64 start = g_runtime_cycles;
    runtime_irq(0x08000100);
    EXPECT_EQ(seen_r0, 0x04000000u);
    EXPECT_EQ(seen_lr, 0x138u) << "the BIOS's exit";
    EXPECT_EQ(seen_cpsr, ARM_MODE_IRQ | ARM_PSR_I);
    EXPECT_EQ(seen_sp, 0x03007FA0u - 24);
    EXPECT_EQ(stack, (std::vector<u32>{1, 2, 3, 4, 12, 0x08000104}));
    EXPECT_EQ(g_cpu.cpsr, ARM_MODE_USR | ARM_PSR_T);
    EXPECT_EQ(g_cpu.R[15], 0x08000100u);
    EXPECT_EQ(std::vector<u32>(g_cpu.R, g_cpu.R + 4), (std::vector<u32>{1, 2, 3, 4}));
    EXPECT_EQ(g_cpu.R[12], 12u);
    EXPECT_EQ(g_cpu.R[14], 0x08000055u);
    EXPECT_EQ(g_cpu.bank_sp[2], 0x03007FA0u);
    EXPECT_EQ(g_irq_nest_depth, 0u);
    // The BIOS's eight instructions as the interpreter costs them: b, stmfd of six, mov, add,
    // ldr pc with the refill at the cartridge handler, then ldmfd of six and subs pc with the
    // refill at the THUMB return address, at the power-on wait states.
    EXPECT_EQ(g_runtime_cycles - start, 46u);
}

// With a BIOS image, the undefined instruction of generated code takes its exception: UND
// mode, LR the next instruction, SPSR the old status, the entry's cycles, then the vector.
TEST_F(RuntimeExceptions, UndefinedInstructionEntersItsVectorWithABiosImage) {
    g_cpu.cpsr = ARM_MODE_SYS | ARM_PSR_T;
    g_cpu.R[15] = 0x08000200;
    const u64 start = g_runtime_cycles;
    runtime_unimplemented_op("undefined", 0x08000200);
    EXPECT_EQ(g_cpu.cpsr, ARM_MODE_UND | ARM_PSR_I);
    EXPECT_EQ(g_cpu.R[14], 0x08000202u);
    EXPECT_EQ(g_cpu.bank_spsr[5], ARM_MODE_SYS | ARM_PSR_T);
    EXPECT_EQ(g_runtime_cycles - start, g_runtime_waits.S16[8] + 3u);
    EXPECT_EQ(g_selfheal.misses, std::vector<u32>{0x04}) << "dispatched to the vector";
}

TEST_F(RuntimeExceptions, UndefinedInstructionStopsWithoutABiosImage) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    console->bios.loaded = false;
    EXPECT_DEATH(runtime_unimplemented_op("undefined", 0x08000200), "unimplemented op undefined at pc=0x08000200");
}

TEST_F(RuntimeExceptions, HandlerLoopDispatchesUntilTheReturn) {
    // The BIOS vector jumps to the game's handler, which returns from the interrupt; the call
    // chain of the interrupted code stays below the handler's floor.
    runtime_call_push_return(0x08000F00);
    g_bios_irq_vector = [] { g_cpu.R[15] = fixture::kUserIrqHandler; };
    u32 floor_in_handler = 99;
    fixture::g_user_irq_handler = [&] {
        floor_in_handler = runtime_call_stack_floor();
        EXPECT_EQ(runtime_call_should_return(0x08000F00), 0) << "the interrupted chain is out of reach";
        runtime_exception_return(g_cpu.R[14] - 4);
    };
    g_cpu.R[15] = 0x08000100;
    runtime_irq(0x08000100);
    EXPECT_EQ(fixture::entered_names(), (std::vector<std::string>{"bios_irq", "user_irq"}));
    EXPECT_EQ(floor_in_handler, 1u);
    EXPECT_EQ(runtime_call_stack_floor(), 0u);
    EXPECT_EQ(runtime_call_stack_depth(), 1u);
    EXPECT_EQ(g_cpu.R[15], 0x08000100u);
}

TEST_F(RuntimeExceptions, HandlerLoopStepsThroughTheInterpreterWhenForced) {
    g_force_interp = 1;
    u32 steps = 0;
    g_selfheal.on_forced_step = [&] {
        if (++steps == 3) runtime_note_interpreted_exception_return(ARM_MODE_IRQ);
    };
    runtime_irq(0x08000100);
    EXPECT_EQ(g_selfheal.forced_steps, 3u);
    EXPECT_TRUE(fixture::g_entered.empty());
    EXPECT_EQ(g_irq_nest_depth, 0u);
}

TEST_F(RuntimeExceptions, HandlerThatNeverReturnsIsAbandoned) {
    fixture::g_record_entries = false;
    testing::internal::CaptureStderr();
    g_cpu.R[0] = 5;
    runtime_irq(0x08000100);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("runtime_irq: handler at depth 1 did not iret after 4000000 dispatches"), std::string::npos)
        << err;
    EXPECT_EQ(fixture::g_entry_count, 4'000'000u);
    EXPECT_EQ(g_irq_nest_depth, 0u);
    EXPECT_EQ(g_cpu.R[0], 5u);
    EXPECT_EQ(g_cpu.cpsr & ARM_PSR_MODE, ARM_MODE_IRQ) << "the guest goes on in the state the handler left";
}

TEST_F(RuntimeExceptions, ExceptionReturnByMode) {
    // USR: a plain jump.
    g_cpu.cpsr = ARM_MODE_USR;
    runtime_exception_return(0x08000200);
    EXPECT_EQ(g_cpu.R[15], 0x08000200u);
    EXPECT_EQ(g_cpu.cpsr, ARM_MODE_USR);

    // FIQ to SYS: R8-R14 of FIQ go to their bank, the other modes' come back.
    g_cpu.cpsr = ARM_MODE_FIQ;
    for (u32 r = 8; r < 15; ++r) g_cpu.R[r] = 0xF0 + r;
    for (u32 i = 0; i < 5; ++i) g_cpu.usr_r8_r12[i] = 0x80 + i;
    g_cpu.bank_sp[0] = 0x03007F00;
    g_cpu.bank_spsr[1] = ARM_MODE_SYS | ARM_PSR_T;
    runtime_exception_return(0x08000300);
    EXPECT_EQ(g_cpu.cpsr, ARM_MODE_SYS | ARM_PSR_T);
    EXPECT_EQ(g_cpu.R[8], 0x80u);
    EXPECT_EQ(g_cpu.R[13], 0x03007F00u);
    EXPECT_EQ(g_cpu.fiq_r8_r12[0], 0xF8u);
    EXPECT_EQ(g_cpu.bank_sp[1], 0xFDu);
    EXPECT_EQ(g_cpu.R[15], 0x08000300u);
    EXPECT_EQ(g_irq_iret_depth, 0u);

    // IRQ: ends the handler loop of the current depth.
    g_irq_nest_depth = 3;
    g_cpu.cpsr = ARM_MODE_IRQ;
    g_cpu.bank_spsr[2] = ARM_MODE_USR;
    runtime_exception_return(0x08000400);
    EXPECT_EQ(g_irq_iret_depth, 3u);
}

// Generated code ticks an exception return before the status comes back, so the tick's
// interrupt check still sees I set; an interrupt that the restored status lets in is taken
// before the next instruction all the same, as the interpreter takes it.
struct PendingAtReturnCase {
    const char* what;
    u32 mode;
    u32 spsr;
    bool in_handler;  // the return ends an interrupt handler the runtime runs
    u32 entries;      // interrupt entries in all
};

constexpr PendingAtReturnCase kPendingAtReturn[] = {
    {"IRQ return with the line still up: entered again at once", ARM_MODE_IRQ, ARM_MODE_USR, true, 2},
    {"SVC return to unmasked code: entered", ARM_MODE_SVC, ARM_MODE_USR, false, 1},
    {"SVC return to masked code: not entered", ARM_MODE_SVC, ARM_MODE_USR | ARM_PSR_I, false, 0},
};

TEST_F(RuntimeExceptions, PendingInterruptIsTakenRightAfterTheReturn) {
    for (const PendingAtReturnCase& c : kPendingAtReturn) {
        SCOPED_TRACE(c.what);
        g_runtime_irq_entries = 0;
        fixture::g_entered.clear();
        std::vector<u32> returns_to;
        // The handler acknowledges nothing the first time (the line stays up), then everything.
        g_bios_irq_vector = [this, &returns_to] {
            returns_to.push_back(g_cpu.R[14] - 4);
            if (returns_to.size() > 1) console->io.write16(0x202, 0xFFFF);
            runtime_exception_return(g_cpu.R[14] - 4);
        };
        console->raise_irq(GbaIo::kIrqVBlank);
        if (c.in_handler) {
            g_cpu.cpsr = ARM_MODE_USR;
            g_cpu.R[15] = 0x08000100;
            runtime_tick(1);
            EXPECT_EQ(returns_to, (std::vector<u32>{0x08000100, 0x08000100}));
        } else {
            g_cpu.cpsr = c.mode;
            g_cpu.bank_spsr[3] = c.spsr;
            returns_to.push_back(0);  // no entry of its own: the first one acknowledges
            runtime_exception_return(0x08000200);
            EXPECT_EQ(returns_to.size(), 1 + c.entries);
            EXPECT_EQ(returns_to.back(), c.entries != 0 ? 0x08000200u : 0u);
            console->io.write16(0x202, 0xFFFF);
        }
        EXPECT_EQ(g_runtime_irq_entries, c.entries);
        EXPECT_EQ(g_irq_nest_depth, 0u);
        EXPECT_EQ(g_cpu.cpsr, c.spsr);
        EXPECT_EQ(g_cpu.R[15], c.in_handler ? 0x08000100u : 0x08000200u);
        EXPECT_EQ(runtime_should_yield(), 0) << "no suspension is left behind";
    }
}

TEST_F(RuntimeExceptions, RestoreCpsrFromSpsrSwitchesBanksButNotThePc) {
    g_cpu.cpsr = ARM_MODE_USR;
    runtime_restore_cpsr_from_spsr();
    EXPECT_EQ(g_cpu.cpsr, ARM_MODE_USR);
    g_cpu.cpsr = ARM_MODE_IRQ;
    g_cpu.R[13] = 0x03007FA0;
    g_cpu.bank_sp[0] = 0x03007F00;
    g_cpu.bank_spsr[2] = ARM_MODE_SYS | ARM_PSR_C;
    g_cpu.R[15] = 0x1234;
    runtime_restore_cpsr_from_spsr();
    EXPECT_EQ(g_cpu.cpsr, ARM_MODE_SYS | ARM_PSR_C);
    EXPECT_EQ(g_cpu.R[13], 0x03007F00u);
    EXPECT_EQ(g_cpu.bank_sp[2], 0x03007FA0u);
    EXPECT_EQ(g_cpu.R[15], 0x1234u);
}

struct RefillCase {
    const char* what;
    u32 cpsr;
    u32 spsr_irq;
    u32 target;
    u32 cycles;
};

constexpr RefillCase kRefills[] = {
    {"IRQ return to THUMB cartridge code: N16 + S16", ARM_MODE_IRQ, ARM_MODE_USR | ARM_PSR_T, 0x08000100, 4 + 2},
    {"IRQ return to ARM cartridge code: N32 + S32", ARM_MODE_IRQ, ARM_MODE_USR, 0x08000100, 7 + 5},
    {"ARM EWRAM", ARM_MODE_IRQ, ARM_MODE_SYS, 0x02000000, 5 + 5},
    {"USR reads T from CPSR", ARM_MODE_USR | ARM_PSR_T, ARM_MODE_USR, 0x02000000, 2 + 2},
    {"above the address space: nothing", ARM_MODE_IRQ, ARM_MODE_USR, 0x10000000, 0},
};

TEST_F(RuntimeExceptions, ReturnRefillCostsTheTargetsFetches) {
    for (const RefillCase& c : kRefills) {
        SCOPED_TRACE(c.what);
        g_cpu.cpsr = c.cpsr;
        g_cpu.bank_spsr[2] = c.spsr_irq;
        EXPECT_EQ(runtime_exception_return_refill(c.target), c.cycles);
    }
}

TEST_F(RuntimeExceptions, InterpretedReturnsEndHandlersAndCheckTheLedger) {
    g_irq_nest_depth = 2;
    runtime_note_interpreted_exception_return(ARM_MODE_IRQ);
    EXPECT_EQ(g_irq_iret_depth, 2u);
    vantle::swi_ledger_push(0x08000102, 0x08000100);
    g_cpu.R[15] = 0x08000500;
    testing::internal::CaptureStderr();
    runtime_note_interpreted_exception_return(ARM_MODE_SVC);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("ledger override"), std::string::npos);
    EXPECT_EQ(g_cpu.R[15], 0x08000102u);
}

TEST_F(RuntimeExceptions, ResumableInterruptsSuspendAndResume) {
    vantle::RuntimeArmContext context;
    vantle::runtime_set_resumable_context(&context);
    vantle::runtime_set_return_yield(true);
    g_cpu.R[0] = 10;
    g_cpu.R[12] = 12;
    runtime_call_push_return(0x08000F00);
    runtime_irq(0x08000100);
    ASSERT_EQ(context.irq_continuations.size(), 1u);
    EXPECT_EQ(context.irq_continuations[0].r0_r3[0], 10u);
    EXPECT_EQ(context.irq_continuations[0].call_depth, 1u);
    EXPECT_TRUE(vantle::session_state().dispatch_suspended);
    EXPECT_EQ(vantle::session_state().suspended_pc, 0x18u);
    EXPECT_EQ(g_irq_nest_depth, 1u) << "the depth stays raised until the return";
    EXPECT_TRUE(fixture::g_entered.empty());

    // The session runs the handler one slice at a time; its return resumes the interrupted code.
    vantle::runtime_set_return_yield(true);
    g_cpu.R[0] = 99;
    runtime_call_push_return(0x08000A10);
    runtime_exception_return(0x08000100);
    EXPECT_TRUE(context.irq_continuations.empty());
    EXPECT_EQ(g_cpu.R[0], 10u);
    EXPECT_EQ(g_cpu.R[12], 12u);
    EXPECT_EQ(runtime_call_stack_depth(), 1u);
    EXPECT_EQ(runtime_call_stack_floor(), 0u);
    EXPECT_EQ(g_irq_nest_depth, 0u);
    EXPECT_EQ(vantle::session_state().suspended_pc, 0x08000100u);

    // A return from IRQ mode with nothing to resume is an error of the session.
    g_cpu.cpsr = ARM_MODE_IRQ;
    EXPECT_THROW(runtime_exception_return(0x08000100), std::logic_error);
}

}  // namespace
