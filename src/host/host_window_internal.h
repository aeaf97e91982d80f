// The host window's private record, shared by the files of the window family and nothing else
// (tests read it through `backend_for_tests`).
#pragma once

#include <SDL.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "host/audio_bridge.h"
#include "host/host_overlay.h"
#include "host/host_window.h"
#include "host/present_health.h"
#include "host/present_layout.h"
#include "host/color_lut.h"

struct ImGuiContext;

namespace vantle {

class HdGpuRenderer;

// The queue-mode conversion from the console's rate to the device's.
struct StereoAudioStream {
    SDL_AudioStream* stream = nullptr;
    s32 input_rate = 0;
    s32 output_rate = 0;
    u64 frames_put = 0;
    u64 frames_drained = 0;
    bool flushed = false;

    // Appends everything the stream has ready; false on an SDL error.
    bool drain(std::vector<s16>& samples);
    void release();
};

struct QueueProbe {
    u64 pushes = 0;
    u64 frames = 0;
    double seconds = 0.0;
    u64 underruns = 0;
    u32 min_queued = 0xFFFFFFFFu;
    u32 max_queued = 0;
    std::size_t nonzero = 0;
    std::size_t total = 0;
    double sum_squares = 0.0;
    int peak = 0;
};

// The settings menu as the pump sees it; tests install a fake.
struct MenuCalls {
    int (*is_open)(const RecompRuntimeUi* menu);
    void (*open)(RecompRuntimeUi* menu);
    void (*close)(RecompRuntimeUi* menu);
    int (*handle_input)(RecompRuntimeUi* menu, u32 action, int pressed, int repeat);
    int (*wants_text_input)(const RecompRuntimeUi* menu);
};
const MenuCalls& standard_menu_calls();

struct HotkeyBinding {
    s32 keycode = 0;
    u16 modifiers = 0;
};

// One finger the window follows: on the on-screen pad, on its toggle button, or forwarded to
// the touch hub. Positions in drawable pixels.
struct TouchSlot {
    s64 finger = 0;
    float x = 0, y = 0;
    u16 pad_buttons = 0;  // KEYINPUT bits held, active high
    bool active = false;
    bool on_pad = false;
    bool toggle_press = false;
    bool dragging = false;
    float start_x = 0, start_y = 0;
    float grab_x = 0, grab_y = 0;  // toggle centre minus the touch-down point
    bool forwarded = false;
};

struct HostWindow::Backend {
    // SDL objects
    SDL_Window* window = nullptr;
    SDL_Renderer* renderer = nullptr;
    SDL_Texture* upload = nullptr;
    u32 upload_format = SDL_PIXELFORMAT_RGB24;
    std::unique_ptr<HdGpuRenderer> hd_gpu;

    // Presentation
    s32 surface_w = 240, surface_h = 160;
    bool non_native = false;
    bool resize_driven = false;
    bool resizable = false;
    bool linear = false;
    bool sharp = false;
    bool integer_scale = false;
    bool scanlines = false;
    s32 scanline_strength = 35;
    s32 scale = 1;
    s32 fullscreen_mode = 0;
    // Desktop fullscreen made by sizing the window itself (no window manager to ask).
    bool sized_fullscreen = false;
    std::array<u32, 4> margins{};  // left, right, top, bottom
    std::array<s32, 4> insets{};   // left, top, right, bottom
    bool insets_given = false;
    bool anchor_top = false;

    const u32* external_pixels = nullptr;
    u32 external_w = 0, external_h = 0;
    SDL_Texture* external_texture = nullptr;
    u32 external_texture_w = 0, external_texture_h = 0;

    s32 texture_limit = 0;  // positive: a lower texture size limit than the renderer's (tests)
    u32 last_frame_w = 0, last_frame_h = 0;
    s32 upload_w = 0, upload_h = 0;
    std::vector<u8> rgb_staging;
    std::vector<u8> lut_staging;
    std::vector<u32> packed_staging;

    SDL_Texture* sharp_target = nullptr;
    s32 sharp_w = 0, sharp_h = 0;
    bool sharp_warned = false;

    PresentLayout layout;  // last layout; also the drawable size and rectangle for touch mapping
    bool layout_valid = false;

    std::unique_ptr<ColorLut> color_lut;
    ScreenKind screen = ScreenKind::Raw;
    std::string base_title = "vantle";
    bool fps_on = false;
    FpsReadout fps;

    HostWindow::OverlayCallback overlay;
    SessionHealth health;
    PresentCadence cadence;

    // Menu
    RecompRuntimeUi* menu = nullptr;
    MenuImguiRenderer menu_render = nullptr;
    const MenuCalls* menu_calls = &standard_menu_calls();
    s32 held_action = -1;
    u32 first_press_ticks = 0, last_repeat_ticks = 0;
    s32 stick_x = 0, stick_y = 0;
    bool back_start_latch = false;
    ImGuiContext* imgui = nullptr;
    bool imgui_ready = false;

    // Audio
    SDL_AudioDeviceID audio_device = 0;
    bool queue_mode = false;
    bool queue_started = false;
    s32 device_rate = 65536;
    rab_bridge bridge{};
    bool bridge_ready = false;
    SDL_mutex* audio_mutex = nullptr;
    StereoAudioStream stream;
    std::vector<s16> queue_out;
    std::vector<s16> volume_staging;
    std::vector<s16> mono_staging;
    s32 volume = 100;
    QueueProbe queue_probe;

