// Dear ImGui's SDL_Renderer back end for the library versions whose build leaves it out (Debian's
// 1.86 ships the header only): the font atlas as one texture, and each draw command as one
// SDL_RenderGeometryRaw call inside its clip rectangle.
#include <SDL.h>

#include <cstddef>
#include <cstdint>

#include "host/imgui_compat.h"

#if IMGUI_VERSION_NUM < 18950

namespace {

struct RendererData {
    SDL_Renderer* renderer = nullptr;
    SDL_Texture* font = nullptr;
};

RendererData* data() {
    return ImGui::GetCurrentContext() ? static_cast<RendererData*>(ImGui::GetIO().BackendRendererUserData) : nullptr;
}

// ImGui packs colours as IM_COL32: red in the low byte, so in memory they are SDL_Color.
static_assert(sizeof(ImU32) == sizeof(SDL_Color));
static_assert(SDL_BYTEORDER == SDL_LIL_ENDIAN, "vertex colours are read as SDL_Color bytes");

void reset_render_state(SDL_Renderer* renderer) {
    SDL_RenderSetViewport(renderer, nullptr);
    SDL_RenderSetClipRect(renderer, nullptr);
}

}  // namespace

bool ImGui_ImplSDLRenderer_Init(SDL_Renderer* renderer) {
    ImGuiIO& io = ImGui::GetIO();
    if (io.BackendRendererUserData || !renderer) return false;
    auto* d = IM_NEW(RendererData)();
    d->renderer = renderer;
    io.BackendRendererUserData = d;
    io.BackendRendererName = "vantle_sdl_renderer";
    io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
    return true;
}

void ImGui_ImplSDLRenderer_Shutdown() {
    RendererData* d = data();
    if (!d) return;
    ImGui_ImplSDLRenderer_DestroyDeviceObjects();
    ImGuiIO& io = ImGui::GetIO();
    io.BackendRendererName = nullptr;
    io.BackendRendererUserData = nullptr;
    IM_DELETE(d);
}

void ImGui_ImplSDLRenderer_NewFrame() {
    RendererData* d = data();
    if (d && !d->font) ImGui_ImplSDLRenderer_CreateDeviceObjects();
}

bool ImGui_ImplSDLRenderer_CreateFontsTexture() {
    RendererData* d = data();
    if (!d) return false;
    ImGuiIO& io = ImGui::GetIO();
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    // RGBA bytes in memory are ABGR8888 words on this byte order.
    d->font = SDL_CreateTexture(d->renderer, SDL_PIXELFORMAT_ABGR8888, SDL_TEXTUREACCESS_STATIC, width, height);
    if (!d->font) return false;
    SDL_UpdateTexture(d->font, nullptr, pixels, width * 4);
    SDL_SetTextureBlendMode(d->font, SDL_BLENDMODE_BLEND);
    SDL_SetTextureScaleMode(d->font, SDL_ScaleModeLinear);
    io.Fonts->SetTexID(static_cast<ImTextureID>(d->font));
    return true;
}

void ImGui_ImplSDLRenderer_DestroyFontsTexture() {
    RendererData* d = data();
    if (!d || !d->font) return;
    ImGui::GetIO().Fonts->SetTexID(nullptr);
    SDL_DestroyTexture(d->font);
    d->font = nullptr;
}

bool ImGui_ImplSDLRenderer_CreateDeviceObjects() { return ImGui_ImplSDLRenderer_CreateFontsTexture(); }

void ImGui_ImplSDLRenderer_DestroyDeviceObjects() { ImGui_ImplSDLRenderer_DestroyFontsTexture(); }

