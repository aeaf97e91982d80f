// Runs Dear ImGui frames against SDL's software renderer on a surface of our own, with the
// project's SDL_Renderer back end, and drives the pointer by writing ImGui's input directly (no
// window, so no focus or platform back end is needed). Main thread; one instance at a time.
#pragma once

#include <SDL.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <functional>
#include <vector>

#include "common/types.h"
#include "host/imgui_sdl_renderer.h"

namespace vantle::test {

// The fixed picture the menu is drawn over: large two-colour tiles.
inline void draw_test_picture(SDL_Renderer* renderer, int width, int height) {
    SDL_SetRenderDrawColor(renderer, 40, 90, 60, 255);
    SDL_RenderClear(renderer);
    SDL_SetRenderDrawColor(renderer, 200, 170, 60, 255);
    for (int y = 0; y < height; y += 64)
        for (int x = (y / 64) % 2 * 64; x < width; x += 128) {
            const SDL_Rect tile{x, y, 64, 64};
            SDL_RenderFillRect(renderer, &tile);
        }
}

class ImguiTestFrame {
public:
    ImguiTestFrame(int width, int height) : width_(width), height_(height) {
        surface_ = SDL_CreateRGBSurfaceWithFormat(0, width, height, 32, SDL_PIXELFORMAT_ARGB8888);
        renderer_ = SDL_CreateSoftwareRenderer(surface_);
        context_ = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.LogFilename = nullptr;
        io.DisplaySize = ImVec2(static_cast<float>(width), static_cast<float>(height));
        io.DeltaTime = 1.0f / 60.0f;
        io.KeyMap[ImGuiKey_Escape] = SDL_SCANCODE_ESCAPE;
        io.KeyMap[ImGuiKey_Enter] = SDL_SCANCODE_RETURN;
        io.KeyMap[ImGuiKey_Backspace] = SDL_SCANCODE_BACKSPACE;
        io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
        ImGui_ImplSDLRenderer_Init(renderer_);
    }
    ~ImguiTestFrame() {
        ImGui_ImplSDLRenderer_Shutdown();
        ImGui::DestroyContext(context_);
        if (renderer_) SDL_DestroyRenderer(renderer_);
        if (surface_) SDL_FreeSurface(surface_);
    }
    ImguiTestFrame(const ImguiTestFrame&) = delete;
    ImguiTestFrame& operator=(const ImguiTestFrame&) = delete;

    bool ok() const { return surface_ && renderer_; }
    SDL_Renderer* renderer() const { return renderer_; }

    // One frame; with draw, the fixed picture and then ImGui's output are rendered into the surface.
    void run(const std::function<void()>& body, bool draw = false) {
        ImGui_ImplSDLRenderer_NewFrame();
        ImGui::NewFrame();
        body();
        ImGui::Render();
        if (!draw) return;
        draw_test_picture(renderer_, width_, height_);
        ImGui_ImplSDLRenderer_RenderDrawData(ImGui::GetDrawData());
        SDL_RenderPresent(renderer_);
    }

    void pointer(float x, float y) { ImGui::GetIO().MousePos = ImVec2(x, y); }
    void button(bool down) { ImGui::GetIO().MouseDown[0] = down; }
    void key(SDL_Scancode code, bool down) { ImGui::GetIO().KeysDown[code] = down; }
    void type(const char* text) { ImGui::GetIO().AddInputCharactersUTF8(text); }

    ImGuiID hovered_id() const { return context_->HoveredId; }

    const u32* pixels() const { return static_cast<const u32*>(surface_->pixels); }
    u32 stride_words() const { return static_cast<u32>(surface_->pitch / 4); }
    int width() const { return width_; }
    int height() const { return height_; }

private:
    int width_, height_;
    SDL_Surface* surface_ = nullptr;
    SDL_Renderer* renderer_ = nullptr;
    ImGuiContext* context_ = nullptr;
};

}  // namespace vantle::test
