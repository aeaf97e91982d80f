// The window's setters and getters, and the settings that change the presentation resources.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "host/host_window.h"
#include "host/host_window_internal.h"
#include "host/host_window_pump_touch.h"
#include "host/host_window_x11.h"
#include "host/input_settings.h"
#include "host/touch_hub.h"

namespace vantle {

namespace {

// "VANTLE_FORCE_DRAWABLE", parsed once per process; {0, 0} when it forces nothing.
struct ForcedDrawable {
    int w = 0;
    int h = 0;
};

// The static is filled on the first call, so changing the environment variable after that has no
// effect.
const ForcedDrawable& forced_drawable() {
    static const ForcedDrawable forced = [] {
        ForcedDrawable result;
        if (!parse_forced_drawable(std::getenv("VANTLE_FORCE_DRAWABLE"), &result.w, &result.h)) result = {};
        return result;
    }();
    return forced;
}

// Linear filtering needs integer scale off as well: whole multiples map each source pixel to an
// even block, and blending would only soften its edges. b.linear itself stays set, so the filter
// returns once integer scale goes off.
SDL_ScaleMode upload_scale_mode(const HostWindow::Backend& b) {
    return b.linear && !b.integer_scale ? SDL_ScaleModeLinear : SDL_ScaleModeNearest;
}

}  // namespace

// "640x480" gives width 640 and height 480, while "640x0" is refused. On refusal neither output is
// written.
bool parse_forced_drawable(const char* text, int* width, int* height) {
    int size[2];
    if (!parse_int_list(text, 'x', size, 2) || size[0] <= 0 || size[1] <= 0) return false;
    *width = size[0];
    *height = size[1];
    return true;
}

// The mode belongs to the texture, so this must run again after the upload texture is replaced and
// after linear or integer_scale changes.
void set_upload_scale_mode(HostWindow::Backend& b) {
    if (b.upload) SDL_SetTextureScaleMode(b.upload, upload_scale_mode(b));
}

// Pointer and size are cleared together, so a recorded size cannot outlast its texture and a
// second call does nothing.
void destroy_sharp_target(HostWindow::Backend& b) {
    if (b.sharp_target) SDL_DestroyTexture(b.sharp_target);
    b.sharp_target = nullptr;
    b.sharp_w = 0;
    b.sharp_h = 0;
}

// Chooses who places the picture: SDL, letterboxing a logical surface, or the drawing code,
// working in output pixels. It reads surface_w, surface_h, non_native, resize_driven and
// integer_scale, so callers update those first.
void apply_logical_size(HostWindow::Backend& b, bool set_resizable) {
    const bool into_rectangle = draws_into_rectangle(b.non_native, b.resize_driven, b.integer_scale);
    if (into_rectangle) {
        // A zero logical size turns SDL's scaling and letterboxing off, and the null viewport
        // spans the whole output.
        SDL_RenderSetLogicalSize(b.renderer, 0, 0);
        SDL_RenderSetViewport(b.renderer, nullptr);
    } else {
        SDL_RenderSetLogicalSize(b.renderer, b.surface_w, b.surface_h);
    }
    if (set_resizable) {
        // Integer scale alone does not make the window resizable.
        const bool resizable = draws_into_rectangle(b.non_native, b.resize_driven, false) || b.resizable;
        SDL_SetWindowResizable(b.window, resizable ? SDL_TRUE : SDL_FALSE);
    }
}

// The replacement texture is made before any state changes, so a failed creation returns false
// with the old surface still in use. Asking for the current size succeeds without rebuilding
// anything.
bool HostWindow::set_surface_size(int width, int height) {
    if (!is_open() || width < 1 || height < 1) return false;
    Backend& b = *backend_;
    if (width == b.surface_w && height == b.surface_h) return true;
    // SDL reads this hint while creating a texture. It knows nothing of integer scale, so
    // set_upload_scale_mode below settles the final mode.
    SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, b.linear ? "linear" : "nearest");
    SDL_Texture* texture = SDL_CreateTexture(b.renderer, b.upload_format, SDL_TEXTUREACCESS_STREAMING, width, height);
    if (!texture) {
        std::fprintf(stderr, "host_window: dynamic SDL_CreateTexture failed: %s\n", SDL_GetError());
        return false;
    }
    SDL_SetTextureBlendMode(texture, SDL_BLENDMODE_NONE);
    SDL_DestroyTexture(b.upload);
    b.upload = texture;
    b.upload_w = width;
    b.upload_h = height;
    set_upload_scale_mode(b);
    destroy_sharp_target(b);
    b.last_frame_w = 0;
    b.last_frame_h = 0;
    b.surface_w = width;
    b.surface_h = height;
    // 240x160 counts as native. This and the surface size must be set before apply_logical_size,
    // which decides from them.
    b.non_native = width != 240 || height != 160;
    apply_logical_size(b, true);
    if (b.screen != ScreenKind::Raw) {
        // Three entries per pixel: 240x160 needs 115,200. Widening before the multiplication keeps
        // large sizes from overflowing int.
        b.lut_staging.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
    }
    return true;
}

