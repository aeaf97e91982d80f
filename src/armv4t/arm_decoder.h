// Decodes one 32-bit ARM (ARMv4T) instruction word at a known guest address into an Instr.
// The interpreter, the self-heal bridge, the slice checks, the function finder and the emitter
// all decode through it, so a word means the same thing everywhere. No state, no memory reads,
// no allocation and no failure: anything unrecognised becomes an `undefined` record.
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "armv4t/decode_table.h"
#include "armv4t/instr.h"

namespace armv4t {

class ArmDecoder {
public:
    using Rule = DecodeRule<u32>;

    static Instr decode(u32 word, u32 pc) noexcept;

    // One operation per instruction class; each returns a complete record for a word of its
    // class (pc, raw and cond are always filled).
    static Instr decode_data_processing(u32 word, u32 pc) noexcept;
    static Instr decode_branch(u32 word, u32 pc) noexcept;
    static Instr decode_branch_exchange(u32 word, u32 pc) noexcept;
    static Instr decode_single_data_transfer(u32 word, u32 pc) noexcept;
    static Instr decode_halfword_transfer(u32 word, u32 pc) noexcept;
    static Instr decode_block_data_transfer(u32 word, u32 pc) noexcept;
    static Instr decode_swap(u32 word, u32 pc) noexcept;
    static Instr decode_multiply(u32 word, u32 pc) noexcept;
    static Instr decode_multiply_long(u32 word, u32 pc) noexcept;
    static Instr decode_psr_transfer(u32 word, u32 pc) noexcept;
    static Instr decode_software_interrupt(u32 word, u32 pc) noexcept;
    static Instr decode_undefined(u32 word, u32 pc) noexcept;

    // The shifter operand of bits 0-11, with bit 25 (I) selecting the immediate form.
    static Op2 decode_op2(u32 word) noexcept;

    // The routing table in precedence order, and the index of the rule that claims a word
    // (rules().size() when none does, which the table's coverage rules out).
    static std::span<const Rule> rules() noexcept;
    static std::size_t route(u32 word) noexcept;
};

}  // namespace armv4t
