// The view geometry: the size of the picture the console renders (240 by 160 plus the margins
// of the extended view), chosen at boot, applied again when the settings menu changes the view
// mode and, in the adaptive mode, derived every frame from the window's drawable size (the
// resize-driven view). Applying a geometry reaches the picture unit, the window surface, the
// touch mapping, the extended view's globals and the game's callbacks. Session thread only.
#pragma once

#include "common/types.h"
#include "session/run_options.h"

namespace vantle::session {

struct Session;

// The session's view choices; the settings menu sets `mode` and `mode_changed` and the
// resize-driven view consumes the change at the next frame.
struct ViewState {
    s32 mode = 0;  // 0 native, 1 fixed widescreen, 2 adaptive
    bool mode_changed = false;
    bool resize_driven = false;
    bool density = false;            // size the adaptive view by the display's pixel density
    bool margins_reported = false;   // the widescreen-margins callback fires once per session
};

// What the adaptive view is sized by besides the drawable.
struct AdaptiveSizing {
    u32 width_limit = 240;   // widest adaptive view
    u32 height_limit = 160;  // tallest view; below 160 the height never grows
    bool density = false;
    double px_per_mm = 0.0;   // the window's, for density sizing
    double view_density = 0.3;
    double zoom = 1.0;
};

// The adaptive view for a drawable of dw by dh pixels: as wide as the drawable's shape asks
// within the limits, margins split with the smaller half left (or top).
ViewGeometry adaptive_view_geometry(int dw, int dh, const AdaptiveSizing& sizing);

// The fixed view of a view mode: 1 gives the fixed width limit clamped to 240..284, any other
// mode the native 240.
ViewGeometry fixed_view_geometry(s32 mode, u32 fixed_width_limit);

// The view decision at boot: the requested width (command line, per-game file, environment)
// limited to what the game validated, the resize-driven view and density switches, the
// initial view mode, the picture unit's margins and the extended view's globals.
void decide_boot_view(Session& session);

// Applies `geometry` (after the game's view-geometry callback); true when the view size changed.
// Margins alone do not count as a change.
bool apply_view_geometry(Session& session, ViewGeometry geometry);

// Once per frame before the frame is rendered: carries out a view-mode change of the settings
// menu and follows the drawable size in the adaptive mode. True when a new geometry was applied.
bool run_resize_driven_view(Session& session);

}  // namespace vantle::session
