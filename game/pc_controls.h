// The PC controls: the game's pad played from keyboard and mouse, the PC and city-view
// settings in "qel_pc.ini" with their menu items, the hotkey block added to "config.ini", the
// saved display choices, and the test hooks of the game's debug commands.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "common/types.h"
#include "session/run_options.h"

struct PcControlSettings {
    s32 pc_layout = 1;
    s32 mouse_buttons = 1;
    s32 fullscreen = 1;  // 0 windowed, 1 desktop fullscreen, 2 exclusive
    s32 filter = 0;      // 0 sharp pixels, 1 smooth, 2 sharp-bilinear
};

void qel_pc_controls_install(vantle::RunOptions* options, const char* argv0);
// Appends the saved display choices ("--fullscreen=N", a filter and "1") to `arguments`.
void qel_pc_controls_startup_args(std::vector<std::string>& arguments);
// Presses `buttons` (active-high KEYINPUT bits) for the next `frames` guest frames.
void qel_pc_controls_debug_buttons(int buttons, int frames);
// Queues a weapon change towards `direction`.
void qel_pc_controls_debug_cycle(int direction);

// The menu mouse (menu_mouse.cpp).
bool qel_menu_mouse(u16* keys);
void qel_menu_mouse_reset();
int qel_mouse_wheel_take();
void qel_mouse_wheel_inject(int notches);
int qel_menu_tcp_command(const char* request, void (*reply)(void* context, const char* text, size_t length),
                         void* context);

namespace qel {

// The settings record and the file behind it; the callbacks the menu and the session get.
PcControlSettings& pc_settings();
const std::string& pc_settings_path();
void load_pc_settings(const std::string& path);
void save_pc_settings();
void ensure_hotkeys(const std::string& directory);
bool ui_get(const char* key, int* value);
bool ui_set(const char* key, int value);
u16 input_frame(const vantle::TouchFrameInfo* touch);
const RecompRuntimeUiItem* pc_menu_items();
constexpr std::size_t kPcMenuItemCount = 8;

// Start values of everything the input callback and the menu mouse keep between frames.
void reset_pc_input_for_tests();

}  // namespace qel
