/*
 * Works out how large a picture to render, as 240 by 160 plus four margins, and applies it. At
 * boot decide_boot_view settles a width and writes the margins straight to the picture unit. Later
 * changes start in run_resize_driven_view, which picks a fixed or adaptive geometry and hands it
 * to apply_view_geometry. The sizing functions only compute; the lasting state is the session's
 * ViewState, its view_width argument and the picture unit's margins, which serve as the record of
 * the current size.
 */
#include "session/view_geometry.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "common/env.h"
#include "session/frame_start_hook.h"
#include "session/session.h"
#include "session/session_menu.h"
#include "session/vblank_input.h"

namespace vantle::session {

namespace {

constexpr u32 kNativeWidth = 240;
constexpr u32 kNativeHeight = 160;
// These ceilings apply on top of the game's own limits, so a larger limit in the run options
// changes nothing beyond them.
constexpr u32 kWidestView = 1280;
constexpr u32 kTallestView = 864;
constexpr u32 kWidestFixedView = 284;

// Splits the extra width (or height) into two margins, the smaller half first.
void split(u32 extra, u32* first, u32* second) {
    *first = extra / 2;
    *second = extra - *first;
}

// Sizes below native are raised first, so the unsigned subtractions cannot wrap. A width of 427
// leaves 187 extra pixels, split into 93 left and 94 right.
ViewGeometry geometry_of_size(u32 width, u32 height) {
    ViewGeometry g;
    g.width = std::max(width, kNativeWidth);
    g.height = std::max(height, kNativeHeight);
    split(g.width - kNativeWidth, &g.left, &g.right);
    split(g.height - kNativeHeight, &g.top, &g.bottom);
    return g;
}

// Finds s, the drawable pixels per view pixel, and divides the drawable by it. With a 1920x1080
// drawable, limits of 480x320 and a density scale of 3, the width limit asks for 4 and the height
// limit for 3.375, so s is 4 and the view 480x270.
ViewGeometry density_geometry(int dw, int dh, const AdaptiveSizing& sizing) {
    const double cap_w = std::clamp<u32>(sizing.width_limit, kNativeWidth, kWidestView);
    const double cap_h = std::clamp<u32>(sizing.height_limit, kNativeHeight, kTallestView);
    const double w = dw;
    const double h = dh;
    // The lower bounds keep the scale above zero even when the window reports 0 pixels per
    // millimetre.
    const double density_scale =
        std::max(sizing.px_per_mm, 0.25) * std::max(sizing.view_density, 0.05) * std::max(sizing.zoom, 0.25);
    double s = std::max({w / cap_w, h / cap_h, density_scale});
    // Applied after the maximum, so showing at least 240x160 wins over the limits when the two
    // conflict. The clamps below then bring the size back within the limits: a 480x1600 drawable
    // with a height limit of 160 gets s = 2, and its height of 800 is cut to 160.
    s = std::min(s, std::min(w / kNativeWidth, h / kNativeHeight));
    if (!(s > 0.0)) return ViewGeometry{};
    const double width = std::min(std::max(std::floor(w / s + 0.5), double{kNativeWidth}), cap_w);
    const double height = std::min(std::max(std::floor(h / s + 0.5), double{kNativeHeight}), cap_h);
    return geometry_of_size(static_cast<u32>(width), static_cast<u32>(height));
}

// The geometry as the picture unit will draw it: margins within its limits, the size from them.
ViewGeometry drawable_geometry(const ViewGeometry& g) {
    // Each margin is cut on its own and the incoming width and height are ignored. A game callback
    // that changes only the size, not the margins, therefore has no effect here.
    ViewGeometry out;
    out.left = std::min(g.left, gba::GbaPpu::kMaxMarginLeft);
    out.right = std::min(g.right, gba::GbaPpu::kMaxMarginRight);
    out.top = std::min(g.top, gba::GbaPpu::kMaxMarginTop);
    out.bottom = std::min(g.bottom, gba::GbaPpu::kMaxMarginBottom);
    out.width = kNativeWidth + out.left + out.right;
    out.height = kNativeHeight + out.top + out.bottom;
    return out;
}

// The adaptive mode wins whatever the width is, so view_width must hold its final value only for
// the choice between 0 and 1.
s32 view_mode_of(const Session& s) {
    if (s.view.resize_driven) return 2;
    return s.args.view_width > static_cast<s32>(kNativeWidth) ? 1 : 0;
}

bool any_margin(const gba::GbaPpu& ppu) {
    return (ppu.margin_left | ppu.margin_right | ppu.margin_top | ppu.margin_bottom) != 0;
}

// Tells the game the margins the first time they become non-zero in the session.
void report_margins(Session& s) {
    const gba::GbaPpu& ppu = *s.ppu;
    if (!any_margin(ppu) || s.view.margins_reported) return;
    // Set before the call and even without a callback, so later margin changes are not reported.
    // Top or bottom margins also trigger the report, though only the side margins are passed.
    s.view.margins_reported = true;
    if (s.options.margins_changed != nullptr) s.options.margins_changed(ppu.margin_left, ppu.margin_right);
}

void print_resize_request(const Session& s, bool capable) {
    if (!s.args.resize_view || s.quiet()) return;
    std::fprintf(stderr, "[vantle:runtime] resize-driven request: capability=%s window=%s max=%u enabled=%s\n",
                 s.options.resize_capability != 0 ? "yes" : "no", s.windowed ? "yes" : "no",
                 static_cast<unsigned>(s.options.resize_max_width), s.view.resize_driven ? "yes" : "no");
    if (s.view.resize_driven) return;
    if (!capable) {
        std::fprintf(stderr,
                     "[vantle:runtime] resize-driven view requested, but this game has not opted in; rendering "
                     "faithful/fixed view\n");
    } else {
        std::fprintf(stderr,
                     "[vantle:runtime] resize-driven view requires a host window; rendering the configured fixed "
                     "view\n");
    }
}

// The requested width: the environment's width when it gives one, else 240 for a
// fullscreen resize-driven start (the window's size decides), else the configured width.
int requested_width(Session& s) {
    Args& args = s.args;
    const s32 configured = args.view_width;
    // The -1 is a marker: if it is still there after the overrides, the environment gave no width
    // and the configured one is put back.
    args.view_width = -1;
    apply_view_env_overrides(args);
    const bool from_environment = args.view_width != -1;
    if (!from_environment) args.view_width = configured;
    const RunOptions& options = s.options;
    // A limit of 240 leaves no room to widen, so it counts as not capable even when the game
    // declares the capability.
    const bool capable = options.resize_capability != 0 && options.resize_max_width > kNativeWidth;
    s.view.resize_driven = args.resize_view && capable && s.windowed;
    s.view.density = args.view_density || options.view_density_default == 1;
    print_resize_request(s, capable);
    if (!from_environment && s.view.resize_driven && args.fullscreen != 0) return kNativeWidth;
    return std::max<int>(kNativeWidth, args.view_width);
}

}  // namespace

// Keeps the height at 160 and fits the width to the drawable's shape; only a view left at 240 wide
// may grow taller. A 1920x1080 drawable gives 284x160 if the limit allows it, with 22 pixels on
// each side.
ViewGeometry adaptive_view_geometry(int dw, int dh, const AdaptiveSizing& sizing) {
    if (dw < 1 || dh < 1) return ViewGeometry{};
    if (sizing.density) return density_geometry(dw, dh, sizing);
    const u64 w = static_cast<u64>(dw);
    const u64 h = static_cast<u64>(dh);
    const u32 cap_w = std::clamp<u32>(sizing.width_limit, kNativeWidth, kWidestView);
    // Adding half the divisor rounds to the nearest pixel, and 64-bit arithmetic keeps the
    // products from overflowing.
    const u64 shaped_width = (w * kNativeHeight + h / 2) / h;
    const u32 width = shaped_width >= kNativeWidth ? static_cast<u32>(std::min<u64>(shaped_width, cap_w)) : kNativeWidth;
    if (width != kNativeWidth || sizing.height_limit < kNativeHeight) return geometry_of_size(width, kNativeHeight);
    // No wider than 3:2, or no wider allowed: the view may grow in height instead.
    const u64 shaped_height = (h * kNativeWidth + w / 2) / w;
    const u32 cap_h = std::min(sizing.height_limit, kTallestView);
    const u32 height = static_cast<u32>(std::clamp<u64>(shaped_height, kNativeHeight, std::max(cap_h, kNativeHeight)));
    return geometry_of_size(kNativeWidth, height);
}

// In mode 1 a limit of 240 or less still yields the native view, so the mode alone does not prove
// that there are margins.
ViewGeometry fixed_view_geometry(s32 mode, u32 fixed_width_limit) {
    const u32 width = mode == 1 ? std::clamp(fixed_width_limit, kNativeWidth, kWidestFixedView) : kNativeWidth;
    return geometry_of_size(width, kNativeHeight);
}

void decide_boot_view(Session& s) {
    const RunOptions& options = s.options;
    // Must come first: it also sets resize_driven, which selects the limit on the next line.
    const int requested = requested_width(s);
    const u32 validated = s.view.resize_driven ? options.resize_max_width : options.max_view_width;
    const int maximum = static_cast<int>(std::clamp<u32>(validated, kNativeWidth, kWidestView));
    // The environment switch replaces the game's limit with 1280. Without it, a request of 400
    // against a limit of 284 becomes 284.
    const int width = std::min(requested, env_switch_on("VANTLE_WS_WIP") ? static_cast<int>(kWidestView) : maximum);
    if (!s.quiet()) {
        if (width == 240 && requested != 240 && maximum == 240) {
            std::fprintf(stderr,
                         "[vantle:runtime] extended view requested at %dx160, but this game has not opted in; "
                         "rendering faithful 240x160\n",
                         requested);
        } else if (width < requested) {
            std::fprintf(stderr,
                         "[vantle:runtime] requested view %dx160 exceeds this game's validated maximum; clamping to "
                         "%ux160\n",
                         requested, static_cast<unsigned>(width));
        }
    }
    ViewGeometry geometry = geometry_of_size(static_cast<u32>(width), kNativeHeight);
    if (options.view_geometry != nullptr) options.view_geometry(&geometry, 0, 0);
    gba::GbaPpu& ppu = *s.ppu;
    ppu.set_view_margins(geometry.left, geometry.right, geometry.top, geometry.bottom);
    // Read back from the picture unit because the callback or the unit's limits may have changed
    // the width. The mode is derived afterwards, so side margins added by the callback turn mode 0
    // into 1.
    s.args.view_width = static_cast<s32>(ppu.frame_width());
    s.view.mode = view_mode_of(s);
    if (!any_margin(ppu)) return;
    report_margins(s);
    // Checked again because report_margins may have run a game callback in between.
    if (s.quiet() || !any_margin(ppu)) return;
    std::fprintf(stderr,
                 "[vantle:runtime] extended view ON: requested=%dx160 effective=%ux%u margins=%u/%u; set "
                 "--view-width 240 for the faithful view\n",
                 requested, ppu.frame_width(), ppu.frame_height(), ppu.margin_left, ppu.margin_right);
}

bool apply_view_geometry(Session& s, ViewGeometry g) {
    const RunOptions& options = s.options;
    if (options.view_geometry != nullptr) options.view_geometry(&g, 0, 0);
    // The size follows from the margins the picture unit can draw, so the window's surface
    // always matches the picture rendered into it.
    g = drawable_geometry(g);
    gba::GbaPpu& ppu = *s.ppu;
    // Compared after the margins are limited, so a request beyond the limits is not applied anew
    // every frame.
    if (g.width == ppu.frame_width() && g.height == ppu.frame_height()) return false;
    const bool window_open = s.windowed && s.window.is_open();
    // The window goes first: if it refuses the size, the picture unit is still unchanged and the
    // two keep matching.
    if (window_open && !s.window.set_surface_size(static_cast<int>(g.width), static_cast<int>(g.height)))
        return false;
    ppu.set_view_margins(g.left, g.right, g.top, g.bottom);
    if (window_open) s.window.set_view_margins(ppu.margin_left, ppu.margin_right, ppu.margin_top, ppu.margin_bottom);
    if (options.input != nullptr && !window_open) publish_fallback_touch_presentation(ppu);
    s.args.view_width = static_cast<s32>(ppu.frame_width());
    report_margins(s);
    call_game_frame_start(s);
    // Sized only after the new margins are set, since frame_bytes follows them; the old picture is
    // dropped and the buffer starts zeroed.
    s.frame_buffer.assign(ppu.frame_bytes(), 0);
    return true;
}

bool run_resize_driven_view(Session& s) {
    ViewState& view = s.view;
    // A view mode chosen in the settings menu (or brought back from config.ini) is taken here,
    // at a frame boundary, never in the middle of the menu's callback.
    RuntimeUiContext& menu = s.menu.context();
    if (menu.view_mode_changed) {
        menu.view_mode_changed = false;
        view.mode = menu.view_mode;
        view.mode_changed = true;
    }
    const bool window_open = s.windowed && s.window.is_open();
    if (view.mode_changed) {
        // Without an open window the change stays pending and is carried out on the first frame
        // that has one.
        if (!window_open) return false;
        view.mode_changed = false;
        view.resize_driven = view.mode == 2;
        s.window.set_resize_driven_view(view.resize_driven);
        // A fixed view is applied once, on the change. The adaptive mode goes on below and is
        // sized in this same frame.
        if (!view.resize_driven) return apply_view_geometry(s, fixed_view_geometry(view.mode, s.options.max_view_width));
    }
    if (!window_open) return false;
    u8 hints[2] = {0, 0};  // native view now, picture anchored to the top
    // The hints start from zero every frame, so the game must repeat a hint for as long as it
    // should hold. The anchor is passed on in fixed modes too.
    if (s.options.presentation_hints != nullptr) s.options.presentation_hints(hints, 0);
    s.window.set_presentation_anchor_top(hints[1] != 0);
    if (!view.resize_driven) return false;
    int dw = 0, dh = 0;
    if (!s.window.drawable_size(&dw, &dh)) return false;
    ViewGeometry geometry;
    if (hints[0] == 0) {
        AdaptiveSizing sizing;
        sizing.width_limit = s.options.resize_max_width;
        sizing.height_limit = s.options.max_view_height;
        sizing.density = view.density;
        sizing.px_per_mm = s.window.px_per_mm();
        sizing.view_density = s.options.density_pixel_pitch;
        sizing.zoom = s.args.view_zoom;
        geometry = adaptive_view_geometry(dw, dh, sizing);
        // The callback gets the drawable size here and runs again inside apply_view_geometry with
        // zeros, so it has to accept its own result as input.
        if (s.options.view_geometry != nullptr) s.options.view_geometry(&geometry, dw, dh);
    }
    // Returning here when the size did not change also keeps the message below from printing every
    // frame.
    if (!apply_view_geometry(s, geometry)) return false;
    if (!s.quiet()) {
        const gba::GbaPpu& ppu = *s.ppu;
        std::fprintf(stderr, "[vantle:runtime] resize-driven view: drawable=%dx%d logical=%ux%u margins=%u/%u\n", dw,
                     dh, ppu.frame_width(), ppu.frame_height(), ppu.margin_left, ppu.margin_right);
    }
    return true;
}

}  // namespace vantle::session
