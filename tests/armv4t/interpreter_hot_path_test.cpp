// The interpreter runs once per interpreted guest instruction: a loop of decode and step over a
// small program must not allocate, and the step cannot throw.
#include <gtest/gtest.h>

#include <utility>

#include "alloc_counter.h"
#include "interp_fixture.h"

namespace armv4t::test {
namespace {

static_assert(noexcept(Interpreter::step(std::declval<CPUState&>(), std::declval<Bus&>(),
                                         std::declval<const Instr&>(), nullptr)));

// A THUMB loop at kRam touching every family: ALU, load, store, multiply, push/pop, branches.
constexpr u16 kProgram[] = {
    0x2064,  // 00: mov r0, #100
    0x6811,  // 02: ldr r1, [r2]
    0x3101,  // 04: add r1, #1
    0x6011,  // 06: str r1, [r2]
    0x4349,  // 08: mul r1, r1
    0xB402,  // 0A: push {r1}
    0xBC02,  // 0C: pop {r1}
    0x3801,  // 0E: sub r0, #1
    0xD1F7,  // 10: bne 02
    0xE7F5,  // 12: b 00
};

TEST(InterpHotPath, SteppingAllocatesNothing) {
    Cpu cpu;
    for (u32 i = 0; i < std::size(kProgram); ++i) cpu.bus.write16(kRam + 2 * i, kProgram[i]);
    cpu.s.R[2] = kRam + 0x100;
    cpu.s.R[13] = kRam + 0x200;
    cpu.s.R[15] = kRam;
    cpu.s.thumb = 1;
    cpu.s.cpsr.t = 1;

    u64 total_cycles = 0;
    g_allocations = 0;
    g_counting = true;
    for (int n = 0; n < 200'000; ++n) {
        const u32 pc = cpu.s.R[15];
        const Instr in = cpu.s.thumb ? ThumbDecoder::decode(cpu.bus.read16(pc), pc)
                                     : ArmDecoder::decode(cpu.bus.read32(pc), pc);
        u32 cycles = 0;
        if (Interpreter::step(cpu.s, cpu.bus, in, &cycles) > StepStatus::exception_return) break;
        total_cycles += cycles;
    }
    g_counting = false;
    EXPECT_EQ(g_allocations.load(), 0);
    EXPECT_GT(total_cycles, 200'000u);
    EXPECT_NE(cpu.word_at(kRam + 0x100), 0u) << "the loop ran";
}

}  // namespace
}  // namespace armv4t::test
