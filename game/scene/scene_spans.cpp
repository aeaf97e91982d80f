// The four-lane form of the span loops and the switch between the forms.

#include "scene/scene_spans.h"

#include <atomic>
#include <cstring>

#include "scene/scene_raster_internal.h"

namespace qelscene::detail {

namespace {

// Copying through memcpy allows any alignment, which the span loops need because they may start at
// any column.
inline Words4 load4(const void* p) {
    Words4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store4(void* p, Words4 v) { std::memcpy(p, &v, sizeof v); }

// The texel coordinate of four texture positions: the integer part clamped to 0..top, NaN
// giving 0, as clamp_to_int does for one.
inline Ints4 texel_coordinate(Floats4 v, Floats4 top) {
    // A comparison with NaN is false, so NaN takes the zero here. Both limits are applied before
    // the conversion, since a float outside the integer range has no defined result.
    const Floats4 zero = {};
    const Floats4 low = v > zero ? v : zero;
    return __builtin_convertvector(low < top ? low : top, Ints4);
}

}  // namespace

// Draws whole groups of four columns from lo and returns the first column not handled, which may
// lie past hi. With lo 10 and hi 16, room 20 handles 10 to 17 and returns 18; room 16 stops after
// 13 and returns 14, leaving the rest to the caller.
int textured_quads(const SpanTexture& texture, const u32* palette, const Span& span, int lo, int hi, int room,
                   u32* row, float* depth_row) {
    const Floats4 lane = {0.0f, 1.0f, 2.0f, 3.0f};
    const Floats4 last = Floats4{} + static_cast<float>(hi);
    const Floats4 top = Floats4{} + static_cast<float>(texture.size - 1);
    // Textures are 64 or 128 texels square: a row is a shift, not a multiply per lane.
    const int size_shift = __builtin_ctz(static_cast<unsigned>(texture.size));
    int k = lo;
    Floats4 kf = static_cast<float>(k) + lane;  // exact: columns are far below 2^24
    // Loads and stores span all four lanes even beyond hi, so the group must fit below room; lanes
    // past hi are masked and get their old values back.
    for (; k <= hi && k + 3 < room; k += 4, kf += 4.0f) {
        const Floats4 w = span.w0 + kf * span.dw;
        Floats4 d;
        std::memcpy(&d, depth_row + k, sizeof d);
        // The larger w is the nearer one, and on a tie the pixel already there stays.
        const Ints4 nearer = (d < w) & (kf <= last);
        if (!any_lane(nearer)) continue;
        // Lanes that failed the test are divided too, perhaps by zero, and all four texels are
        // fetched below; the clamp keeps those indices inside the texture.
        const Ints4 tu = texel_coordinate((span.uw0 + kf * span.duw) / w, top);
        const Ints4 tv = texel_coordinate((span.vw0 + kf * span.dvw) / w, top);
        // With 64 texels a side the shift is 6, so row 3, column 5 is 3 * 64 + 5 = 197.
        const Ints4 at = (tv << size_shift) + tu;
        const u32 t0 = texture.texels[at[0]], t1 = texture.texels[at[1]];
        const u32 t2 = texture.texels[at[2]], t3 = texture.texels[at[3]];
        const Words4 colour = {palette[t0], palette[t1], palette[t2], palette[t3]};
        const Words4 texel = {t0, t1, t2, t3};
        // Texel value 0 is transparent: it leaves both colour and depth untouched, so what lies
        // behind can still be drawn later.
        const Words4 put = reinterpret_cast<Words4>(nearer) & reinterpret_cast<Words4>(texel != Words4{});
        Words4 w_bits;
        std::memcpy(&w_bits, &w, sizeof w_bits);
        store4(row + k, (colour & put) | (load4(row + k) & ~put));
        store4(depth_row + k, (w_bits & put) | (load4(depth_row + k) & ~put));
    }
    return k;
}

// Same column stepping, depth test and return value as textured_quads, but with no texel to look
// up, the depth test alone decides which lanes are written.
int flat_quads(u32 colour, float w0, float dw, int lo, int hi, int room, u32* row, float* depth_row) {
    const Floats4 lane = {0.0f, 1.0f, 2.0f, 3.0f};
    const Floats4 last = Floats4{} + static_cast<float>(hi);
    int k = lo;
    Floats4 kf = static_cast<float>(k) + lane;  // exact: columns are far below 2^24
    for (; k <= hi && k + 3 < room; k += 4, kf += 4.0f) {
        const Floats4 w = w0 + kf * dw;
        Floats4 d;
        std::memcpy(&d, depth_row + k, sizeof d);
        const Ints4 nearer = (d < w) & (kf <= last);
        const Words4 put = reinterpret_cast<Words4>(nearer);
        Words4 w_bits, d_bits;
        std::memcpy(&w_bits, &w, sizeof w_bits);
        std::memcpy(&d_bits, &d, sizeof d_bits);
        store4(depth_row + k, (w_bits & put) | (d_bits & ~put));
        store4(row + k, (colour & put) | (load4(row + k) & ~put));
    }
    return k;
}

namespace {

std::atomic<bool> g_wide_allowed{true};

}  // namespace

bool wide_lanes_supported() {
#if defined(__x86_64__)
    static const bool supported = __builtin_cpu_supports("avx2");
    return supported;
#else
    return false;
#endif
}

// Relaxed order is enough because the flag publishes no other data. Allowing wide lanes cannot
// force them on: wide_lanes_enabled also asks the processor.
void allow_wide_lanes(bool allowed) { g_wide_allowed.store(allowed, std::memory_order_relaxed); }

bool wide_lanes_enabled() { return g_wide_allowed.load(std::memory_order_relaxed) && wide_lanes_supported(); }

}  // namespace qelscene::detail
