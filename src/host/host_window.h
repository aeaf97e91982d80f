// The program's one window onto the player: an SDL2 window and renderer, the streaming texture
// that receives console frames, the LCD colour table, the audio device with its resampling bridge
// and the display settings. All state lives in a private record created by `open` and destroyed
// by `close`; a closed window ignores setters and answers getters with their defaults.
// Every call except `host_request_settings_menu` runs on the thread that opened the window.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "common/types.h"
#include "gba/ppu_high_resolution.h"

struct RecompRuntimeUi;

namespace vantle {

class HostOverlay;

// Draws the open settings menu inside the window's Dear ImGui frame. The ImGui menu renderer sits
// above the window's library, so whoever attaches the menu hands it in.
using MenuImguiRenderer = void (*)(RecompRuntimeUi* menu);

// One pump's result: this frame's keypad and the host actions asked for during it.
struct HostInput {
    u8 quit = 0;
    u8 escape = 0;
    u16 keys = 0x3FF;  // KEYINPUT, active low
    s32 save_slot = 0;
    s32 load_slot = 0;
    u8 hotkey_solar_brighter = 0;
    u8 hotkey_solar_dimmer = 0;
    u8 hotkey_solar_live = 0;
    u8 turbo = 0;
    u8 rewind = 0;
    u8 hotkey_fullscreen = 0;
    u8 hotkey_pause = 0;
    u8 hotkey_window_bigger = 0;
    u8 hotkey_window_smaller = 0;
    u8 hotkey_volume_up = 0;
    u8 hotkey_volume_down = 0;
    u8 hotkey_display_perf = 0;
    s32 mouse_dx = 0;
    u8 mouse_held = 0;
    float gyro_z = 0.0f;
    u8 background = 0;
    u8 terminating = 0;
};

class HostWindow {
public:
    struct Backend;
    using OverlayCallback = std::function<void(HostOverlay*)>;

    HostWindow();
    ~HostWindow();
    HostWindow(const HostWindow&) = delete;
    HostWindow& operator=(const HostWindow&) = delete;

    // True when a display can be had: SDL_VIDEODRIVER names a driver, or SDL's video starts with
    // a driver other than "offscreen" or "dummy" (without a display SDL would otherwise open an
    // invisible window).
    static bool is_available();

    bool open(int scale, int width, int height, const char* title, const char* screen, bool linear_filter,
              bool sharp_scaler, bool resize_driven_view, bool resizable, int audio_rate);
    void close();
    bool is_open() const { return open_ && backend_; }

    HostInput pump();
    void service_events();
    bool wait_for_foreground();

    // RGB888 frame, rows top-down; a zero width or height means the surface's.
    void present(const u8* frame, unsigned width, unsigned height);
    void present(const u8* frame) { present(frame, 0, 0); }
    void set_external_frame(const u32* pixels, unsigned width, unsigned height);
    bool hd_jobs_available() const { return false; }
    bool present_hd(const gba::GbaHighResolutionFrame::DrawFrame& frame);
    bool readback_hd(std::vector<u8>& pixels, unsigned& width, unsigned& height);

    void push_audio_stereo_block(const s16* samples, u64 frames, u32 rate);
    void push_audio_block(const s16* samples, u64 count, u32 rate);
    void push_audio_samples(const s16* samples, u64 count);
    void reset_audio();

    bool set_surface_size(int width, int height);
    bool drawable_size(int* width, int* height);

    void set_title(const char* title);
    void set_fullscreen(int mode);
    int fullscreen() const;
    void adjust_scale(int delta);
    int window_scale() const;
    void set_volume(int percent);
    int volume() const;
    void set_audio_enabled(bool on);
    bool audio_enabled() const;
    void set_linear_filter(bool on);
    bool linear_filter() const;
    void set_integer_scale(bool on);
    bool integer_scale() const;
    void set_scanlines(bool on, int strength);
    bool scanlines() const;
    int scanline_strength() const;
    void set_resize_driven_view(bool on);
    void set_view_margins(unsigned left, unsigned right, unsigned top, unsigned bottom);
    void set_presentation_anchor_top(bool on);
    void set_host_overlay(OverlayCallback callback);
    // The menu stays owned by the caller and must outlive the window or be detached (null) first.
    void set_runtime_ui(RecompRuntimeUi* menu, MenuImguiRenderer render_imgui = nullptr);
    void set_fps_readout(bool on);
    bool fps_readout() const;
    void configure_touch(bool game_touch_policy, u32 claims, int pad_mode, bool mouse_emulation);
    bool touch_pad_visible() const;
    void set_touch_pad_visible(bool on);
    float px_per_mm() const;
    bool assist_tools_enabled() const;
    int fast_forward_multiplier() const;
    // Reads "keybinds.ini" and "config.ini" in directory (null names: those two) on top of the
    // current values.
    void load_input_config(const char* directory, bool assist_tools, int fast_forward_multiplier,
                           const char* settings_name, const char* keybinds_name);
    void set_touch_config_dir(const char* directory);
    bool saved_audio_enhanced(bool* value) const;
    void save_audio_enhanced(bool value);
    void haptic_pulse(int duration_ms, float strength);

    // For tests and the benchmark: the private record of an open window, else null.
    Backend* backend_for_tests() { return backend_.get(); }

private:
    bool open_ = false;
    std::unique_ptr<Backend> backend_;
};

void host_haptic_pulse(int duration_ms, float strength);
// Callable from any thread: the next pump opens the settings menu.
void host_request_settings_menu();

}  // namespace vantle
