// Cycle tables shared by the interpreter, the runtime and the emitter.
#include <gtest/gtest.h>

#include "armv4t/cycles.h"

namespace armv4t {
namespace {

TEST(Cycles, BaseCyclesByOperation) {
    // 3: branches that refill (bl.hi does not) and swi; 2: loads, ldm and swaps; 1: the rest.
    constexpr int kBase[kIrOpCount] = {
        1,                                               // undefined
        1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // data processing
        3, 3, 3, 3, 1, 3,                                // b bl bx blx bl.hi bl.lo
        2, 1, 2, 1, 2, 1, 2, 2,                          // ldr str ldrb strb ldrh strh ldrsb ldrsh
        2, 1, 2, 2,                                      // ldm stm swp swpb
        1, 1, 1, 1, 1, 1,                                // multiplies
        3, 1, 1,                                         // swi mrs msr
    };
    for (u16 n = 0; n < kIrOpCount; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(instr_cycle_base(static_cast<IrOp>(n)), kBase[n]);
    }
    EXPECT_EQ(instr_cycle_base(static_cast<IrOp>(44)), 1);
    EXPECT_EQ(instr_cycle_base(static_cast<IrOp>(0xFFFF)), 1);
}

TEST(Cycles, NonSequentialFetchAfterTransfersAndMultiplies) {
    for (u16 n = 0; n < 100; ++n) {
        SCOPED_TRACE(n);
        const bool expected = (n >= 23 && n <= 32) || (n >= 35 && n <= 40);
        EXPECT_EQ(next_fetch_nonsequential(static_cast<IrOp>(n)), expected);
    }
}

TEST(Cycles, MultiplierCyclesCountSignificantBytes) {
    struct MulCase {
        const char* what;
        u32 operand;
        bool is_signed;
        u32 base;
        int cycles;
    };
    constexpr MulCase kCases[] = {
        {"small negative, signed: one byte", 0xFFFF'FF80, true, 0, 1},
        {"small negative, unsigned: four bytes", 0xFFFF'FF80, false, 0, 4},
        {"0x100 signed: two bytes", 0x0000'0100, true, 0, 2},
        {"0x100 unsigned: two bytes", 0x0000'0100, false, 0, 2},
        {"zero", 0, false, 0, 1},
        {"0xFF unsigned", 0xFF, false, 0, 1},
        {"0xFFFF unsigned", 0xFFFF, false, 0, 2},
        {"0x10000 unsigned", 0x1'0000, false, 0, 3},
        {"0xFFFFFF unsigned", 0xFF'FFFF, false, 0, 3},
        {"0x1000000 unsigned", 0x100'0000, false, 0, 4},
        {"0xFFFF8000 signed: two bytes", 0xFFFF'8000, true, 0, 2},
        {"0xFF800000 signed: three bytes", 0xFF80'0000, true, 0, 3},
        {"0x80000000 signed: four bytes", 0x8000'0000, true, 0, 4},
        {"0xFFFFFF00 signed with mla base", 0xFFFF'FF00, true, 1, 2},
        {"0xFFFFFF00 unsigned with umull base", 0xFFFF'FF00, false, 1, 5},
        {"smlal base", 0x7FFF'FFFF, true, 2, 6},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(mul_wait_cycles(c.operand, c.is_signed, c.base), c.cycles);
    }
}

}  // namespace
}  // namespace armv4t