    // Input defaults, read by the event pump
    std::array<s32, 10> key_map{27, 29, 229, 40, 79, 80, 82, 81, 25, 6};
    std::array<HotkeyBinding, 11> hotkeys{};
    s32 assist_rewind_key = 30, assist_fast_key = 31;
    s32 assist_rewind_pad = 109, assist_fast_pad = 111;
    bool assist_tools = true;
    s32 fast_forward = 4;
    s32 axis_dead_zone = 6553;
    std::array<s32, 20> pad_buttons{};  // SDL game-controller button per binding, -1 none
    std::array<s32, 20> pad_axes{};     // SDL game-controller axis per binding, -1 none
    std::array<s32, 20> pad_directions{};  // +1 / -1 half of the axis, 0 without one
    bool gyro_logged = false;
    bool rewind_held = false;
    u32 rewind_next_pulse = 0;
    SDL_GameController* controller = nullptr;
    s32 controller_instance = -1;
    bool controller_gyro = false;
    SDL_Sensor* gyro = nullptr;
    std::string player_guid;
    std::string input_config_dir;
    std::string config_ini_path;

    // Touch
    bool touch_controls = false;
    bool pad_visible = false;
    bool pad_visibility_saved = false;
    float toggle_x = 0.0f, toggle_y = 0.0f;  // pad toggle button centre within the safe area, 0..1
    bool toggle_saved = false;
    bool game_touch_policy = false;
    u32 touch_claims = 0;
    bool mouse_emulation = false;
    float touch_px_per_mm = 3.7795277f;
    float display_px_per_mm = 3.7795277f;
    bool touch_dpi_overridden = false;
    std::string touch_config_dir;
    bool enhanced_audio = false;
    bool enhanced_saved = false;
    bool background = false;
    std::array<TouchSlot, 10> finger_slots{};
    s32 touch_swallow_count = 0;     // fingers still down since the menu opened from touch
    u32 touch_swallow_deadline = 0;  // SDL_GetTicks ms until which touch stays swallowed, 0 none

    // Haptics
    SDL_Haptic* haptic = nullptr;
    bool haptic_tried = false;
};

// Game controllers: open one at a device index (refused when one is open, or the player GUID
// differs), resolve the open one's bindings and dead zone from "input.ini", drop it, and look for
// another from index 0.
bool open_game_controller(HostWindow::Backend& b, int device_index);
void load_controller_bindings(HostWindow::Backend& b);
void close_game_controller(HostWindow::Backend& b);
void open_first_game_controller(HostWindow::Backend& b);
// Drops an open controller whose GUID is not the player GUID, then opens one when none is.
void apply_player_guid(HostWindow::Backend& b);
// A held assist pad code: 1..21 button (code - 1), 100..111 axis (code - 100) / 2 deflected
// positive for odd codes, negative for even ones.
bool assist_pad_down(SDL_GameController* controller, int code);
// KEYINPUT (active low) with the controller's pressed bindings cleared from keys.
u16 apply_gamepad_keys(const HostWindow::Backend& b, u16 keys);

// SIGINT and SIGTERM raise a flag that the next pump reports as quit, so the session ends
// through its normal path (battery flush included).
void install_quit_signals();
// Whether such a signal arrived and the pump has not reported it yet.
bool quit_signal_pending();

// Hotkey modifier classes: a binding matches when each class is held exactly when it has a bit.
bool hotkey_modifiers_match(u16 binding, u16 current);

struct TouchSettings;
// The record's values that the touch writer stores.
TouchSettings touch_settings_of(const HostWindow::Backend& b);

// Steps of present up to, not including, SDL_RenderPresent: upload, layout, picture or external
// frame, scanlines. Tests read the drawn picture back after it.
void draw_presentation(HostWindow::Backend& b, const u8* frame, unsigned width, unsigned height);

// Presentation steps shared with the window's lifecycle code.
void apply_logical_size(HostWindow::Backend& b, bool set_resizable);
void set_upload_scale_mode(HostWindow::Backend& b);
void destroy_sharp_target(HostWindow::Backend& b);

// Dear ImGui for this window: context, SDL2 platform and SDL_Renderer back ends; and the pass
// that draws over the picture each present.
bool start_imgui(HostWindow::Backend& b);
void stop_imgui(HostWindow::Backend& b);
void overlay_pass(HostWindow::Backend& b);
// What the overlays read of the window this pass: the layout cache, surface size and touch state.
OverlayWindowState overlay_window_state(const HostWindow::Backend& b);
// The menu is attached and open.
bool menu_is_open(const HostWindow::Backend& b);

// Health accounting of one present (reads the bridge's loss counters under the audio mutex in
// callback mode) and the summary line.
void note_present_for_health(HostWindow::Backend& b);
void log_session_health(HostWindow::Backend& b, const char* reason);

// Opens the device and, in callback mode, the bridge; closes both.
void open_audio_device(HostWindow::Backend& b, int audio_rate);
void close_audio(HostWindow::Backend& b);

// `count` decimal ints separated by `separator`, filling the whole text; a value beyond the int
// range fails instead of wrapping.
bool parse_int_list(const char* text, char separator, int* out, int count);
// "WxH" with both above 0.
bool parse_forced_drawable(const char* text, int* width, int* height);

// Common rule of the window's boolean switches: set, non-empty, not beginning with '0'.
bool env_switch_on(const char* name);

}  // namespace vantle

// SDL's device callback in callback mode: pulls from the bridge under the audio mutex.
extern "C" void gba_audio_callback(void* userdata, Uint8* stream, int length);
