// The city view in a netplay session: the per-console set-up, the switch of the renderer to
// netplay and the launch's present hook, which draws the local seat's console at 16:9.

#include "gba/bus.h"
#include "multiplayer/gba_instance.h"
#include "online_draw/match_overlay.h"
#include "scene/city/city.h"

namespace qelscene {

void netplay_setup_instance(vantle::GbaInstance& instance) {
    instance.context.thumb_alu_imm_override = right_limit_override;
    // The override only widens the scroll limit: harmless inside look-ahead slices.
    instance.thumb_override_slice_safe = 1;
}

NetplaySetup qel_scene_netplay_setup() { return netplay_setup_instance; }

void qel_scene_netplay(vantle::GbaNetplayLaunch& launch) {
    CityState& s = city();
    s.netplay = true;
    launch.present_hook = netplay_present;
    enable_widescreen_plugins();
    enable_scene_plugins();
}

bool netplay_present(vantle::GbaNetplayPresentFrame& frame) {
    CityState& s = city();
    s.local_bus = frame.bus;
    if (frame.seconds_waiting == 0) advance_display_frame(frame.bus);
    // The hooks widen by 16:9 in netplay, so the window's shape does not touch wide_factor.
    const OutputSize size = netplay_size(s.settings.resolution, frame.drawable_height);
    const bool ok = compose(size.width, size.height, 0.0f);
    if (ok) {
        frame.output = const_cast<u32*>(composed_pixels());
        frame.output_width = size.width;
        frame.output_height = size.height;
    }
    // The online match's overlay goes over the city view (or the console picture without it).
    return qel_online_match_overlay(frame, ok);
}

}  // namespace qelscene
