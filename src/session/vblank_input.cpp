/*
 * Turns touches into key presses for the game at the VBlank hook. Each run drains the touch hub,
 * hands the touches and the screen layout to the game's input callback, and gets a key mask back.
 * That mask goes to the guest at once, waits for a frame boundary while a replay records, or is
 * dropped while one plays; a sample of it is then recorded in the hub.
 */
#include "session/vblank_input.h"

#include <cstdio>
#include <cstdlib>

#include "common/env.h"
#include "host/touch_hub.h"
#include "runtime/hooks.h"
#include "menu/runtime_ui.h"

namespace vantle::session {

namespace {

// Ten key bits, clear when pressed, as in the console's KEYINPUT register. ANDing two masks
// therefore presses the keys of both: 0x3FE and 0x3FD give 0x3FC.
constexpr u16 kKeyMask = 0x3FF;

// The result points into the drain's vectors, so the drain must outlive it.
TouchFrameInfo frame_info(const Session& s, const TouchDrain& drain, u16 host_keys) {
    const TouchPresentation p = TouchHub::instance().presentation();
    const gba::GbaPpu& ppu = *s.ppu;
    TouchFrameInfo info;
    info.frame = s.frames_completed();
    info.time_ms = drain.time_ms;
    info.host_keys = host_keys;
    info.view_w = p.view_w;
    info.view_h = p.view_h;
    const u32 margins[4] = {ppu.margin_left, ppu.margin_right, ppu.margin_top, ppu.margin_bottom};
    for (int k = 0; k < 4; ++k) {
        info.view_margins[k] = static_cast<s32>(margins[k]);
        info.insets[k] = p.insets[k];
    }
    info.drawable_w = p.drawable_w;
    info.drawable_h = p.drawable_h;
    info.layout_x = p.layout_x;
    info.layout_y = p.layout_y;
    info.layout_w = p.layout_w;
    info.layout_h = p.layout_h;
    info.integer_factor = p.integer_factor;
    info.px_per_mm = p.px_per_mm;
    // With a view 240 wide laid out over 960 pixels at 16 pixels per millimetre this gives 4 view
    // units. Without a layout the factor 0.25 assumes the same fourfold scale and avoids a
    // division by zero.
    info.view_units_per_mm = p.layout_w > 0 ? static_cast<float>(p.view_w) * p.px_per_mm / static_cast<float>(p.layout_w)
                                            : p.px_per_mm * 0.25f;
    info.touch_pad_visible = s.windowed && s.window.touch_pad_visible();
    info.events = drain.events.data();
    info.event_count = drain.events.size();
    info.gestures = drain.gestures.data();
    info.gesture_count = drain.gestures.size();
    info.points = drain.points.data();
    info.point_count = drain.points.size();
    return info;
}

}  // namespace

void publish_fallback_touch_presentation(const gba::GbaPpu& ppu) {
    TouchPresentation p;
    p.view_w = static_cast<s32>(ppu.frame_width());
    p.view_h = static_cast<s32>(ppu.frame_height());
    p.drawable_w = p.view_w * 4;
    p.drawable_h = p.view_h * 4;
    p.layout_x = 0;
    p.layout_y = 0;
    p.layout_w = p.drawable_w;
    p.layout_h = p.drawable_h;
    p.integer_factor = 4;
    p.margins[0] = ppu.margin_left;
    p.margins[1] = ppu.margin_right;
    p.margins[2] = ppu.margin_top;
    p.margins[3] = ppu.margin_bottom;
    p.px_per_mm = 16.0f;
    TouchHub::instance().set_presentation(p);
}

void run_vblank_input(Session& s, bool suspended) {
    TouchHub& hub = TouchHub::instance();
    const u64 frame = s.frames_completed();
    const TouchDrain drain = hub.drain(frame, touch_clock_ms());
    gba::GbaIo& io = s.bus->io;
    const u16 host_keys = io.host_keys;
    // Starts with no key pressed, so when the callback is skipped the mask passed on below
    // releases keys synthesized earlier.
    u16 synthesized = kKeyMask;
    // While the settings menu is open the game gets no touches and no synthesized keys.
    const bool menu_open = s.menu.menu() != nullptr && recomp_runtime_ui_is_open(s.menu.menu()) != 0;
    if (!suspended && !menu_open && s.options.input != nullptr) {
        const TouchFrameInfo info = frame_info(s, drain, host_keys);
        synthesized = static_cast<u16>(s.options.input(&info) & kKeyMask);
    }
    // A diagnostic replay knows the keys only at frame boundaries: while one records, the keys
    // made here wait for the next boundary, where the recording captures them; while one plays
    // back, the recorded keys alone count.
    if (s.host_links.replay_recording) {
        s.loop.held_synthesized_keys = synthesized;
    } else if (!s.host_links.replay_playing_back) {
        io.set_synthesized_keyinput(synthesized);
    }
    KeySynthSample sample;
    sample.frame = frame;
    sample.host_keys = host_keys;
    sample.synth_keys = synthesized;
    // Blocked host keys count as released. Otherwise host 0x3FE and synthesized 0x3F7 combine to
    // 0x3F6, both keys pressed.
    sample.composed_keys = static_cast<u16>((io.host_keys_blocked ? kKeyMask : host_keys) & synthesized & kKeyMask);
    hub.record_key_synth(sample);
}

void install_vblank_input(Session& s) {
    if (s.options.input == nullptr) return;
    const bool replay = env_text("VANTLE_INPUT_REPLAY") != nullptr;
    TouchHub::instance().set_claims(s.options.touch_claims);
    publish_fallback_touch_presentation(*s.ppu);
    // The hook keeps this raw pointer, so the session must outlive the hook. The replay flag is
    // copied once here, and a later change of the environment has no effect.
    Session* session = &s;
    runtime_set_vblank_input_hook([session, replay] { run_vblank_input(*session, replay); });
    if (!s.quiet()) {
        std::printf("touch_policy=ENABLED claims=0x%x%s\n", s.options.touch_claims,
                    replay ? " (suspended: input replay)" : "");
        std::fflush(stdout);
    }
}

}  // namespace vantle::session
