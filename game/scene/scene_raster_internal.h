// Helpers shared by the drawing passes: colour conversion and float-to-integer conversions
// that stay defined for any value (projected vertices near the camera land far off-screen).
#pragma once

#include <cmath>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/types.h"

namespace qelscene::detail {

// BGR555 to 0xFFRRGGBB, each 5-bit channel widened as (c << 3) | (c >> 2).
inline u32 to_rgb(u32 bgr555) {
    const u32 r = bgr555 & 31;
    const u32 g = (bgr555 >> 5) & 31;
    const u32 b = (bgr555 >> 10) & 31;
    return 0xFF00'0000u | ((r << 3) | (r >> 2)) << 16 | ((g << 3) | (g >> 2)) << 8 | ((b << 3) | (b >> 2));
}

// Converts `count` little-endian palette entries.
inline void convert_palette(const u8* palette, u32 count, u32* out) {
    for (u32 i = 0; i < count; ++i) out[i] = to_rgb(palette[2 * i] | u32{palette[2 * i + 1]} << 8);
}

// The integer part of v clamped to lo..hi; NaN gives lo.
inline s32 clamp_to_int(float v, s32 lo, s32 hi) {
    if (!(v > static_cast<float>(lo))) return lo;
    if (!(v < static_cast<float>(hi))) return hi;
    return static_cast<s32>(v);
}

inline s32 floor_to_int(float v, s32 lo, s32 hi) { return clamp_to_int(std::floor(v), lo, hi); }
inline s32 ceil_to_int(float v, s32 lo, s32 hi) { return clamp_to_int(std::ceil(v), lo, hi); }

// Four lanes of pixels, columns or depths.
using Words4 = u32 __attribute__((vector_size(16)));
using Ints4 = s32 __attribute__((vector_size(16)));
using Floats4 = float __attribute__((vector_size(16)));

// Whether any lane of a comparison result is set: one sign-mask instruction where there is
// one, instead of combining the four lanes one by one.
inline bool any_lane(Ints4 mask) {
#if defined(__SSE2__)
    return __builtin_ia32_movmskps(reinterpret_cast<Floats4>(mask)) != 0;
#else
    return (mask[0] | mask[1] | mask[2] | mask[3]) != 0;
#endif
}

// Pixels first..end - 1 of a row set to one colour: four at a time, the last four laid over
// the ones before where the run is not a multiple of four.
inline void fill_pixels(u32* row, s32 first, s32 end, u32 colour) {
    if (end - first < 4) {
        for (s32 col = first; col < end; ++col) row[col] = colour;
        return;
    }
    const Words4 colours = Words4{} + colour;
    for (s32 col = first; end - col > 4; col += 4) std::memcpy(row + col, &colours, sizeof colours);
    std::memcpy(row + end - 4, &colours, sizeof colours);
}

// Sixteen 8-bit channels (four pixels) and the same widened to 16 bits for arithmetic.
using Bytes16 = u8 __attribute__((vector_size(16)));
using Channels16 = u16 __attribute__((vector_size(32)));

// Sixteen 16-bit lanes of one value, built in registers (a lane-by-lane build goes through
// memory and stalls the load that follows it).
// (Written through a pointer: a 32-byte vector return would change the calling convention.)
inline void broadcast_channels(u16 value, Channels16* out) {
    using Half = u16 __attribute__((vector_size(16)));
    const Words4 pairs = Words4{} + (u32{value} * 0x0001'0001u);
    const Half half = reinterpret_cast<Half>(pairs);
    *out = __builtin_shufflevector(half, half, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
}

// Sixteen 16-bit channels, each at most 255 or capped at 255, back to bytes: one saturating
// pack where there is one (it caps as min(255, c) does for values below 32,768).
inline Bytes16 capped_bytes(const Channels16& c) {
#if defined(__SSE2__)
    using Half = u16 __attribute__((vector_size(16)));
    const Half lo = __builtin_shufflevector(c, c, 0, 1, 2, 3, 4, 5, 6, 7);
    const Half hi = __builtin_shufflevector(c, c, 8, 9, 10, 11, 12, 13, 14, 15);
    return reinterpret_cast<Bytes16>(_mm_packus_epi16(reinterpret_cast<__m128i>(lo), reinterpret_cast<__m128i>(hi)));
#else
    const Channels16 cap = Channels16{} + static_cast<u16>(255);
    return __builtin_convertvector(c < cap ? c : cap, Bytes16);
#endif
}

inline u32 channel(u32 c, int shift) { return (c >> shift) & 0xFF; }
inline u32 pack_rgb(u32 r, u32 g, u32 b) { return 0xFF00'0000u | r << 16 | g << 8 | b; }

}  // namespace qelscene::detail
