// The reference interpreter: executes one decoded instruction on a CPUState through a Bus and
// reports what happened and its cycles, charged from the same tables as generated code. The
// self-heal bridge and the forced-interpretation step call it on the emulation thread; it keeps
// no state, never delivers interrupts, never enters the BIOS and never ticks time.
#pragma once

#include "armv4t/interp_bus.h"
#include "armv4t/cpu_state.h"
#include "armv4t/instr.h"

namespace armv4t {

// What one step did. R15 afterwards: executed - advanced by the instruction size; branched and
// exception_return - the new target; the other three - unchanged, and nothing was executed.
enum class StepStatus : u8 {
    executed = 0,           // executed, or the condition failed
    branched = 1,           // R15 written (branch, load of R15, data processing into R15)
    exception_return = 2,   // CPSR restored from the SPSR while writing R15
    software_interrupt = 3, // the caller performs the SWI
    undefined = 4,          // the record is undefined; cycles = 1
    not_implemented = 5,    // op 0 without the undefined flag, blx, beyond msr; cycles = 1
};

class Interpreter {
public:
    // Executes `in` (decoded at s.R[15]). With `cycles` null no count is produced and
    // code_wait is not asked; data-access costs and the prefetch stall are still asked of the
    // bus, which may keep prefetch state, so the bus sees the same calls either way.
    static StepStatus step(CPUState& s, Bus& bus, const Instr& in, u32* cycles) noexcept;

    static bool cond_passes(Cond cond, const CPSR& cpsr) noexcept {
        if (cond == Cond::always) return true;  // nearly every instruction: no flags to gather
        const u32 nzcv = (u32{cpsr.n} << 3) | (u32{cpsr.z} << 2) | (u32{cpsr.c} << 1) | cpsr.v;
        const u32 c = static_cast<u32>(cond);
        return c < 16 && ((kCondTable[c] >> nzcv) & 1u) != 0;
    }

    // Interrupt entry: return_pc is the instruction that would have run next; LR_irq gets
    // return_pc + 4 so that the handler's SUBS PC, LR, #4 lands there. R15 = 0x18.
    static void enter_irq(CPUState& s, u32 return_pc) noexcept;
    // Software-interrupt entry: return_pc is the instruction after the SWI. R15 = 0x08.
    static void enter_swi(CPUState& s, u32 return_pc, bool unused) noexcept;

    // R[reg]; R15 reads as the instruction's pc + 8 (ARM) or pc + 4 (THUMB).
    static u32 read_reg(const CPUState& s, u8 reg, const Instr& in) noexcept {
        const u32 r = reg & 15u;
        return r == 15 ? in.pc + (in.thumb ? 4u : 8u) : s.R[r];
    }

    // CPSR = SPSR of the current mode with the register banks exchanged; nothing in USR or SYS.
    static void restore_cpsr_from_spsr(CPUState& s) noexcept;
    // The restore above, then R15 = new_pc exactly (in USR and SYS only R15 changes).
    static void exception_return(CPUState& s, u32 new_pc) noexcept;

    // Sets the mode field and exchanges R8-R14 with the bank slots when the bank changes.
    static void switch_mode(CPUState& s, u32 new_mode) noexcept;

private:
    // Bit n of entry c: condition c passes with flags N Z C V = n (N the high bit).
    static constexpr u16 kCondTable[16] = {
        0xF0F0, 0x0F0F, 0xCCCC, 0x3333, 0xFF00, 0x00FF, 0xAAAA, 0x5555,
        0x0C0C, 0xF3F3, 0xAA55, 0x55AA, 0x0A05, 0xF5FA, 0xFFFF, 0x0000,
    };
};

// The value a block store writes for R15: pc + 12 (ARM), ((pc + 4) AND NOT 2) + 4 (THUMB).
constexpr u32 stm_pc_store_value(const CPUState& s, const Instr& in) noexcept {
    (void)s;
    return in.thumb ? ((in.pc + 4) & ~2u) + 4 : in.pc + 12;
}

}  // namespace armv4t
