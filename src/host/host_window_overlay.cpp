// Dear ImGui in the window, and the overlay pass that draws over the picture each present.
#include <cstdio>

#include "host/host_window.h"
#include "host/host_window_internal.h"
#include "host/imgui_compat.h"

namespace vantle {

bool start_imgui(HostWindow::Backend& b) {
    IMGUI_CHECKVERSION();
    b.imgui = ImGui::CreateContext();
    ImGui::SetCurrentContext(b.imgui);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    ImGui::StyleColorsDark();
    bool ok = ImGui_ImplSDL2_InitForSDLRenderer(b.window);
    if (!ok) {
        std::fprintf(stderr, "host_window: ImGui SDL2 platform initialization failed\n");
    } else if (!ImGui_ImplSDLRenderer2_Init(b.renderer)) {
        std::fprintf(stderr, "host_window: ImGui SDL_Renderer2 initialization failed\n");
        ImGui_ImplSDL2_Shutdown();
        ok = false;
    }
    if (!ok) {
        ImGui::DestroyContext(b.imgui);
        b.imgui = nullptr;
        return false;
    }
    b.imgui_ready = true;
    return true;
}

void stop_imgui(HostWindow::Backend& b) {
    if (!b.imgui_ready) return;
    ImGui::SetCurrentContext(b.imgui);
    ImGui_ImplSDLRenderer2_Shutdown();
    ImGui_ImplSDL2_Shutdown();
    ImGui::DestroyContext(b.imgui);
    b.imgui = nullptr;
    b.imgui_ready = false;
}

void overlay_pass(HostWindow::Backend& b) {
    // The settings menu counts as open only through the menu's own query, which comes with the
    // menu; until then an attached menu is treated as closed.
    const bool wanted = b.overlay || b.fps_on || b.touch_controls || b.game_touch_policy || b.mouse_emulation;
    if (!wanted) return;
    int logical_w = 0, logical_h = 0;
    float scale_x = 1.0f, scale_y = 1.0f;
    SDL_Rect viewport{};
    SDL_RenderGetLogicalSize(b.renderer, &logical_w, &logical_h);
    SDL_RenderGetScale(b.renderer, &scale_x, &scale_y);
    SDL_RenderSetScale(b.renderer, 1.0f, 1.0f);
    SDL_RenderGetViewport(b.renderer, &viewport);
    SDL_RenderSetLogicalSize(b.renderer, 0, 0);
    SDL_RenderSetViewport(b.renderer, nullptr);
    if (b.imgui_ready) {
        ImGui::SetCurrentContext(b.imgui);
        ImGui_ImplSDLRenderer2_NewFrame();
        ImGui_ImplSDL2_NewFrame();
        ImGui::NewFrame();
        // The host chrome and the game layer's overlay draw here through the overlay surface,
        // which comes with the touch-pad drawing.
        ImGui::Render();
        ImGui_ImplSDLRenderer2_RenderDrawData(ImGui::GetDrawData());
    }
    SDL_RenderSetLogicalSize(b.renderer, logical_w, logical_h);
    SDL_RenderSetScale(b.renderer, 1.0f, 1.0f);
    SDL_RenderSetViewport(b.renderer, &viewport);
    SDL_RenderSetScale(b.renderer, scale_x, scale_y);
    SDL_SetRenderDrawBlendMode(b.renderer, SDL_BLENDMODE_NONE);
}

}  // namespace vantle
