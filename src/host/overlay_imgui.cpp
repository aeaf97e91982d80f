// The ImGui overlay back end: shapes and text recorded into a draw list (normally the background
// list of the frame being presented), with ImGui's own segment counts and font.
#include <imgui.h>

#include <algorithm>
#include <cfloat>

#include "host/overlay_backends.h"

namespace vantle {
namespace {

// Arc angles arrive in turns; this converts them to radians.
constexpr float kTwoPi = 6.28318530717958647692f;
// Subtracted from arc angles so that turn 0 points up and not to the right.
constexpr float kQuarterTurn = 1.57079632679489661923f;

ImVec2 vec(OverlayPoint p) { return ImVec2(p.x, p.y); }

}  // namespace

void ImGuiOverlay::line(float x0, float y0, float x1, float y1, float thickness, OverlayColor color,
                        OverlaySpace space) {
    // The thickness has a floor of one pixel, so thin view-space lines stay visible when the game
    // is drawn small.
    draw_list_->AddLine(vec(map(x0, y0, space)), vec(map(x1, y1, space)), color,
                        std::max(to_drawable_length(thickness, space), 1.0f));
}

void ImGuiOverlay::polyline(const OverlayPoint* points, u64 count, float thickness, OverlayColor color,
                            OverlaySpace space) {
    // A single point has no segment to draw.
    if (!points || count < 2) return;
    ImVector<ImVec2> mapped;
    // Resized once up front and then filled by index. ImVector counts in int, hence the casts.
    mapped.resize(static_cast<int>(count));
    for (u64 i = 0; i < count; ++i) mapped[static_cast<int>(i)] = vec(map(points[i].x, points[i].y, space));
    draw_list_->AddPolyline(mapped.Data, mapped.Size, color, ImDrawFlags_None,
                            std::max(to_drawable_length(thickness, space), 1.0f));
}

void ImGuiOverlay::fill_rect(float x, float y, float width, float height, float corner_radius, OverlayColor color,
                             OverlaySpace space) {
    // Both corners go through map(), so width and height follow their own axis scale, while the
    // corner radius follows the horizontal one.
    draw_list_->AddRectFilled(vec(map(x, y, space)), vec(map(x + width, y + height, space)), color,
                              to_drawable_length(corner_radius, space));
}

void ImGuiOverlay::stroke_rect(float x, float y, float width, float height, float corner_radius, float thickness,
                               OverlayColor color, OverlaySpace space) {
    draw_list_->AddRect(vec(map(x, y, space)), vec(map(x + width, y + height, space)), color,
                        to_drawable_length(corner_radius, space), ImDrawFlags_None,
                        std::max(to_drawable_length(thickness, space), 1.0f));
}

void ImGuiOverlay::fill_circle(float cx, float cy, float radius, OverlayColor color, OverlaySpace space) {
    draw_list_->AddCircleFilled(vec(map(cx, cy, space)), to_drawable_length(radius, space), color, 0);
}

void ImGuiOverlay::stroke_circle(float cx, float cy, float radius, float thickness, OverlayColor color,
                                 OverlaySpace space) {
    draw_list_->AddCircle(vec(map(cx, cy, space)), to_drawable_length(radius, space), color, 0,
                          std::max(to_drawable_length(thickness, space), 1.0f));
}

void ImGuiOverlay::arc(float cx, float cy, float radius, float thickness, float from, float to, OverlayColor color,
                       OverlaySpace space) {
    // Adds the arc to the list's current path, with 0 segments leaving the subdivision to ImGui.
    // From 0 to 0.25 turns runs from -pi/2 to 0, the top to the right.
    draw_list_->PathArcTo(vec(map(cx, cy, space)), to_drawable_length(radius, space), from * kTwoPi - kQuarterTurn,
                          to * kTwoPi - kQuarterTurn, 0);
    // Strokes the path and clears it, so it must directly follow PathArcTo; points left over would
    // join the next shape.
    draw_list_->PathStroke(color, ImDrawFlags_None, std::max(to_drawable_length(thickness, space), 1.0f));
}

void ImGuiOverlay::text(float x, float y, float size, OverlayColor color, const char* text, OverlayAlign align,
                        OverlaySpace space) {
    if (!text || !text[0]) return;
    const float s = to_drawable_length(size, space);
    // GetFont needs a current ImGui context with a frame begun.
    ImFont* font = ImGui::GetFont();
    // Measured at the final pixel size; FLT_MAX and 0 switch off the width limit and wrapping.
    const float width = font->CalcTextSizeA(s, FLT_MAX, 0.0f, text).x;
    OverlayPoint p = map(x, y, space);
    // The shift happens after mapping because the width is already in pixels. Text 80 pixels wide
    // at x = 200 starts at 160 when centred and at 120 when right-aligned.
    if (align == OverlayAlign::centre) p.x -= width * 0.5f;
    if (align == OverlayAlign::right) p.x -= width;
    draw_list_->AddText(font, s, vec(p), color, text);
}

float ImGuiOverlay::text_width(const char* text, float size, OverlaySpace space) const {
    if (!text || !text[0]) return 0;
    // Measures at the size text() draws with and divides back afterwards, so view-space widths
    // agree with what appears. At scale 3, a width of 90 pixels returns 30.
    const float scaled = to_drawable_length(size, space);
    const float width = ImGui::GetFont()->CalcTextSizeA(scaled, FLT_MAX, 0.0f, text).x;
    if (space == OverlaySpace::drawable) return width;
    const float scale = to_drawable_length(1.0f, space);
    // The floor avoids a division by zero when the game rectangle has no width.
    return width / (scale > 0.0001f ? scale : 0.0001f);
}

}  // namespace vantle
