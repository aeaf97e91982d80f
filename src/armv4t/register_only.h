// Encodings that touch nothing but registers and the flags, and branches: what a multiplayer
// slice may run between two consoles' turns without the full check. The session's yield test
// and the generator's gated runs both decide by these, so they must stay one definition.
#pragma once

#include "common/types.h"

namespace armv4t {

// THUMB: everything below 0x4800 (shifts, add and subtract, immediates, ALU, high registers and
// BX), the BL halves and the branches.
constexpr bool register_only_thumb(u32 h) {
    if (h < 0x4800 || h > 0xEFFF) return true;
    if ((h >> 11) == 0x1C) return true;                    // unconditional branch
    return (h >> 12) == 0xD && (h & 0xF00) <= 0xD00;       // conditional branch
}

// ARM: data processing (immediate or register, not a multiply or halfword transfer), PSR moves,
// BX and branches; with `multiplies`, multiplies too (not swaps).
constexpr bool register_only_arm(u32 w, bool multiplies) {
    if ((w >> 28) == 0xF) return false;
    if ((w & 0x06000000) == 0x02000000) return true;
    if ((w & 0x0E000000) != 0) return false;
    if ((w & 0x90) != 0x90) return true;
    return multiplies && (w & 0x60) == 0 && (w & 0x0FB00FF0) != 0x01000090;
}

}  // namespace armv4t
