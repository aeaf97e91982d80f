// Buildings and other 3D objects: each instance's model is a list of flat or textured
// triangles and quads, clipped at the near plane, projected with the camera looking straight
// down and drawn with a depth buffer. Instances are drawn in list order; the depth buffer
// decides what is in front.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/bytes.h"
#include "scene/scene_raster.h"
#include "scene/scene_raster_internal.h"
#include "scene/scene_spans.h"

namespace qelscene {

namespace {

constexpr u32 kLargeTextureTable = 0x08EB'EB2C;  // 24 bytes a texture number
constexpr u32 kSmallTextureTable = 0x08EB'F5F4;  // 4 bytes a texture number
constexpr u32 kModelBytes = 72;
constexpr u32 kTexturedLargeQuad = 0x14;
constexpr float kNearPlane = 6.0f;
constexpr int kMaxClipped = 8;

struct Camera {
    float f;   // output pixels per world unit at depth 1
    float cx;  // picture position of the camera's ground point
    float cy;
    s32 width;
    s32 row_begin;
    s32 row_end;
};

struct Vertex {
    float x, y, d, u, v;
};

struct Projected {
    float sx, sy, w, uw, vw;
};

struct Face {
    u32 kind;
    u32 colour;
    bool textured;
    detail::SpanTexture texture;
};

struct Target {
    u32* frame;
    float* depth;
    const u32* palette;
    const u32* texel_colours;  // the palette with 0 for the transparent texel 0
    bool wide;  // the eight-lane span loops and row setup
};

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

using detail::any_lane;
using detail::Floats4;
using detail::Ints4;

// The three weights of a triangle side by side (lane 3 passes everywhere), so that a row's
// weights and its columns come from one set of four-lane steps. Lane e holds the edge p-q
// that edge(p, q, left, py) measures: along = q.sx - p.sx, origin = p.sy, across =
// (q.sy - p.sy) * (left - p.sx), each rounded as there.
struct RowWeights {
    Floats4 along, origin, across;
    Floats4 step, inv_step;  // per column
    Ints4 rising, falling, level;
};

RowWeights row_weights(const Projected* p[3], const Projected* q[3], float left, const float step[3],
                       const float inv_step[3]) {
    RowWeights rw{};
    for (int e = 0; e < 3; ++e) {
        rw.along[e] = q[e]->sx - p[e]->sx;
        rw.origin[e] = p[e]->sy;
        rw.across[e] = (q[e]->sy - p[e]->sy) * (left - p[e]->sx);
        rw.step[e] = step[e];
        rw.inv_step[e] = inv_step[e];
    }
    rw.rising = rw.step > Floats4{};
    rw.falling = rw.step < Floats4{};
    rw.level = ~(rw.rising | rw.falling);
    return rw;
}

// The weights at the row's first column, as edge(...) * inv gives each.
inline Floats4 row_start(const RowWeights& rw, float py, float inv) {
    return (rw.along * (py - rw.origin) - rw.across) * inv;
}

// The columns 0..last of the row where all three weights pass, into [*lo, *hi] (empty when
// *lo > *hi), as narrow_to_weight gives them for the three weights in turn: each weight's
// passing columns are one run (the weight never moves against its step), so the row is the
// meet of three runs. Each run's end is read from the checks at four columns around the
// estimate; false, with nothing written, when a run ends outside them (the caller then
// narrows weight by weight). Branch-free lane selects: worth it where they are single
// instructions (the AVX2 form), not in SSE2.
[[gnu::always_inline]] inline bool settle_columns(const RowWeights& rw, Floats4 w0, int last, int* lo, int* hi) {
    const Floats4 estimate = (kEdgeTolerance - w0) * rw.inv_step;
    const Floats4 low = Floats4{} - 2.0f, high = Floats4{} + static_cast<float>(last + 2);
    const Floats4 bounded = estimate > low ? estimate : low;  // NaN: low
    const Ints4 k = __builtin_convertvector(bounded < high ? bounded : high, Ints4);
    const auto passes_at = [&](Ints4 column) -> Ints4 {
        return (w0 + __builtin_convertvector(column, Floats4) * rw.step) >= kEdgeTolerance;
    };
    const Ints4 m0 = passes_at(k - 1), m1 = passes_at(k), m2 = passes_at(k + 1), m3 = passes_at(k + 2);
    const Ints4 near_start = k > 1;        // columns before k - 1 are in the row
    const Ints4 near_end = (k + 2) < last;  // columns after k + 2 are in the row
    const Ints4 unsettled = (rw.rising & ((m0 & near_start) | (~m3 & near_end))) |
                            (rw.falling & ((~m0 & near_start) | (m3 & near_end)));
    if (any_lane(unsettled)) return false;
    const Ints4 zero = {}, none = Ints4{} + (last + 1), end = Ints4{} + last, before = Ints4{} - 1;
    // Rising: the first passing column is k, k + 1 or k + 2 (masks are -1 where they pass).
    Ints4 first = k + 2 + m1 + m2;
    first = first < zero ? zero : first;
    first = first > none ? none : first;
    first = m0 ? zero : ~m3 ? none : first;
    // Falling: the last passing column is k - 1, k or k + 1.
    Ints4 final = k - 1 - m1 - m2;
    final = final < before ? before : final;
    final = final > end ? end : final;
    final = ~m0 ? before : m3 ? end : final;
    const Ints4 from = rw.rising ? first : zero;
    const Ints4 to = rw.falling ? final : end;
    if (any_lane(rw.level & ~m1)) {
        *lo = 1;  // a constant weight (or NaN) that fails: nothing on this row
        *hi = 0;
        return true;
    }
    // The largest start and the smallest end, by two swaps of lanes.
    const Ints4 from_swapped = __builtin_shufflevector(from, from, 1, 0, 3, 2);
    const Ints4 to_swapped = __builtin_shufflevector(to, to, 1, 0, 3, 2);
    Ints4 start = from > from_swapped ? from : from_swapped;
    Ints4 stop = to < to_swapped ? to : to_swapped;
    const Ints4 start_swapped = __builtin_shufflevector(start, start, 2, 3, 0, 1);
    const Ints4 stop_swapped = __builtin_shufflevector(stop, stop, 2, 3, 0, 1);
    start = start > start_swapped ? start : start_swapped;
    stop = stop < stop_swapped ? stop : stop_swapped;
    *lo = start[0];
    *hi = stop[0];
    return true;
}

// One triangle of a clipped face. Weights are set up at the start of every row from the
// triangle itself and stepped only along the row, so a row's pixels do not depend on which
// rows were drawn before it: any cut of the picture into bands draws the same pixels.
// kWide: the eight-lane span loops and the lane-parallel row setup, for the AVX2 form.
template <bool kWide>
[[gnu::always_inline]] inline void triangle_rows(const Camera& cam, const Face& face, const Projected& a,
                                                 const Projected& b, const Projected& c, const Target& target) {
    const float area = edge(a, b, c.sx, c.sy);
    if (!(std::fabs(area) >= 1e-6f)) return;
    const s32 x0 = detail::floor_to_int(std::min({a.sx, b.sx, c.sx}), 0, cam.width - 1);
    const s32 x1 = detail::ceil_to_int(std::max({a.sx, b.sx, c.sx}), 0, cam.width - 1);
    const s32 y0 = detail::floor_to_int(std::min({a.sy, b.sy, c.sy}), cam.row_begin, cam.row_end - 1);
    const s32 y1 = detail::ceil_to_int(std::max({a.sy, b.sy, c.sy}), cam.row_begin, cam.row_end - 1);
    if (x0 > x1 || y0 > y1) return;
    const float inv = 1.0f / area;
    // Per column: weight of a (across edge b-c), of b (across c-a), of c (across a-b).
    const float da = -(c.sy - b.sy) * inv;
    const float db = -(a.sy - c.sy) * inv;
    const float dc = -(b.sy - a.sy) * inv;
    // Only for estimating where a row's run starts and ends; the weights decide.
    const float inv_da = 1.0f / da, inv_db = 1.0f / db, inv_dc = 1.0f / dc;
    const float left = static_cast<float>(x0) + 0.5f;
    const int room = cam.width - x0;  // columns of the picture row from x0 on
    const std::size_t width = static_cast<std::size_t>(cam.width);
    // Depth and the texture coordinates over depth change along a row by fixed steps too.
    const float dw = da * a.w + db * b.w + dc * c.w;
    const float duw = da * a.uw + db * b.uw + dc * c.uw;
    const float dvw = da * a.vw + db * b.vw + dc * c.vw;
    RowWeights rw{};
    if constexpr (kWide) {
        const Projected* from[3] = {&b, &c, &a};
        const Projected* to[3] = {&c, &a, &b};
        const float steps[3] = {da, db, dc};
        const float inv_steps[3] = {inv_da, inv_db, inv_dc};
        rw = row_weights(from, to, left, steps, inv_steps);
    }
    for (s32 y = y0; y <= y1; ++y) {
        const float py = static_cast<float>(y) + 0.5f;
        float la0, lb0, lc0;
        int lo = 0, hi = x1 - x0;
        bool settled = false;
        if constexpr (kWide) {
            const Floats4 start = row_start(rw, py, inv);
            la0 = start[0];
            lb0 = start[1];
            lc0 = start[2];
            settled = settle_columns(rw, start, x1 - x0, &lo, &hi);
        } else {
            la0 = edge(b, c, left, py) * inv;
            lb0 = edge(c, a, left, py) * inv;
            lc0 = edge(a, b, left, py) * inv;
        }
        if (!settled) {
            narrow_to_weight(la0, da, inv_da, &lo, &hi);
            narrow_to_weight(lb0, db, inv_db, &lo, &hi);
            narrow_to_weight(lc0, dc, inv_dc, &lo, &hi);
        }
        if (lo > hi) continue;
        const float w0 = la0 * a.w + lb0 * b.w + lc0 * c.w;
        u32* row = target.frame + static_cast<std::size_t>(y) * width + x0;
        float* depth_row = target.depth + static_cast<std::size_t>(y) * width + x0;
        // The next row's run starts about here: its first lines are fetched while this row
        // is drawn (the hardware follows a run once it has started).
        if (y < y1) {
            __builtin_prefetch(row + width + lo, 1);
            __builtin_prefetch(depth_row + width + lo, 1);
            __builtin_prefetch(row + width + lo + 16, 1);
            __builtin_prefetch(depth_row + width + lo + 16, 1);
        }
        if (!face.textured) {
            const u32 colour = target.palette[face.colour];
            const int left_over = kWide ? detail::flat_octets(colour, w0, dw, lo, hi, room, row, depth_row)
                                        : detail::flat_quads(colour, w0, dw, lo, hi, room, row, depth_row);
            for (int k = left_over; k <= hi; ++k) {
                const float w = weight_at(w0, dw, k);
                const float d = depth_row[k];
                const u32 nearer = 0u - static_cast<u32>(d < w);
                depth_row[k] = std::max(d, w);
                row[k] = (colour & nearer) | (row[k] & ~nearer);
            }
            continue;
        }
        const float uw0 = la0 * a.uw + lb0 * b.uw + lc0 * c.uw;
        const float vw0 = la0 * a.vw + lb0 * b.vw + lc0 * c.vw;
        const detail::Span span{w0, dw, uw0, duw, vw0, dvw};
        int k = kWide ? detail::textured_octets(face.texture, target.texel_colours, span, lo, hi, room, row, depth_row)
                      : detail::textured_quads(face.texture, target.texel_colours, span, lo, hi, room, row, depth_row);
        for (; k <= hi; ++k) {
            const float w = weight_at(w0, dw, k);
            if (!(depth_row[k] < w)) continue;
            const s32 size = face.texture.size;
            const s32 tu = detail::clamp_to_int(weight_at(uw0, duw, k) / w, 0, size - 1);
            const s32 tv = detail::clamp_to_int(weight_at(vw0, dvw, k) / w, 0, size - 1);
            const u8 texel = face.texture.texels[tv * size + tu];
            if (texel == 0) continue;
            row[k] = target.palette[texel];
            depth_row[k] = w;
        }
    }
}

void draw_triangle_quads(const Camera& cam, const Face& face, const Projected& a, const Projected& b,
                         const Projected& c, const Target& target) {
    triangle_rows<false>(cam, face, a, b, c, target);
}

#if defined(__x86_64__)
[[gnu::target("avx2")]] void draw_triangle_octets(const Camera& cam, const Face& face, const Projected& a,
                                                  const Projected& b, const Projected& c, const Target& target) {
    triangle_rows<true>(cam, face, a, b, c, target);
}
#endif

// One triangle in the widest form the processor runs.
void draw_triangle(const Camera& cam, const Face& face, const Projected& a, const Projected& b, const Projected& c,
                   const Target& target) {
#if defined(__x86_64__)
    if (target.wide) {
        draw_triangle_octets(cam, face, a, b, c, target);
        return;
    }
#endif
    draw_triangle_quads(cam, face, a, b, c, target);
}

// Sutherland-Hodgman against D >= 6, edges in vertex order.
int clip_near(const Vertex* in, int n, Vertex* out) {
    int m = 0;
    for (int i = 0; i < n; ++i) {
        const Vertex& a = in[i];
        const Vertex& b = in[(i + 1) % n];
        const bool a_in = a.d >= kNearPlane;
        const bool b_in = b.d >= kNearPlane;
        if (a_in) out[m++] = a;
        if (a_in != b_in) {
            const float t = (kNearPlane - a.d) / (b.d - a.d);
            out[m++] = Vertex{a.x + t * (b.x - a.x), a.y + t * (b.y - a.y), kNearPlane, a.u + t * (b.u - a.u),
                              a.v + t * (b.v - a.v)};
        }
    }
    return m;
}

struct InstanceFrame {
    float dx, dy, base;
    u32 small_table;  // entity texture tables, 0 = none
    u32 large_table;
    u8 facing;
    u32 variant;
};

// The texture of a textured face; null texels when the face is not drawn.
detail::SpanTexture choose_texture(const Memory& memory, const InstanceFrame& inst, u32 kind, u32 number) {
    s32 size = 0;
    u32 address = 0;
    if (kind == kTexturedLargeQuad) {
        size = 128;
        const u32 word = ((inst.facing & 0x80) == 0 && (inst.facing & 1) != 0) ? 1 : 0;
        const u32 fallback = guest_u32(memory, kLargeTextureTable + 24 * number + 4 * word);
        address = fallback;
        if (inst.large_table != 0) {
            const u32 own = guest_u32(memory, inst.large_table + 24 * inst.variant);
            const u32 first = guest_u32(memory, inst.large_table + 24);
            address = own != 0 ? own : first != 0 ? first : fallback;
        }
    } else {
        size = 64;
        const u32 fallback = guest_u32(memory, kSmallTextureTable + 4 * number);
        address = fallback;
        if (inst.small_table != 0) {
            const u32 own = guest_u32(memory, inst.small_table + 4 * inst.variant);
            const u32 first = guest_u32(memory, inst.small_table);
            address = own != 0 ? own : first != 0 ? first : fallback;
        }
    }
    return detail::SpanTexture{resolve_guest(memory, address, static_cast<u32>(size * size)), size};
}

// Roofs of textured quads on instances with facing bit 7 are mapped flat over the face.
void map_roof(Vertex* v, int n) {
    float x_min = v[0].x, x_max = v[0].x, y_min = v[0].y, y_max = v[0].y;
    for (int i = 1; i < n; ++i) {
        x_min = std::min(x_min, v[i].x);
        x_max = std::max(x_max, v[i].x);
        y_min = std::min(y_min, v[i].y);
        y_max = std::max(y_max, v[i].y);
    }
    if (!(x_min < x_max && y_min < y_max)) return;
    for (int i = 0; i < n; ++i) {
        v[i].u = (v[i].x - x_min) / (x_max - x_min) * 128.0f;
        v[i].v = (y_max - v[i].y) / (y_max - y_min) * 128.0f;
    }
}

bool back_facing(const Vertex* v) {
    const float s = (v[1].x * v[0].y - v[0].x * v[1].y) * v[2].d + (v[1].d * v[0].x - v[1].x * v[0].d) * v[2].y +
                    (v[1].y * v[0].d - v[0].y * v[1].d) * v[2].x;
    return s > 0.0f;
}

// The outline of a face record whose vertex block has resolved (n vertices, then texture
// coordinates) on the picture: clipped at the near plane and projected. Its number of
// vertices; below 3 when the face turns away or lies behind the near plane.
int face_outline(const Camera& cam, const InstanceFrame& inst, const u8* rec, Projected* p) {
    const u32 kind = rec[3];
    const bool textured = (kind & 0x10) != 0;
    const int n = static_cast<int>(kind & 7);
    Vertex v[4];
    const float v_top = kind == kTexturedLargeQuad ? 128.0f : 63.0f;
    for (int i = 0; i < n; ++i) {
        const u8* at = rec + 4 + 6 * i;
        const float vx = static_cast<float>(static_cast<s16>(load_le<2>(at)));
        const float vy = static_cast<float>(static_cast<s16>(load_le<2>(at + 2)));
        const float vz = static_cast<float>(static_cast<s16>(load_le<2>(at + 4)));
        v[i] = Vertex{vx - inst.dx, vy + inst.dy, inst.base - vz, 0.0f, 0.0f};
        if (textured) {
            const u8* uv = rec + 4 + 6 * n + 2 * i;
            v[i].u = static_cast<float>(uv[0]) + 0.5f;
            v[i].v = v_top - static_cast<float>(uv[1]) + 0.5f;
        }
    }
    if (kind == kTexturedLargeQuad && (inst.facing & 0x80) != 0) map_roof(v, n);
    if (back_facing(v)) return 0;
    Vertex clipped[kMaxClipped];
    const int m = clip_near(v, n, clipped);
    for (int i = 0; i < m; ++i) {
        const float w = 1.0f / clipped[i].d;
        p[i] = Projected{clipped[i].x * cam.f * w + cam.cx, cam.cy - clipped[i].y * cam.f * w, w, clipped[i].u * w,
                         clipped[i].v * w};
    }
    return m;
}

void draw_face(const Memory& memory, const Camera& cam, const InstanceFrame& inst, const u8* rec, const Target& target) {
    Projected p[kMaxClipped];
    const int m = face_outline(cam, inst, rec, p);
    if (m < 3) return;
    Face face;
    face.kind = rec[3];
    face.colour = rec[2];
    face.textured = (face.kind & 0x10) != 0;
    face.texture = detail::SpanTexture{nullptr, 0};
    if (face.textured) {
        face.texture = choose_texture(memory, inst, face.kind, rec[1]);
        if (face.texture.texels == nullptr) return;
    }
    for (int k = 1; k + 1 < m; ++k) draw_triangle(cam, face, p[0], p[k], p[k + 1], target);
}

// Whether the instance's bounds, between its base and its top, can reach the band.
bool in_band(const Instance& e, const InstanceFrame& inst, float top, float kx, float kb, float kt) {
    const float base = inst.base;
    const float min_x = static_cast<float>(e.min_x) - inst.dx;
    const float max_x = static_cast<float>(e.max_x) - inst.dx;
    const float min_y = static_cast<float>(e.min_y) - inst.dy;
    const float max_y = static_cast<float>(e.max_y) - inst.dy;
    const bool x_ok = (min_x <= kx * base || min_x <= kx * top) && (-kx * base <= max_x || -kx * top <= max_x);
    const bool y_ok = (min_y <= kb * base || min_y <= kb * top) && (kt * base <= max_y || kt * top <= max_y);
    return x_ok && y_ok;
}

// The camera of the view's picture, limited to the view's rows.
Camera make_camera(const View& view) {
    const float s = static_cast<float>(view.height) / 160.0f;
    Camera cam;
    cam.f = 118.0f * s;
    cam.cx = static_cast<float>(view.width) * 0.5f;
    cam.cy = 120.0f * s;
    cam.width = view.width;
    cam.row_begin = view.row_begin;
    cam.row_end = view.row_end;
    return cam;
}

// Calls fn(instance frame, face record) for every face record of the instances whose bounds
// can reach the camera's rows, in drawing order.
template <typename Fn>
void for_each_face(const Memory& memory, const View& view, const Camera& cam, const Instance* instances, int count,
                   Fn&& fn) {
    const float kx = cam.cx / cam.f;
    const float kb = (static_cast<float>(cam.row_end) - cam.cy) / cam.f;
    const float kt = (static_cast<float>(cam.row_begin) - cam.cy) / cam.f;
    for (int i = 0; i < count; ++i) {
        const Instance& e = instances[i];
        const u32 model = guest_u32(memory, e.entity + 4);
        const u8* m = resolve_guest(memory, model, kModelBytes);
        if (m == nullptr) continue;
        InstanceFrame inst;
        inst.dx = view.cam_x - static_cast<float>(e.x) / 65536.0f;
        inst.dy = view.cam_y - static_cast<float>(e.y) / 65536.0f;
        inst.base = view.cam_z - static_cast<float>(e.z) / 65536.0f;
        const float top = std::max(kNearPlane, inst.base - static_cast<float>(e.max_z));
        if (!in_band(e, inst, top, kx, kb, kt)) continue;
        const u32 faces = load_le<2>(m + 0x34);
        u32 face = load_le<4>(m + 0x38 + 4 * (e.facing & 3u));
        inst.small_table = guest_u32(memory, e.entity + 8);
        inst.large_table = guest_u32(memory, e.entity + 0xC);
        inst.facing = e.facing;
        inst.variant = e.texture_variant & 0x7Fu;
        if (faces == 0 || face < 0x0200'0000) continue;
        for (u32 k = 0; k < faces; ++k) {
            const u8* header = resolve_guest(memory, face, 4);
            if (header == nullptr || header[0] < 4) break;
            const u32 kind = header[3];
            const u32 n = kind & 7;
            const u32 block = 4 + 6 * n + ((kind & 0x10) != 0 ? 2 * n : 0);
            if (n == 3 || n == 4) {
                if (const u8* rec = resolve_guest(memory, face, block)) fn(inst, rec);
            }
            face += header[0];
            if (face < 0x0200'0000) break;
        }
    }
}

}  // namespace

void draw_buildings(const Memory& memory, const View& view, const Instance* instances, int count, u32* frame,
                    float* depth) {
    const std::size_t width = static_cast<std::size_t>(view.width);
    if (view.row_end > view.row_begin) {
        std::fill(depth + static_cast<std::size_t>(view.row_begin) * width,
                  depth + static_cast<std::size_t>(view.row_end) * width, 0.0f);
    }
    if (count <= 0 || view.row_end <= view.row_begin || view.width <= 0) return;
    u32 palette[256];
    detail::convert_palette(memory.video, 256, palette);
    const Camera cam = make_camera(view);
    u32 texel_colours[256];
    std::memcpy(texel_colours, palette, sizeof palette);
    texel_colours[0] = 0;
    const Target target{frame, depth, palette, texel_colours, detail::wide_lanes_enabled()};
    for_each_face(memory, view, cam, instances, count,
                  [&](const InstanceFrame& inst, const u8* rec) { draw_face(memory, cam, inst, rec, target); });
}

void building_face_costs(const Memory& memory, const View& view, const Instance* instances, int count,
                         void (*add)(void* context, const FaceCost& face), void* context) {
    if (count <= 0 || view.row_end <= view.row_begin || view.width <= 0) return;
    const Camera cam = make_camera(view);
    const float right = static_cast<float>(view.width);
    for_each_face(memory, view, cam, instances, count, [&](const InstanceFrame& inst, const u8* rec) {
        Projected p[kMaxClipped];
        const int m = face_outline(cam, inst, rec, p);
        if (m < 3) return;
        float top = p[0].sy, bottom = p[0].sy, twice_area = 0.0f;
        for (int i = 0; i < m; ++i) {
            const Projected& a = p[i];
            const Projected& b = p[(i + 1) % m];
            top = std::min(top, a.sy);
            bottom = std::max(bottom, a.sy);
            // Columns off the picture are not drawn: the outline is taken as pressed to its edges.
            twice_area += std::clamp(a.sx, 0.0f, right) * b.sy - std::clamp(b.sx, 0.0f, right) * a.sy;
        }
        FaceCost face;
        face.row_begin = detail::floor_to_int(top, cam.row_begin, cam.row_end);
        face.row_end = detail::ceil_to_int(bottom, cam.row_begin, cam.row_end) + 1;
        face.pixels = 0.5f * std::fabs(twice_area);
        face.triangles = m - 2;
        add(context, face);
    });
}

}  // namespace qelscene
