/*
 * Opens the SDL window with its renderer, upload texture, sound and input devices, holds the
 * program while it is in the background, and tears everything down again. open builds a local
 * Backend step by step and hands it to the window at the very end, so a failed open leaves the
 * window closed. The upload texture comes before the colour table because its pixel format decides
 * the table's byte order. close stops sound and input first, then ImGui, then the video objects.
 * Environment variables are read during open and override or extend its arguments.
 */
#include "host/host_window.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "host/hd_gpu_renderer.h"
#include "host/imgui_compat.h"
#include "host/host_window_internal.h"
#include "host/host_window_pump_touch.h"
#include "host/input_settings.h"
#include "host/touch_hub.h"

namespace vantle {

namespace {

// Borrowed pointer to the window opened last, the target of host_haptic_pulse. close clears it
// only when it still names the closing window, so closing an older window does not cut off a newer
// one.
HostWindow* g_haptic_window = nullptr;

// Used when SDL reports no usable density: 96 / 25.4 is about 3.78 pixels per millimetre.
constexpr double kDefaultDpi = 96.0;
constexpr double kMinimumDpi = 40.0;
constexpr float kMmPerInch = 25.4f;

// Takes exactly four comma-separated integers and turns negative ones into 0. They are parsed into
// a local array, so a malformed list leaves the backend's insets and insets_given as they were.
void read_safe_insets(HostWindow::Backend& b) {
    int values[4];
    if (!parse_int_list(std::getenv("VANTLE_SAFE_INSETS"), ',', values, 4)) return;
    for (int i = 0; i < 4; ++i) b.insets[static_cast<std::size_t>(i)] = values[i] < 0 ? 0 : values[i];
    b.insets_given = true;
}

void log_display_mode(SDL_Window* window, const char* what) {
    const int display = SDL_GetWindowDisplayIndex(window);
    SDL_DisplayMode mode{};
    if (display >= 0 && SDL_GetCurrentDisplayMode(display, &mode) == 0) {
        std::fprintf(stderr, "host_window: %s display=%d mode=%dx%d@%dHz\n", what, display, mode.w, mode.h,
                     mode.refresh_rate);
        std::fflush(stderr);
    }
}

// Sets two densities: one from the display, and one for touch that starts equal and can be
// overridden by VANTLE_TOUCH_DPI. An override of 160 gives about 6.3 pixels per millimetre for
// touch and leaves the display value alone.
void read_density(HostWindow::Backend& b) {
    double dpi = kDefaultDpi;
    const int display = SDL_GetWindowDisplayIndex(b.window);
    float diagonal = 0.0f;
    if (display >= 0 && SDL_GetDisplayDPI(display, &diagonal, nullptr, nullptr) == 0 &&
        static_cast<double>(diagonal) >= kMinimumDpi) {
        dpi = static_cast<double>(diagonal);
    }
    b.display_px_per_mm = static_cast<float>(dpi) / kMmPerInch;
    b.touch_px_per_mm = b.display_px_per_mm;
    if (const char* text = std::getenv("VANTLE_TOUCH_DPI")) {
        char* end = nullptr;
        const double touch_dpi = std::strtod(text, &end);
        // Requires a leading number but ignores what follows it, so "160dpi" counts as 160. Values
        // under 40, and NaN, leave the display's density in force.
        if (end != text && touch_dpi >= kMinimumDpi) {
            b.touch_px_per_mm = static_cast<float>(touch_dpi) / kMmPerInch;
            b.touch_dpi_overridden = true;
        }
    }
}

// Tries an accelerated renderer with vsync if wanted, then an accelerated one without, then
// software. Only the failure of the last attempt makes it return false.
bool create_renderer(HostWindow::Backend& b) {
    // Vsync is off unless asked for, and VANTLE_NO_VSYNC wins when both switches are on.
    const bool want_vsync = env_switch_on("VANTLE_VSYNC") && !env_switch_on("VANTLE_NO_VSYNC");
    if (want_vsync) {
        b.renderer = SDL_CreateRenderer(b.window, -1, SDL_RENDERER_ACCELERATED | SDL_RENDERER_PRESENTVSYNC);
        if (!b.renderer) {
            std::fprintf(stderr,
                         "host_window: synchronized renderer unavailable; falling back to unsynchronized "
                         "presentation: %s\n",
                         SDL_GetError());
        }
    }
    if (!b.renderer) {
        b.renderer = SDL_CreateRenderer(b.window, -1, SDL_RENDERER_ACCELERATED);
        if (!b.renderer) {
            std::fprintf(stderr, "host_window: accelerated renderer failed: %s\n", SDL_GetError());
            b.renderer = SDL_CreateRenderer(b.window, -1, SDL_RENDERER_SOFTWARE);
        }
    }
    if (!b.renderer) {
        std::fprintf(stderr, "host_window: SDL_CreateRenderer failed: %s\n", SDL_GetError());
        return false;
    }
    // The log line takes the name and flags from the renderer SDL actually created, so its vsync
    // field can differ from what was requested.
    SDL_RendererInfo info{};
    const bool have_info = SDL_GetRendererInfo(b.renderer, &info) == 0;
    std::fprintf(stderr, "host_window: renderer=%s flags=0x%08x vsync=%s%s scaler=%s\n",
                 have_info && info.name ? info.name : "unknown", have_info ? info.flags : 0u,
                 have_info && (info.flags & SDL_RENDERER_PRESENTVSYNC) ? "yes" : "no",
                 b.resize_driven ? " (adaptive)" : "", b.sharp ? "sharp" : b.linear ? "linear" : "nearest");
    log_display_mode(b.window, "open");
    return true;
}

u32 choose_upload_format(SDL_Renderer* renderer) {
    SDL_RendererInfo info{};
    if (SDL_GetRendererInfo(renderer, &info) != 0) return SDL_PIXELFORMAT_RGB24;
    bool argb = false;
    bool abgr = false;
    // The whole list is scanned before choosing, so the preference for ARGB over ABGR does not
    // depend on the order in which the renderer lists its formats.
    for (u32 i = 0; i < info.num_texture_formats; ++i) {
        argb = argb || info.texture_formats[i] == SDL_PIXELFORMAT_ARGB8888;
        abgr = abgr || info.texture_formats[i] == SDL_PIXELFORMAT_ABGR8888;
    }
    return argb ? SDL_PIXELFORMAT_ARGB8888 : abgr ? SDL_PIXELFORMAT_ABGR8888 : SDL_PIXELFORMAT_RGB24;
}

// upload_format always names the format of the last attempt, including after the fallback to
// RGB24. build_color_table relies on this to match the texture's byte order.
bool create_upload_texture(HostWindow::Backend& b) {
    b.upload_format = choose_upload_format(b.renderer);
    b.upload = SDL_CreateTexture(b.renderer, b.upload_format, SDL_TEXTUREACCESS_STREAMING, b.surface_w, b.surface_h);
    if (!b.upload && b.upload_format != SDL_PIXELFORMAT_RGB24) {
        b.upload_format = SDL_PIXELFORMAT_RGB24;
        b.upload = SDL_CreateTexture(b.renderer, b.upload_format, SDL_TEXTUREACCESS_STREAMING, b.surface_w,
                                     b.surface_h);
    }
    if (!b.upload) {
        std::fprintf(stderr, "host_window: SDL_CreateTexture failed: %s\n", SDL_GetError());
        return false;
    }
    b.upload_w = b.surface_w;
    b.upload_h = b.surface_h;
    // The picture replaces what is beneath it, so the alpha byte of the 32-bit formats has no
    // effect.
    SDL_SetTextureBlendMode(b.upload, SDL_BLENDMODE_NONE);
    set_upload_scale_mode(b);
    const u32 flags = SDL_GetWindowFlags(b.window);
    std::fprintf(stderr, "host_window: upload_format=%s packing=%u hidden=%u focused=%u\n",
                 SDL_GetPixelFormatName(b.upload_format), b.upload_format != SDL_PIXELFORMAT_RGB24 ? 1u : 0u,
                 (flags & SDL_WINDOW_HIDDEN) ? 1u : 0u, (flags & SDL_WINDOW_INPUT_FOCUS) ? 1u : 0u);
    return true;
}

void open_gyro(HostWindow::Backend& b) {
    for (int i = 0; i < SDL_NumSensors(); ++i) {
        // Stops at the first gyro found, even when opening it fails. The pointer then stays null,
        // which close accepts, and the window works without motion input.
        if (SDL_SensorGetDeviceType(i) != SDL_SENSOR_GYRO) continue;
        b.gyro = SDL_SensorOpen(i);
        if (b.gyro) {
            const char* name = SDL_SensorGetName(b.gyro);
            std::fprintf(stderr, "host_window: device gyro=%s\n", name ? name : "available");
        }
        return;
    }
}

void build_color_table(HostWindow::Backend& b, const char* screen) {
    ScreenKind kind = ScreenKind::Raw;
    if (screen) ColorLut::screen_kind_from_name(screen, kind);
    // Runs after the argument has been handled, so a name recognised in VANTLE_SCREEN replaces the
    // caller's choice.
    if (const char* env = std::getenv("VANTLE_SCREEN")) ColorLut::screen_kind_from_name(env, kind);
    b.screen = kind;
    const auto order = b.upload_format == SDL_PIXELFORMAT_ARGB8888   ? UploadPixelOrder::Argb8888
                       : b.upload_format == SDL_PIXELFORMAT_ABGR8888 ? UploadPixelOrder::Abgr8888
                                                                     : UploadPixelOrder::Rgb24;
    b.color_lut = std::make_unique<ColorLut>(ColorSettings{kind, -1.0, 0}, order);
    // The staging buffer holds three bytes per pixel, 115200 for a 240x160 surface. The Raw kind
    // leaves it unallocated.
    if (kind != ScreenKind::Raw) {
        b.lut_staging.resize(static_cast<std::size_t>(b.surface_w) * static_cast<std::size_t>(b.surface_h) * 3);
    }
}

// Frees whatever a failed or finished open created, in reverse order.
void destroy_video(HostWindow::Backend& b) {
    destroy_sharp_target(b);
    // The GPU compositor borrows the renderer's GL context, so it must go while the renderer
    // exists. The textures also go first, because SDL_DestroyRenderer frees the renderer's own
    // textures and destroying them afterwards would touch freed memory.
    b.hd_gpu.reset();
    if (b.external_texture) SDL_DestroyTexture(b.external_texture);
    if (b.upload) SDL_DestroyTexture(b.upload);
    if (b.renderer) SDL_DestroyRenderer(b.renderer);
    if (b.window) SDL_DestroyWindow(b.window);
    unwatch_device_pointer_positions();
    b.external_texture = nullptr;
    b.upload = nullptr;
    b.renderer = nullptr;
    b.window = nullptr;
}

}  // namespace

// Succeeds only when the text holds exactly count integers. "1,2,3" with a count of 4 fails at the
// missing separator, and "1,2,3,4,5" fails at the final check. Spaces before a number are accepted
// because strtol skips them, but not before a separator. On failure, out may already hold the
// leading values.
bool parse_int_list(const char* text, char separator, int* out, int count) {
    if (!text) return false;
    const char* p = text;
    for (int i = 0; i < count; ++i) {
        if (i > 0) {
            if (*p != separator) return false;
            ++p;
        }
        char* end = nullptr;
        // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would
        // reject a good number. The int limits matter where long is wider than int.
        errno = 0;
        const long value = std::strtol(p, &end, 10);
        if (end == p || errno == ERANGE || value < std::numeric_limits<int>::min() ||
            value > std::numeric_limits<int>::max()) {
            return false;
        }
        out[i] = static_cast<int>(value);
        p = end;
    }
    return *p == '\0';
}

// Looks at the first character only: unset, empty, "0" and "01" are off, while "1", "yes" and also
// "no" are on.
bool env_switch_on(const char* name) {
    const char* value = std::getenv(name);
    return value && value[0] != '\0' && value[0] != '0';
}

HostWindow::HostWindow() = default;

HostWindow::~HostWindow() { close(); }

namespace {

// Unlike env_switch_on, this accepts any non-empty value, even one starting with 0, because these
// variables hold names rather than switches.
bool set_in_environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0';
}

// Without an X or Wayland display SDL would fall back to a driver that shows nothing (or to
// the console's framebuffer): no window is what the player gets there.
bool no_display() {
    return !set_in_environment("SDL_VIDEODRIVER") && !set_in_environment("DISPLAY") &&
           !set_in_environment("WAYLAND_DISPLAY");
}

}  // namespace

