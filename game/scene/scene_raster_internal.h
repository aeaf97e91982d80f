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

// Sixteen 8-bit channels (four pixels), and eight of them (two pixels) widened to 16 bits
// for arithmetic: 16-byte vectors throughout, which stay in registers (a wider vector is
// split and rebuilt through memory, stalling the loads that follow).
using Bytes16 = u8 __attribute__((vector_size(16)));
using Channels8 = u16 __attribute__((vector_size(16)));

// The channels of pixels 0-1 and 2-3 widened to 16 bits.
inline Channels8 low_channels(Bytes16 b) {
    return reinterpret_cast<Channels8>(
        __builtin_shufflevector(b, Bytes16{}, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23));
}
inline Channels8 high_channels(Bytes16 b) {
    return reinterpret_cast<Channels8>(
        __builtin_shufflevector(b, Bytes16{}, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31));
}

// Two halves of 16-bit channels, each at most 255 or capped at 255, back to bytes: one
// saturating pack where there is one (it caps as min(255, c) does for values below 32,768).
inline Bytes16 capped_bytes(Channels8 lo, Channels8 hi) {
#if defined(__SSE2__)
    return reinterpret_cast<Bytes16>(_mm_packus_epi16(reinterpret_cast<__m128i>(lo), reinterpret_cast<__m128i>(hi)));
#else
    const Channels8 cap = Channels8{} + static_cast<u16>(255);
    lo = lo < cap ? lo : cap;
    hi = hi < cap ? hi : cap;
    return __builtin_shufflevector(reinterpret_cast<Bytes16>(lo), reinterpret_cast<Bytes16>(hi), 0, 2, 4, 6, 8, 10,
                                   12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
#endif
}

inline u32 channel(u32 c, int shift) { return (c >> shift) & 0xFF; }
inline u32 pack_rgb(u32 r, u32 g, u32 b) { return 0xFF00'0000u | r << 16 | g << 8 | b; }

}  // namespace qelscene::detail