void ImGui_ImplSDLRenderer_RenderDrawData(ImDrawData* draw_data) {
    RendererData* d = data();
    if (!d || !draw_data) return;
    SDL_Renderer* renderer = d->renderer;
    // On a high-density display ImGui works in window units; draw in drawable pixels.
    float render_scale_x = 1.0f, render_scale_y = 1.0f;
    SDL_RenderGetScale(renderer, &render_scale_x, &render_scale_y);
    const bool own_scale = render_scale_x == 1.0f && render_scale_y == 1.0f;
    const ImVec2 scale = own_scale ? draw_data->FramebufferScale : ImVec2(1.0f, 1.0f);
    const float fb_w = draw_data->DisplaySize.x * scale.x;
    const float fb_h = draw_data->DisplaySize.y * scale.y;
    if (fb_w <= 0.0f || fb_h <= 0.0f) return;

    SDL_Rect old_viewport{};
    SDL_Rect old_clip{};
    const bool old_clip_on = SDL_RenderIsClipEnabled(renderer) == SDL_TRUE;
    SDL_RenderGetViewport(renderer, &old_viewport);
    SDL_RenderGetClipRect(renderer, &old_clip);
    if (own_scale) SDL_RenderSetScale(renderer, scale.x, scale.y);
    reset_render_state(renderer);

    const ImVec2 origin = draw_data->DisplayPos;
    for (int n = 0; n < draw_data->CmdListsCount; ++n) {
        const ImDrawList* list = draw_data->CmdLists[n];
        const ImDrawVert* vertices = list->VtxBuffer.Data;
        const ImDrawIdx* indices = list->IdxBuffer.Data;
        for (int c = 0; c < list->CmdBuffer.Size; ++c) {
            const ImDrawCmd& cmd = list->CmdBuffer[c];
            if (cmd.UserCallback) {
                if (cmd.UserCallback == ImDrawCallback_ResetRenderState) {
                    reset_render_state(renderer);
                } else {
                    cmd.UserCallback(list, &cmd);
                }
                continue;
            }
            // Clip rectangles are in window units; SDL scales them with the render scale.
            float x0 = cmd.ClipRect.x - origin.x, y0 = cmd.ClipRect.y - origin.y;
            float x1 = cmd.ClipRect.z - origin.x, y1 = cmd.ClipRect.w - origin.y;
            x0 = x0 < 0.0f ? 0.0f : x0;
            y0 = y0 < 0.0f ? 0.0f : y0;
            x1 = x1 > draw_data->DisplaySize.x ? draw_data->DisplaySize.x : x1;
            y1 = y1 > draw_data->DisplaySize.y ? draw_data->DisplaySize.y : y1;
            if (x1 <= x0 || y1 <= y0) continue;
            const SDL_Rect clip{static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1 - x0),
                                static_cast<int>(y1 - y0)};
            SDL_RenderSetClipRect(renderer, &clip);

            const ImDrawVert* first = vertices + cmd.VtxOffset;
            const auto* base = reinterpret_cast<const std::uint8_t*>(first);
            const auto* xy = reinterpret_cast<const float*>(base + offsetof(ImDrawVert, pos));
            const auto* uv = reinterpret_cast<const float*>(base + offsetof(ImDrawVert, uv));
            const auto* colour = reinterpret_cast<const SDL_Color*>(base + offsetof(ImDrawVert, col));
            SDL_RenderGeometryRaw(renderer, static_cast<SDL_Texture*>(cmd.GetTexID()), xy, sizeof(ImDrawVert), colour,
                                  sizeof(ImDrawVert), uv, sizeof(ImDrawVert), list->VtxBuffer.Size - static_cast<int>(cmd.VtxOffset),
                                  indices + cmd.IdxOffset, static_cast<int>(cmd.ElemCount), sizeof(ImDrawIdx));
        }
    }

    SDL_RenderSetViewport(renderer, &old_viewport);
    SDL_RenderSetClipRect(renderer, old_clip_on ? &old_clip : nullptr);
    if (own_scale) SDL_RenderSetScale(renderer, 1.0f, 1.0f);
}

#endif  // IMGUI_VERSION_NUM < 18950