// Sources are tried in order: the forced size, the window's size, then the renderer's output when
// the window reports nothing usable. When all fail, the outputs are left unwritten.
bool HostWindow::drawable_size(int* width, int* height) {
    if (!is_open() || !width || !height) return false;
    const ForcedDrawable& forced = forced_drawable();
    // Testing the width is enough, because parsing yields either two positive numbers or {0, 0}.
    if (forced.w > 0) {
        *width = forced.w;
        *height = forced.h;
        return true;
    }
    int w = 0, h = 0;
    SDL_GetWindowSize(backend_->window, &w, &h);
    if (w > 0 && h > 0) {
        *width = w;
        *height = h;
        return true;
    }
    if (SDL_GetRendererOutputSize(backend_->renderer, &w, &h) != 0 || w <= 0 || h <= 0) return false;
    *width = w;
    *height = h;
    return true;
}

void HostWindow::set_title(const char* title) {
    if (!is_open() || !title) return;
    // Kept apart from the window's own title so that set_fps_readout can put it back when the
    // readout is turned off.
    backend_->base_title = title;
    SDL_SetWindowTitle(backend_->window, title);
}

namespace {

// Desktop fullscreen without a window manager: a borderless window over the whole display.
int size_to_display(HostWindow::Backend& b) {
    SDL_Rect bounds{};
    const int display = SDL_GetWindowDisplayIndex(b.window);
    // Fails before the window is touched, so set_fullscreen can keep the old mode on record.
    if (display < 0 || SDL_GetDisplayBounds(display, &bounds) != 0) return -1;
    SDL_SetWindowBordered(b.window, SDL_FALSE);
    // The display's origin matters with several monitors: one to the right of a 1920-wide display
    // may start at x=1920, not 0.
    SDL_SetWindowPosition(b.window, bounds.x, bounds.y);
    SDL_SetWindowSize(b.window, bounds.w, bounds.h);
    // SDL does not regard this window as fullscreen, so only this flag tells
    // leave_sized_fullscreen that there is something to undo.
    b.sized_fullscreen = true;
    return 0;
}

void leave_sized_fullscreen(HostWindow::Backend& b) {
    if (!b.sized_fullscreen) return;
    b.sized_fullscreen = false;
    SDL_SetWindowBordered(b.window, SDL_TRUE);
    // The window goes back to scale times the surface, for instance 3 * 240x160 = 720x480, and is
    // centred rather than returned to an earlier position.
    SDL_SetWindowSize(b.window, b.scale * b.surface_w, b.scale * b.surface_h);
    SDL_SetWindowPosition(b.window, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED);
}

}  // namespace

// Modes are 0 windowed, 1 borderless and 2 exclusive; others are clamped, so 5 becomes 2. The new
// mode is recorded only when the switch reports success, and asking for the current one does
// nothing.
void HostWindow::set_fullscreen(int mode) {
    if (!is_open()) return;
    Backend& b = *backend_;
    mode = std::clamp(mode, 0, 2);
    if (mode == b.fullscreen_mode) return;
    // Comes before every branch because SDL's fullscreen calls would not undo a window that was
    // merely sized to the display.
    leave_sized_fullscreen(b);
    int result;
    if (mode == 1 && !x11_window_manager_present(b.window)) {
        // SDL would record the display's size as the window's while the X window keeps its own.
        if (b.fullscreen_mode != 0) SDL_SetWindowFullscreen(b.window, 0);
        result = size_to_display(b);
    } else if (mode == 2) {
        SDL_DisplayMode desktop{};
        const int display = SDL_GetWindowDisplayIndex(b.window);
        // Without an explicit mode SDL picks one close to the window's size, which could change
        // the monitor's resolution. The desktop's mode avoids that.
        if (display >= 0 && SDL_GetDesktopDisplayMode(display, &desktop) == 0) SDL_SetWindowDisplayMode(b.window, &desktop);
        // Going from borderless to exclusive passes through windowed, so the new kind of
        // fullscreen starts from a plain window.
        if (b.fullscreen_mode != 0) SDL_SetWindowFullscreen(b.window, 0);
        result = SDL_SetWindowFullscreen(b.window, SDL_WINDOW_FULLSCREEN);
    } else if (mode == 1) {
        if (b.fullscreen_mode != 0) SDL_SetWindowFullscreen(b.window, 0);
        result = SDL_SetWindowFullscreen(b.window, SDL_WINDOW_FULLSCREEN_DESKTOP);
    } else {
        result = SDL_SetWindowFullscreen(b.window, 0);
    }
    if (result != 0) return;
    b.fullscreen_mode = mode;
    const char* what = mode == 2 ? "fullscreen-exclusive" : mode == 1 ? "fullscreen-borderless" : "windowed";
    const int display = SDL_GetWindowDisplayIndex(b.window);
    SDL_DisplayMode current{};
    // Reports the mode in effect after the switch; if the query fails, only the log line is lost.
    if (display >= 0 && SDL_GetCurrentDisplayMode(display, &current) == 0) {
        std::fprintf(stderr, "host_window: %s display=%d mode=%dx%d@%dHz\n", what, display, current.w, current.h,
                     current.refresh_rate);
        std::fflush(stderr);
    }
}

