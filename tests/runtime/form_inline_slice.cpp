// form_protocol, the inline yield test inside an open slice: generated text names the state
// its instruction runs in, and the test answers from a passed slot only for an instruction
// passed in that same state. The same bytes read as ARM and as THUMB are two instructions,
// one the slice may run and one it may not: an answer taken for the wrong state shows.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "runtime/guest_fixture.h"
// Last: its names replace the runtime calls below with the inline paths.
#include "runtime/generated_code.h"

namespace {

u32 g_full_checks = 0;
bool refusing_full_check(const gba::GbaBus&, const ArmCpuState&) {
    ++g_full_checks;
    return false;
}

// Little-endian 01 30 91 E5: THUMB adds r0,#1 (simple), ARM ldr r3,[r1,#1] (the full check).
constexpr u32 kThumbSimple = 0x08000020;
constexpr u32 kThumbSimpleWord = 0xE5913001;
// Little-endian 08 68 80 E2: ARM add r6,r0,#0x80000 (simple), THUMB ldr r0,[r1] (the full check).
constexpr u32 kArmSimple = 0x08000040;
constexpr u32 kArmSimpleWord = 0xE2806808;

class FormProtocolInlineSlice : public RuntimeTest {
protected:
    void SetUp() override {
        RuntimeTest::SetUp();
        console = std::make_unique<Console>();
        rom.assign(0x1000, 0);
        std::memcpy(rom.data() + (kThumbSimple & 0xFFF), &kThumbSimpleWord, 4);
        std::memcpy(rom.data() + (kArmSimple & 0xFFF), &kArmSimpleWord, 4);
        console->bus->rom_data = rom.data();
        console->bus->rom_size = rom.size();
        runtime_select_native_program(&fixture::kProgram);
        vantle::runtime_set_resumable_context(&context);
        vantle::runtime_install_slice_safe_check(&refusing_full_check, true);
        vantle::runtime_session_execution(true);
        vantle::runtime_session_keep_cartridge_answers();
    }
    void TearDown() override {
        vantle::runtime_session_execution(false);
        vantle::runtime_install_slice_safe_check(nullptr);
        vantle::runtime_set_resumable_context(nullptr);
        console.reset();
        RuntimeTest::TearDown();
    }

    std::unique_ptr<Console> console;
    std::vector<u8> rom;
    vantle::RuntimeArmContext context;
};

TEST_F(FormProtocolInlineSlice, PassedSlotsAnswerOnlyTheStateTheTextNames) {
    struct Case {
        const char* what;
        u32 pc;
        bool passed_thumb;  // the state the slice's test passed the instruction in
        bool asked_thumb;   // the state of the text asking (and of CPSR then)
        int answer;
        u32 full_checks;
    };
    constexpr Case kCases[] = {
        {"THUMB text where THUMB passed", kThumbSimple, true, true, 0, 0},
        {"ARM text where THUMB passed: the ARM word is a load", kThumbSimple, true, false, 1, 1},
        {"ARM text where ARM passed", kArmSimple, false, false, 0, 0},
        {"THUMB text where ARM passed: the halfword is a load", kArmSimple, false, true, 1, 1},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        g_cpu.cpsr = ARM_MODE_SYS | (c.passed_thumb ? ARM_PSR_T : 0u);
        g_cpu.R[15] = c.pc;
        g_runtime_cycles = 0;
        vantle::runtime_set_return_yield(true);
        vantle::runtime_session_begin_slice(1000);
        ASSERT_EQ((runtime_should_yield)(), 0) << "the runtime's own test passes it";
        ASSERT_EQ(g_runtime_slice_quick_until, 1000u) << "the slice answers inline from here on";

        g_cpu.cpsr = ARM_MODE_SYS | (c.asked_thumb ? ARM_PSR_T : 0u);
        g_full_checks = 0;
        const u32 epoch = g_runtime_ram_write_epoch;
        const int answer = c.asked_thumb ? runtime_should_yield_thumb() : runtime_should_yield_arm();
        EXPECT_EQ(answer, c.answer);
        EXPECT_EQ(g_full_checks, c.full_checks);
        EXPECT_EQ(g_runtime_ram_write_epoch - epoch, 1u) << "one yield test counted, inline or not";
    }
}

// A gated run's first test: the copy (2) only where the slice answers and nothing would make
// a skipped test act differently; the yield and the plain answer as the ordinary test gives
// them, each test counted once.
TEST_F(FormProtocolInlineSlice, GatedRunsOpenOnlyInsideAnOpenQuickSlice) {
    struct Case {
        const char* what;
        bool passed_before;  // the slot holds the instruction: the answer is inline
        u32 discount;
        int trace;
        u64 deadline;
        int answer;
    };
    constexpr Case kCases[] = {
        {"a passed slot inside the slice", true, 0, 0, 1000, 2},
        {"the runtime passes it first", false, 0, 0, 1000, 2},
        {"a discount makes the tick the runtime's", true, 2, 0, 1000, 0},
        {"an instruction trace sees every instruction", true, 0, 1, 1000, 0},
        {"the slice ends here", true, 0, 0, 0, 1},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        g_cpu.cpsr = ARM_MODE_SYS | ARM_PSR_T;
        g_cpu.R[15] = kThumbSimple;
        g_runtime_cycles = 0;
        vantle::runtime_session_keep_cartridge_answers();  // no slot passed yet
        vantle::runtime_set_return_yield(true);
        vantle::runtime_session_begin_slice(1000);
        if (c.passed_before) {
            ASSERT_EQ((runtime_should_yield)(), 0);
            ASSERT_EQ(g_runtime_slice_quick_until, 1000u);
        }
        g_runtime_cycles = 1000 - c.deadline;
        // As the runtime's discount restore sets them: a discounted console's tick word is 0.
        g_runtime_cycle_discount_shift = c.discount;
        g_runtime_session_ticks = c.discount == 0 ? 1u : 0u;
        g_runtime_insn_trace = c.trace;
        const u32 epoch = g_runtime_ram_write_epoch;
        const int answer = runtime_yield_gate_thumb();
        g_runtime_cycle_discount_shift = 0;
        g_runtime_session_ticks = 1;
        g_runtime_insn_trace = 0;
        EXPECT_EQ(answer, c.answer);
        EXPECT_EQ(g_runtime_ram_write_epoch - epoch, 1u) << "one yield test counted";
    }
}

TEST_F(FormProtocolInlineSlice, GatedRunsStayShutOutsideSessionExecution) {
    vantle::runtime_session_execution(false);
    g_cpu.cpsr = ARM_MODE_SYS;
    g_cpu.R[15] = kArmSimple;
    g_runtime_cycles = 0;
    EXPECT_EQ(g_runtime_slice_quick_until, 0u);
    for (int i = 0; i < 2; ++i) EXPECT_NE(runtime_yield_gate_arm(), 2);
    EXPECT_TRUE(runtime_gate_ends(runtime_gate_deadline())) << "a copy entered anyway would leave at once";
}

// In session execution the tick only moves the clock: work RAM views stay trusted across it,
// while each yield test still counts.
TEST_F(FormProtocolInlineSlice, SessionTicksLeaveTheRamWriteEpoch) {
    const u32 epoch = g_runtime_ram_write_epoch;
    const u64 cycles = g_runtime_cycles;
    runtime_tick(3);
    (runtime_tick)(4);
    EXPECT_EQ(g_runtime_cycles - cycles, 7u);
    EXPECT_EQ(g_runtime_ram_write_epoch, epoch);
}

}  // namespace
