// Branches (b, bl, bx and the two halves of the THUMB long branch with link) and the software
// interrupt, which the interpreter only reports: the caller enters the BIOS or its emulation.
#include "armv4t/interp_internal.h"

namespace armv4t::interp {

ExecResult exec_b(CPUState& s, Bus&, const Instr& in) noexcept {
    s.R[15] = in.target;
    return {StepStatus::branched, 0, 0};
}

ExecResult exec_bl(CPUState& s, Bus&, const Instr& in) noexcept {
    s.R[14] = next_pc(in);
    s.R[15] = in.target;
    return {StepStatus::branched, 0, 0};
}

// Bit 0 of the target selects the instruction set.
ExecResult exec_bx(CPUState& s, Bus&, const Instr& in) noexcept {
    const u32 v = Interpreter::read_reg(s, in.rm, in);
    s.R[15] = v & ~1u;
    s.cpsr.t = v & 1u;
    s.thumb = static_cast<u8>(v & 1u);
    return {StepStatus::branched, 0, 0};
}

// First half: LR holds the partial target until the second half completes it.
ExecResult exec_bl_hi(CPUState& s, Bus&, const Instr& in) noexcept {
    s.R[14] = in.target;
    return {};
}

// Second half: jump to LR + offset and leave the THUMB return address (bit 0 set) in LR.
ExecResult exec_bl_lo(CPUState& s, Bus&, const Instr& in) noexcept {
    s.R[15] = (s.R[14] + in.aux_imm) & ~1u;
    s.R[14] = (in.pc + 2) | 1u;
    return {StepStatus::branched, 0, 0};
}

ExecResult exec_swi(CPUState&, Bus&, const Instr&) noexcept {
    return {StepStatus::software_interrupt, 0, 0};
}

}  // namespace armv4t::interp
