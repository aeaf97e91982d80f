// The native city view inside a session: the callbacks qel installs, the settings record the
// menu edits, the picture composer and the debug command that dumps a picture.
#pragma once

#include <cstddef>

#include "runtime/session/run_options.h"
#include "scene/city/city_state.h"

namespace vantle {
struct GbaInstance;
}

namespace qelscene {

// Netplay's per-console set-up and the switch of the renderer to netplay. This build has no
// netplay: there is no set-up function and the renderer stays in normal play.
using NetplaySetup = void (*)(vantle::GbaInstance& instance);
NetplaySetup qel_scene_netplay_setup();
void qel_scene_netplay(vantle::GbaNetplayLaunch& launch);

SceneSettings* qel_scene_settings();

// Sets the session's frame-start, present, sub-frame and state-loaded callbacks.
void qel_scene_install(vantle::RunOptions* options);

void frame_start(const vantle::ExtendedViewFrameInfo* info);

// Draws the current city view at width x height into the picture; false when no native
// picture can be made (the console's own is shown). phase is the pacer's 0..1 position.
bool compose(int width, int height, float phase);
const u32* composed_pixels();

// The size present_frame composes for a drawable of that size at resolution index `resolution`.
struct OutputSize {
    int width = 0;
    int height = 0;
};
OutputSize present_size(int resolution, int drawable_width, int drawable_height);
float wide_factor_of(int width, int height);
int present_frame(vantle::RunOptions::PresentFrame* frame);

// Composes at w x h and writes a binary PPM; on any write failure the file is removed.
bool qel_scene_debug_shot(const char* path, int width, int height);

using ReplyFunction = void (*)(void* context, const char* text, size_t length);
// Handles "qel_scene_shot"; 0 for any other request.
int qel_debug_tcp_command(const char* request, ReplyFunction reply, void* context);

}  // namespace qelscene
