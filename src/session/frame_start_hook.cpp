/*
 * Gathers the frame number, margins, view size and I/O registers for the game layer's callback,
 * and registers a hook that applies the cheats before making that call. The callback thus finds
 * the cheat values already in RAM.
 */
#include "session/frame_start_hook.h"

#include <cstdlib>

#include "runtime/hooks.h"
#include "runtime/runtime.h"
#include "session/session.h"

namespace vantle::session {

void call_game_frame_start(const Session& s) {
    if (s.options.frame_start == nullptr) return;
    ExtendedViewFrameInfo info;
    info.frames = s.ppu->frame_counter;
    info.left = s.ppu->margin_left;
    info.right = s.ppu->margin_right;
    info.top = static_cast<s32>(s.ppu->margin_top);
    info.bottom = static_cast<s32>(s.ppu->margin_bottom);
    info.view_width = s.ppu->frame_width();
    info.view_height = s.ppu->frame_height();
    info.io_registers = s.bus->io.regs;
    info.io_size = 1024;
    info.epoch = g_runtime_state_epoch;
    s.options.frame_start(&info);
}

void install_frame_start_hook(Session& s) {
    s.cheats = read_cheats(std::getenv("VANTLE_CHEATS"), *s.bus, stderr);
    if (s.options.frame_start == nullptr && s.cheats.empty()) return;
    // The hook keeps this pointer, so the session must neither move nor end while the hook can
    // still run.
    Session* session = &s;
    runtime_set_frame_start_hook([session] {
        apply_cheats(session->cheats);
        call_game_frame_start(*session);
    });
    // This boot call is made without applying the cheats; their first write comes with the hook.
    call_game_frame_start(s);
}

}  // namespace vantle::session
