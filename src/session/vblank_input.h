// The VBlank input hook: at every VBlank the touch hub is drained and the game layer's input
// callback turns host keys, touches and gestures into synthesized keys, which the console
// combines with the host's. Installed at boot when the game has an input callback; runs on
// the session thread between guest instructions.
#pragma once

#include "gba/ppu.h"
#include "session/session.h"

namespace vantle::session {

// Gives the touch hub the game's claims, publishes the fallback touch presentation (no window
// is open yet), installs the hook and, unless quiet, prints the touch policy. Does nothing
// without an input callback.
void install_vblank_input(Session& session);

// One VBlank's input. `suspended` (an input replay drives the keys) or an open settings menu:
// the callback is not called, the drained touches are dropped and the synthesized keys are all
// released. While a diagnostic replay records, the keys wait in the loop state for the next
// frame boundary; while one plays back, they are not applied.
void run_vblank_input(Session& session, bool suspended);

// The touch mapping used while no window exists: the view drawn four times its size.
void publish_fallback_touch_presentation(const gba::GbaPpu& ppu);

}  // namespace vantle::session
