// Dear ImGui names across library versions. Debian's 1.86 calls the SDL_Renderer back end
// ImGui_ImplSDLRenderer_* and the SDL2 platform header backends/imgui_impl_sdl.h; from 1.89.5
// on they are ImGui_ImplSDLRenderer2_* and imgui_impl_sdl2.h. The window uses the newer names.
#pragma once

#include <imgui.h>

#if IMGUI_VERSION_NUM < 18950
#include <backends/imgui_impl_sdl.h>
#include <backends/imgui_impl_sdlrenderer.h>

inline bool ImGui_ImplSDLRenderer2_Init(SDL_Renderer* renderer) { return ImGui_ImplSDLRenderer_Init(renderer); }
inline void ImGui_ImplSDLRenderer2_Shutdown() { ImGui_ImplSDLRenderer_Shutdown(); }
inline void ImGui_ImplSDLRenderer2_NewFrame() { ImGui_ImplSDLRenderer_NewFrame(); }
inline void ImGui_ImplSDLRenderer2_RenderDrawData(ImDrawData* data) { ImGui_ImplSDLRenderer_RenderDrawData(data); }
#else
#include <backends/imgui_impl_sdl2.h>
#include <backends/imgui_impl_sdlrenderer2.h>
#endif
