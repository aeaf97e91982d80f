/*
 * Sets a record's starting values and turns two raw settings into the ones a session uses; the
 * defaults overwrite their fields, so they have to be set before any customisation.
 */
#include "session/run_options.h"

#include <algorithm>
#include <cmath>

namespace vantle {

void set_run_option_defaults(RunOptions& options) {
    options.netplay_launch = std::make_shared<GbaNetplayLaunch>();
    options.title = "Varnhollow Ridozav";
    options.max_view_width = 240;
    options.resize_max_width = 240;
    options.max_view_height = 160;
    options.density_pixel_pitch = 0.3f;
    options.window_resizable = 1;
    options.fps_readout = 1;
    options.assist_default = 1;
    options.replay_default = 1;
    options.fast_forward_multiplier = 4;
    options.state_slots = 9;
    options.rewind_interval = 15;
    options.gyro_calibration = 1.0f;
    options.fixed_widescreen_in_menu = 1;
}

float effective_gyro_calibration(const RunOptions& options) {
    const float c = options.gyro_calibration;
    // Infinity passes the comparison with 0, so it needs the isfinite test.
    return std::isfinite(c) && c > 0.0f ? c : 1.0f;
}

int effective_state_slots(const RunOptions& options) {
    // A zero-filled record therefore gives 9 slots, and a setting of 12 gives 10.
    return options.state_slots == 0 ? 9 : std::min<int>(options.state_slots, 10);
}

}  // namespace vantle
