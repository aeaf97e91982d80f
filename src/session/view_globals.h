// The extended view's process-wide globals that the session keeps in step with the picture
// unit's margins, for the extended-view renderer and the widescreen probes. Written on the
// session thread at boot and whenever the view geometry changes.
#pragma once

#include "gba/ppu.h"

namespace vantle {

extern int g_ws_view_width;   // presented view width, 240 + left + right
extern int g_ws_extra_left;   // side margins in pixels
extern int g_ws_extra_right;
extern int g_ws_extra;        // the wider of the two side margins
extern int g_ws_active;       // 1 while any margin is non-zero

namespace session {

// Sets the globals from the picture unit's margins as it applied them.
void set_view_globals(const gba::GbaPpu& ppu);

}  // namespace session

}  // namespace vantle
