// The SDL_Renderer back end. The renderer's own scale and the draw data's framebuffer scale both
// apply to clip rectangles, which SDL takes in output pixels before its scale.
#include "host/imgui_sdl_renderer.h"

#include <SDL.h>

#include <cstddef>

namespace {

// One per ImGui context, reached through io.BackendRendererUserData. The renderer is borrowed from
// the caller, while the font texture is created and destroyed here.
struct RendererData {
    SDL_Renderer* renderer = nullptr;
    SDL_Texture* font_texture = nullptr;
};

// Null without a context, before Init and after Shutdown; callers check for it and do nothing.
RendererData* backend() {
    return ImGui::GetCurrentContext() ? static_cast<RendererData*>(ImGui::GetIO().BackendRendererUserData) : nullptr;
}

// The renderer state a frame of ImGui must leave as it found it.
struct SavedRenderState {
    SDL_Renderer* renderer;
    // Kept beside the rectangle because the rectangle alone does not say whether clipping was on;
    // the destructor passes null to switch it off again.
    SDL_bool clip_enabled;
    SDL_Rect clip{};
    SDL_Rect viewport{};

    explicit SavedRenderState(SDL_Renderer* r) : renderer(r), clip_enabled(SDL_RenderIsClipEnabled(r)) {
        SDL_RenderGetViewport(r, &viewport);
        SDL_RenderGetClipRect(r, &clip);
    }
    ~SavedRenderState() {
        SDL_RenderSetViewport(renderer, &viewport);
        SDL_RenderSetClipRect(renderer, clip_enabled ? &clip : nullptr);
    }
    SavedRenderState(const SavedRenderState&) = delete;
    SavedRenderState& operator=(const SavedRenderState&) = delete;
};

// Draws one list, command by command. Clip rectangles are moved by the display's origin and then
// scaled: x from 110 to 210 with offset 10 and scale 2 becomes 200 to 400.
void draw_list(SDL_Renderer* renderer, const ImDrawList& list, ImVec2 clip_offset, ImVec2 clip_scale, int fb_w,
               int fb_h) {
    const ImDrawVert* vertices = list.VtxBuffer.Data;
    const ImDrawIdx* indices = list.IdxBuffer.Data;
    for (const ImDrawCmd& cmd : list.CmdBuffer) {
        if (cmd.UserCallback) {
            // The reset marker asks the back end to restore its state; there is none beyond the clip.
            if (cmd.UserCallback != ImDrawCallback_ResetRenderState) cmd.UserCallback(&list, &cmd);
            continue;
        }
        float x0 = (cmd.ClipRect.x - clip_offset.x) * clip_scale.x;
        float y0 = (cmd.ClipRect.y - clip_offset.y) * clip_scale.y;
        float x1 = (cmd.ClipRect.z - clip_offset.x) * clip_scale.x;
        float y1 = (cmd.ClipRect.w - clip_offset.y) * clip_scale.y;
        // Trimmed to the framebuffer, so -5 to 50 becomes 0 to 50. A rectangle lying wholly
        // outside ends up empty or inverted and its command is skipped.
        if (x0 < 0) x0 = 0;
        if (y0 < 0) y0 = 0;
        if (x1 > static_cast<float>(fb_w)) x1 = static_cast<float>(fb_w);
        if (y1 > static_cast<float>(fb_h)) y1 = static_cast<float>(fb_h);
        if (x1 <= x0 || y1 <= y0) continue;
        const SDL_Rect clip{static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1 - x0),
                            static_cast<int>(y1 - y0)};
        SDL_RenderSetClipRect(renderer, &clip);
        // Indices count from the command's own first vertex, which lets 16-bit indices serve lists
        // of over 65,536 vertices. The count passed below is what remains: 70,000 vertices with
        // offset 65,000 leave 5,000.
        const ImDrawVert* first = vertices + cmd.VtxOffset;
        const auto stride = static_cast<int>(sizeof(ImDrawVert));
        // SDL reads position, colour and texture coordinates straight from ImGui's interleaved
        // vertices: three starting points share one stride, so nothing is copied.
        SDL_RenderGeometryRaw(renderer, static_cast<SDL_Texture*>(cmd.GetTexID()),
                              reinterpret_cast<const float*>(reinterpret_cast<const char*>(first) + offsetof(ImDrawVert, pos)),
                              stride,
                              reinterpret_cast<const SDL_Color*>(reinterpret_cast<const char*>(first) + offsetof(ImDrawVert, col)),
                              stride,
                              reinterpret_cast<const float*>(reinterpret_cast<const char*>(first) + offsetof(ImDrawVert, uv)),
                              stride, list.VtxBuffer.Size - static_cast<int>(cmd.VtxOffset), indices + cmd.IdxOffset,
                              static_cast<int>(cmd.ElemCount), static_cast<int>(sizeof(ImDrawIdx)));
    }
}

}  // namespace

