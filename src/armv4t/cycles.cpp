#include "armv4t/cycles.h"

namespace armv4t {

int instr_cycle_base(IrOp op) noexcept {
    switch (op) {
    case IrOp::b:
    case IrOp::bl:
    case IrOp::bx:
    case IrOp::blx:
    case IrOp::bl_lo:
    case IrOp::swi: return 3;
    case IrOp::ldr:
    case IrOp::ldrb:
    case IrOp::ldrh:
    case IrOp::ldrsb:
    case IrOp::ldrsh:
    case IrOp::ldm:
    case IrOp::swp:
    case IrOp::swpb: return 2;
    default: return 1;
    }
}

bool next_fetch_nonsequential(IrOp op) noexcept {
    const u16 n = op_number(op);
    return (n >= 23 && n <= 32) || is_multiply(op);
}

int mul_wait_cycles(u32 operand, bool is_signed, u32 base) noexcept {
    // The multiplier stops early once the remaining high bits are all zero (or, signed, all
    // one): one internal cycle per significant byte.
    int m = 4;
    for (int bytes = 1; bytes < 4; ++bytes) {
        const u32 high = operand >> (8 * bytes);
        const u32 ones = 0xFFFF'FFFFu >> (8 * bytes);
        if (high == 0 || (is_signed && high == ones)) {
            m = bytes;
            break;
        }
    }
    return static_cast<int>(base) + m;
}

}  // namespace armv4t
