// Decodes one 16-bit THUMB instruction at a known guest address into an Instr, expressed as the
// ARM operation it performs. No state, no memory reads, no allocation and no failure. The long
// branch with link is two instructions (bl_hi, bl_lo): each halfword decodes on its own, so a
// consumer that meets the second half alone still has a complete record.
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "armv4t/decode_table.h"
#include "armv4t/instr.h"

namespace armv4t {

class ThumbDecoder {
public:
    using Rule = DecodeRule<u16>;

    static Instr decode(u16 halfword, u32 pc) noexcept;

    // One operation per format; each returns a complete record for a halfword of its format.
    static Instr fmt1_shift_imm(u16 halfword, u32 pc) noexcept;  // bits 11-12 = 11: undefined
    static Instr fmt2_add_sub(u16 halfword, u32 pc) noexcept;
    static Instr fmt3_alu_imm(u16 halfword, u32 pc) noexcept;
    static Instr fmt4_alu_reg(u16 halfword, u32 pc) noexcept;
    static Instr fmt5_hi_reg(u16 halfword, u32 pc) noexcept;
    static Instr fmt6_pc_rel_load(u16 halfword, u32 pc) noexcept;
    static Instr fmt7_ldst_reg(u16 halfword, u32 pc) noexcept;
    static Instr fmt8_ldst_sext_reg(u16 halfword, u32 pc) noexcept;
    static Instr fmt9_ldst_imm(u16 halfword, u32 pc) noexcept;
    static Instr fmt10_ldst_halfword_imm(u16 halfword, u32 pc) noexcept;
    static Instr fmt11_sp_rel(u16 halfword, u32 pc) noexcept;
    static Instr fmt12_load_address(u16 halfword, u32 pc) noexcept;
    static Instr fmt13_add_sub_sp(u16 halfword, u32 pc) noexcept;
    static Instr fmt14_pushpop(u16 halfword, u32 pc) noexcept;
    static Instr fmt15_multi_ldst(u16 halfword, u32 pc) noexcept;
    static Instr fmt16_cond_branch(u16 halfword, u32 pc) noexcept;
    static Instr fmt17_swi(u16 halfword, u32 pc) noexcept;
    static Instr fmt18_uncond_branch(u16 halfword, u32 pc) noexcept;
    static Instr fmt19_long_branch(u16 halfword, u32 pc) noexcept;
    static Instr undefined(u16 halfword, u32 pc) noexcept;

    // The routing table in precedence order, and the index of the rule that claims a halfword.
    static std::span<const Rule> rules() noexcept;
    static std::size_t route(u16 halfword) noexcept;
};

}  // namespace armv4t
