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
#include "scene/scene_triangles.h"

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

using detail::Projected;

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

void draw_face(const Memory& memory, const Camera& cam, const InstanceFrame& inst, const u8* rec,
               const detail::RasterTarget& target) {
    Projected p[kMaxClipped];
    const int m = face_outline(cam, inst, rec, p);
    if (m < 3) return;
    detail::FaceFill fill;
    fill.colour = rec[2];
    fill.textured = (rec[3] & 0x10) != 0;
    fill.texture = detail::SpanTexture{nullptr, 0};
    if (fill.textured) {
        fill.texture = choose_texture(memory, inst, rec[3], rec[1]);
        if (fill.texture.texels == nullptr) return;
    }
    detail::draw_fan(target, fill, p, m);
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
        std::fill(depth, depth + static_cast<std::size_t>(view.row_end - view.row_begin) * width, 0.0f);
    }
    if (count <= 0 || view.row_end <= view.row_begin || view.width <= 0) return;
    u32 palette[256];
    detail::convert_palette(memory.video, 256, palette);
    const Camera cam = make_camera(view);
    u32 texel_colours[256];
    std::memcpy(texel_colours, palette, sizeof palette);
    texel_colours[0] = 0;
    const detail::RasterTarget target{.frame = frame,
                                      .depth = depth,
                                      .width = view.width,
                                      .row_begin = view.row_begin,
                                      .row_end = view.row_end,
                                      .palette = palette,
                                      .texel_colours = texel_colours,
                                      .wide = detail::wide_lanes_enabled()};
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
