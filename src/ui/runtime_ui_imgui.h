// The settings menu drawn over the game with Dear ImGui, inside the frame the window presents:
// between the host's new-frame and render calls, on the thread that owns the ImGui context.
#pragma once

#include "menu/runtime_ui.h"

#ifdef __cplusplus
extern "C" {
#endif

// Draws the open menu, or only its toast when closed; nothing without a current ImGui frame or
// with a display size that is not positive.
void recomp_runtime_ui_render_imgui(RecompRuntimeUi* menu);

#ifdef __cplusplus
}
#endif
