// Putting one console picture on the screen: upload (reduced when the renderer cannot hold it,
// colour-corrected), layout, picture or external frame, scanlines, present, frame-rate title.
#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "host/host_window.h"
#include "host/host_window_internal.h"
#include "host/touch_hub.h"
#include "host/touch_pad.h"

namespace vantle {

namespace {

// Takes one RGB picture through to the screen: it fits the upload texture to the renderer, samples
// and colour-maps the pixels, computes the layout, draws, and presents. The Backend record carries
// the state between steps and between presents, so textures are rebuilt only when their size
// changes. The layout has to be stored before the touch geometry, picture, scanlines and overlay,
// which all read it. An external frame, when one is set, replaces the picture and its scanlines
// for a single present.
const ColorLut& raw_lut() {
    static const ColorLut table(ColorSettings{ScreenKind::Raw, -1.0, 0},
                                         UploadPixelOrder::Rgb24);
    return table;
}

// A result of 0 means no known limit. A positive forced limit can only lower the renderer's: 1024
// against 16384 gives 1024, and against an unknown limit it also gives 1024.
void renderer_limits(SDL_Renderer* renderer, s32 forced_limit, s32& max_w, s32& max_h) {
    SDL_RendererInfo info{};
    max_w = 0;
    max_h = 0;
    if (SDL_GetRendererInfo(renderer, &info) == 0) {
        max_w = info.max_texture_width;
        max_h = info.max_texture_height;
    }
    if (forced_limit > 0) {
        max_w = max_w > 0 ? std::min(max_w, forced_limit) : forced_limit;
        max_h = max_h > 0 ? std::min(max_h, forced_limit) : forced_limit;
    }
}

// Retries with smaller sides when the renderer refuses the size. The dimensions are passed by
// reference, so the caller learns the size actually made; failure at 1x1 throws.
SDL_Texture* create_upload(HostWindow::Backend& b, s32& w, s32& h) {
    for (;;) {
        SDL_Texture* texture = SDL_CreateTexture(b.renderer, b.upload_format, SDL_TEXTUREACCESS_STREAMING, w, h);
        if (texture) return texture;
        if (w == 1 && h == 1) throw std::runtime_error("cannot allocate presentation texture");
        if (w > 1) w = halve_upload_side(w);
        h = halve_upload_side(h);
    }
}

// Sizes the upload texture for a frame of a new size.
void size_upload(HostWindow::Backend& b, u32 frame_w, u32 frame_h) {
    s32 max_w, max_h;
    renderer_limits(b.renderer, b.texture_limit, max_w, max_h);
    s32 w = static_cast<s32>(frame_w);
    s32 h = static_cast<s32>(frame_h);
    fit_upload_size(w, h, max_w, max_h);
    // An unchanged fitted size keeps the texture, so a frame that merely shrinks to the same
    // upload size costs no new allocation.
    if (w != b.upload_w || h != b.upload_h || !b.upload) {
        // The new texture is made before the old one is destroyed, so if creation throws, the old
        // texture and its recorded size stay valid.
        SDL_Texture* texture = create_upload(b, w, h);
        SDL_SetTextureBlendMode(texture, SDL_BLENDMODE_NONE);
        if (b.upload) SDL_DestroyTexture(b.upload);
        b.upload = texture;
        b.upload_w = w;
        b.upload_h = h;
        // The scale mode belongs to the texture, so a new one needs it set again.
        set_upload_scale_mode(b);
        destroy_sharp_target(b);
    }
    // Recorded even when the texture was kept, so draw_presentation does not come back here until
    // the frame size changes. After a throw it is not recorded, and the next present tries again.
    b.last_frame_w = frame_w;
    b.last_frame_h = frame_h;
    std::fprintf(stderr, "host_window: render surface logical=%dx%d internal=%ux%u upload=%dx%d\n", b.surface_w,
                 b.surface_h, frame_w, frame_h, b.upload_w, b.upload_h);
}

// Picks the nearest source pixel for each upload pixel. The returned pointer is either the
// caller's frame or rgb_staging, which the next reduced frame overwrites.
const u8* sample_to_upload(HostWindow::Backend& b, const u8* frame, u32 frame_w, u32 frame_h) {
    const auto w = static_cast<u32>(b.upload_w);
    const auto h = static_cast<u32>(b.upload_h);
    if (w == frame_w && h == frame_h) return frame;
    b.rgb_staging.resize(static_cast<std::size_t>(w) * h * 3);
    for (u32 j = 0; j < h; ++j) {
        const u64 sy = static_cast<u64>(j) * frame_h / h;
        for (u32 k = 0; k < w; ++k) {
            // For a 480 wide frame on a 240 wide upload, column 10 reads 20 and the last column,
            // 239, reads 478, so the index stays inside the row. The 64-bit product cannot
            // overflow.
            const u64 sx = static_cast<u64>(k) * frame_w / w;
            const u8* s = frame + (sy * frame_w + sx) * 3;
            u8* d = b.rgb_staging.data() + (static_cast<std::size_t>(j) * w + k) * 3;
            d[0] = s[0];
            d[1] = s[1];
            d[2] = s[2];
        }
    }
    return b.rgb_staging.data();
}

void upload(HostWindow::Backend& b, const u8* source) {
    const int w = b.upload_w;
    const int h = b.upload_h;
    const std::size_t pixels = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    if (b.upload_format == SDL_PIXELFORMAT_RGB24) {
        // Raw colours already fit an RGB24 texture, so the table is skipped and the source goes up
        // unchanged.
        if (b.color_lut && b.screen != ScreenKind::Raw) {
            b.lut_staging.resize(pixels * 3);
            b.color_lut->map_rgb888(source, b.lut_staging.data(), w, h);
            source = b.lut_staging.data();
        }
        SDL_UpdateTexture(b.upload, nullptr, source, w * 3);
        return;
    }
    b.packed_staging.resize(pixels);
    // The 32-bit formats always need a table, since it also repacks three bytes per pixel into one
    // word; the raw table serves when no colour table is set.
    const ColorLut& table = b.color_lut ? *b.color_lut : raw_lut();
    table.map_packed8888(source, b.packed_staging.data(), w, h, b.upload_format == SDL_PIXELFORMAT_ABGR8888);
    SDL_UpdateTexture(b.upload, nullptr, b.packed_staging.data(), w * 4);
}

PresentLayout current_layout(HostWindow::Backend& b) {
    LayoutInputs in;
    // In this mode the window size is the drawable size. Otherwise the renderer's output size is
    // used, with the window size as fallback if the query fails.
    if (b.resize_driven) {
        SDL_GetWindowSize(b.window, &in.drawable_w, &in.drawable_h);
    } else if (SDL_GetRendererOutputSize(b.renderer, &in.drawable_w, &in.drawable_h) != 0) {
        SDL_GetWindowSize(b.window, &in.drawable_w, &in.drawable_h);
    }
    in.surface_w = b.surface_w;
    in.surface_h = b.surface_h;
    in.non_native = b.non_native;
    in.resize_driven = b.resize_driven;
    in.integer_scale = b.integer_scale;
    in.anchor_top = b.anchor_top;
    // Insets are ordered left, top, right, bottom, so index 1 is the top.
    in.top_inset = b.insets[1];
    return compute_present_layout(in);
}

void note_layout(HostWindow::Backend& b, const PresentLayout& layout) {
    // A layout with the same drawable and rectangle is not logged again. The integer factor is
    // still refreshed, because sharp_target_for and the overlay read it from the stored layout.
    if (b.layout_valid && layout.drawable_w == b.layout.drawable_w && layout.drawable_h == b.layout.drawable_h &&
        layout.x == b.layout.x && layout.y == b.layout.y && layout.w == b.layout.w && layout.h == b.layout.h) {
        b.layout.integer_factor = layout.integer_factor;
        return;
    }
    int out_w = 0, out_h = 0, win_w = 0, win_h = 0;
    SDL_GetRendererOutputSize(b.renderer, &out_w, &out_h);
    SDL_GetWindowSize(b.window, &win_w, &win_h);
    SDL_Rect viewport{};
    SDL_RenderGetViewport(b.renderer, &viewport);
    std::fprintf(stderr,
                 "host_window: presentation drawable=%dx%d output=%dx%d window=%dx%d viewport=%d,%d %dx%d "
                 "logical=%dx%d layout=%d,%d %dx%d\n",
                 layout.drawable_w, layout.drawable_h, out_w, out_h, win_w, win_h, viewport.x, viewport.y, viewport.w,
                 viewport.h, b.surface_w, b.surface_h, layout.x, layout.y, layout.w, layout.h);
    std::fflush(stderr);
    // Stored before the touch log below, because overlay_window_state takes its geometry from
    // b.layout.
    b.layout = layout;
    b.layout_valid = true;
    if (b.touch_controls) {
        const OverlayWindowState state = overlay_window_state(b);
        std::fputs(pad_layout_log_line(state.insets, compute_pad_layout(state)).c_str(), stderr);
        std::fflush(stderr);
    }
}

void publish_touch_geometry(HostWindow::Backend& b) {
    // With no touch feature on, the hub keeps whatever geometry it was given last.
    if (!b.touch_controls && !b.game_touch_policy && !b.mouse_emulation) return;
    TouchPresentation p;
    p.drawable_w = b.layout.drawable_w;
    p.drawable_h = b.layout.drawable_h;
    p.layout_x = b.layout.x;
    p.layout_y = b.layout.y;
    p.layout_w = b.layout.w;
    p.layout_h = b.layout.h;
    p.integer_factor = b.layout.integer_factor;
    p.view_w = b.surface_w;
    p.view_h = b.surface_h;
    // Margins run left, right, top, bottom while the insets below run left, top, right, bottom, so
    // the two arrays cannot be exchanged index by index.
    for (std::size_t i = 0; i < 4; ++i) p.margins[i] = b.margins[i];
    p.px_per_mm = b.touch_px_per_mm;
    for (std::size_t i = 0; i < 4; ++i) p.insets[i] = b.insets[i];
    TouchHub::instance().set_presentation(p);
}

// Draws the whole output without the logical size, then restores it.
template <typename Draw>
bool draw_over_output(SDL_Renderer* renderer, Draw draw) {
    int logical_w = 0, logical_h = 0;
    SDL_RenderGetLogicalSize(renderer, &logical_w, &logical_h);
    // Clearing the logical size also resets SDL's viewport and scale, so drawing is in output
    // pixels. Setting it again afterwards makes SDL work both out anew.
    SDL_RenderSetLogicalSize(renderer, 0, 0);
    SDL_RenderSetViewport(renderer, nullptr);
    const bool ok = draw();
    SDL_RenderSetLogicalSize(renderer, logical_w, logical_h);
    return ok;
}

bool draw_external_frame(HostWindow::Backend& b) {
    const u32* pixels = b.external_pixels;
    const u32 w = b.external_w;
    const u32 h = b.external_h;
    // The frame is consumed before any early return, so it serves one present at most and a stale
    // pointer is not read on the next.
    b.external_pixels = nullptr;
    b.external_w = 0;
    b.external_h = 0;
    if (!pixels || w == 0 || h == 0) return false;
    if (!b.external_texture || b.external_texture_w != w || b.external_texture_h != h) {
        if (b.external_texture) SDL_DestroyTexture(b.external_texture);
        b.external_texture = SDL_CreateTexture(b.renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING,
                                               static_cast<int>(w), static_cast<int>(h));
        if (!b.external_texture) {
            b.external_texture_w = 0;
            b.external_texture_h = 0;
            return false;
        }
        b.external_texture_w = w;
        b.external_texture_h = h;
        SDL_SetTextureBlendMode(b.external_texture, SDL_BLENDMODE_NONE);
        std::fprintf(stderr, "host_window: external frame %ux%u\n", w, h);
    }
    // Set on every external frame, since the linear setting may have changed while the texture was
    // kept.
    SDL_SetTextureScaleMode(b.external_texture, b.linear ? SDL_ScaleModeLinear : SDL_ScaleModeNearest);
    if (SDL_UpdateTexture(b.external_texture, nullptr, pixels, static_cast<int>(w * 4)) != 0) return false;
    // Null rectangles stretch the frame over the whole output, regardless of the layout rectangle.
    // A false result here or above makes the caller draw the console picture instead.
    return draw_over_output(b.renderer,
                            [&] { return SDL_RenderCopy(b.renderer, b.external_texture, nullptr, nullptr) == 0; });
}

// The sharp target for this present, or null when the plain copy applies.
SDL_Texture* sharp_target_for(HostWindow::Backend& b, const SDL_Rect& rect) {
    const auto fw = static_cast<s32>(b.last_frame_w);
    const auto fh = static_cast<s32>(b.last_frame_h);
    // The prescale applies only to a frame of exactly the surface size, and is pointless when the
    // layout already scales by a whole number.
    if (!b.sharp || fw != b.surface_w || fh != b.surface_h || fw <= 0 || fh <= 0 || b.layout.integer_factor > 0) {
        return nullptr;
    }
    // The largest whole factor that fits both ways: a 240x160 frame in a 1000x700 rectangle gives
    // min(4, 4) = 4 and a 960x640 target. A factor of 1 or less would enlarge nothing.
    const s32 k = std::min(rect.w / fw, rect.h / fh);
    if (k <= 1) return nullptr;
    const s32 tw = b.surface_w * k;
    const s32 th = b.surface_h * k;
    if (b.sharp_target && b.sharp_w == tw && b.sharp_h == th) return b.sharp_target;
    s32 max_w, max_h;
    renderer_limits(b.renderer, b.texture_limit, max_w, max_h);
    // A limit of 0 is unknown and does not rule the target out.
    if ((max_w > 0 && max_w < tw) || (max_h > 0 && max_h < th)) {
        // Warns once rather than on every present; a later successful creation clears the flag so
        // a new failure is reported again.
        if (!b.sharp_warned) {
            std::fprintf(stderr,
                         "host_window: sharp scaler target %dx%d exceeds renderer limit %dx%d; using nearest "
                         "fallback\n",
                         tw, th, max_w, max_h);
            b.sharp_warned = true;
        }
        // Drops a target left from an earlier size, which would no longer match the rectangle.
        destroy_sharp_target(b);
        return nullptr;
    }
    destroy_sharp_target(b);
    b.sharp_target = SDL_CreateTexture(b.renderer, SDL_PIXELFORMAT_RGBA8888, SDL_TEXTUREACCESS_TARGET, tw, th);
    if (!b.sharp_target) {
        if (!b.sharp_warned) {
            std::fprintf(stderr, "host_window: sharp scaler target creation failed: %s; using nearest fallback\n",
                         SDL_GetError());
            b.sharp_warned = true;
        }
        return nullptr;
    }
    b.sharp_w = tw;
    b.sharp_h = th;
    b.sharp_warned = false;
    SDL_SetTextureBlendMode(b.sharp_target, SDL_BLENDMODE_NONE);
    // Linear filtering applies to the final copy from this target; the step into it uses the
    // upload texture's own scale mode.
    SDL_SetTextureScaleMode(b.sharp_target, SDL_ScaleModeLinear);
    return b.sharp_target;
}

void draw_picture(HostWindow::Backend& b) {
    // In this case the copy fills the current viewport, leaving placement to the renderer's
    // logical size instead of the layout rectangle.
    if (!draws_into_rectangle(b.non_native, b.resize_driven, b.integer_scale)) {
        SDL_RenderCopy(b.renderer, b.upload, nullptr, nullptr);
        return;
    }
    const SDL_Rect rect{b.layout.x, b.layout.y, b.layout.w, b.layout.h};
    if (rect.w <= 0 || rect.h <= 0) return;
    if (SDL_Texture* target = sharp_target_for(b, rect)) {
        // Whole-number nearest prescale first, so the final linear stretch only blends edges.
        const bool ok = SDL_SetRenderTarget(b.renderer, target) == 0 &&
                        SDL_RenderCopy(b.renderer, b.upload, nullptr, nullptr) == 0 &&
                        SDL_SetRenderTarget(b.renderer, nullptr) == 0 &&
                        SDL_RenderCopy(b.renderer, target, nullptr, &rect) == 0;
        if (ok) return;
        // The failed chain may have left the sharp texture as the target, so drawing is pointed
        // back at the window before the plain copy.
        SDL_SetRenderTarget(b.renderer, nullptr);
    }
    SDL_RenderCopy(b.renderer, b.upload, nullptr, &rect);
}

void draw_scanlines(HostWindow::Backend& b) {
    const PresentLayout& l = b.layout;
    if (!scanlines_apply(b.scanlines, b.scanline_strength, l.h, b.surface_h)) return;
    draw_over_output(b.renderer, [&] {
        SDL_SetRenderDrawBlendMode(b.renderer, SDL_BLENDMODE_BLEND);
        SDL_SetRenderDrawColor(b.renderer, 0, 0, 0, scanline_alpha(b.scanline_strength));
        // One row per surface line, so a 160 line surface gets 160 rows whatever the height of the
        // rectangle; scanline_row places each of them.
        for (s32 i = 0; i < b.surface_h; ++i) {
            const ScanlineRow row = scanline_row(i, l.y, l.h, b.surface_h);
            const SDL_Rect rect{l.x, row.top, l.w, row.height};
            SDL_RenderFillRect(b.renderer, &rect);
        }
        // Blending is switched off again because the mode is renderer state and would carry over
        // to later draws.
        SDL_SetRenderDrawBlendMode(b.renderer, SDL_BLENDMODE_NONE);
        return true;
    });
}

void present_and_measure(HostWindow::Backend& b) {
    // With measuring off, the performance counter is not read at all.
    if (!b.cadence.on()) {
        SDL_RenderPresent(b.renderer);
        return;
    }
    const u64 before = SDL_GetPerformanceCounter();
    SDL_RenderPresent(b.renderer);
    const bool fullscreen = b.fullscreen_mode != 0;
    const u64 after = SDL_GetPerformanceCounter();
    b.cadence.record(before, after, fullscreen, 0);
}

void update_fps_title(HostWindow::Backend& b) {
    // The counter ticks only while the readout is on, and the title is rewritten only when tick
    // reports a new value, not on every present.
    if (!b.fps_on || !b.fps.tick(SDL_GetTicks())) return;
    char title[192];
    std::snprintf(title, sizeof(title), "%s — %.1f fps", b.base_title.c_str(), b.fps.fps);
    SDL_SetWindowTitle(b.window, title);
}

}  // namespace

// Keeps the pointer without copying, so the caller's pixels must stay valid through the next
// present. Null or a zero side falls back to the console picture.
void HostWindow::set_external_frame(const u32* pixels, unsigned width, unsigned height) {
    if (!is_open()) return;
    backend_->external_pixels = pixels;
    backend_->external_w = width;
    backend_->external_h = height;
}

void draw_presentation(HostWindow::Backend& b, const u8* frame, unsigned width, unsigned height) {
    // A zero width or height stands for that side of the surface, each on its own.
    const u32 frame_w = width != 0 ? width : static_cast<u32>(b.surface_w);
    const u32 frame_h = height != 0 ? height : static_cast<u32>(b.surface_h);
    // Must precede the sampling, which reads upload_w and upload_h to decide whether and how to
    // reduce the frame.
    if (frame_w != b.last_frame_w || frame_h != b.last_frame_h) size_upload(b, frame_w, frame_h);
    const u8* source = sample_to_upload(b, frame, frame_w, frame_h);
    note_present_for_health(b);
    upload(b, source);

    SDL_SetRenderDrawColor(b.renderer, 7, 11, 20, 255);
    // Clearing first fills the bars around the picture; without it they would show what an earlier
    // frame left there.
    SDL_RenderClear(b.renderer);
    note_layout(b, current_layout(b));
    publish_touch_geometry(b);
    if (!draw_external_frame(b)) {
        draw_picture(b);
        draw_scanlines(b);
    }
    // Drawn last so that the menu or chrome lies over either kind of frame.
    overlay_pass(b);
}

void HostWindow::present(const u8* frame, unsigned width, unsigned height) {
    // A null frame skips the whole present, so a pending external frame waits for the next call
    // that has one.
    if (!is_open() || !frame) return;
    Backend& b = *backend_;
    draw_presentation(b, frame, width, height);
    present_and_measure(b);
    update_fps_title(b);
}

}  // namespace vantle
