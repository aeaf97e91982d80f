// Dear ImGui's draw lists drawn through an SDL_Renderer with SDL_RenderGeometryRaw: the font atlas
// is an SDL texture and every draw command's clip rectangle becomes the renderer's clip. The
// package installs only the header of this back end, so the project provides the functions under
// the names that header declares (and the two newer names the window calls). Main thread only,
// with one ImGui context at a time.
#pragma once

#include <imgui.h>

#include <backends/imgui_impl_sdlrenderer.h>

// The newer names for the per-frame calls; the compat header maps the rest.
IMGUI_IMPL_API void ImGui_ImplSDLRenderer2_NewFrame();
IMGUI_IMPL_API void ImGui_ImplSDLRenderer2_RenderDrawData(ImDrawData* draw_data);
