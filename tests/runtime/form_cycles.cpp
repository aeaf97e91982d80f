// form_cycles: the worked charges of generated code, as hand-written frames in both builds of
// form_cases.c, against the numbers the cost rules give; the reference interpreter charges the
// same instruction bytes at the same address the same.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "armv4t/arm_decoder.h"
#include "armv4t/interpreter.h"
#include "armv4t/thumb_decoder.h"
#include "runtime/form_cases.h"
#include "runtime/guest_fixture.h"
#include "runtime/interp_state.h"

namespace {

struct Charge {
    const char* name;
    void (*inline_frame)();
    void (*plain_frame)();
    u32 address;
    bool thumb;
    u32 opcode;
    u16 waitcnt;
    std::function<void()> setup;  // registers and memory, after the wait states are set
    std::function<u64()> expected;
};

#define FRAMES(name) &form_inline_##name, &form_plain_##name

class FormCycles : public RuntimeTest {
protected:
    // The console afresh with the case's wait states and registers.
    void prepare(const Charge& c) {
        console.reset();
        reset_runtime();
        console = std::make_unique<Console>();
        bus_write_u16(0x04000204, c.waitcnt);
        g_cpu.cpsr = ARM_MODE_USR | (c.thumb ? ARM_PSR_T : 0u);
        g_cpu.R[15] = c.address;
        if (c.setup) c.setup();
    }
    u64 frame_charge(const Charge& c, void (*frame)()) {
        prepare(c);
        const u64 start = g_runtime_cycles;
        frame();
        return g_runtime_cycles - start;
    }
    u64 interpreter_charge(const Charge& c) {
        prepare(c);
        armv4t::CPUState s;
        vantle::load_arm_cpu_into_interp(g_cpu, s);
        s.R[15] = c.address;
        const armv4t::Instr in = c.thumb ? armv4t::ThumbDecoder::decode(static_cast<u16>(c.opcode), c.address)
                                         : armv4t::ArmDecoder::decode(c.opcode, c.address);
        u32 cycles = 0;
        armv4t::Interpreter::step(s, *console->bus, in, &cycles);
        return cycles;
    }
    void TearDown() override {
        console.reset();
        RuntimeTest::TearDown();
    }
    std::unique_ptr<Console> console;
};

constexpr u16 kRom31 = 0x0014;            // ROM first access 3, sequential 1
constexpr u16 kRom31Prefetch = 0x4014;    // the same with the prefetch buffer on
constexpr u16 kRom41Prefetch = 0x4010;    // ROM 4/1, prefetch on

std::vector<Charge> charges() {
    return {
        {"THUMB ALU in ROM", FRAMES(cyc_alu_rom), 0x08006000, true, 0x3001, kRom31, {}, [] { return u64{2}; }},
        {"THUMB ALU in IWRAM", FRAMES(cyc_alu_iwram), 0x03006000, true, 0x3001, kRom31, {}, [] { return u64{1}; }},
        {"taken THUMB branch from ROM to ROM", FRAMES(cyc_b_rom), 0x08006010, true, 0xE076, kRom31, {},
         [] { return u64{3 + 3 + 2 * 1}; }},
        {"THUMB beq taken", FRAMES(cyc_beq_rom), 0x08006012, true, 0xD075, kRom31,
         [] { g_cpu.cpsr |= ARM_PSR_Z; }, [] { return u64{8}; }},
        {"THUMB beq not taken", FRAMES(cyc_beq_rom), 0x08006012, true, 0xD075, kRom31, {}, [] { return u64{2}; }},
        {"BX from ROM to an odd IWRAM address", FRAMES(cyc_bx_rom), 0x08006020, true, 0x4710, kRom31,
         [] { g_cpu.R[2] = 0x03000101; }, [] { return u64{3} + g_runtime_waits.s16[8]; }},
        {"BX from ROM to 0x10000000 and above", FRAMES(cyc_bx_rom), 0x08006020, true, 0x4710, kRom31,
         [] { g_cpu.R[2] = 0x10000001; }, [] { return u64{3} + g_runtime_waits.s16[8]; }},
        {"word load from IWRAM, prefetch off", FRAMES(cyc_ldr_rom), 0x08006030, true, 0x6808, kRom31,
         [] { g_cpu.R[1] = 0x03000010; }, [] { return u64{2} + g_runtime_waits.n16[8] + 1; }},
        // With the buffer on and empty: during the access and the internal cycle (2 cycles) it
        // fetches the next opcode, which then costs 1 cycle instead of 1 + N16.
        {"word load from IWRAM, prefetch on", FRAMES(cyc_ldr_rom), 0x08006030, true, 0x6808, kRom31Prefetch,
         [] { g_cpu.R[1] = 0x03000010; }, [] { return u64{2 + 3 + 1 - 3}; }},
        {"word load from ROM: the buffer empties with no fetch in progress", FRAMES(cyc_ldr_rom), 0x08006030, true, 0x6808, kRom31Prefetch,
         [] { g_cpu.R[1] = 0x08000010; },
         [] { return u64{2} + g_runtime_waits.n16[8] + runtime_mem_cycles(0x08000010, 4, 0); }},
        {"multiply by 0xFFFFFF80: one internal cycle", FRAMES(cyc_muls_iwram), 0x03006040, true, 0x4348, kRom31,
         [] { g_cpu.R[0] = g_cpu.R[1] = 0xFFFFFF80; }, [] { return u64{1 + 1}; }},
        {"multiply by 0x00012345: three internal cycles", FRAMES(cyc_muls_iwram), 0x03006040, true, 0x4348, kRom31,
         [] { g_cpu.R[0] = g_cpu.R[1] = 0x00012345; }, [] { return u64{1 + 3}; }},
        {"ARM store in ROM whose condition fails", FRAMES(cyc_streq_rom), 0x08006050, false, 0x05810000, kRom31,
         [] { g_cpu.R[1] = 0x03000020; }, [] { return u64{1} + g_runtime_waits.s32[8]; }},
        {"ARM store in ROM whose condition passes", FRAMES(cyc_streq_rom), 0x08006050, false, 0x05810000, kRom31,
         [] {
             g_cpu.R[1] = 0x03000020;
             g_cpu.cpsr |= ARM_PSR_Z;
         },
         [] { return u64{1} + g_runtime_waits.n32[8] + 1; }},
        // 5 + 2, then the 3 cycles of read, write and internal cycle leave one halfword in the
        // buffer and the second half-fetched: the fetch after costs 1, not 1 + S32 (4).
        {"ARM swap in ROM on IWRAM data, ROM 4/1 with prefetch", FRAMES(cyc_swp_rom), 0x08006060, false, 0xE1010090,
         kRom41Prefetch, [] { g_cpu.R[1] = 0x03000030; }, [] { return u64{5 + 2 - 3}; }},
    };
}

TEST_F(FormCycles, WorkedChargesInBothBuildsAndTheInterpreter) {
    for (const Charge& c : charges()) {
        SCOPED_TRACE(c.name);
        const u64 inline_charge = frame_charge(c, c.inline_frame);
        const u64 expected = c.expected();
        EXPECT_EQ(inline_charge, expected) << "inline build";
        EXPECT_EQ(frame_charge(c, c.plain_frame), expected) << "plain build";
        EXPECT_EQ(interpreter_charge(c), expected) << "interpreter";
    }
}

TEST_F(FormCycles, SwapTakesOneCorrectionForItsWholeAccess) {
    const Charge swap = charges().back();
    prepare(swap);
    const u32 mem = runtime_mem_cycles(0x03000030, 4, 0);
    s32 charge = static_cast<s32>(2 + g_runtime_waits.s32[8] + 2 * mem);
    charge += runtime_prefetch_stall_delta(2 * mem + 1, 0x08006060 | WAIT_TABLE_PREFETCH_PLAIN_AFTER, 0);
    EXPECT_EQ(charge, 4);
}

TEST_F(FormCycles, TemplateFetchWaitsComeFromTheRegionOfItsBase) {
    for (const u32 base : {0x02000000u, 0x03000000u}) {
        SCOPED_TRACE(base);
        const Charge c{"template", FRAMES(cyc_alu_template), base, true, 0x3001, kRom31, {}, {}};
        for (void (*frame)() : {c.inline_frame, c.plain_frame}) {
            prepare(c);
            g_runtime_native_ram_base = base;
            const u64 start = g_runtime_cycles;
            frame();
            EXPECT_EQ(g_runtime_cycles - start, 1u + g_runtime_waits.s16[base >> 24]);
        }
        EXPECT_EQ(interpreter_charge(c), 1u + g_runtime_waits.s16[base >> 24]);
    }
}

}  // namespace
