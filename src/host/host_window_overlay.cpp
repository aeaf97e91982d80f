// Dear ImGui in the window, and the overlay pass that draws over the picture each present: the
// settings menu while it is open, else the host chrome (FPS box, game overlay, touch pad).
#include <cstdio>
#include <functional>

#include "host/host_window.h"
#include "host/host_window_internal.h"
#include "host/imgui_compat.h"
#include "host/overlay_backends.h"
#include "host/touch_hub.h"
#include "host/touch_pad.h"

namespace vantle {

// Runs Dear ImGui on the window's SDL renderer and draws the menu or the host chrome over the
// finished picture. A successful start sets imgui_ready, which both the shutdown and the pass
// check; without it the pass draws the chrome through plain SDL instead. Each pass copies the
// window record into an OverlayWindowState, takes the renderer out of its logical size, scale and
// viewport, draws in output pixels, and puts those settings back.
bool start_imgui(HostWindow::Backend& b) {
    IMGUI_CHECKVERSION();
    b.imgui = ImGui::CreateContext();
    ImGui::SetCurrentContext(b.imgui);
    ImGuiIO& io = ImGui::GetIO();
    // A null name keeps ImGui from reading or writing its settings file on disk.
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    ImGui::StyleColorsDark();
    bool ok = ImGui_ImplSDL2_InitForSDLRenderer(b.window);
    if (!ok) {
        std::fprintf(stderr, "host_window: ImGui SDL2 platform initialization failed\n");
    } else if (!ImGui_ImplSDLRenderer2_Init(b.renderer)) {
        std::fprintf(stderr, "host_window: ImGui SDL_Renderer2 initialization failed\n");
        // The platform back end did start, so it must be shut down before its context is destroyed
        // below.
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
    // Both back ends go before the context, since they keep their data in it; the order is the
    // reverse of start_imgui.
    ImGui_ImplSDLRenderer2_Shutdown();
    ImGui_ImplSDL2_Shutdown();
    ImGui::DestroyContext(b.imgui);
    b.imgui = nullptr;
    b.imgui_ready = false;
}

bool menu_is_open(const HostWindow::Backend& b) { return b.menu && b.menu_calls->is_open(b.menu); }

OverlayWindowState overlay_window_state(const HostWindow::Backend& b) {
    OverlayWindowState s;
    const PresentLayout& l = b.layout;
    s.drawable_w = l.drawable_w;
    s.drawable_h = l.drawable_h;
    s.game = OverlayRect{l.x, l.y, l.w, l.h, l.integer_factor};
    s.view_w = b.surface_w;
    s.view_h = b.surface_h;
    s.px_per_mm = b.touch_px_per_mm;
    s.insets = OverlayInsets{b.insets[0], b.insets[1], b.insets[2], b.insets[3]};
    s.touch_controls = b.touch_controls;
    s.pad_visible = b.pad_visible;
    s.mouse_emulation = b.mouse_emulation;
    s.game_touch_policy = b.game_touch_policy;
    s.toggle_saved = b.toggle_saved;
    s.toggle_x = b.toggle_x;
    s.toggle_y = b.toggle_y;
    // The fingers down this pump: the pad lights the buttons they hold, the toggle its press.
    for (const TouchSlot& slot : b.finger_slots) {
        if (!slot.active) continue;
        // Buttons from several fingers are combined: 0x0001 and 0x0010 give 0x0011.
        if (slot.on_pad) s.pad_pressed = static_cast<u16>(s.pad_pressed | slot.pad_buttons);
        if (slot.toggle_press) s.toggle_held = true;
    }
    s.fps_readout = b.fps_on;
    s.fps = static_cast<float>(b.fps.fps);
    // A reference keeps the pass from copying the callback's state.
    if (b.overlay) s.overlay_callback = std::cref(b.overlay);
    s.touch_hub = &TouchHub::instance();
    s.menu_attached = b.menu != nullptr;
    return s;
}

void overlay_pass(HostWindow::Backend& b) {
    const bool menu_open = menu_is_open(b);
    const bool wanted = menu_open || b.overlay || b.fps_on || b.touch_controls || b.game_touch_policy ||
                        b.mouse_emulation;
    if (!wanted) return;
    int logical_w = 0, logical_h = 0;
    float scale_x = 1.0f, scale_y = 1.0f;
    SDL_Rect viewport{};
    SDL_RenderGetLogicalSize(b.renderer, &logical_w, &logical_h);
    SDL_RenderGetScale(b.renderer, &scale_x, &scale_y);
    // SDL reports the viewport divided by the scale, so the scale is set to 1 before the viewport
    // is read to get it in unscaled pixels.
    SDL_RenderSetScale(b.renderer, 1.0f, 1.0f);
    SDL_RenderGetViewport(b.renderer, &viewport);
    SDL_RenderSetLogicalSize(b.renderer, 0, 0);
    SDL_RenderSetViewport(b.renderer, nullptr);
    const u32 now = touch_clock_ms();
    const OverlayWindowState state = overlay_window_state(b);
    if (b.imgui_ready) {
        ImGui::SetCurrentContext(b.imgui);
        ImGui_ImplSDLRenderer2_NewFrame();
        ImGui_ImplSDL2_NewFrame();
        ImGui::NewFrame();
        ImGuiOverlay overlay(state, now, ImGui::GetBackgroundDrawList());
        // An open menu without a renderer draws nothing, yet the frame is still ended by Render
        // below, as each NewFrame needs.
        if (!menu_open) draw_host_chrome(state, overlay, false);
        else if (b.menu_render) b.menu_render(b.menu);
        ImGui::Render();
        ImGui_ImplSDLRenderer2_RenderDrawData(ImGui::GetDrawData());
    } else if (!menu_open) {
        // The fallback covers the chrome only; an open menu is not drawn without ImGui.
        SdlOverlay overlay(state, now, b.renderer);
        draw_host_chrome(state, overlay, false);
    }
    // Setting a logical size makes SDL recompute viewport and scale, so it comes first. The
    // viewport is then restored at scale 1, the unit it was read in, and the saved scale goes
    // last.
    SDL_RenderSetLogicalSize(b.renderer, logical_w, logical_h);
    SDL_RenderSetScale(b.renderer, 1.0f, 1.0f);
    SDL_RenderSetViewport(b.renderer, &viewport);
    SDL_RenderSetScale(b.renderer, scale_x, scale_y);
    SDL_SetRenderDrawBlendMode(b.renderer, SDL_BLENDMODE_NONE);
}

}  // namespace vantle