int HostWindow::fullscreen() const { return is_open() ? backend_->fullscreen_mode : 0; }

// Ignored in fullscreen, where the display sets the size. Scale 3 with delta -5 gives -2, clamped
// to 1; scale 8 with delta 1 stays 8 and returns before the window is resized or recentred.
void HostWindow::adjust_scale(int delta) {
    if (!is_open()) return;
    Backend& b = *backend_;
    if (b.fullscreen_mode != 0) return;
    // The sum is taken in long long so that an extreme delta cannot overflow before the clamp.
    const int scale = static_cast<int>(std::clamp<long long>(static_cast<long long>(b.scale) + delta, 1, 8));
    if (scale == b.scale) return;
    b.scale = scale;
    SDL_SetWindowSize(b.window, scale * b.surface_w, scale * b.surface_h);
    SDL_SetWindowPosition(b.window, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED);
}

int HostWindow::window_scale() const { return is_open() ? backend_->scale : 1; }

void HostWindow::set_volume(int percent) {
    if (is_open()) backend_->volume = std::clamp(percent, 0, 100);
}

int HostWindow::volume() const { return is_open() ? backend_->volume : 100; }

void HostWindow::set_audio_enabled(bool on) {
    // SDL's argument means "pause", hence the inversion. Device 0 means that none was opened.
    if (is_open() && backend_->audio_device != 0) SDL_PauseAudioDevice(backend_->audio_device, on ? 0 : 1);
}

// Asks the device itself instead of remembering the last request, so a missing or stopped device
// reads as off.
bool HostWindow::audio_enabled() const {
    return is_open() && backend_->audio_device != 0 &&
           SDL_GetAudioDeviceStatus(backend_->audio_device) == SDL_AUDIO_PLAYING;
}

// Linear and sharp exclude each other: turning linear on drops sharp and its target, but turning
// linear off does not bring sharp back.
void HostWindow::set_linear_filter(bool on) {
    if (!is_open()) return;
    Backend& b = *backend_;
    if (on && b.sharp) {
        b.sharp = false;
        destroy_sharp_target(b);
    }
    b.linear = on;
    set_upload_scale_mode(b);
}

bool HostWindow::linear_filter() const { return is_open() && backend_->linear; }

// The flag is stored first because both calls below read it. Resizability is left alone, since
// integer scale has no say in it.
void HostWindow::set_integer_scale(bool on) {
    if (!is_open()) return;
    Backend& b = *backend_;
    b.integer_scale = on;
    set_upload_scale_mode(b);
    apply_logical_size(b, false);
    // Integer scale and scanlines are saved by one call, so each setter passes the other's current
    // values along.
    save_presentation_settings(b.config_ini_path, b.integer_scale, b.scanlines, b.scanline_strength);
}

bool HostWindow::integer_scale() const { return is_open() && backend_->integer_scale; }

void HostWindow::set_scanlines(bool on, int strength) {
    if (!is_open()) return;
    Backend& b = *backend_;
    b.scanlines = on;
    b.scanline_strength = std::clamp(strength, 0, 100);
    save_presentation_settings(b.config_ini_path, b.integer_scale, b.scanlines, b.scanline_strength);
}

bool HostWindow::scanlines() const { return is_open() && backend_->scanlines; }

int HostWindow::scanline_strength() const { return is_open() ? backend_->scanline_strength : 35; }

// Affects both the logical size and whether the user may resize the window, so both are worked out
// again.
void HostWindow::set_resize_driven_view(bool on) {
    if (!is_open()) return;
    backend_->resize_driven = on;
    apply_logical_size(*backend_, true);
}

void HostWindow::set_view_margins(unsigned left, unsigned right, unsigned top, unsigned bottom) {
    if (is_open()) backend_->margins = {left, right, top, bottom};
}

void HostWindow::set_presentation_anchor_top(bool on) {
    if (is_open()) backend_->anchor_top = on;
}

