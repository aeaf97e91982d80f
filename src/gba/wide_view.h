// The extended-view settings of one picture unit: the providers and switches the
// extended-view renderer consults for what lies outside the console's picture, the foreign
// presentation hooks laid over what the line renderers compose, and the view's size as the
// unit last applied its margins. Held by gba::GbaPpu as `wide_view`; null or off by default,
// read anew on every line on the thread that runs the console (the netplay view swaps whole
// sets between lines). The record never owns what it points to.
#pragma once

#include "common/types.h"

namespace gba {

struct GbaForeignObjFocusTransform;
struct GbaForeignScreenOverlay;

// One ready-made sprite pixel for a margin column (6 bytes).
struct WsMarginObjPixel {
    s16 colour;       // BGR555; negative = no pixel
    u8 priority;      // 0-3; larger = no pixel
    u8 order;         // bits 0-6: order among sprites of equal priority
    u8 first_target;  // blends as a first target
    u8 unused;
};
static_assert(sizeof(WsMarginObjPixel) == 6);

// A span of per-column source positions; no renderer takes one.
struct WsBgXSpan {
    int start;
    int count;
    const int* source_x;
};

using WsTilemapProvider = int (*)(int bg, int x, int y, u16* entry);
using WsBgXProvider = int (*)(int bg, int column, int line, int* source_x);
using WsBgXyProvider = int (*)(int bg, int x, int line, int* source_x, int* source_y);
using WsWindowXProvider = int (*)(int x, int line, int* window_x);
using WsObjWindowXProvider = int (*)(int x, int line, int* marks_x);
using WsAffineFilterProvider = int (*)(int bg, int line);
using WsObjXProvider = int (*)(int raw_x, int* x);
using WsObjAttrXProvider = int (*)(int index, u16 attr0, u16 attr1, u16 attr2, int* x);
using WsObjAttrYProvider = int (*)(int index, u16 attr0, u16 attr1, u16 attr2, int* y);
using WsObjXPeriodProvider = int (*)(int index, u16 attr0, u16 attr1, u16 attr2);
using WsObjMarginProvider = const WsMarginObjPixel* (*)(int line, int* start, int* count);
using WsUiPixelProvider = int (*)(int x, int line, u16* colour);

// A full-screen foreign background, an OBJ focus transform and a small alpha-blended screen
// overlay that another part of the program lays over the console's picture without touching
// the console state. Null = not installed; what they point to must stay alive while installed.
struct ForeignPresentation {
    const u16* background = nullptr;  // 240 x 160 BGR555, row-major
    const GbaForeignObjFocusTransform* obj_focus = nullptr;
    const GbaForeignScreenOverlay* screen_overlay = nullptr;

    bool any_installed() const { return background != nullptr || obj_focus != nullptr || screen_overlay != nullptr; }
};

struct WideView {
    // When >= 0, the wide column of console column 0 (limited to width - 240); else the left margin.
    int native_view_left = -1;
    // Text-map entries for source positions outside 240 x 160: 1 = use *entry, 2 = keep the VRAM
    // entry, anything else = no pixel.
    WsTilemapProvider tilemap_provider = nullptr;
    // Per-pixel source column (x provider) or position (xy provider) of text backgrounds, for
    // the backgrounds whose bits are set in the matching layer mask: < 0 no pixel, 0 unchanged.
    WsBgXProvider bg_x_provider = nullptr;
    unsigned bg_x_provider_layers = 0xF;
    WsBgXyProvider bg_xy_provider = nullptr;
    unsigned bg_xy_provider_layers = 0xF;
    // Columns at which WIN0/WIN1 and the OBJ-window marks are tested (1 = use the output).
    WsWindowXProvider window_x_provider = nullptr;
    WsObjWindowXProvider obj_window_x_provider = nullptr;
    // Bilinear affine backgrounds, per background and line.
    int affine_filter_enabled = 0;
    WsAffineFilterProvider affine_filter_provider = nullptr;
    // Margins carry real content: margin rows are drawn and margin columns bypass the windows.
    int authored_margin_layers = 0;
    // Black margins (both, left, right) whenever a background is enabled.
    int pillarbox = 0;
    int pillarbox_left = 0;
    int pillarbox_right = 0;
    // Sprite positions: x from the 9-bit value or the whole entry, y from the whole entry (which
    // also lets sprites show on margin rows); nonzero = use the output.
    WsObjXProvider obj_x_provider = nullptr;
    WsObjAttrXProvider obj_attr_x_provider = nullptr;
    WsObjAttrYProvider obj_attr_y_provider = nullptr;
    // 240 = repeat the sprite every 240 columns.
    WsObjXPeriodProvider obj_x_period_provider = nullptr;
    // Sprites only inside the console columns.
    int obj_native_clip = 0;
    WsObjMarginProvider obj_margin_provider = nullptr;
    // Front-most interface pixels (nonzero = draw *colour).
    WsUiPixelProvider ui_pixel_provider = nullptr;

    ForeignPresentation foreign;

    // The view's size, kept by the unit in step with its margins; read only elsewhere.
    int view_width = 240;  // 240 + left + right
    int extra_left = 0;    // side margins in pixels
    int extra_right = 0;
    int extra = 0;   // the wider of the two side margins
    int active = 0;  // 1 while any margin is non-zero
};

}  // namespace gba
