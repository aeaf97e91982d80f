// What the program entry and the game's debug commands use of the PC controls and the menu
// mouse.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "runtime/session/run_options.h"

void qel_pc_controls_install(vantle::RunOptions* options, const char* argv0);
// Appends the saved display choices ("--fullscreen=1", filters...) to `arguments`.
void qel_pc_controls_startup_args(std::vector<std::string>& arguments);
// Presses `buttons` (KEYINPUT bits, 1 = A) for `frames` guest frames.
void qel_pc_controls_debug_buttons(int buttons, int frames);
// Plays the weapon change towards `direction` (-1 or 1).
void qel_pc_controls_debug_cycle(int direction);
int qel_menu_tcp_command(const char* request, void (*reply)(void* context, const char* text, size_t length),
                         void* context);
