// The triangle rasteriser of the buildings pass. Each triangle's weights are set up at the
// start of every row from the triangle itself and stepped only along the row, and each row's
// run of pixels is found from those weights alone, so any cut of the picture into bands draws
// the same pixels. Where AVX2 runs, the rows of two triangles of a fan are set up side by side
// in eight lanes and drawn row by row, the first triangle's part of a row before the second's:
// every pixel still sees the triangles in fan order.

#include "scene/scene_triangles.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "scene/scene_raster_internal.h"

namespace qelscene::detail {

namespace {

constexpr int kMaxFan = 8;

float edge(const Projected& a, const Projected& b, float px, float py) {
    return (b.sx - a.sx) * (py - a.sy) - (b.sy - a.sy) * (px - a.sx);
}

// A pixel belongs to a triangle when each of its three weights is at least this.
constexpr float kEdgeTolerance = -0.0001f;

// Weight of the pixel k columns right of the box's left edge: set up at the row's left edge,
// stepped by k times the per-column change. For a fixed step the rounded value never moves
// against the step's sign as k grows, so the pixels passing one weight's test form one run,
// found exactly by bisection instead of by testing every pixel of the box.
inline float weight_at(float w0, float dw, int k) { return w0 + static_cast<float>(k) * dw; }
inline bool passes(float w0, float dw, int k) { return weight_at(w0, dw, k) >= kEdgeTolerance; }

// Bisection for the first passing column of [lo, hi + 1] (increasing weight) or the last of
// [lo - 1, hi] (decreasing weight), when the estimate below is far off or not a number.
[[gnu::noinline]] int bisect_first(float w0, float dw, int lo, int hi) {
    int a = lo, b = hi + 1;
    while (a < b) {
        const int mid = a + (b - a) / 2;
        if (passes(w0, dw, mid)) {
            b = mid;
        } else {
            a = mid + 1;
        }
    }
    return a;
}

[[gnu::noinline]] int bisect_last(float w0, float dw, int lo, int hi) {
    int a = lo - 1, b = hi;
    while (a < b) {
        const int mid = a + (b - a + 1) / 2;
        if (passes(w0, dw, mid)) {
            a = mid;
        } else {
            b = mid - 1;
        }
    }
    return a;
}

// Columns near the floor and the ceiling of v within lo..hi (NaN: lo), by truncation: at
// most one off, which is all the estimates below need, without a rounding sequence.
inline int estimate_floor(float v, int lo, int hi) {
    if (!(v > static_cast<float>(lo))) return lo;
    if (!(v < static_cast<float>(hi))) return hi;
    return static_cast<int>(v);
}

inline int estimate_ceil(float v, int lo, int hi) {
    if (!(v > static_cast<float>(lo))) return lo;
    if (!(v < static_cast<float>(hi))) return hi;
    return static_cast<int>(v) + 1;
}

// Narrows [*lo, *hi] to the columns where the weight passes. The estimate from solving the
// line is usually right or one off; a step either way settles it, bisection otherwise. The
// checks alone decide, so any estimate gives the same columns.
inline void narrow_to_weight(float w0, float dw, float inv_dw, int* lo, int* hi) {
    if (*lo > *hi) return;
    if (dw > 0.0f) {
        int k = estimate_ceil((kEdgeTolerance - w0) * inv_dw, *lo, *hi + 1);
        if (k > *lo && passes(w0, dw, k - 1)) {
            --k;
            if (k > *lo && passes(w0, dw, k - 1)) k = bisect_first(w0, dw, *lo, k - 1);
        } else if (k <= *hi && !passes(w0, dw, k)) {
            ++k;
            if (k <= *hi && !passes(w0, dw, k)) k = bisect_first(w0, dw, k + 1, *hi);
        }
        *lo = k;
    } else if (dw < 0.0f) {
        int k = estimate_floor((kEdgeTolerance - w0) * inv_dw, *lo - 1, *hi);
        if (k < *hi && passes(w0, dw, k + 1)) {
            ++k;
            if (k < *hi && passes(w0, dw, k + 1)) k = bisect_last(w0, dw, k + 1, *hi);
        } else if (k >= *lo && !passes(w0, dw, k)) {
            --k;
            if (k >= *lo && !passes(w0, dw, k)) k = bisect_last(w0, dw, *lo, k - 1);
        }
        *hi = k;
    } else if (!passes(w0, dw, *lo)) {
        *hi = *lo - 1;  // a constant weight (or NaN) that fails: nothing on this row
    }
}

// One triangle's box within the rows and the picture, and its per-column steps.
struct Triangle {
    const Projected* a;
    const Projected* b;
    const Projected* c;
    s32 x0, x1, y0, y1;
    float inv;                     // 1 / twice the signed area
    float da, db, dc;              // per column: weight of a (across edge b-c), of b, of c
    float inv_da, inv_db, inv_dc;  // only for estimating where a row's run starts and ends
    float left;                    // the box's first column centre
    float dw, duw, dvw;            // depth and texture coordinates over depth, per column
};

// False when the triangle draws nothing: no area, or a box outside the rows or the picture.
bool set_up(const RasterTarget& target, const Projected& a, const Projected& b, const Projected& c, Triangle* t) {
    const float area = edge(a, b, c.sx, c.sy);
    if (!(std::fabs(area) >= 1e-6f)) return false;
    t->x0 = floor_to_int(std::min({a.sx, b.sx, c.sx}), 0, target.width - 1);
    t->x1 = ceil_to_int(std::max({a.sx, b.sx, c.sx}), 0, target.width - 1);
    t->y0 = floor_to_int(std::min({a.sy, b.sy, c.sy}), target.row_begin, target.row_end - 1);
    t->y1 = ceil_to_int(std::max({a.sy, b.sy, c.sy}), target.row_begin, target.row_end - 1);
    if (t->x0 > t->x1 || t->y0 > t->y1) return false;
    t->a = &a;
    t->b = &b;
    t->c = &c;
    t->inv = 1.0f / area;
    t->da = -(c.sy - b.sy) * t->inv;
    t->db = -(a.sy - c.sy) * t->inv;
    t->dc = -(b.sy - a.sy) * t->inv;
    t->inv_da = 1.0f / t->da;
    t->inv_db = 1.0f / t->db;
    t->inv_dc = 1.0f / t->dc;
    t->left = static_cast<float>(t->x0) + 0.5f;
    t->dw = t->da * a.w + t->db * b.w + t->dc * c.w;
    t->duw = t->da * a.uw + t->db * b.uw + t->dc * c.uw;
    t->dvw = t->da * a.vw + t->db * b.vw + t->dc * c.vw;
    return true;
}

// Columns lo..hi of the box on row y, the three weights at the box's left edge given.
// kWide: the eight-lane span loops.
template <bool kWide>
[[gnu::always_inline]] inline void draw_row(const RasterTarget& target, const FaceFill& fill, const Triangle& t, s32 y,
                                            float la0, float lb0, float lc0, int lo, int hi) {
    const Projected& a = *t.a;
    const Projected& b = *t.b;
    const Projected& c = *t.c;
    const std::size_t width = static_cast<std::size_t>(target.width);
    const int room = target.width - t.x0;  // columns of the picture row from x0 on
    const float w0 = la0 * a.w + lb0 * b.w + lc0 * c.w;
    u32* row = target.frame + static_cast<std::size_t>(y) * width + t.x0;
    float* depth_row = target.depth + static_cast<std::size_t>(y - target.row_begin) * width + t.x0;
    // The next row's run starts about here: its first lines are fetched while this row is
    // drawn (the hardware follows a run once it has started).
    if (y < t.y1) {
        __builtin_prefetch(row + width + lo, 1);
        __builtin_prefetch(depth_row + width + lo, 1);
        __builtin_prefetch(row + width + lo + 16, 1);
        __builtin_prefetch(depth_row + width + lo + 16, 1);
    }
    if (!fill.textured) {
        const u32 colour = target.palette[fill.colour];
        const int left_over = kWide ? flat_octets(colour, w0, t.dw, lo, hi, room, row, depth_row)
                                    : flat_quads(colour, w0, t.dw, lo, hi, room, row, depth_row);
        for (int k = left_over; k <= hi; ++k) {
            const float w = weight_at(w0, t.dw, k);
            const float d = depth_row[k];
            const u32 nearer = 0u - static_cast<u32>(d < w);
            depth_row[k] = std::max(d, w);
            row[k] = (colour & nearer) | (row[k] & ~nearer);
        }
        return;
    }
    const float uw0 = la0 * a.uw + lb0 * b.uw + lc0 * c.uw;
    const float vw0 = la0 * a.vw + lb0 * b.vw + lc0 * c.vw;
    const Span span{w0, t.dw, uw0, t.duw, vw0, t.dvw};
    int k = kWide ? textured_octets(fill.texture, target.texel_colours, span, lo, hi, room, row, depth_row)
                  : textured_quads(fill.texture, target.texel_colours, span, lo, hi, room, row, depth_row);
    for (; k <= hi; ++k) {
        const float w = weight_at(w0, t.dw, k);
        if (!(depth_row[k] < w)) continue;
        const s32 size = fill.texture.size;
        const s32 tu = clamp_to_int(weight_at(uw0, t.duw, k) / w, 0, size - 1);
        const s32 tv = clamp_to_int(weight_at(vw0, t.dvw, k) / w, 0, size - 1);
        const u8 texel = fill.texture.texels[tv * size + tu];
        if (texel == 0) continue;
        row[k] = target.palette[texel];
        depth_row[k] = w;
    }
}

// The columns of row y where all three weights pass, narrowed weight by weight.
inline void narrow_row(const Triangle& t, float la0, float lb0, float lc0, int* lo, int* hi) {
    narrow_to_weight(la0, t.da, t.inv_da, lo, hi);
    narrow_to_weight(lb0, t.db, t.inv_db, lo, hi);
    narrow_to_weight(lc0, t.dc, t.inv_dc, lo, hi);
}

void draw_triangle_quads(const RasterTarget& target, const FaceFill& fill, const Triangle& t) {
    for (s32 y = t.y0; y <= t.y1; ++y) {
        const float py = static_cast<float>(y) + 0.5f;
        const float la0 = edge(*t.b, *t.c, t.left, py) * t.inv;
        const float lb0 = edge(*t.c, *t.a, t.left, py) * t.inv;
        const float lc0 = edge(*t.a, *t.b, t.left, py) * t.inv;
        int lo = 0, hi = t.x1 - t.x0;
        narrow_row(t, la0, lb0, lc0, &lo, &hi);
        if (lo <= hi) draw_row<false>(target, fill, t, y, la0, lb0, lc0, lo, hi);
    }
}

#if defined(__x86_64__)

#define SCENE_AVX2 gnu::target("avx2")

using Floats8 = float __attribute__((vector_size(32)));
using Ints8 = s32 __attribute__((vector_size(32)));

// The weights of one or two triangles side by side, four lanes each: lane 4g + e holds edge e
// of triangle g as edge(p, q, left, py) measures it (along = q.sx - p.sx, origin = p.sy,
// across = (q.sy - p.sy) * (left - p.sx), each rounded as there); lane 4g + 3 passes
// everywhere. One set of lane steps gives a row's weights and its columns.
template <typename F, typename I>
struct RowWeights {
    F along, origin, across, inv;
    F step, inv_step;  // per column
    I last;            // the box's last column
    I rising, falling, level;
};

template <typename F, typename I>
[[SCENE_AVX2]] inline void add_triangle(RowWeights<F, I>& rw, int g, const Triangle& t) {
    const Projected* p[3] = {t.b, t.c, t.a};
    const Projected* q[3] = {t.c, t.a, t.b};
    const float step[3] = {t.da, t.db, t.dc};
    const float inv_step[3] = {t.inv_da, t.inv_db, t.inv_dc};
    for (int e = 0; e < 3; ++e) {
        const int lane = 4 * g + e;
        rw.along[lane] = q[e]->sx - p[e]->sx;
        rw.origin[lane] = p[e]->sy;
        rw.across[lane] = (q[e]->sy - p[e]->sy) * (t.left - p[e]->sx);
        rw.step[lane] = step[e];
        rw.inv_step[lane] = inv_step[e];
    }
    for (int e = 0; e < 4; ++e) {
        rw.inv[4 * g + e] = t.inv;
        rw.last[4 * g + e] = t.x1 - t.x0;
    }
}

[[SCENE_AVX2]] inline int lane_bits(Ints4 mask) { return __builtin_ia32_movmskps(reinterpret_cast<Floats4>(mask)); }
[[SCENE_AVX2]] inline int lane_bits(Ints8 mask) { return __builtin_ia32_movmskps256(reinterpret_cast<Floats8>(mask)); }

// Within each group of four lanes: lanes swapped in pairs, and the pairs swapped.
[[SCENE_AVX2]] inline Ints4 swap_lanes(Ints4 v) { return __builtin_shufflevector(v, v, 1, 0, 3, 2); }
[[SCENE_AVX2]] inline Ints8 swap_lanes(Ints8 v) { return __builtin_shufflevector(v, v, 1, 0, 3, 2, 5, 4, 7, 6); }
[[SCENE_AVX2]] inline Ints4 swap_pairs(Ints4 v) { return __builtin_shufflevector(v, v, 2, 3, 0, 1); }
[[SCENE_AVX2]] inline Ints8 swap_pairs(Ints8 v) { return __builtin_shufflevector(v, v, 2, 3, 0, 1, 6, 7, 4, 5); }

// Where each lane's weight passes at its column.
template <typename F, typename I>
[[SCENE_AVX2, gnu::always_inline]] inline I passes_at(const RowWeights<F, I>& rw, F w0, I column) {
    return (w0 + __builtin_convertvector(column, F) * rw.step) >= kEdgeTolerance;
}

// A row's columns 0..last where a triangle's three weights pass, as narrow_row gives them;
// not settled when they must be narrowed weight by weight.
struct RowColumns {
    bool settled;
    int lo, hi;  // empty when lo > hi
};

// Each weight's passing columns are one run (the weight never moves against its step), so
// the row is the meet of three runs. Each run's end is read from the checks at four columns
// around the estimate; a triangle whose run ends outside them is left unsettled. Branch-free
// lane selects, single instructions in AVX2.
template <typename F, typename I>
[[SCENE_AVX2, gnu::always_inline]] inline void settle_columns(const RowWeights<F, I>& rw, F w0, RowColumns* out) {
    constexpr int kGroups = static_cast<int>(sizeof(F) / sizeof(Floats4));
    const I last = rw.last;
    const F estimate = (kEdgeTolerance - w0) * rw.inv_step;
    const F low = F{} - 2.0f, high = __builtin_convertvector(last + 2, F);
    const F bounded = estimate > low ? estimate : low;  // NaN: low
    const I k = __builtin_convertvector(bounded < high ? bounded : high, I);
    const I m0 = passes_at(rw, w0, k - 1), m1 = passes_at(rw, w0, k), m2 = passes_at(rw, w0, k + 1),
            m3 = passes_at(rw, w0, k + 2);
    const I near_start = k > 1;        // columns before k - 1 are in the row
    const I near_end = (k + 2) < last;  // columns after k + 2 are in the row
    const I unsettled = (rw.rising & ((m0 & near_start) | (~m3 & near_end))) |
                        (rw.falling & ((~m0 & near_start) | (m3 & near_end)));
    const int unsettled_bits = lane_bits(unsettled);
    const int empty_bits = lane_bits(rw.level & ~m1);  // a constant weight (or NaN) that fails
    const I zero = {}, none = last + 1, before = I{} - 1;
    // Rising: the first passing column is k, k + 1 or k + 2 (masks are -1 where they pass).
    I first = k + 2 + m1 + m2;
    first = first < zero ? zero : first;
    first = first > none ? none : first;
    first = m0 ? zero : ~m3 ? none : first;
    // Falling: the last passing column is k - 1, k or k + 1.
    I final = k - 1 - m1 - m2;
    final = final < before ? before : final;
    final = final > last ? last : final;
    final = ~m0 ? before : m3 ? last : final;
    const I from = rw.rising ? first : zero;
    const I to = rw.falling ? final : last;
    // The largest start and the smallest end of each group, by two swaps of lanes.
    const I from_swapped = swap_lanes(from), to_swapped = swap_lanes(to);
    I start = from > from_swapped ? from : from_swapped;
    I stop = to < to_swapped ? to : to_swapped;
    const I start_swapped = swap_pairs(start), stop_swapped = swap_pairs(stop);
    start = start > start_swapped ? start : start_swapped;
    stop = stop < stop_swapped ? stop : stop_swapped;
    for (int g = 0; g < kGroups; ++g) {
        RowColumns& columns = out[g];
        columns.settled = ((unsettled_bits >> (4 * g)) & 15) == 0;
        if (((empty_bits >> (4 * g)) & 15) != 0) {
            columns.lo = 1;
            columns.hi = 0;
        } else {
            columns.lo = start[4 * g];
            columns.hi = stop[4 * g];
        }
    }
}

// Triangles tri[0..kGroups - 1] of a fan (one or two), row by row over the rows of all of
// them, each row in fan order.
template <typename F, typename I>
[[SCENE_AVX2, gnu::always_inline]] inline void draw_group_octets(const RasterTarget& target, const FaceFill& fill,
                                                                 const Triangle* tri) {
    constexpr int kGroups = static_cast<int>(sizeof(F) / sizeof(Floats4));
    RowWeights<F, I> rw{};
    s32 y_begin = tri[0].y0, y_end = tri[0].y1;
    for (int g = 0; g < kGroups; ++g) {
        add_triangle(rw, g, tri[g]);
        y_begin = std::min(y_begin, tri[g].y0);
        y_end = std::max(y_end, tri[g].y1);
    }
    rw.rising = rw.step > F{};
    rw.falling = rw.step < F{};
    rw.level = ~(rw.rising | rw.falling);
    for (s32 y = y_begin; y <= y_end; ++y) {
        const float py = static_cast<float>(y) + 0.5f;
        // The weights at each box's first column, as edge(...) * inv gives each.
        const F start = (rw.along * (py - rw.origin) - rw.across) * rw.inv;
        RowColumns columns[kGroups];
        settle_columns(rw, start, columns);
        for (int g = 0; g < kGroups; ++g) {
            const Triangle& t = tri[g];
            if (y < t.y0 || y > t.y1) continue;
            const float la0 = start[4 * g], lb0 = start[4 * g + 1], lc0 = start[4 * g + 2];
            int lo = columns[g].lo, hi = columns[g].hi;
            if (!columns[g].settled) {
                lo = 0;
                hi = t.x1 - t.x0;
                narrow_row(t, la0, lb0, lc0, &lo, &hi);
            }
            if (lo <= hi) draw_row<true>(target, fill, t, y, la0, lb0, lc0, lo, hi);
        }
    }
}

[[SCENE_AVX2]] void draw_fan_octets(const RasterTarget& target, const FaceFill& fill, const Triangle* tri, int count) {
    int i = 0;
    for (; i + 1 < count; i += 2) draw_group_octets<Floats8, Ints8>(target, fill, tri + i);
    if (i < count) draw_group_octets<Floats4, Ints4>(target, fill, tri + i);
}

#undef SCENE_AVX2

#endif

}  // namespace

void draw_fan(const RasterTarget& target, const FaceFill& fill, const Projected* p, int count) {
    Triangle tri[kMaxFan];
    int n = 0;
    for (int k = 1; k + 1 < count && n < kMaxFan; ++k) {
        if (set_up(target, p[0], p[k], p[k + 1], &tri[n])) ++n;
    }
#if defined(__x86_64__)
    if (target.wide) {
        draw_fan_octets(target, fill, tri, n);
        return;
    }
#endif
    for (int i = 0; i < n; ++i) draw_triangle_quads(target, fill, tri[i]);
}

}  // namespace qelscene::detail
