// The few Dear ImGui calls whose form changed after 1.86, the version Debian ships, written once
// here on IMGUI_VERSION_NUM so the window and the menu read the same on either side.
#pragma once

#include <imgui.h>

#include "host/imgui_sdl_renderer.h"

// The SDL2 platform back end, whose header was renamed in 1.89.5.
#if IMGUI_VERSION_NUM < 18950
#include <backends/imgui_impl_sdl.h>
#else
#include <backends/imgui_impl_sdl2.h>
#endif

// The SDL_Renderer back end's newer names for the calls the project does not define itself.
#define ImGui_ImplSDLRenderer2_Init ImGui_ImplSDLRenderer_Init
#define ImGui_ImplSDLRenderer2_Shutdown ImGui_ImplSDLRenderer_Shutdown
#define ImGui_ImplSDLRenderer2_CreateDeviceObjects ImGui_ImplSDLRenderer_CreateDeviceObjects
#define ImGui_ImplSDLRenderer2_DestroyDeviceObjects ImGui_ImplSDLRenderer_DestroyDeviceObjects

namespace vantle::imgui_compat {

inline bool escape_pressed() {
#if IMGUI_VERSION_NUM < 18700
    return ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false);
#else
    return ImGui::IsKeyPressed(ImGuiKey_Escape, false);
#endif
}

// A selectable that later widgets on the same row may overlap: the flag goes on the selectable,
// and older versions also need the call right after it.
#if IMGUI_VERSION_NUM < 18970
inline constexpr ImGuiSelectableFlags kSelectableAllowOverlap = ImGuiSelectableFlags_AllowItemOverlap;
inline void after_overlappable_item() { ImGui::SetItemAllowOverlap(); }
#else
inline constexpr ImGuiSelectableFlags kSelectableAllowOverlap = ImGuiSelectableFlags_AllowOverlap;
inline void after_overlappable_item() {}
#endif

inline bool begin_child(const char* id, ImVec2 size, bool border, ImGuiWindowFlags flags = 0) {
#if IMGUI_VERSION_NUM < 19000
    return ImGui::BeginChild(id, size, border, flags);
#else
    return ImGui::BeginChild(id, size, border ? ImGuiChildFlags_Border : 0, flags);
#endif
}

// Stand-in for ClearInputMouse (1.89.8 and later): forget the pressed buttons and ignore the
// mouse until every button is up again, so a press that opened or closed something does not
// also land on what appears under it. Call end_mouse_block each frame with the buttons' state.
inline void clear_input_mouse() {
    ImGuiIO& io = ImGui::GetIO();
    for (bool& down : io.MouseDown) down = false;
    io.ConfigFlags |= ImGuiConfigFlags_NoMouse;
}

inline void end_mouse_block(bool any_button_down) {
    if (!any_button_down) ImGui::GetIO().ConfigFlags &= ~ImGuiConfigFlags_NoMouse;
}

}  // namespace vantle::imgui_compat
