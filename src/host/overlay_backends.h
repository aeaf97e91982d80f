// The two overlay back ends. SdlOverlay hands every shape to render_geometry (and rectangles to
// render_fill_rect), both virtual so a test can record what would reach SDL.
#pragma once

#include "host/host_overlay.h"

struct SDL_Renderer;
struct SDL_Vertex;
struct ImDrawList;

namespace vantle {

// Shapes are mapped to drawable pixels first and then reach one of the two virtual functions
// below, so an override of that pair sees all the output.
class SdlOverlay : public OverlayBase {
public:
    SdlOverlay(const OverlayWindowState& state, u32 host_ms, SDL_Renderer* renderer)
        : OverlayBase(state, host_ms), renderer_(renderer) {}

    void line(float x0, float y0, float x1, float y1, float thickness, OverlayColor color, OverlaySpace space) override;
    void polyline(const OverlayPoint* points, u64 count, float thickness, OverlayColor color,
                  OverlaySpace space) override;
    void fill_rect(float x, float y, float width, float height, float corner_radius, OverlayColor color,
                   OverlaySpace space) override;
    void stroke_rect(float x, float y, float width, float height, float corner_radius, float thickness,
                     OverlayColor color, OverlaySpace space) override;
    void fill_circle(float cx, float cy, float radius, OverlayColor color, OverlaySpace space) override;
    void stroke_circle(float cx, float cy, float radius, float thickness, OverlayColor color,
                       OverlaySpace space) override;
    // from and to are in turns, not radians: 0 is the top, 0.25 the right and 0.5 the bottom,
    // clockwise on a screen whose y grows downwards.
    void arc(float cx, float cy, float radius, float thickness, float from, float to, OverlayColor color,
             OverlaySpace space) override;
    // Callers can ask this before laying out text. Here text() silently draws nothing and
    // text_width() is 0, so a layout built on that width would collapse.
    bool text_supported() const override { return false; }
    void text(float, float, float, OverlayColor, const char*, OverlayAlign, OverlaySpace) override {}
    float text_width(const char*, float, OverlaySpace) const override { return 0; }

protected:
    // The arrays are locals of the calling shape function and die when it returns, so an override
    // that records them must copy them. Positions are in drawable pixels.
    virtual void render_geometry(const SDL_Vertex* vertices, int vertex_count, const int* indices, int index_count);
    // Reached from fill_rect only; stroke_rect draws its edges as quads through render_geometry.
    virtual void render_fill_rect(float x, float y, float width, float height, OverlayColor color);

private:
    // One segment in drawable pixels as its own quad; nothing for a zero-length segment.
    void quad(OverlayPoint p0, OverlayPoint p1, float thickness, OverlayColor color);
    // Divides by segments, so it must be at least 1; both callers clamp it to 8 to 96.
    void arc_segments(float cx, float cy, float radius, float thickness, float from, float to, int segments,
                      OverlayColor color, OverlaySpace space);

    // Not owned. When null, the two render functions return without drawing.
    SDL_Renderer* renderer_;
};

// Shapes are only recorded into the list here; they show up once ImGui's draw data is rendered.
class ImGuiOverlay : public OverlayBase {
public:
    // draw_list must not be null, because the drawing methods use it unchecked.
    ImGuiOverlay(const OverlayWindowState& state, u32 host_ms, ImDrawList* draw_list)
        : OverlayBase(state, host_ms), draw_list_(draw_list) {}

    void line(float x0, float y0, float x1, float y1, float thickness, OverlayColor color, OverlaySpace space) override;
    void polyline(const OverlayPoint* points, u64 count, float thickness, OverlayColor color,
                  OverlaySpace space) override;
    void fill_rect(float x, float y, float width, float height, float corner_radius, OverlayColor color,
                   OverlaySpace space) override;
    void stroke_rect(float x, float y, float width, float height, float corner_radius, float thickness,
                     OverlayColor color, OverlaySpace space) override;
    void fill_circle(float cx, float cy, float radius, OverlayColor color, OverlaySpace space) override;
    void stroke_circle(float cx, float cy, float radius, float thickness, OverlayColor color,
                       OverlaySpace space) override;
    void arc(float cx, float cy, float radius, float thickness, float from, float to, OverlayColor color,
             OverlaySpace space) override;
    bool text_supported() const override { return true; }
    void text(float x, float y, float size, OverlayColor color, const char* text, OverlayAlign align,
              OverlaySpace space) override;
    // The width comes back in the units of space, so it can be combined directly with other
    // coordinates given in that space.
    float text_width(const char* text, float size, OverlaySpace space) const override;

private:
    ImDrawList* draw_list_;
};

}  // namespace vantle
