// Helpers shared by the I/O block's source files (io*.cpp) and nothing else.
#pragma once

#include <cstdlib>

#include "common/env.h"
#include "common/types.h"

namespace gba::io_detail {

using ::env_switch_on;

// An access of `size` bytes at `offset` stays inside the register file (no wrap-around).
constexpr bool in_file(u32 offset, u32 size, u32 file_size) { return offset <= file_size - size; }

// Serial registers that a plugged device answers: SIODATA32/SIOMULTI, SIOCNT, SIODATA8 and
// RCNT.
constexpr bool in_serial_window(u32 offset) {
    return (offset >= 0x120 && offset <= 0x12B) || offset == 0x134 || offset == 0x135;
}

constexpr bool in_sound_window(u32 offset) { return offset >= 0x060 && offset <= 0x0AF; }

constexpr bool is_affine_reference(u32 offset) {
    return (offset >= 0x028 && offset <= 0x02F) || (offset >= 0x038 && offset <= 0x03F);
}

}  // namespace gba::io_detail