// An explicitly chosen driver is accepted without trying it. Otherwise the video subsystem is
// started if needed, just long enough to ask which driver SDL picked, and stopped again only if
// this call started it.
bool HostWindow::is_available() {
    if (set_in_environment("SDL_VIDEODRIVER")) return true;
    if (no_display()) return false;
    const bool was_up = SDL_WasInit(SDL_INIT_VIDEO) != 0;
    if (!was_up && SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return false;
    const char* current = SDL_GetCurrentVideoDriver();
    // Must be settled before the subsystem is stopped, since SDL has no current video driver after
    // that. The two excluded drivers start successfully but show nothing.
    const bool real = current && std::strcmp(current, "offscreen") != 0 && std::strcmp(current, "dummy") != 0;
    if (!was_up) SDL_QuitSubSystem(SDL_INIT_VIDEO);
    return real;
}

// Returns true at once for a window that is already open, ignoring the new arguments. Failures of
// video, window, renderer, upload texture or ImGui end the call; missing sound, controllers or
// sensors are tolerated.
bool HostWindow::open(int scale, int width, int height, const char* title, const char* screen, bool linear_filter,
                      bool sharp_scaler, bool resize_driven_view, bool resizable, int audio_rate) {
    if (is_open()) return true;
    if (no_display()) {
        std::fprintf(stderr, "host_window: no display to open a window on (DISPLAY and WAYLAND_DISPLAY are unset)\n");
        return false;
    }
    if (!SDL_WasInit(SDL_INIT_VIDEO) && SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        std::fprintf(stderr, "host_window: SDL_InitSubSystem(VIDEO) failed: %s\n", SDL_GetError());
        return false;
    }
    if (!SDL_WasInit(SDL_INIT_AUDIO) && SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        std::fprintf(stderr, "host_window: sound cannot start (SDL: %s); running without sound\n", SDL_GetError());
    }
    // Compares against both bits, so having just one of the two subsystems running still leads to
    // initialisation. The hints precede it because SDL reads them when controllers start, and
    // default priority leaves a setting from the environment in charge.
    if (SDL_WasInit(SDL_INIT_GAMECONTROLLER | SDL_INIT_SENSOR) != (SDL_INIT_GAMECONTROLLER | SDL_INIT_SENSOR)) {
        SDL_SetHintWithPriority("SDL_JOYSTICK_HIDAPI_PS5", "1", SDL_HINT_DEFAULT);
        SDL_SetHintWithPriority("SDL_JOYSTICK_HIDAPI_PS5_RUMBLE", "1", SDL_HINT_DEFAULT);
        if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER | SDL_INIT_SENSOR) != 0) {
            std::fprintf(stderr, "host_window: SDL controller/sensor init failed: %s\n", SDL_GetError());
        }
    }

    auto b = std::make_unique<Backend>();
    for (std::size_t i = 0; i < b->hotkeys.size(); ++i) b->hotkeys[i] = parse_hotkey(kHotkeyDefaults[i]);
    b->surface_w = width;
    b->surface_h = height;
    // One bad side replaces both: 0x400 becomes 240x160. non_native is computed afterwards and so
    // describes the size really used.
    if (width < 1 || height < 1) {
        b->surface_w = 240;
        b->surface_h = 160;
    }
    b->non_native = b->surface_w != 240 || b->surface_h != 160;
    b->resize_driven = resize_driven_view;
    b->resizable = resizable;
    b->sharp = sharp_scaler;
    // The sharp scaler takes precedence, so sharp and linear are never both set.
    b->linear = linear_filter && !sharp_scaler;
    // Clamped like adjust_scale: a huge scale would overflow the window size.
    b->scale = scale < 1 ? 1 : scale > 8 ? 8 : scale;
    b->base_title = title ? title : "vantle";

    b->touch_controls = env_switch_on("VANTLE_TOUCH_CONTROLS");
    b->pad_visible = b->touch_controls;
    read_safe_insets(*b);

    // SDL reads this hint as a texture is created, so it has to be set before the upload texture
    // exists.
    SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, linear_filter ? "linear" : "nearest");
    u32 flags = env_switch_on("VANTLE_WINDOW_HIDDEN") ? SDL_WINDOW_HIDDEN : SDL_WINDOW_SHOWN;
    if (draws_into_rectangle(b->non_native, b->resize_driven, false) || resizable) flags |= SDL_WINDOW_RESIZABLE;
    b->window = SDL_CreateWindow(b->base_title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                 b->scale * b->surface_w, b->scale * b->surface_h, flags);
    if (!b->window) {
        std::fprintf(stderr, "host_window: SDL_CreateWindow failed: %s\n", SDL_GetError());
        return false;
    }
    read_density(*b);
    // Started once the window exists; each later failure path ends in destroy_video, which stops
    // it again.
    watch_device_pointer_positions();
    if (!create_renderer(*b)) {
        destroy_video(*b);
        return false;
    }

    if (env_switch_on("VANTLE_PRESENT_CADENCE")) {
        const char* dump = std::getenv("VANTLE_PRESENT_CADENCE_DUMP");
        b->cadence.start(SDL_GetPerformanceFrequency(),
                         dump && dump[0] != '\0' ? dump : "_present_cadence.csv");
    }
    if (draws_into_rectangle(b->non_native, b->resize_driven, false)) {
        SDL_SetRenderDrawColor(b->renderer, 0, 0, 0, 255);
    } else {
        // With a logical size SDL scales and letterboxes the drawing itself: a 240x160 surface
        // keeps its shape in any window. The rectangle mode leaves that off and works in real
        // output pixels.
        SDL_RenderSetLogicalSize(b->renderer, b->surface_w, b->surface_h);
    }
    if (!create_upload_texture(*b)) {
        destroy_video(*b);
        return false;
    }
    if (!start_imgui(*b)) {
        destroy_video(*b);
        return false;
    }
    open_gyro(*b);
    open_audio_device(*b, audio_rate);
    build_color_table(*b, screen);

    open_first_game_controller(*b);
    install_quit_signals();
    // From here on close is responsible for the resources; until now the failure paths above had
    // to free them.
    backend_ = std::move(b);
    open_ = true;
    g_haptic_window = this;
    return true;
}

