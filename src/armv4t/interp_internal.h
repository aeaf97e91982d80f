// Shared by the interpreter's family files (interp_*.cpp) and interpreter.cpp only: the result
// each family handler returns to the step, the shifter, flag and register helpers, and the
// handler declarations. Nothing outside the interpreter includes it.
#pragma once

#include <bit>

#include "armv4t/interpreter.h"
#include "common/wait_table.h"

namespace armv4t::interp {

// A handler's report to the step. `work` is the data-access or multiplier cycles; `stall` is
// prefetch_stall(X) - X, already asked of the bus (the bus may keep prefetch state, so it is
// asked whether or not the caller wants a cycle count).
struct ExecResult {
    StepStatus status = StepStatus::executed;
    int work = 0;
    int stall = 0;
};

using Handler = ExecResult (*)(CPUState&, Bus&, const Instr&) noexcept;

// The prefetch correction of an instruction that spends x cycles on a data access at
// `address` (0 for internal cycles): an access to the cartridge takes the bus from the buffer
// (common/wait_table.h marks that in bit 0 of pc).
inline int prefetch_delta(Bus& bus, int x, const Instr& in, u32 address) noexcept {
    return bus.prefetch_stall(x, wait_table_prefetch_pc(in.pc, address), in.thumb != 0) - x;
}

// The same for a jump: the buffer empties.
inline int prefetch_jump_delta(Bus& bus, const Instr& in) noexcept {
    return bus.prefetch_stall(0, wait_table_prefetch_jump_pc(in.pc, in.thumb), in.thumb != 0);
}

// ---- shifter ----

struct Shifted {
    u32 value;
    u32 carry;  // 0 or 1
};

// The barrel shifter. `by_reg` distinguishes the register-amount forms, where an amount of 0
// leaves the value and carry alone, from the immediate forms, where LSR #0 and ASR #0 encode a
// shift by 32. `c` is the current carry flag.
inline Shifted shift(u32 b, u32 kind, u32 a, bool by_reg, u32 c) noexcept {
    switch (kind) {
    case kShiftLsl:
        if (a == 0) return {b, c};
        if (a < 32) return {b << a, (b >> (32 - a)) & 1u};
        return {0, a == 32 ? (b & 1u) : 0u};
    case kShiftLsr:
        if (a == 0) {
            if (by_reg) return {b, c};
            a = 32;
        }
        if (a < 32) return {b >> a, (b >> (a - 1)) & 1u};
        return {0, a == 32 ? (b >> 31) : 0u};
    case kShiftAsr:
        if (a == 0) {
            if (by_reg) return {b, c};
            a = 32;
        }
        if (a < 32) return {static_cast<u32>(static_cast<s32>(b) >> a), (b >> (a - 1)) & 1u};
        return {(b >> 31) ? 0xFFFF'FFFFu : 0u, b >> 31};
    case kShiftRor: {
        if (a == 0) return {b, c};
        const u32 r = std::rotr(b, static_cast<int>(a & 31u));
        return {r, r >> 31};
    }
    case kShiftRrx: return {(c << 31) | (b >> 1), b & 1u};
    default: return {b, c};
    }
}

// ---- flags ----

inline void set_nz(CPUState& s, u32 result) noexcept {
    s.cpsr.n = result >> 31;
    s.cpsr.z = result == 0 ? 1u : 0u;
}

// ---- registers ----

// R15 as data written by a load or by data processing: the low bits of an instruction address
// do not exist in the current instruction set.
constexpr u32 pc_mask(bool thumb) { return thumb ? ~1u : ~3u; }

inline u32 next_pc(const Instr& in) noexcept { return in.pc + (in.thumb ? 2u : 4u); }

// After an exception return the fetch runs in the restored state, so R15 aligns to it.
inline void align_pc_to_state(CPUState& s) noexcept { s.R[15] &= pc_mask(s.thumb != 0); }

// Registers of the user bank, as LDM/STM with the S bit and no R15 see them from any mode.
inline u32 read_user_reg(const CPUState& s, u32 r) noexcept {
    if (r >= 8 && r <= 12 && s.cpsr.mode == kModeFiq) return s.usr_r8_r12[r - 8];
    if ((r == 13 || r == 14) && bank_of_mode(s.cpsr.mode) != kBankUsr)
        return r == 13 ? s.SP[kBankUsr] : s.LR[kBankUsr];
    return s.R[r];
}

inline void write_user_reg(CPUState& s, u32 r, u32 value) noexcept {
    if (r >= 8 && r <= 12 && s.cpsr.mode == kModeFiq) {
        s.usr_r8_r12[r - 8] = value;
    } else if ((r == 13 || r == 14) && bank_of_mode(s.cpsr.mode) != kBankUsr) {
        (r == 13 ? s.SP[kBankUsr] : s.LR[kBankUsr]) = value;
    } else {
        s.R[r] = value;
    }
}

// The bank switch from old_mode to new_mode: R13/R14 to the old bank's slots and from the new
// one's, R8-R12 saved to the old mode's copy and loaded from the new mode's (FIQ or the rest).
// The mode field is the caller's.
void exchange_banks(CPUState& s, u32 old_mode, u32 new_mode) noexcept;

// ---- family handlers (one file each, named after the family) ----

// interp_alu.cpp: ops 1-16, instantiated for each of them.
template <IrOp Op>
ExecResult exec_data_processing(CPUState& s, Bus& bus, const Instr& in) noexcept;

// interp_branch.cpp
ExecResult exec_b(CPUState& s, Bus& bus, const Instr& in) noexcept;
ExecResult exec_bl(CPUState& s, Bus& bus, const Instr& in) noexcept;
ExecResult exec_bx(CPUState& s, Bus& bus, const Instr& in) noexcept;
ExecResult exec_bl_hi(CPUState& s, Bus& bus, const Instr& in) noexcept;
ExecResult exec_bl_lo(CPUState& s, Bus& bus, const Instr& in) noexcept;
ExecResult exec_swi(CPUState& s, Bus& bus, const Instr& in) noexcept;

// interp_memory.cpp: ops 23-30, instantiated for each of them, and the swaps.
template <IrOp Op>
ExecResult exec_single_transfer(CPUState& s, Bus& bus, const Instr& in) noexcept;
ExecResult exec_swp(CPUState& s, Bus& bus, const Instr& in) noexcept;
ExecResult exec_swpb(CPUState& s, Bus& bus, const Instr& in) noexcept;

// interp_block.cpp
ExecResult exec_ldm(CPUState& s, Bus& bus, const Instr& in) noexcept;
ExecResult exec_stm(CPUState& s, Bus& bus, const Instr& in) noexcept;

// interp_multiply.cpp
ExecResult exec_mul(CPUState& s, Bus& bus, const Instr& in) noexcept;
ExecResult exec_mla(CPUState& s, Bus& bus, const Instr& in) noexcept;
template <IrOp Op>
ExecResult exec_multiply_long(CPUState& s, Bus& bus, const Instr& in) noexcept;

// interp_psr.cpp
ExecResult exec_mrs(CPUState& s, Bus& bus, const Instr& in) noexcept;
ExecResult exec_msr(CPUState& s, Bus& bus, const Instr& in) noexcept;

}  // namespace armv4t::interp
