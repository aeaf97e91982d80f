// The guest register file g_cpu: mode banking, flag and shifter helpers, status-register
// access. Generated code calls these for every flag-setting or PSR instruction.
#include "armv4t/cpu_state.h"
#include "runtime/runtime_internal.h"

extern "C" {
// Keeps one live register set in g_cpu, with the values of inactive modes parked in bank arrays.
// The flag helpers build the new status word in a local and store it once; the shifters return the
// shifted value and touch only the carry, and only when asked. A mode change through
// runtime_msr_cpsr goes through bank_switch, which swaps the live registers before the new mode
// bits are stored. The user-register accessors then choose between live and parked copies by the
// current mode.
ArmCpuState g_cpu = {};
}

namespace vantle {

namespace {

inline u32 set_bit(u32 cpsr, u32 bit, bool on) { return on ? (cpsr | bit) : (cpsr & ~bit); }

inline u32 with_nz(u32 cpsr, u32 result) {
    cpsr = set_bit(cpsr, ARM_PSR_N, (result & 0x80000000u) != 0);
    return set_bit(cpsr, ARM_PSR_Z, result == 0);
}

inline void write_carry(u32 carry) { g_cpu.cpsr = set_bit(g_cpu.cpsr, ARM_PSR_C, carry != 0); }

// Byte mask selected by the MSR field bits.
inline u32 field_mask(u32 fields) {
    u32 mask = 0;
    if (fields & 1) mask |= 0x000000FFu;
    if (fields & 2) mask |= 0x0000FF00u;
    if (fields & 4) mask |= 0x00FF0000u;
    if (fields & 8) mask |= 0xFF000000u;
    return mask;
}

inline u32 current_mode() { return g_cpu.cpsr & ARM_PSR_MODE; }

}  // namespace

u32 bank_index(u32 mode) { return armv4t::bank_of_mode(mode); }

// Leaves the status register to the caller. The live registers must still belong to old_mode,
// since they are parked under it before anything is loaded.
void bank_switch(ArmCpuState& cpu, u32 old_mode, u32 new_mode) {
    const u32 old_bank = bank_index(old_mode);
    const u32 new_bank = bank_index(new_mode);
    note_banks_written();
    cpu.bank_sp[old_bank] = cpu.R[13];
    cpu.bank_lr[old_bank] = cpu.R[14];
    // Only FIQ has its own r8 to r12. Between two other modes the same array is stored and read
    // back, so these registers keep their values.
    u32* saved = old_mode == ARM_MODE_FIQ ? cpu.fiq_r8_r12 : cpu.usr_r8_r12;
    for (int i = 0; i < 5; ++i) saved[i] = cpu.R[8 + i];
    cpu.R[13] = cpu.bank_sp[new_bank];
    cpu.R[14] = cpu.bank_lr[new_bank];
    const u32* loaded = new_mode == ARM_MODE_FIQ ? cpu.fiq_r8_r12 : cpu.usr_r8_r12;
    for (int i = 0; i < 5; ++i) cpu.R[8 + i] = loaded[i];
}

}  // namespace vantle

using vantle::bank_index;

