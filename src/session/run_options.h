// The game layer's customisation of a session: plain settings that differ from game to game,
// the expected cartridge identity and the game's callbacks, plus the records those callbacks
// receive. The entry point zero-fills one instance, sets its defaults, lets its installers add
// callbacks and passes it by constant reference to vantle::run_game, which only reads it.
// Every callback is a plain function pointer; null means "not provided". Text fields are
// borrowed C strings (null or empty: not set) that must outlive the session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/types.h"
#include "multiplayer/netplay_launch.h"
#include "runtime/runtime.h"

struct RecompRuntimeUiItem;

namespace vantle {

struct HostOverlay;
struct TouchFrameInfo;

// The view's size in console pixels: width = 240 + left + right, height = 160 + top + bottom.
struct ViewGeometry {
    u32 width = 240;
    u32 left = 0;
    u32 right = 0;
    u32 height = 160;
    u32 top = 0;
    u32 bottom = 0;
};

struct ExtendedViewFrameInfo {
    u64 frames = 0;
    u32 view_width = 240;
    u32 left = 0;
    u32 right = 0;
    u32 view_height = 160;
    s32 top = 0;
    s32 bottom = 0;
    const u8* io_registers = nullptr;
    u64 io_size = 0;
    u64 epoch = 0;
};

// One compiled native program of a mod: the prepared image it belongs to and the battery-save
// namespace its saves live under.
struct ModNativeProgramProfile {
    const char* prepared_sha1 = nullptr;  // 40 lower-case hex digits, or null
    const RuntimeNativeProgram* program = nullptr;
    const char* save_namespace = nullptr;
};

struct RunOptions {
    // The picture the present-frame callback may replace for the frame about to be shown.
    struct PresentFrame {
        const u8* frame = nullptr;  // RGB888, rows top-down
        u32 view_width = 0;
        u32 view_height = 0;
        s32 drawable_width = 0;
        s32 drawable_height = 0;
        u32* output = nullptr;  // out: full-window ARGB8888 picture owned by the game
        s32 output_width = 0;
        s32 output_height = 0;
        float phase = 0.0f;
    };

    std::shared_ptr<GbaNetplayLaunch> netplay_launch;
    // The BIOS digest a netplay run demands (40 hex digits); null: the retail BIOS's.
    const char* netplay_bios_sha1 = nullptr;
    const char* title = nullptr;
    const char* expected_rom_sha1 = nullptr;
    u32 expected_rom_crc32 = 0;
    int (*rom_preparation)(u8* image, size_t size, const char** error) = nullptr;
    const ModNativeProgramProfile* mod_profiles = nullptr;
    size_t mod_profile_count = 0;
    void (*view_geometry)(ViewGeometry* geometry, int drawable_width, int drawable_height) = nullptr;
    void (*presentation_hints)(u8* hints, int) = nullptr;
    bool (*ground_layer_predicate)(int background, int line) = nullptr;
    u16 max_view_width = 0;
    u16 resize_max_width = 0;
    u16 max_view_height = 0;
    u8 resize_capability = 0;
    u8 view_density_default = 0;
    float density_pixel_pitch = 0.0f;
    u8 suspend = 0;
    u8 window_resizable = 0;
    u8 fps_readout = 0;
    u8 assist_tools = 0;
    u8 rom_input = 0;
    u8 assist_default = 0;
    u8 replay_default = 0;
    u8 fast_forward_multiplier = 0;
    u8 state_slots = 0;
    u8 rewind_seconds = 0;
    u8 rewind_interval = 0;
    u8 autosave_seconds = 0;
    void (*margins_changed)(u32 left, u32 right) = nullptr;
    void (*frame_start)(const ExtendedViewFrameInfo* info) = nullptr;
    u16 (*input)(const TouchFrameInfo* touch) = nullptr;
    u32 touch_claims = 0;
    s32 touch_pad = 0;
    void (*host_overlay)(HostOverlay* overlay) = nullptr;
    int (*present_frame)(PresentFrame* frame) = nullptr;
    int (*present_subframes)() = nullptr;
    // Called after every successful state load, before guest code runs again: the game puts
    // back what a state does not carry (the city view's cycle discount).
    void (*state_loaded)() = nullptr;
    // The game's own settings that change what the guest does (not only what is shown), for
    // the frame about to run: called at every frame boundary of a windowed session; the guest
    // sees these values until the next call. Writes them as one line of text (at most
    // `capacity` bytes with its end) for the diagnostic replay and returns its length.
    size_t (*guest_settings)(char* text, size_t capacity) = nullptr;
    // While a diagnostic replay plays back: the guest sees the settings of a text that
    // guest_settings wrote, whatever the window or the menu says; 0 when the text is not one.
    int (*pin_guest_settings)(const char* text) = nullptr;
    int (*debug_command)(const char* line, void (*reply)(void* context, const char* text, size_t length),
                         void* context) = nullptr;
    void (*diagnostics_writer)(void (*emit)(void* context, const char* text, size_t length), void* context) = nullptr;
    u8 solar = 0;
    u8 (*solar_provider)() = nullptr;
    const RecompRuntimeUiItem* menu_items = nullptr;
    size_t menu_item_count = 0;
    bool (*menu_get)(const char* key, int* value) = nullptr;
    bool (*menu_set)(const char* key, int value) = nullptr;
    bool (*menu_action)(const char* key) = nullptr;
    bool (*menu_enabled)(const char* key) = nullptr;
    bool (*menu_get_text)(const char* key, char* buffer, size_t size) = nullptr;
    bool (*menu_set_text)(const char* key, const char* text) = nullptr;
    u8 touch_layout = 0;
    float gyro_calibration = 0.0f;
    const char* base_directory = nullptr;
    const char* settings_file_name = nullptr;
    const char* key_binding_file_name = nullptr;
    const char* rom_cache_name = nullptr;
    const char* bios_cache_name = nullptr;
    const char* default_save_path = nullptr;
    u8 fixed_widescreen_in_menu = 0;
    u8 adaptive_view_in_menu = 0;
    u8 gyro = 0;
};

// The defaults an entry point sets on a zero-filled record before its installers run (the
// game-specific callbacks are the installers' to add).
void set_run_option_defaults(RunOptions& options);

// Gyro calibration as the session uses it: finite and above 0, else 1.0.
float effective_gyro_calibration(const RunOptions& options);
// State slots: 0 means 9, at most 10.
int effective_state_slots(const RunOptions& options);

// Runs one game session and returns the process exit code. argv[0] is the program path.
int run_game(int argc, const char* const* argv, const RunOptions& options);

}  // namespace vantle
