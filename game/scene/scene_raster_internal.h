// Helpers shared by the drawing passes: colour conversion and float-to-integer conversions
// that stay defined for any value (projected vertices near the camera land far off-screen).
#pragma once

#include <cmath>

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

inline u32 channel(u32 c, int shift) { return (c >> shift) & 0xFF; }
inline u32 pack_rgb(u32 r, u32 g, u32 b) { return 0xFF00'0000u | r << 16 | g << 8 | b; }

}  // namespace qelscene::detail
