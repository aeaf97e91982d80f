// The drawing surface for everything the window draws over the console picture besides the
// settings menu: the game layer's overlay callback, the touch pad, its toggle button, the
// long-press ring and the FPS box. Callers draw in drawable pixels or in view pixels (the console
// picture's own coordinates), mapped through the game rectangle of the last present. Two back
// ends: ImGuiOverlay records into an ImGui draw list and draws text; SdlOverlay tessellates into
// SDL render geometry and draws no text. Overlays live for one pass on the window's thread.
#pragma once

#include <functional>

#include "common/types.h"

namespace vantle {

class TouchHub;

// Red in the low byte, then green, blue, alpha: ImGui's packed order and an SDL_Color's bytes.
using OverlayColor = u32;

constexpr OverlayColor overlay_rgba(u8 r, u8 g, u8 b, u8 a) {
    return u32{r} | u32{g} << 8 | u32{b} << 16 | u32{a} << 24;
}

enum class OverlaySpace { view = 0, drawable = 1 };
enum class OverlayAlign { left = 0, centre = 1, right = 2 };

struct OverlayPoint {
    float x = 0, y = 0;
};

// The game rectangle of the last present in drawable pixels, with its integer factor.
struct OverlayRect {
    s32 x = 0, y = 0, width = 0, height = 0;
    s32 integer_factor = 0;
};

struct OverlayInsets {
    s32 left = 0, top = 0, right = 0, bottom = 0;
};

class HostOverlay;
using HostOverlayCallback = std::function<void(HostOverlay* overlay)>;

// What the overlay pass reads of the window: the layout cache of the last present and the touch
// state. The window fills one of these before each pass.
struct OverlayWindowState {
    s32 drawable_w = 0, drawable_h = 0;
    OverlayRect game;
    s32 view_w = 240, view_h = 160;  // the window's surface size
    float px_per_mm = 0;             // touch density, drawable pixels per millimetre
    OverlayInsets insets;

    bool touch_controls = false;    // the on-screen pad is enabled
    bool pad_visible = false;       // and currently shown
    bool mouse_emulation = false;   // the mouse acts as a finger
    bool game_touch_policy = false; // the game layer allows host touch chrome
    bool toggle_saved = false;      // toggle_x/y hold a saved position (fractions of the usable area)
    float toggle_x = 0, toggle_y = 0;
    bool toggle_held = false;       // a finger slot holds the toggle button
    u16 pad_pressed = 0;            // union of the key masks of finger slots down on the pad

    bool fps_readout = false;
    float fps = 0;
    HostOverlayCallback overlay_callback = nullptr;

    const TouchHub* touch_hub = nullptr;  // for the long-press rings
    bool menu_attached = false;
};

class HostOverlay {
public:
    virtual ~HostOverlay() = default;
    virtual s32 drawable_width() const = 0;
    virtual s32 drawable_height() const = 0;
    virtual OverlayRect game_rect() const = 0;
    virtual s32 view_width() const = 0;
    virtual s32 view_height() const = 0;
    virtual float drawable_px_per_mm() const = 0;
    virtual OverlayInsets safe_insets() const = 0;
    virtual u32 host_ms() const = 0;
    virtual void to_drawable(float x, float y, OverlaySpace space, float* out_x, float* out_y) const = 0;
    virtual void line(float x0, float y0, float x1, float y1, float thickness, OverlayColor color,
                      OverlaySpace space) = 0;
    virtual void polyline(const OverlayPoint* points, u64 count, float thickness, OverlayColor color,
                          OverlaySpace space) = 0;
    virtual void fill_rect(float x, float y, float width, float height, float corner_radius, OverlayColor color,
                           OverlaySpace space) = 0;
    virtual void stroke_rect(float x, float y, float width, float height, float corner_radius, float thickness,
                             OverlayColor color, OverlaySpace space) = 0;
    virtual void fill_circle(float cx, float cy, float radius, OverlayColor color, OverlaySpace space) = 0;
    virtual void stroke_circle(float cx, float cy, float radius, float thickness, OverlayColor color,
                               OverlaySpace space) = 0;
    // from and to are fractions of a turn from twelve o'clock, clockwise on screen.
    virtual void arc(float cx, float cy, float radius, float thickness, float from, float to, OverlayColor color,
                     OverlaySpace space) = 0;
    virtual bool text_supported() const = 0;
    virtual void text(float x, float y, float size, OverlayColor color, const char* text, OverlayAlign align,
                      OverlaySpace space) = 0;
    virtual float text_width(const char* text, float size, OverlaySpace space) const = 0;
};

// The geometry queries both back ends share, answered from the window state of this pass.
class OverlayBase : public HostOverlay {
public:
    OverlayBase(const OverlayWindowState& state, u32 host_ms) : state_(&state), host_ms_(host_ms) {}

    s32 drawable_width() const override { return state_->drawable_w; }
    s32 drawable_height() const override { return state_->drawable_h; }
    OverlayRect game_rect() const override { return state_->game; }
    s32 view_width() const override { return state_->view_w; }
    s32 view_height() const override { return state_->view_h; }
    float drawable_px_per_mm() const override { return state_->px_per_mm; }
    OverlayInsets safe_insets() const override { return state_->insets; }
    u32 host_ms() const override { return host_ms_; }
    void to_drawable(float x, float y, OverlaySpace space, float* out_x, float* out_y) const override;

protected:
    // Lengths in view space scale by game width / view width.
    float to_drawable_length(float length, OverlaySpace space) const;
    OverlayPoint map(float x, float y, OverlaySpace space) const;

    const OverlayWindowState* state_;
    u32 host_ms_;
};

}  // namespace vantle
