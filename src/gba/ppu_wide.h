// The extended (widescreen) view: line rows of 240 console columns plus left and right
// margins, and margin rows above line 0 and below line 159. What lies outside the console's
// picture comes from the console state where the hardware rules extend naturally (text maps
// wrap, affine walks continue) and otherwise from the `g_ws_` hooks below: process-wide
// function pointers and switches, null or off by default, read anew on every call on the
// emulation thread (the netplay view swaps whole sets between lines).
#pragma once

#include "common/types.h"

namespace gba {

class GbaHighResolutionFrame;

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

// When >= 0, the wide column of console column 0 (limited to width - 240); else the left margin.
extern int g_ws_native_view_left;
// Text-map entries for source positions outside 240 x 160: 1 = use *entry, 2 = keep the VRAM
// entry, anything else = no pixel.
extern WsTilemapProvider g_ws_tilemap_provider;
// Per-pixel source column (x provider) or position (xy provider) of text backgrounds, for
// the backgrounds whose bits are set in the matching layer mask: < 0 no pixel, 0 unchanged.
extern WsBgXProvider g_ws_bg_x_provider;
extern unsigned g_ws_bg_x_provider_layers;
extern WsBgXyProvider g_ws_bg_xy_provider;
extern unsigned g_ws_bg_xy_provider_layers;
// Columns at which WIN0/WIN1 and the OBJ-window marks are tested (1 = use the output).
extern WsWindowXProvider g_ws_window_x_provider;
extern WsObjWindowXProvider g_ws_obj_window_x_provider;
// Bilinear affine backgrounds, per background and line.
extern int g_ws_affine_filter_enabled;
extern WsAffineFilterProvider g_ws_affine_filter_provider;
// Margins carry real content: margin rows are drawn and margin columns bypass the windows.
extern int g_ws_authored_margin_layers;
// Black margins (both, left, right) whenever a background is enabled.
extern int g_ws_pillarbox;
extern int g_ws_pillarbox_left;
extern int g_ws_pillarbox_right;
// Sprite positions: x from the 9-bit value or the whole entry, y from the whole entry (which
// also lets sprites show on margin rows); nonzero = use the output.
extern WsObjXProvider g_ws_obj_x_provider;
extern WsObjAttrXProvider g_ws_obj_attr_x_provider;
extern WsObjAttrYProvider g_ws_obj_attr_y_provider;
// 240 = repeat the sprite every 240 columns.
extern WsObjXPeriodProvider g_ws_obj_x_period_provider;
// Sprites only inside the console columns.
extern int g_ws_obj_native_clip;
extern WsObjMarginProvider g_ws_obj_margin_provider;
// Front-most interface pixels (nonzero = draw *colour).
extern WsUiPixelProvider g_ws_ui_pixel_provider;

// Span providers are not used by any renderer; these exist for callers and do nothing.
void publish_read_only_wide_bg_providers(int (*provider)(int, int, int, int, WsBgXSpan*, int), bool enabled);
void clear_read_only_wide_bg_providers();

inline constexpr unsigned kWideMaxWidth = 1280;

// Draws row `line` of the extended view into `out` (RGB888, `width` pixels a row; row r is
// console line r - top). `line` 0..159 is a console line; -top..-1 and 160.. are margin rows.
// `width` is 240 + left + right, at most 1280. `io` is the 96-byte register prefix as for the
// native renderer. `hrf` may be null. `native_flag`, when given, tells on return whether the
// line equals what the native renderer draws. No heap use.
template <bool Reserved>
void render_scanline_wide_impl(u8* out, int line, u16 dispcnt, const u8* io, const u8* vram, const u8* oam,
                               const u8* palette, u32 width, u32 left, u32 top, GbaHighResolutionFrame* hrf,
                               bool* native_flag);

extern template void render_scanline_wide_impl<false>(u8* out, int line, u16 dispcnt, const u8* io,
                                                      const u8* vram, const u8* oam, const u8* palette,
                                                      u32 width, u32 left, u32 top, GbaHighResolutionFrame* hrf,
                                                      bool* native_flag);

}  // namespace gba