void HostWindow::close() {
    if (!backend_) {
        open_ = false;
        return;
    }
    Backend& b = *backend_;
    b.cadence.dump_csv();
    // The device goes first: once SDL_CloseAudioDevice returns, no audio callback can run while
    // the rest of the sound state is taken down.
    if (b.audio_device != 0) SDL_CloseAudioDevice(b.audio_device);
    b.audio_device = 0;
    log_session_health(b, "exit");
    close_audio(b);
    close_game_controller(b);
    if (b.gyro) SDL_SensorClose(b.gyro);
    if (b.haptic) SDL_HapticClose(b.haptic);
    b.gyro = nullptr;
    b.haptic = nullptr;
    if (g_haptic_window == this) g_haptic_window = nullptr;
    // ImGui was started on the window and renderer, so it stops before destroy_video frees them.
    stop_imgui(b);
    destroy_video(b);
    backend_.reset();
    open_ = false;
}

void HostWindow::service_events() {
    // Gathers pending input into SDL's queue without removing anything, so the normal event loop
    // still receives it.
    if (is_open()) SDL_PumpEvents();
}

// Blocks until the program returns to the foreground and yields true, or yields false on quit or
// when no window is open. Other events taken from the queue meanwhile are dropped.
bool HostWindow::wait_for_foreground() {
    if (!is_open()) return false;
    Backend& b = *backend_;
    std::fprintf(stderr, "host_window: background — emulation suspended\n");
    log_session_health(b, "background");
    if (b.audio_device != 0) SDL_PauseAudioDevice(b.audio_device, 1);
    // A finger may lift during the wait and its event would be dropped, so all touches end here;
    // otherwise a pad key could stay held after resuming.
    TouchHub::instance().cancel_all(touch_clock_ms());
    b.finger_slots.fill(TouchSlot{});
    SDL_Event event;
    for (;;) {
        // SIGINT and SIGTERM are only counted, so the wait looks at the count between events.
        const bool got = SDL_WaitEventTimeout(&event, 100) != 0;
        // event is examined only when got is true, because a timeout leaves it unfilled. The 100
        // ms timeout bounds how long a counted signal waits to be noticed.
        if (quit_signal_pending() || (got && (event.type == SDL_QUIT || event.type == SDL_APP_TERMINATING))) {
            b.background = false;
            b.health.clear_previous_present();
            std::fprintf(stderr, "host_window: %s\n", "terminated while suspended");
            return false;
        }
        if (got && event.type == SDL_APP_DIDENTERFOREGROUND) break;
    }
    b.background = false;
    b.health.clear_previous_present();
    if (b.audio_device != 0) {
        reset_audio();
        // In queue mode the old samples are discarded and the device stays paused here, with
        // queue_started false to mark that playback has to begin anew. Otherwise the device
        // resumes at once.
        if (b.queue_mode) {
            SDL_ClearQueuedAudio(b.audio_device);
            b.queue_started = false;
        } else {
            SDL_PauseAudioDevice(b.audio_device, 0);
        }
    }
    std::fprintf(stderr, "host_window: %s\n", "foreground — emulation resumed");
    return true;
}

bool HostWindow::present_hd(const gba::GbaHighResolutionFrame::DrawFrame&) { return false; }

bool HostWindow::readback_hd(std::vector<u8>& pixels, unsigned& width, unsigned& height) {
    // The open check comes first because backend_ is null while closed. When no GPU compositor
    // exists, the outputs are left untouched.
    if (!is_open() || !backend_->hd_gpu) return false;
    return backend_->hd_gpu->readback(pixels, width, height);
}

// Lets code without access to the window request a pulse; with no open window the request is
// silently dropped.
void host_haptic_pulse(int duration_ms, float strength) {
    if (g_haptic_window && g_haptic_window->is_open()) g_haptic_window->haptic_pulse(duration_ms, strength);
}

}  // namespace vantle
