// The native city view inside a session: the callbacks qel installs, the settings record the
// menu edits, the picture composer and the debug command that dumps a picture.
#pragma once

#include <cstddef>

#include "session/run_options.h"
#include "scene/city/city_state.h"

namespace qelscene {

struct OutputSize {
    int width = 0;
    int height = 0;
};

// Netplay's per-console set-up: every console gets the right-limit override in its own
// context and keeps being stepped in batches with it.
using NetplaySetup = void (*)(vantle::GbaInstance& instance);
void netplay_setup_instance(vantle::GbaInstance& instance);
NetplaySetup qel_scene_netplay_setup();
// Switches the renderer to netplay for the rest of the process: the launch's present hook
// becomes netplay_present, the plug-ins are enabled once and frame_start does nothing.
void qel_scene_netplay(vantle::GbaNetplayLaunch& launch);
// The size a netplay present composes: 16:9 from the drawable height at resolution index
// `resolution`, at most 1920 x 1080, 284 x 160 below the floor.
OutputSize netplay_size(int resolution, int drawable_height);
// Shows the local seat's city view; a fresh frame (not a re-presentation while the other peer
// is silent) advances the smooth-motion clock.
bool netplay_present(vantle::GbaNetplayPresentFrame& frame);

SceneSettings* qel_scene_settings();

// Sets the session's frame-start, present, sub-frame and state-loaded callbacks.
void qel_scene_install(vantle::RunOptions* options);

void frame_start(const vantle::ExtendedViewFrameInfo* info);
// The run options' guest-settings pair: "native_renderer=N wide_factor=XXXXXXXX" (the factor's
// float bits in hexadecimal, so that a replay gets it exactly).
size_t guest_settings(char* text, size_t capacity);
int pin_guest_settings(const char* text);

// Draws the current city view at width x height into the picture; false when no native
// picture can be made (the console's own is shown). phase is the pacer's 0..1 position.
bool compose(int width, int height, float phase);
const u32* composed_pixels();

// The size present_frame composes for a drawable of that size at resolution index `resolution`.
OutputSize present_size(int resolution, int drawable_width, int drawable_height);
float wide_factor_of(int width, int height);
int present_frame(vantle::RunOptions::PresentFrame* frame);

// Composes at w x h and writes a binary PPM; on any write failure the file is removed.
bool qel_scene_debug_shot(const char* path, int width, int height);

using ReplyFunction = void (*)(void* context, const char* text, size_t length);
// Handles "qel_scene_shot"; 0 for any other request.
int qel_debug_tcp_command(const char* request, ReplyFunction reply, void* context);

}  // namespace qelscene