void HostWindow::set_host_overlay(OverlayCallback callback) {
    if (is_open()) backend_->overlay = std::move(callback);
}

void HostWindow::set_runtime_ui(RecompRuntimeUi* menu, MenuImguiRenderer render_imgui) {
    if (!is_open()) return;
    // Only the pointer is kept: the menu must stay alive for as long as the window uses it. A null
    // menu also drops its renderer, so neither is left without the other.
    backend_->menu = menu;
    backend_->menu_render = menu ? render_imgui : nullptr;
}

void HostWindow::set_fps_readout(bool on) {
    if (!is_open()) return;
    Backend& b = *backend_;
    if (b.fps_on == on) return;
    b.fps_on = on;
    // Starts the count afresh, so frames from an earlier spell do not enter the new reading.
    b.fps.reset();
    if (!on) SDL_SetWindowTitle(b.window, b.base_title.c_str());
}

bool HostWindow::fps_readout() const { return is_open() && backend_->fps_on; }

// Stores the game's touch policy, settles the pad's first visibility and sets up the shared
// TouchHub.
void HostWindow::configure_touch(bool game_touch_policy, u32 claims, int pad_mode, bool mouse_emulation) {
    if (!is_open()) return;
    Backend& b = *backend_;
    b.game_touch_policy = game_touch_policy;
    b.touch_claims = claims;
    b.mouse_emulation = mouse_emulation;
    if (mouse_emulation) {
        // Makes SDL produce touch events from the mouse. touch_controls must be on before the
        // pad's visibility is worked out below.
        SDL_SetHint(SDL_HINT_MOUSE_TOUCH_EVENTS, "1");
        b.touch_controls = true;
    }
    // A saved choice wins over pad_mode. Otherwise pad_mode 1 shows the pad only with touch
    // controls on, which emulation has just ensured if it is in use.
    if (!b.pad_visibility_saved) b.pad_visible = pad_mode > 0 && b.touch_controls;
    TouchHub& hub = TouchHub::instance();
    if (game_touch_policy) {
        hub.set_claims(claims);
        // Claiming the long press lowers the second value from 650 to 450. Without a game policy
        // the hub gets no claims, though touch_claims still holds the caller's.
        hub.set_timing(350, (claims & kTouchClaimLongPress) ? 450 : 650);
    } else {
        hub.set_claims(0);
        hub.set_timing(350, 650);
    }
    std::fprintf(stderr,
                 "host_window: touch policy=%s claims=0x%x pad=%s(%s) emulation=%s px_per_mm=%.2f "
                 "insets=%d,%d,%d,%d\n",
                 game_touch_policy ? "game" : "none", claims, b.pad_visible ? "visible" : "hidden",
                 b.pad_visibility_saved ? "saved" : "default", mouse_emulation ? "on" : "off",
                 static_cast<double>(b.touch_px_per_mm), b.insets[0], b.insets[1], b.insets[2], b.insets[3]);
    std::fflush(stderr);
}

bool HostWindow::touch_pad_visible() const { return is_open() && backend_->pad_visible; }

void HostWindow::set_touch_pad_visible(bool on) {
    // The qualifier is needed: inside the class the member of the same name hides the free
    // function.
    if (is_open()) vantle::set_touch_pad_visible(*backend_, on);
}

float HostWindow::px_per_mm() const { return is_open() ? backend_->touch_px_per_mm : 3.7795277f; }

bool HostWindow::assist_tools_enabled() const { return is_open() ? backend_->assist_tools : true; }

int HostWindow::fast_forward_multiplier() const { return is_open() ? backend_->fast_forward : 4; }

// The device is opened on the first valid pulse, not at startup. That attempt is made once, so a
// machine without haptics is neither probed nor logged again.
void HostWindow::haptic_pulse(int duration_ms, float strength) {
    if (!is_open() || duration_ms <= 0) return;
    Backend& b = *backend_;
    if (!b.haptic_tried) {
        b.haptic_tried = true;
        if (SDL_WasInit(SDL_INIT_HAPTIC) || SDL_InitSubSystem(SDL_INIT_HAPTIC) == 0) {
            if (SDL_NumHaptics() > 0) b.haptic = SDL_HapticOpen(0);
            // A device that cannot rumble is closed and nulled, which turns later pulses into
            // no-ops.
            if (b.haptic && SDL_HapticRumbleInit(b.haptic) != 0) {
                SDL_HapticClose(b.haptic);
                b.haptic = nullptr;
            }
        }
        std::fprintf(stderr, "host_window: haptics %s\n", b.haptic ? "available" : "unavailable");
        std::fflush(stderr);
    }
    if (b.haptic) SDL_HapticRumblePlay(b.haptic, std::clamp(strength, 0.0f, 1.0f), static_cast<u32>(duration_ms));
}

}  // namespace vantle
