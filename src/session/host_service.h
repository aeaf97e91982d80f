// The host service of a windowed session: one call pumps the window and turns what it collected
// into actions on the running console (assist script, host keys and motion, input record, life
// cycle, solar level, fast-forward, window hotkeys, settings-menu requests, slots and rewind)
// and, between the pump and the assist script, the observe server's pending request.
// The units it drives are reached through `HostServiceLinks`, filled once by the session, so the
// call itself owns only the script position and the input-record state. Main thread only.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/types.h"
#include "host/host_window.h"

namespace vantle::session {

struct LoopState;

enum class AssistKind : s32 { fast_on = 0, fast_off = 1, save = 2, load = 3, rewind = 4, menu = 5 };

struct AssistEvent {
    u64 pump = 0;
    AssistKind kind = AssistKind::fast_on;
    s32 slot = 0;
    std::string action;
};

// "N:action;N:action..." with non-decreasing pump numbers from 1 and actions fast_on, fast_off,
// rewind, saveS, loadS (S 1..10) and menu (opens the settings menu, or closes it when open). False with the offending entry in *bad_entry.
bool parse_assist_script(const std::string& text, std::vector<AssistEvent>* events, std::string* bad_entry);

// The settings menu's one-shot requests and the assist values the service reads.
struct HostServiceMenu {
    s32 pending_save_slot = 0;
    s32 pending_load_slot = 0;
    bool rewind_request = false;
    bool quit_request = false;
    bool assist_enabled = true;
    bool assist_fast_forward = false;
    s32 assist_fast_forward_speed = 4;
};

// Battery flush results as the life-cycle line reports them.
enum class LifeCycleFlush : int { nothing = 0, written = 1, failed = 2 };

// What one call reaches outside itself. A null function is a unit the session lacks: its step
// is skipped (no gyro sensor, no solar sensor, no slots yet).
struct HostServiceLinks {
    HostWindow* window = nullptr;  // null: no window, the call does nothing
    LoopState* loop = nullptr;
    HostServiceMenu* menu = nullptr;
    bool assist_opt_in = false;
    bool input_replay_active = false;
    bool replay_playing_back = false;
    bool replay_recording = false;
    bool quiet = false;
    float gyro_sensitivity = 1.0f;
    float gyro_calibration = 1.0f;
    s32 fullscreen_mode = 0;

    std::function<u64()> frames_completed;
    std::function<void(u16 keys)> set_host_keys;
    std::function<u16()> effective_keys;          // what the guest reads from KEYINPUT
    std::function<void(s32 offset)> set_gyro_sample;  // null without a gyro sensor
    bool solar_sensor = false;
    bool solar_game_provider = false;
    std::function<void()> reset_pacer;
    std::function<void()> capture_rewind_point;
    // The observe server's pending console request, carried out right after the pump; null
    // without an observe server.
    std::function<void()> serve_observe_request;
    // Slot save and load: true on success with the path; false with the error text.
    std::function<bool(s32 slot, std::string* path, std::string* error)> save_slot;
    std::function<bool(s32 slot, std::string* path, std::string* error)> load_slot;
    std::function<u32()> guest_pc;
    std::function<void()> rewind;
    std::function<void()> toggle_menu;  // null without a settings menu
    std::function<LifeCycleFlush()> flush_battery;
    // Writes the suspend state: true with the path, false with the error text.
    std::function<bool(std::string* path, std::string* error)> write_suspend_state;
    std::function<void()> remove_suspend_marker;
    std::function<void(const char* reason, u64 frame)> life_cycle_reports;  // sound summary, diagnostics
    // Shows a short note on screen while the menu is closed; an empty text takes it away.
    std::function<void(const std::string& text)> notify;
};

class HostService {
public:
    explicit HostService(std::vector<AssistEvent> script = {}) : script_(std::move(script)) {}
    HostService(const HostService&) = delete;
    HostService& operator=(const HostService&) = delete;

    // The assist-script events parsed at boot, fired from the next call on.
    void set_script(std::vector<AssistEvent> script) {
        script_ = std::move(script);
        next_event_ = 0;
    }
    // The input record file opened at boot (its owner closes it); null: no record.
    void attach_input_record(std::FILE* file);

    // One call; the step loop, the frame-present hook and the pause hold make it.
    void run(const HostServiceLinks& links);

    bool keep_suspend_marker() const { return keep_suspend_marker_; }
    u64 pump_count() const { return pump_count_; }

private:
    void apply_script(HostInput& input, s32& save_slot, s32& load_slot, bool& rewind_pulse, bool& menu_toggle);
    void host_keys_and_motion(const HostServiceLinks& links, const HostInput& input);
    void record_input(const HostServiceLinks& links);
    void life_cycle(const HostServiceLinks& links, const HostInput& input);
    void window_hotkeys(const HostServiceLinks& links, const HostInput& input);
    void slots_and_rewind(const HostServiceLinks& links, s32 save_slot, s32 load_slot, bool rewind_pulse);
    void note(const HostServiceLinks& links, const std::string& text);

    std::vector<AssistEvent> script_;
    std::size_t next_event_ = 0;
    u64 pump_count_ = 0;
    bool script_fast_forward_ = false;
    bool keep_suspend_marker_ = false;
    std::FILE* input_record_ = nullptr;
    bool input_logged_ = false;
    u16 last_logged_keys_ = 0;
    u64 note_ends_at_ = 0;  // the frame the note on screen goes away at; 0: none shown
};

// The nine light levels of the solar override and the override itself: -1 none, else 0..8.
extern const u8 kSolarSteps[9];
extern s32 g_solar_override_step;
extern u8 (*g_solar_game_provider)();
// The brightness the cartridge's solar sensor reads: the override's step, else the game's
// provider, else 0.
u8 solar_host_brightness();

// The motion sample from the mouse or the gyro: scaled, clamped in float (NaN gives 0), then
// truncated to -1536..1536.
s32 motion_sample(const HostInput& input, float sensitivity, float calibration);

}  // namespace vantle::session
