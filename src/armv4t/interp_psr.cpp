// Status-register transfers. MRS reads the packed CPSR or the current bank's SPSR; MSR writes
// the selected bytes, where USR code reaches only the flags byte and a changed mode switches
// the register banks.
#include "armv4t/interp_internal.h"

namespace armv4t::interp {

namespace {

// psr_mask bits c, x, s, f select status bytes 0-3.
constexpr u32 field_mask(u32 psr_mask) {
    u32 mask = 0;
    for (u32 i = 0; i < 4; ++i)
        if (psr_mask & (1u << i)) mask |= 0xFFu << (8 * i);
    return mask;
}

}  // namespace

ExecResult exec_mrs(CPUState& s, Bus&, const Instr& in) noexcept {
    s.R[in.rd & 15u] = in.use_spsr ? s.SPSR[bank_of_mode(s.cpsr.mode)] : pack_cpsr(s.cpsr);
    return {};
}

ExecResult exec_msr(CPUState& s, Bus&, const Instr& in) noexcept {
    const u32 v = in.op2.is_reg ? Interpreter::read_reg(s, in.op2.rm, in) : in.op2.imm;
    u32 mask = field_mask(in.psr_mask);
    if (in.use_spsr) {
        u32& spsr = s.SPSR[bank_of_mode(s.cpsr.mode)];
        spsr = (spsr & ~mask) | (v & mask);
        return {};
    }
    const u32 old_mode = s.cpsr.mode;
    if (old_mode == kModeUsr) mask &= 0xFF00'0000u;
    const CPSR next = unpack_cpsr((pack_cpsr(s.cpsr) & ~mask) | (v & mask));
    s.cpsr = next;
    s.cpsr.mode = old_mode;  // switch_mode moves the banks along with the mode
    s.thumb = static_cast<u8>(next.t);
    Interpreter::switch_mode(s, next.mode);
    return {};
}

}  // namespace armv4t::interp
