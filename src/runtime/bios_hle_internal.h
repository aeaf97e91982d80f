// Shared by the BIOS call emulation files: each call works on g_cpu and guest memory and
// returns the cycles the BIOS routine would take.
#pragma once

#include "common/types.h"

namespace gba::bios_hle {

u32 div(s32 numerator, s32 denominator);  // writes R0, R1, R3
u32 sqrt();
u32 arctan();
u32 arctan2();
u32 bg_affine_set();
u32 obj_affine_set();
u32 midi_key_to_freq();

u32 bit_unpack();
u32 lz77_uncomp(bool vram);
u32 huff_uncomp();
u32 rl_uncomp(bool vram);
u32 diff8_unfilter(bool vram);
u32 diff16_unfilter();

// Float to integer as the BIOS's conversions give it: truncation toward zero, and the most
// negative value for NaN or anything out of range.
s32 float_to_s32(float value);
s64 float_to_s64(float value);

}  // namespace gba::bios_hle
