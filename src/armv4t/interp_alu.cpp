// Data processing (ops 1-16): the shifter operand, the sixteen operations and their flags, and
// the writes of R15 (a branch, or an exception return when S is set in a privileged mode).
#include "armv4t/interp_internal.h"

namespace armv4t::interp {

namespace {

// R15 as an operand. ARM reads pc + 8, or pc + 12 when a register-specified shift costs the
// extra cycle first; THUMB reads pc + 4, word-aligned for the ADD Rd, PC, #imm form.
u32 first_operand(const CPUState& s, const Instr& in) noexcept {
    const u32 r = in.rn & 15u;
    if (r != 15) return s.R[r];
    if (in.thumb) return in.op2.is_reg ? in.pc + 4 : (in.pc + 4) & ~3u;
    return in.pc + (in.op2.is_reg && in.op2.shift_by_reg ? 12u : 8u);
}

Shifted second_operand(const CPUState& s, const Instr& in) noexcept {
    const Op2& o = in.op2;
    const u32 c = s.cpsr.c;
    if (!o.is_reg) return {o.imm, o.imm_carry == kCarryUnchanged ? c : (o.imm_carry & 1u)};
    const bool by_reg = o.shift_by_reg != 0;
    const u32 pc_read = in.pc + (in.thumb ? 4u : (by_reg ? 12u : 8u));
    const u32 rm = o.rm & 15u;
    const u32 b = rm == 15 ? pc_read : s.R[rm];
    u32 amount = o.shift_amount;
    if (by_reg) {
        const u32 rs = o.shift_amount & 15u;
        amount = (rs == 15 ? in.pc + 12 : s.R[rs]) & 0xFFu;
    }
    return shift(b, o.shift, amount, by_reg, c);
}

struct AddResult {
    u32 value;
    u32 carry;
    u32 overflow;
};

// a + b + carry_in with the carry out of bit 31 and the signed overflow. Subtractions are
// a + NOT b + 1 (or + C), so their carry means "no borrow".
inline AddResult add_with_carry(u32 a, u32 b, u32 carry_in) noexcept {
    const u64 wide = u64{a} + u64{b} + u64{carry_in};
    const u32 r = static_cast<u32>(wide);
    return {r, static_cast<u32>(wide >> 32), ((~(a ^ b) & (a ^ r)) >> 31)};
}

constexpr bool is_logical(IrOp op) {
    return op == IrOp::and_ || op == IrOp::eor || op == IrOp::tst || op == IrOp::teq ||
           op == IrOp::orr || op == IrOp::mov || op == IrOp::bic || op == IrOp::mvn;
}

constexpr bool reads_rn(IrOp op) { return op != IrOp::mov && op != IrOp::mvn; }

template <IrOp Op>
AddResult arithmetic(u32 x, u32 y, u32 c) noexcept {
    if constexpr (Op == IrOp::add || Op == IrOp::cmn) return add_with_carry(x, y, 0);
    if constexpr (Op == IrOp::adc) return add_with_carry(x, y, c);
    if constexpr (Op == IrOp::sub || Op == IrOp::cmp) return add_with_carry(x, ~y, 1);
    if constexpr (Op == IrOp::sbc) return add_with_carry(x, ~y, c);
    if constexpr (Op == IrOp::rsb) return add_with_carry(y, ~x, 1);
    if constexpr (Op == IrOp::rsc) return add_with_carry(y, ~x, c);
}

template <IrOp Op>
u32 logical(u32 x, u32 y) noexcept {
    if constexpr (Op == IrOp::and_ || Op == IrOp::tst) return x & y;
    if constexpr (Op == IrOp::eor || Op == IrOp::teq) return x ^ y;
    if constexpr (Op == IrOp::orr) return x | y;
    if constexpr (Op == IrOp::mov) return y;
    if constexpr (Op == IrOp::bic) return x & ~y;
    if constexpr (Op == IrOp::mvn) return ~y;
}

}  // namespace

template <IrOp Op>
ExecResult exec_data_processing(CPUState& s, Bus&, const Instr& in) noexcept {
    const Shifted y = second_operand(s, in);
    const u32 x = reads_rn(Op) ? first_operand(s, in) : 0u;
    u32 result;
    u32 carry;
    u32 overflow = s.cpsr.v;
    if constexpr (is_logical(Op)) {
        result = logical<Op>(x, y.value);
        carry = y.carry;
    } else {
        const AddResult a = arithmetic<Op>(x, y.value, s.cpsr.c);
        result = a.value;
        carry = a.carry;
        overflow = a.overflow;
    }
    const auto write_flags = [&] {
        set_nz(s, result);
        s.cpsr.c = carry;
        s.cpsr.v = overflow;
    };

    const u32 rd = in.rd & 15u;
    if constexpr (is_compare(Op)) {
        // The ARM compare-into-R15 form is a relic of the 26-bit status: in a mode with an
        // SPSR the ARM7TDMI copies the SPSR into the CPSR instead of setting the flags. It
        // leaves the mode like an exception return, continuing at the next instruction.
        if (rd == 15 && !in.thumb && !mode_has_no_spsr(s.cpsr.mode)) {
            Interpreter::exception_return(s, in.pc + 4);
            align_pc_to_state(s);
            return {StepStatus::exception_return, 0, 0};
        }
        if (in.set_flags) write_flags();
        return {};
    } else {
        if (rd != 15) {
            s.R[rd] = result;
            if (in.set_flags) write_flags();
            return {};
        }
        if (in.set_flags && !mode_has_no_spsr(s.cpsr.mode)) {
            Interpreter::exception_return(s, result);
            align_pc_to_state(s);
            return {StepStatus::exception_return, 0, 0};
        }
        if (in.set_flags) write_flags();
        s.R[15] = result & pc_mask(in.thumb != 0);
        return {StepStatus::branched, 0, 0};
    }
}

template ExecResult exec_data_processing<IrOp::and_>(CPUState&, Bus&, const Instr&) noexcept;
template ExecResult exec_data_processing<IrOp::eor>(CPUState&, Bus&, const Instr&) noexcept;
template ExecResult exec_data_processing<IrOp::sub>(CPUState&, Bus&, const Instr&) noexcept;
template ExecResult exec_data_processing<IrOp::rsb>(CPUState&, Bus&, const Instr&) noexcept;
template ExecResult exec_data_processing<IrOp::add>(CPUState&, Bus&, const Instr&) noexcept;
template ExecResult exec_data_processing<IrOp::adc>(CPUState&, Bus&, const Instr&) noexcept;
template ExecResult exec_data_processing<IrOp::sbc>(CPUState&, Bus&, const Instr&) noexcept;
template ExecResult exec_data_processing<IrOp::rsc>(CPUState&, Bus&, const Instr&) noexcept;
template ExecResult exec_data_processing<IrOp::tst>(CPUState&, Bus&, const Instr&) noexcept;
template ExecResult exec_data_processing<IrOp::teq>(CPUState&, Bus&, const Instr&) noexcept;
template ExecResult exec_data_processing<IrOp::cmp>(CPUState&, Bus&, const Instr&) noexcept;
template ExecResult exec_data_processing<IrOp::cmn>(CPUState&, Bus&, const Instr&) noexcept;
template ExecResult exec_data_processing<IrOp::orr>(CPUState&, Bus&, const Instr&) noexcept;
template ExecResult exec_data_processing<IrOp::mov>(CPUState&, Bus&, const Instr&) noexcept;
template ExecResult exec_data_processing<IrOp::bic>(CPUState&, Bus&, const Instr&) noexcept;
template ExecResult exec_data_processing<IrOp::mvn>(CPUState&, Bus&, const Instr&) noexcept;

}  // namespace armv4t::interp
