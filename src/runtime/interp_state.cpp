/*
 * Copies the guest register file between the runtime's layout and the interpreter's, array by
 * array, converting the status word on the way; the full store runs the registers-only store
 * first, then adds the banks.
 */
#include "runtime/interp_state.h"

#include <cstring>
#include <iterator>

#include "runtime/runtime_internal.h"

namespace vantle {

namespace {

static_assert(std::size(ArmCpuState{}.bank_sp) == armv4t::kBankCount);
static_assert(std::size(ArmCpuState{}.usr_r8_r12) == std::size(armv4t::CPUState{}.usr_r8_r12));

// A copy of a size known at compile time, which the compiler inlines as a few moves: this runs
// twice for every interpreted instruction.
template <typename T, std::size_t N>
void copy_array(const T (&from)[N], T (&to)[N]) noexcept {
    // `to` is a reference to an array, so sizeof gives all its bytes; the shared N rejects arrays
    // of different lengths at compile time.
    std::memcpy(to, from, sizeof to);
}

}  // namespace

void load_arm_cpu_into_interp(const ArmCpuState& cpu, armv4t::CPUState& s) noexcept {
    copy_array(cpu.R, s.R);
    s.cpsr = armv4t::unpack_cpsr(cpu.cpsr);
    copy_array(cpu.bank_sp, s.SP);
    copy_array(cpu.bank_lr, s.LR);
    copy_array(cpu.bank_spsr, s.SPSR);
    copy_array(cpu.usr_r8_r12, s.usr_r8_r12);
    copy_array(cpu.fiq_r8_r12, s.fiq_r8_r12);
    // Must follow the unpacking above, since it takes T from the new status.
    s.thumb = static_cast<u8>(s.cpsr.t);
}

void store_interp_registers_into_arm_cpu(const armv4t::CPUState& s, ArmCpuState& cpu) noexcept {
    copy_array(s.R, cpu.R);
    cpu.cpsr = armv4t::pack_cpsr(s.cpsr);
}

void store_interp_into_arm_cpu(const armv4t::CPUState& s, ArmCpuState& cpu) noexcept {
    store_interp_registers_into_arm_cpu(s, cpu);
    // Needed only here: the registers-only store leaves the bank arrays untouched.
    note_banks_written();
    copy_array(s.SP, cpu.bank_sp);
    copy_array(s.LR, cpu.bank_lr);
    copy_array(s.SPSR, cpu.bank_spsr);
    copy_array(s.usr_r8_r12, cpu.usr_r8_r12);
    copy_array(s.fiq_r8_r12, cpu.fiq_r8_r12);
}

}  // namespace vantle
