// The step (condition, dispatch by operation, cycle count), the exception entries and returns,
// and the banking rule every mode change follows. The families live in interp_*.cpp.
#include "armv4t/cycles.h"
#include "armv4t/interp_internal.h"

namespace armv4t {

using interp::ExecResult;
using interp::Handler;

namespace {

ExecResult exec_not_implemented(CPUState&, Bus&, const Instr&) noexcept {
    return {StepStatus::not_implemented, 0, 0};
}

// One handler per operation number, in the order of IrOp.
constexpr Handler kHandlers[kIrOpCount] = {
    &exec_not_implemented,  // 0: only reached without the undefined flag
    &interp::exec_data_processing<IrOp::and_>,
    &interp::exec_data_processing<IrOp::eor>,
    &interp::exec_data_processing<IrOp::sub>,
    &interp::exec_data_processing<IrOp::rsb>,
    &interp::exec_data_processing<IrOp::add>,
    &interp::exec_data_processing<IrOp::adc>,
    &interp::exec_data_processing<IrOp::sbc>,
    &interp::exec_data_processing<IrOp::rsc>,
    &interp::exec_data_processing<IrOp::tst>,
    &interp::exec_data_processing<IrOp::teq>,
    &interp::exec_data_processing<IrOp::cmp>,
    &interp::exec_data_processing<IrOp::cmn>,
    &interp::exec_data_processing<IrOp::orr>,
    &interp::exec_data_processing<IrOp::mov>,
    &interp::exec_data_processing<IrOp::bic>,
    &interp::exec_data_processing<IrOp::mvn>,
    &interp::exec_b,
    &interp::exec_bl,
    &interp::exec_bx,
    &exec_not_implemented,  // blx: not an ARMv4T instruction
    &interp::exec_bl_hi,
    &interp::exec_bl_lo,
    &interp::exec_single_transfer<IrOp::ldr>,
    &interp::exec_single_transfer<IrOp::str>,
    &interp::exec_single_transfer<IrOp::ldrb>,
    &interp::exec_single_transfer<IrOp::strb>,
    &interp::exec_single_transfer<IrOp::ldrh>,
    &interp::exec_single_transfer<IrOp::strh>,
    &interp::exec_single_transfer<IrOp::ldrsb>,
    &interp::exec_single_transfer<IrOp::ldrsh>,
    &interp::exec_ldm,
    &interp::exec_stm,
    &interp::exec_swp,
    &interp::exec_swpb,
    &interp::exec_mul,
    &interp::exec_mla,
    &interp::exec_multiply_long<IrOp::umull>,
    &interp::exec_multiply_long<IrOp::umlal>,
    &interp::exec_multiply_long<IrOp::smull>,
    &interp::exec_multiply_long<IrOp::smlal>,
    &interp::exec_swi,
    &interp::exec_mrs,
    &interp::exec_msr,
};

constexpr bool is_branch_op(IrOp op) {
    return op == IrOp::b || op == IrOp::bl || op == IrOp::bx || op == IrOp::blx ||
           op == IrOp::bl_hi || op == IrOp::bl_lo;
}

// base + register-shift cycle + pipeline refill of data writing R15 + fetch and refill waits.
// `fetch` is the instruction's own fetch wait, read before it ran.
u32 count_cycles(const CPUState& s, const Bus& bus, const Instr& in, const ExecResult& r,
                 int fetch) noexcept {
    const bool pc_written =
        r.status == StepStatus::branched || r.status == StepStatus::exception_return;
    int total = r.work + instr_cycle_base(in.op) + r.stall;
    if (in.op2.is_reg && in.op2.shift_by_reg) total += 1;
    if (pc_written && !is_branch_op(in.op)) total += 2;
    total += fetch;
    if (pc_written) {
        const bool t = s.thumb != 0;
        total += bus.code_wait(s.R[15], t, false) + bus.code_wait(s.R[15], t, true);
    }
    // A bus whose prefetch model over-corrects must not turn into a huge unsigned tick.
    return total > 0 ? static_cast<u32>(total) : 0u;
}

// Interrupt and software-interrupt entry. The old mode's R13/R14 go to its bank slots. R8-R12
// are exchanged only when FIQ is left, so FIQ's registers never stay live in another mode
// (where a later bank switch would save them over the user registers).
void enter_exception(CPUState& s, u32 mode, u32 bank, u32 lr, u32 vector) noexcept {
    const u32 old_mode = s.cpsr.mode;
    const u32 old_bank = bank_of_mode(old_mode);
    s.SPSR[bank] = pack_cpsr(s.cpsr);
    s.SP[old_bank] = s.R[13];
    s.LR[old_bank] = s.R[14];
    s.R[13] = s.SP[bank];
    s.R[14] = lr;
    if (old_mode == kModeFiq) {
        for (int i = 0; i < 5; ++i) s.fiq_r8_r12[i] = s.R[8 + i];
        for (int i = 0; i < 5; ++i) s.R[8 + i] = s.usr_r8_r12[i];
    }
    s.cpsr.mode = mode;
    s.cpsr.i = 1;
    s.cpsr.t = 0;
    s.thumb = 0;
    s.R[15] = vector;
}

}  // namespace

namespace interp {

void exchange_banks(CPUState& s, u32 old_mode, u32 new_mode) noexcept {
    const u32 old_bank = bank_of_mode(old_mode);
    const u32 new_bank = bank_of_mode(new_mode);
    s.SP[old_bank] = s.R[13];
    s.LR[old_bank] = s.R[14];
    s.R[13] = s.SP[new_bank];
    s.R[14] = s.LR[new_bank];
    // Between two non-FIQ modes this saves and reloads the same values: R8-R12 stay as they
    // were and the saved copy is brought up to date, as the runtime's register file does.
    u32* saved = old_mode == kModeFiq ? s.fiq_r8_r12 : s.usr_r8_r12;
    for (int i = 0; i < 5; ++i) saved[i] = s.R[8 + i];
    const u32* loaded = new_mode == kModeFiq ? s.fiq_r8_r12 : s.usr_r8_r12;
    for (int i = 0; i < 5; ++i) s.R[8 + i] = loaded[i];
}

}  // namespace interp

StepStatus Interpreter::step(CPUState& s, Bus& bus, const Instr& in, u32* cycles) noexcept {
    if (!cond_passes(in.cond, s.cpsr)) {
        s.R[15] = interp::next_pc(in);
        if (cycles) *cycles = 1 + static_cast<u32>(bus.code_wait(in.pc, in.thumb != 0, true));
        return StepStatus::executed;
    }
    if (in.undefined) {
        if (cycles) *cycles = 1;
        return StepStatus::undefined;
    }
    // The instruction's own fetch ran under the wait states in force before it: a store to
    // WAITCNT or MEMCTL changes the cost of the instructions after it only.
    const int fetch =
        cycles ? bus.code_wait(in.pc, in.thumb != 0, !next_fetch_nonsequential(in.op)) : 0;
    const u16 n = op_number(in.op);
    ExecResult r = n < kIrOpCount ? kHandlers[n](s, bus, in)
                                  : ExecResult{StepStatus::not_implemented, 0, 0};
    if (r.status == StepStatus::not_implemented) {
        if (cycles) *cycles = 1;
        return r.status;
    }
    if (r.status == StepStatus::executed) s.R[15] = interp::next_pc(in);
    if (r.status == StepStatus::branched || r.status == StepStatus::exception_return)
        r.stall += interp::prefetch_jump_delta(bus, in);
    if (cycles) *cycles = count_cycles(s, bus, in, r, fetch);
    return r.status;
}

void Interpreter::enter_irq(CPUState& s, u32 return_pc) noexcept {
    enter_exception(s, kModeIrq, kBankIrq, return_pc + 4, 0x0000'0018);
}

void Interpreter::enter_swi(CPUState& s, u32 return_pc, bool unused) noexcept {
    (void)unused;
    enter_exception(s, kModeSvc, kBankSvc, return_pc, 0x0000'0008);
}

void Interpreter::restore_cpsr_from_spsr(CPUState& s) noexcept {
    const u32 old_mode = s.cpsr.mode;
    if (mode_has_no_spsr(old_mode)) return;
    const u32 spsr = s.SPSR[bank_of_mode(old_mode)];
    s.cpsr = unpack_cpsr(spsr);
    s.thumb = static_cast<u8>(s.cpsr.t);
    interp::exchange_banks(s, old_mode, s.cpsr.mode);
}

void Interpreter::exception_return(CPUState& s, u32 new_pc) noexcept {
    restore_cpsr_from_spsr(s);
    s.R[15] = new_pc;
}

void Interpreter::switch_mode(CPUState& s, u32 new_mode) noexcept {
    const u32 old_mode = s.cpsr.mode;
    const u32 mode = new_mode & kPsrMode;
    s.cpsr.mode = mode;
    if (bank_of_mode(old_mode) != bank_of_mode(mode)) interp::exchange_banks(s, old_mode, mode);
}

}  // namespace armv4t