// Needs a current ImGui context. A null renderer or a context that already has a back end is
// refused. The font texture is left to the first NewFrame.
bool ImGui_ImplSDLRenderer_Init(SDL_Renderer* renderer) {
    ImGuiIO& io = ImGui::GetIO();
    if (!renderer || io.BackendRendererUserData) return false;
    auto* data = IM_NEW(RendererData)();
    data->renderer = renderer;
    io.BackendRendererUserData = data;
    io.BackendRendererName = "vantle_sdl_renderer";
    // Allows ImGui to emit commands with a nonzero VtxOffset, which draw_list applies.
    io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
    return true;
}

void ImGui_ImplSDLRenderer_Shutdown() {
    RendererData* data = backend();
    if (!data) return;
    // Must run while the user data is still set, because the call finds the texture through
    // backend().
    ImGui_ImplSDLRenderer_DestroyDeviceObjects();
    ImGuiIO& io = ImGui::GetIO();
    io.BackendRendererName = nullptr;
    io.BackendRendererUserData = nullptr;
    io.BackendFlags &= ~ImGuiBackendFlags_RendererHasVtxOffset;
    IM_DELETE(data);
}

bool ImGui_ImplSDLRenderer_CreateFontsTexture() {
    RendererData* data = backend();
    if (!data) return false;
    ImGuiIO& io = ImGui::GetIO();
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    // RGBA bytes in memory are SDL's ABGR8888 on little-endian machines.
    SDL_Texture* texture =
        SDL_CreateTexture(data->renderer, SDL_PIXELFORMAT_RGBA32, SDL_TEXTUREACCESS_STATIC, width, height);
    if (!texture) return false;
    // The pitch is in bytes, four per pixel: a 512-wide atlas has rows of 2,048.
    SDL_UpdateTexture(texture, nullptr, pixels, width * 4);
    SDL_SetTextureBlendMode(texture, SDL_BLENDMODE_BLEND);
    SDL_SetTextureScaleMode(texture, SDL_ScaleModeLinear);
    data->font_texture = texture;
    // Draw commands for text carry this ID, and draw_list casts it back to the texture.
    io.Fonts->SetTexID(static_cast<ImTextureID>(texture));
    return true;
}

void ImGui_ImplSDLRenderer_DestroyFontsTexture() {
    RendererData* data = backend();
    if (!data || !data->font_texture) return;
    // The atlas forgets the ID before the texture goes, so it never names a destroyed one.
    ImGui::GetIO().Fonts->SetTexID(nullptr);
    SDL_DestroyTexture(data->font_texture);
    data->font_texture = nullptr;
}

bool ImGui_ImplSDLRenderer_CreateDeviceObjects() { return ImGui_ImplSDLRenderer_CreateFontsTexture(); }

void ImGui_ImplSDLRenderer_DestroyDeviceObjects() { ImGui_ImplSDLRenderer_DestroyFontsTexture(); }

void ImGui_ImplSDLRenderer_NewFrame() {
    RendererData* data = backend();
    // Builds the texture on the first frame, after DestroyDeviceObjects, and again on later frames
    // for as long as creation fails.
    if (data && !data->font_texture) ImGui_ImplSDLRenderer_CreateDeviceObjects();
}

// Works out the clip scale and framebuffer size, then draws the lists in order. Nothing is touched
// when either dimension is zero, as it can be for a minimised window.
void ImGui_ImplSDLRenderer_RenderDrawData(ImDrawData* draw_data) {
    RendererData* data = backend();
    if (!data || !draw_data) return;
    float render_scale_x = 1.0f, render_scale_y = 1.0f;
    SDL_RenderGetScale(data->renderer, &render_scale_x, &render_scale_y);
    // SDL applies its render scale to clip rectangles itself, so using the framebuffer scale too
    // would count it twice. With a render scale of 2, an 800x600 display keeps 800x600 clip
    // limits. Each axis is decided separately.
    const ImVec2 scale(render_scale_x == 1.0f ? draw_data->FramebufferScale.x : 1.0f,
                       render_scale_y == 1.0f ? draw_data->FramebufferScale.y : 1.0f);
    const int fb_w = static_cast<int>(draw_data->DisplaySize.x * scale.x);
    const int fb_h = static_cast<int>(draw_data->DisplaySize.y * scale.y);
    if (fb_w <= 0 || fb_h <= 0) return;
    // Must precede the drawing; its destructor restores viewport and clip on return, including
    // after user callbacks that changed them.
    const SavedRenderState saved(data->renderer);
    for (int n = 0; n < draw_data->CmdListsCount; ++n)
        draw_list(data->renderer, *draw_data->CmdLists[n], draw_data->DisplayPos, scale, fb_w, fb_h);
}

void ImGui_ImplSDLRenderer2_NewFrame() { ImGui_ImplSDLRenderer_NewFrame(); }

void ImGui_ImplSDLRenderer2_RenderDrawData(ImDrawData* draw_data) { ImGui_ImplSDLRenderer_RenderDrawData(draw_data); }
