// The frame-start hook: at every new frame the active cheats are written into guest RAM and the
// game layer's frame-start callback sees the frame and the current view. Installed at boot when
// either exists; runs on the session thread between guest instructions.
#pragma once

namespace vantle::session {

struct Session;

// Reads the cheat list of "VANTLE_CHEATS" and, when there are cheats or a frame-start callback,
// installs the hook and calls the callback once for the boot.
void install_frame_start_hook(Session& session);

// The game's frame-start callback with the current frame and view; nothing without one.
void call_game_frame_start(const Session& session);

}  // namespace vantle::session
