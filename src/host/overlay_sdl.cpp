// The SDL overlay back end: lines become quads, circles triangle fans, arcs chains of quads, all
// through SDL_RenderGeometry with blending; rectangles are filled directly and come out square.
#include <SDL.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "host/overlay_backends.h"

namespace vantle {
namespace {

constexpr float kTwoPi = 6.28318530717958647692f;
// Moves turn 0 from the right, where cosine and sine start, to the top.
constexpr float kQuarterTurn = 1.57079632679489661923f;

// Red is in the lowest byte and alpha in the highest: 0x800000FF is red 255 with alpha 128.
SDL_Color sdl_color(OverlayColor c) {
    return SDL_Color{static_cast<Uint8>(c), static_cast<Uint8>(c >> 8), static_cast<Uint8>(c >> 16),
                     static_cast<Uint8>(c >> 24)};
}

// The texture coordinate stays zero because the geometry is drawn without a texture.
SDL_Vertex vertex(float x, float y, SDL_Color c) { return SDL_Vertex{SDL_FPoint{x, y}, c, SDL_FPoint{0, 0}}; }

// Limits are tested while the value is still a float, so a huge or infinite count never reaches
// the int cast. With limits 12 and 64, 40.9 gives 40 and 100 gives 64.
int clamp_segments(float n, int lo, int hi) {
    const float t = std::trunc(n);
    if (!(t > static_cast<float>(lo))) return lo;  // also NaN
    return t < static_cast<float>(hi) ? static_cast<int>(t) : hi;
}

}  // namespace

void SdlOverlay::render_geometry(const SDL_Vertex* vertices, int vertex_count, const int* indices, int index_count) {
    if (!renderer_) return;
    // Untextured geometry takes the renderer's draw blend mode, so without this translucent
    // colours could come out opaque.
    SDL_SetRenderDrawBlendMode(renderer_, SDL_BLENDMODE_BLEND);
    SDL_RenderGeometry(renderer_, nullptr, vertices, vertex_count, indices, index_count);
}

void SdlOverlay::render_fill_rect(float x, float y, float width, float height, OverlayColor color) {
    if (!renderer_) return;
    const SDL_Color c = sdl_color(color);
    SDL_SetRenderDrawBlendMode(renderer_, SDL_BLENDMODE_BLEND);
    // The draw colour and blend mode stay changed on the renderer afterwards.
    SDL_SetRenderDrawColor(renderer_, c.r, c.g, c.b, c.a);
    const SDL_FRect rect{x, y, width, height};
    SDL_RenderFillRectF(renderer_, &rect);
}

void SdlOverlay::quad(OverlayPoint p0, OverlayPoint p1, float thickness, OverlayColor color) {
    const float dx = p1.x - p0.x, dy = p1.y - p0.y;
    const float length = std::sqrt(dx * dx + dy * dy);
    // Guards the divisions below; written in this form it also turns away a NaN length.
    if (!(length > 0.0f)) return;
    // The normal of the segment, scaled to half the thickness. From (0,0) to (10,0) with thickness
    // 2 it is (0,1), giving corners at y = 1 and y = -1.
    const float nx = -dy / length * thickness * 0.5f, ny = dx / length * thickness * 0.5f;
    const SDL_Color c = sdl_color(color);
    const SDL_Vertex v[4] = {vertex(p0.x + nx, p0.y + ny, c), vertex(p1.x + nx, p1.y + ny, c),
                             vertex(p1.x - nx, p1.y - ny, c), vertex(p0.x - nx, p0.y - ny, c)};
    // Two triangles that share the diagonal from corner 0 to corner 2.
    static constexpr int kIndices[6] = {0, 1, 2, 0, 2, 3};
    render_geometry(v, 4, kIndices, 6);
}

void SdlOverlay::line(float x0, float y0, float x1, float y1, float thickness, OverlayColor color,
                      OverlaySpace space) {
    float t = thickness;
    // Only view-space lines get the one-pixel minimum; a drawable-space thickness is used exactly
    // as given.
    if (space == OverlaySpace::view) t = std::max(to_drawable_length(thickness, space), 1.0f);
    quad(map(x0, y0, space), map(x1, y1, space), t, color);
}

void SdlOverlay::polyline(const OverlayPoint* points, u64 count, float thickness, OverlayColor color,
                          OverlaySpace space) {
    if (!points || count < 2) return;
    // Worked out once for all segments. The joins below pass the unscaled thickness instead, since
    // fill_circle does its own scaling.
    const float t = std::max(to_drawable_length(thickness, space), 1.0f);
    for (u64 i = 0; i + 1 < count; ++i)
        quad(map(points[i].x, points[i].y, space), map(points[i + 1].x, points[i + 1].y, space), t, color);
    // Round joins so thick bends have no notches.
    for (u64 i = 1; i + 1 < count; ++i) fill_circle(points[i].x, points[i].y, thickness * 0.5f, color, space);
}

// The unnamed parameter is the corner radius, which has no effect here.
void SdlOverlay::fill_rect(float x, float y, float width, float height, float, OverlayColor color,
                           OverlaySpace space) {
    const OverlayPoint p = map(x, y, space);
    render_fill_rect(p.x, p.y, to_drawable_length(width, space), to_drawable_length(height, space), color);
}

void SdlOverlay::stroke_rect(float x, float y, float width, float height, float, float thickness,
                             OverlayColor color, OverlaySpace space) {
    // Two opposite corners are mapped and the other two built from them, so the edges stay
    // axis-aligned. Each edge is centred on the outline and reaches half the thickness to either
    // side.
    const OverlayPoint a = map(x, y, space), c = map(x + width, y + height, space);
    const OverlayPoint b{c.x, a.y}, d{a.x, c.y};
    const float t = std::max(to_drawable_length(thickness, space), 1.0f);
    quad(a, b, t, color);
    quad(b, c, t, color);
    quad(c, d, t, color);
    quad(d, a, t, color);
}

void SdlOverlay::fill_circle(float cx, float cy, float radius, OverlayColor color, OverlaySpace space) {
    const OverlayPoint centre = map(cx, cy, space);
    const float r = to_drawable_length(radius, space);
    // The count grows with the pixel radius: r = 50 gives 40 segments, while small circles stop at
    // 12 and large ones at 64.
    const int n = clamp_segments(0.8f * r, 12, 64);
    const SDL_Color c = sdl_color(color);
    // Sized for the maximum of 64 segments: the centre plus 65 rim points. Raising the limit above
    // means enlarging both arrays.
    SDL_Vertex v[66];
    int indices[64 * 3];
    v[0] = vertex(centre.x, centre.y, c);
    // Runs to n inclusive, repeating the first rim point so that the last triangle closes the
    // circle.
    for (int i = 0; i <= n; ++i) {
        const float a = static_cast<float>(i) * kTwoPi / static_cast<float>(n);
        v[i + 1] = vertex(centre.x + r * std::cos(a), centre.y + r * std::sin(a), c);
    }
    for (int i = 0; i < n; ++i) {
        // Triangle i joins the centre to rim vertices i + 1 and i + 2; the last one uses vertex n
        // + 1, the repeated point.
        indices[3 * i] = 0;
        indices[3 * i + 1] = i + 1;
        indices[3 * i + 2] = i + 2;
    }
    render_geometry(v, n + 2, indices, 3 * n);
}

// Walks segments + 1 evenly spaced points and joins each to the one before, so the first point
// draws nothing. From 0 to 0.5 with 8 segments, i = 4 gives turn 0.25, which is angle 0, the
// rightmost point.
void SdlOverlay::arc_segments(float cx, float cy, float radius, float thickness, float from, float to, int segments,
                              OverlayColor color, OverlaySpace space) {
    const OverlayPoint centre = map(cx, cy, space);
    const float r = to_drawable_length(radius, space);
    const float t = std::max(to_drawable_length(thickness, space), 1.0f);
    OverlayPoint previous{};
    for (int i = 0; i <= segments; ++i) {
        const float turn = from + static_cast<float>(i) * (to - from) / static_cast<float>(segments);
        const float a = turn * kTwoPi - kQuarterTurn;
        const OverlayPoint p{centre.x + r * std::cos(a), centre.y + r * std::sin(a)};
        if (i > 0) quad(previous, p, t, color);
        previous = p;
    }
}

void SdlOverlay::stroke_circle(float cx, float cy, float radius, float thickness, OverlayColor color,
                               OverlaySpace space) {
    // One segment per pixel of radius, within 8 to 96. A full circle is just the arc from turn 0
    // to 1.
    const int n = clamp_segments(to_drawable_length(radius, space), 8, 96);
    arc_segments(cx, cy, radius, thickness, 0.0f, 1.0f, n, color, space);
}

void SdlOverlay::arc(float cx, float cy, float radius, float thickness, float from, float to, OverlayColor color,
                     OverlaySpace space) {
    // The share of the turn scales the count: a quarter arc of radius 100 gets 25 segments. When
    // to is below from the product is negative and the minimum of 8 applies, with the arc running
    // backwards.
    const int n = clamp_segments((to - from) * to_drawable_length(radius, space), 8, 96);
    arc_segments(cx, cy, radius, thickness, from, to, n, color, space);
}

}  // namespace vantle