extern "C" {

u32 arm_set_nz(u32 result) {
    g_cpu.cpsr = vantle::with_nz(g_cpu.cpsr, result);
    return g_cpu.cpsr;
}

// V keeps its old value, as this helper writes only N, Z and C.
u32 arm_set_nzc_logic(u32 result, u32 carry) {
    u32 cpsr = vantle::with_nz(g_cpu.cpsr, result);
    g_cpu.cpsr = vantle::set_bit(cpsr, ARM_PSR_C, carry != 0);
    return g_cpu.cpsr;
}

u32 arm_set_nzcv_add(u32 a, u32 b, u32 result) {
    u32 cpsr = vantle::with_nz(g_cpu.cpsr, result);
    // A wrapped 32-bit sum is smaller than either operand: 0xFFFFFFFF + 1 gives 0 and sets C.
    cpsr = vantle::set_bit(cpsr, ARM_PSR_C, result < a);
    // Overflow needs operands of equal sign and a result of the other: 0x7FFFFFFF + 1 = 0x80000000
    // sets V.
    cpsr = vantle::set_bit(cpsr, ARM_PSR_V, ((~(a ^ b) & (a ^ result)) >> 31) != 0);
    g_cpu.cpsr = cpsr;
    return cpsr;
}

u32 arm_set_nzcv_adc(u32 a, u32 b, u32 carry_in, u32 result) {
    // The test result < a fails with a carry in: for b = 0xFFFFFFFF and carry 1 the result equals
    // a although the sum wrapped. Hence the 64-bit sum.
    const u64 wide = u64{a} + u64{b} + u64{carry_in != 0};
    u32 cpsr = vantle::with_nz(g_cpu.cpsr, result);
    cpsr = vantle::set_bit(cpsr, ARM_PSR_C, wide > 0xFFFFFFFFull);
    cpsr = vantle::set_bit(cpsr, ARM_PSR_V, ((~(a ^ b) & (a ^ result)) >> 31) != 0);
    g_cpu.cpsr = cpsr;
    return cpsr;
}

u32 arm_set_nzcv_sub(u32 a, u32 b, u32 result) {
    u32 cpsr = vantle::with_nz(g_cpu.cpsr, result);
    // C means no borrow, so equal operands set it.
    cpsr = vantle::set_bit(cpsr, ARM_PSR_C, a >= b);
    cpsr = vantle::set_bit(cpsr, ARM_PSR_V, (((a ^ b) & (a ^ result)) >> 31) != 0);
    g_cpu.cpsr = cpsr;
    return cpsr;
}

u32 arm_set_nzcv_sbc(u32 a, u32 b, u32 carry_in, u32 result) {
    // Subtraction as a + ~b + carry: 5 - 5 with carry 1 reaches 0x100000000 and sets C, with carry
    // 0 it stops at 0xFFFFFFFF and clears it.
    const u64 wide = u64{a} + u64{~b} + u64{carry_in != 0};
    u32 cpsr = vantle::with_nz(g_cpu.cpsr, result);
    cpsr = vantle::set_bit(cpsr, ARM_PSR_C, wide > 0xFFFFFFFFull);
    cpsr = vantle::set_bit(cpsr, ARM_PSR_V, (((a ^ b) & (a ^ result)) >> 31) != 0);
    g_cpu.cpsr = cpsr;
    return cpsr;
}

u32 arm_shift_lsl(u32 value, u32 amount, int set_carry) {
    // A zero amount leaves the carry as it was, even with set_carry.
    if (amount == 0) return value;
    if (amount < 32) {
        if (set_carry) vantle::write_carry((value >> (32 - amount)) & 1u);
        return value << amount;
    }
    // Shifting a u32 by 32 or more is undefined in C++, so these amounts are handled apart. At 32
    // the last bit out is bit 0; beyond that it is 0.
    if (set_carry) vantle::write_carry(amount == 32 ? (value & 1u) : 0u);
    return 0;
}

u32 arm_shift_lsr(u32 value, u32 amount, int set_carry) {
    if (amount == 0) return value;
    if (amount < 32) {
        if (set_carry) vantle::write_carry((value >> (amount - 1)) & 1u);
        return value >> amount;
    }
    if (set_carry) vantle::write_carry(amount == 32 ? (value >> 31) : 0u);
    return 0;
}

u32 arm_shift_asr(u32 value, u32 amount, int set_carry) {
    if (amount == 0) return value;
    if (amount < 32) {
        if (set_carry) vantle::write_carry((value >> (amount - 1)) & 1u);
        return static_cast<u32>(static_cast<s32>(value) >> amount);
    }
    // From 32 on, every bit shifted out is a copy of the sign, and so is the whole result.
    if (set_carry) vantle::write_carry(value >> 31);
    return (value & 0x80000000u) ? 0xFFFFFFFFu : 0u;
}

u32 arm_shift_ror(u32 value, u32 amount, int set_carry) {
    if (amount == 0) return value;
    const u32 n = amount & 31u;
    // A nonzero multiple of 32 leaves the value unchanged but still writes its bit 31 to the
    // carry; n == 0 also avoids an undefined shift by 32.
    const u32 result = n == 0 ? value : ((value >> n) | (value << (32 - n)));
    if (set_carry) vantle::write_carry(result >> 31);
    return result;
}

int arm_cond_passes(u32 cond) {
    const u32 cpsr = g_cpu.cpsr;
    const bool n = (cpsr & ARM_PSR_N) != 0;
    const bool z = (cpsr & ARM_PSR_Z) != 0;
    const bool c = (cpsr & ARM_PSR_C) != 0;
    const bool v = (cpsr & ARM_PSR_V) != 0;
    switch (cond & 0xFu) {
        case 0x0: return z;
        case 0x1: return !z;
        case 0x2: return c;
        case 0x3: return !c;
        case 0x4: return n;
        case 0x5: return !n;
        case 0x6: return v;
        case 0x7: return !v;
        case 0x8: return c && !z;
        case 0x9: return !c || z;
        case 0xA: return n == v;
        case 0xB: return n != v;
        case 0xC: return !z && n == v;
        case 0xD: return z || n != v;
        case 0xE: return 1;
        // Condition 0xF never passes.
        default: return 0;
    }
}

u32 runtime_mrs_cpsr(void) { return g_cpu.cpsr; }

u32 runtime_mrs_spsr(void) { return g_cpu.bank_spsr[bank_index(vantle::current_mode())]; }

void runtime_msr_cpsr(u32 value, u32 fields) {
    const u32 old_mode = vantle::current_mode();
    if (old_mode == ARM_MODE_USR) {
        // User mode may only change the condition flags.
        if (fields & 8) g_cpu.cpsr = (value & 0xFF000000u) | (g_cpu.cpsr & 0x00FFFFFFu);
        return;
    }
    const u32 mask = vantle::field_mask(fields);
    const u32 next = (value & mask) | (g_cpu.cpsr & ~mask);
    const u32 new_mode = next & ARM_PSR_MODE;
    // Modes sharing a bank need no swap. This must precede the store below.
    if (bank_index(old_mode) != bank_index(new_mode)) vantle::bank_switch(g_cpu, old_mode, new_mode);
    g_cpu.cpsr = next;
}

void runtime_msr_spsr(u32 value, u32 fields) {
    const u32 mode = vantle::current_mode();
    const u32 bank = bank_index(mode);
    // Bank 0 takes no saved status; the write is dropped.
    if (bank == 0) return;
    const u32 mask = vantle::field_mask(fields);
    vantle::note_banks_written();
    g_cpu.bank_spsr[bank] = (value & mask) | (g_cpu.bank_spsr[bank] & ~mask);
}

u32 runtime_read_user_reg(u32 reg) {
    reg &= 15u;
    const u32 mode = vantle::current_mode();
    if (reg >= 8 && reg <= 12 && mode == ARM_MODE_FIQ) return g_cpu.usr_r8_r12[reg - 8];
    // In a mode with its own r13 and r14, the user values are parked in bank 0; otherwise the live
    // registers are the user ones.
    if ((reg == 13 || reg == 14) && !vantle::mode_has_no_spsr(mode))
        return reg == 13 ? g_cpu.bank_sp[0] : g_cpu.bank_lr[0];
    return g_cpu.R[reg];
}

// Mirrors runtime_read_user_reg; only writes to parked copies are reported through
// note_banks_written.
void runtime_write_user_reg(u32 reg, u32 value) {
    reg &= 15u;
    const u32 mode = vantle::current_mode();
    if (reg >= 8 && reg <= 12 && mode == ARM_MODE_FIQ) {
        vantle::note_banks_written();
        g_cpu.usr_r8_r12[reg - 8] = value;
    } else if ((reg == 13 || reg == 14) && !vantle::mode_has_no_spsr(mode)) {
        vantle::note_banks_written();
        (reg == 13 ? g_cpu.bank_sp[0] : g_cpu.bank_lr[0]) = value;
    } else {
        g_cpu.R[reg] = value;
    }
}

// Does not reset g_cpu.
void runtime_init(void* bus_handle) {
    vantle::swi_ledger_clear();
    vantle::call_stack_clear();
    vantle::runtime_state().console.bus_handle = bus_handle;
}

void runtime_shutdown(void) {
    vantle::swi_ledger_clear();
    vantle::call_stack_clear();
    vantle::runtime_state().console.bus_handle = nullptr;
}

u32 runtime_current_pc(void) { return g_cpu.R[15]; }

}  // extern "C"
