// Multiplies: MUL, MLA and the four long forms. The multiplier array stops early on the
// multiplier operand's leading zero (or, signed, all-one) bytes; those internal cycles are the
// step's work and run alongside the cartridge prefetch. With S, N and Z are set from the whole
// result and C and V are left as they were.
#include "armv4t/cycles.h"
#include "armv4t/interp_internal.h"

namespace armv4t::interp {

namespace {

ExecResult multiply_timing(Bus& bus, const Instr& in, int m) noexcept {
    return {StepStatus::executed, m, prefetch_delta(bus, m, in, 0)};
}

}  // namespace

ExecResult exec_mul(CPUState& s, Bus& bus, const Instr& in) noexcept {
    const u32 a = Interpreter::read_reg(s, in.rm, in);
    const u32 b = Interpreter::read_reg(s, in.rs, in);
    const u32 result = a * b;
    s.R[in.rd & 15u] = result;
    if (in.set_flags) set_nz(s, result);
    // THUMB MUL Rd, Rs runs as ARM MUL Rd, Rs, Rd: the multiplier operand is Rd (`rm`).
    return multiply_timing(bus, in, mul_wait_cycles(in.thumb ? a : b, true, 0));
}

ExecResult exec_mla(CPUState& s, Bus& bus, const Instr& in) noexcept {
    const u32 a = Interpreter::read_reg(s, in.rm, in);
    const u32 b = Interpreter::read_reg(s, in.rs, in);
    const u32 result = a * b + Interpreter::read_reg(s, in.rn, in);
    s.R[in.rd & 15u] = result;
    if (in.set_flags) set_nz(s, result);
    return multiply_timing(bus, in, mul_wait_cycles(b, true, 1));
}

// `rn` receives the low word and `rd` the high word (written last, so it wins when they
// name the same register).
template <IrOp Op>
ExecResult exec_multiply_long(CPUState& s, Bus& bus, const Instr& in) noexcept {
    constexpr bool kSigned = Op == IrOp::smull || Op == IrOp::smlal;
    constexpr bool kAccumulate = Op == IrOp::umlal || Op == IrOp::smlal;
    const u32 a = Interpreter::read_reg(s, in.rm, in);
    const u32 b = Interpreter::read_reg(s, in.rs, in);
    u64 result;
    if constexpr (kSigned) {
        result = static_cast<u64>(s64{static_cast<s32>(a)} * s64{static_cast<s32>(b)});
    } else {
        result = u64{a} * u64{b};
    }
    if constexpr (kAccumulate) {
        const u64 hi = Interpreter::read_reg(s, in.rd, in);
        const u64 lo = Interpreter::read_reg(s, in.rn, in);
        result += (hi << 32) | lo;
    }
    s.R[in.rn & 15u] = static_cast<u32>(result);
    s.R[in.rd & 15u] = static_cast<u32>(result >> 32);
    if (in.set_flags) {
        s.cpsr.n = static_cast<u32>(result >> 63);
        s.cpsr.z = result == 0 ? 1u : 0u;
    }
    return multiply_timing(bus, in, mul_wait_cycles(b, kSigned, kAccumulate ? 2u : 1u));
}

template ExecResult exec_multiply_long<IrOp::umull>(CPUState&, Bus&, const Instr&) noexcept;
template ExecResult exec_multiply_long<IrOp::umlal>(CPUState&, Bus&, const Instr&) noexcept;
template ExecResult exec_multiply_long<IrOp::smull>(CPUState&, Bus&, const Instr&) noexcept;
template ExecResult exec_multiply_long<IrOp::smlal>(CPUState&, Bus&, const Instr&) noexcept;

}  // namespace armv4t::interp
