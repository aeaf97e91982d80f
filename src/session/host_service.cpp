// One call of the host service, in a fixed order: pump, observe request, assist script, host keys and motion,
// input record, quit, life cycle, solar level, fast-forward, window hotkeys, menu requests,
// then the gates and the slot and rewind actions.
#include "session/host_service.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>

#include "session/session.h"

namespace vantle::session {

// Sensor brightness for override steps 0 to 8, from dark to brightest.
const u8 kSolarSteps[9] = {0, 8, 16, 24, 31, 63, 95, 127, 159};
// A negative step means no override, so the game provider decides.
s32 g_solar_override_step = -1;
u8 (*g_solar_game_provider)() = nullptr;

namespace {

// A decimal u64 filling the whole text; false when empty, not a number or beyond u64.
bool parse_u64(std::string_view text, u64* value) {
    if (text.empty()) return false;
    u64 result = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        const u64 digit = static_cast<u64>(c - '0');
        // Tests before multiplying, so the result cannot wrap. At 1844674407370955161 a next digit
        // of 5 still fits and gives the largest u64, while 6 is refused.
        if (result > (~u64{0} - digit) / 10) return false;
        result = result * 10 + digit;
    }
    *value = result;
    return true;
}

bool parse_action(std::string_view action, AssistEvent* event) {
    if (action == "fast_on") event->kind = AssistKind::fast_on;
    else if (action == "fast_off") event->kind = AssistKind::fast_off;
    else if (action == "rewind") event->kind = AssistKind::rewind;
    else if (action == "menu") event->kind = AssistKind::menu;
    else {
        // substr(0, 4) accepts shorter texts, and substr(4) below is reached only once four
        // letters have matched. A bare "save" leaves an empty number and is refused; "save3" gives
        // slot 3.
        const bool save = action.substr(0, 4) == "save";
        if (!save && action.substr(0, 4) != "load") return false;
        u64 slot = 0;
        if (!parse_u64(action.substr(4), &slot) || slot < 1 || slot > 10) return false;
        event->kind = save ? AssistKind::save : AssistKind::load;
        event->slot = static_cast<s32>(slot);
    }
    return true;
}

}  // namespace

// Accepts entries such as "120:save3;200:load3". Pumps start at 1 and may repeat but not fall,
// because apply_script looks only at the next event. A trailing ';' is fine, an empty entry
// elsewhere is an error. One bad entry empties the whole list.
bool parse_assist_script(const std::string& text, std::vector<AssistEvent>* events, std::string* bad_entry) {
    events->clear();
    std::string_view rest = text;
    u64 previous = 0;
    while (!rest.empty()) {
        const std::size_t end = rest.find(';');
        const std::string_view entry = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        AssistEvent event;
        const std::size_t colon = entry.find(':');
        // The order of the tests matters: parse_u64 fills event.pump before it is compared.
        const bool valid = colon != std::string_view::npos && parse_u64(entry.substr(0, colon), &event.pump) &&
                           event.pump != 0 && event.pump >= previous && parse_action(entry.substr(colon + 1), &event);
        if (!valid) {
            *bad_entry = std::string(entry);
            events->clear();
            return false;
        }
        previous = event.pump;
        event.action = std::string(entry.substr(colon + 1));
        events->push_back(std::move(event));
    }
    return true;
}

// A step in range takes precedence over the provider; with neither, the sensor reads 0.
u8 solar_host_brightness() {
    if (g_solar_override_step >= 0 && g_solar_override_step <= 8) return kSolarSteps[g_solar_override_step];
    return g_solar_game_provider ? g_solar_game_provider() : 0;
}

// A held mouse replaces the gyro. With both factors at 1, a mouse_dx of 10 gives 250, and 100
// gives 2500, which is limited to 1536.
s32 motion_sample(const HostInput& input, float sensitivity, float calibration) {
    const float raw = input.mouse_held ? static_cast<float>(input.mouse_dx) * 25.0f : input.gyro_z * -128.0f;
    const float scaled = raw * sensitivity * calibration;
    // clamp lets NaN through, and converting NaN to an integer is undefined.
    if (std::isnan(scaled)) return 0;
    return static_cast<s32>(std::clamp(scaled, -1536.0f, 1536.0f));
}

void HostService::attach_input_record(std::FILE* file) {
    input_record_ = file;
    // Forces a first line for the new file even when the keys equal the last ones logged.
    input_logged_ = false;
}

// Counts one pump per call and plays every event that has come due, in script order. Slots and the
// rewind pulse overwrite what the host input asked for; of two saves on one pump the later wins,
// and two menu events cancel out.
void HostService::apply_script(HostInput& input, s32& save_slot, s32& load_slot, bool& rewind_pulse,
                               bool& menu_toggle) {
    (void)input;
    ++pump_count_;
    while (next_event_ < script_.size() && script_[next_event_].pump <= pump_count_) {
        const AssistEvent& event = script_[next_event_++];
        switch (event.kind) {
            // Stays on across calls until a fast_off event, unlike the slot and pulse outputs,
            // which last for one call.
            case AssistKind::fast_on: script_fast_forward_ = true; break;
            case AssistKind::fast_off: script_fast_forward_ = false; break;
            case AssistKind::save: save_slot = event.slot; break;
            case AssistKind::load: load_slot = event.slot; break;
            case AssistKind::rewind: rewind_pulse = true; break;
            case AssistKind::menu: menu_toggle = !menu_toggle; break;
        }
        std::printf("assist_script_event pump=%llu action=%s\n", static_cast<unsigned long long>(event.pump),
                    event.action.c_str());
        std::fflush(stdout);
    }
}

void HostService::host_keys_and_motion(const HostServiceLinks& links, const HostInput& input) {
    // During playback or input replay the live keys and motion must not reach the guest, or they
    // would mix with the replayed input.
    if (links.input_replay_active || links.replay_playing_back) return;
    // While recording, a service in the middle of a frame leaves the keys and motion as they were.
    if (links.loop && links.loop->mid_frame_service && links.replay_recording) return;
    if (links.set_host_keys) links.set_host_keys(input.keys);
    if (links.set_gyro_sample) {
        links.set_gyro_sample(motion_sample(input, links.gyro_sensitivity, links.gyro_calibration));
    }
}

// Logs the effective keys rather than the raw host keys, as "frame,0xKEYS", and writes a line only
// when they change.
void HostService::record_input(const HostServiceLinks& links) {
    if (!input_record_ || !links.effective_keys) return;
    const u16 keys = links.effective_keys();
    if (input_logged_ && keys == last_logged_keys_) return;
    const u64 frame = links.frames_completed ? links.frames_completed() : 0;
    std::fprintf(input_record_, "%llu,0x%04X\n", static_cast<unsigned long long>(frame), keys);
    // Flushed per line, so a run that ends abruptly keeps what was logged so far.
    std::fflush(input_record_);
    input_logged_ = true;
    last_logged_keys_ = keys;
}

// Flushes the battery save first, then writes the reports and the suspend state, because the
// process may not get another chance. Termination returns at once; going to the background blocks
// here until the window returns or closes.
void HostService::life_cycle(const HostServiceLinks& links, const HostInput& input) {
    if (!input.background && !input.terminating) return;
    // When both flags are set, termination wins and there is no wait.
    const bool terminating = input.terminating != 0;
    const char* reason = terminating ? "terminating" : "background";
    const u64 frame = links.frames_completed ? links.frames_completed() : 0;
    const LifeCycleFlush flush = links.flush_battery ? links.flush_battery() : LifeCycleFlush::nothing;
    if (links.life_cycle_reports) links.life_cycle_reports(reason, frame);
    bool suspend_written = false;
    std::string suspend_path, suspend_error;
    // Before the first completed frame there is nothing worth saving, and writing would replace
    // the state of an earlier run.
    if (frame == 0) {
        suspend_error = "no frame run, previous state kept";
    } else if (links.write_suspend_state) {
        suspend_written = links.write_suspend_state(&suspend_path, &suspend_error);
    } else {
        suspend_error = "suspend state not available";
    }
    // At frame 0 the marker is kept as well, since it still belongs to the earlier state.
    const bool keep = suspend_written || frame == 0;
    if (terminating) keep_suspend_marker_ = keep;
    std::fprintf(stderr, "[vantle:runtime] %s: save=%s suspend_state=%s%s%s\n",
                 terminating ? "terminating" : "entering background", flush == LifeCycleFlush::failed ? "FAILED" : "flushed",
                 suspend_written ? suspend_path.c_str() : "FAILED ", suspend_written ? "" : suspend_error.c_str(), "");
    std::fflush(stderr);
    if (terminating) return;
    if (links.window->wait_for_foreground()) {
        // Play goes on in this process, so the suspend state is no longer needed for a resume.
        if (links.remove_suspend_marker) links.remove_suspend_marker();
        if (links.reset_pacer) links.reset_pacer();
    } else {
        // The window did not come back: the session ends, and the marker stays under the same rule
        // as for termination.
        links.loop->quit_requested = true;
        keep_suspend_marker_ = keep;
    }
}

void HostService::window_hotkeys(const HostServiceLinks& links, const HostInput& input) {
    HostWindow& window = *links.window;
    if (input.hotkey_fullscreen) {
        // Leaves any fullscreen mode for 0, or enters the configured mode; a configured 0 falls
        // back to 1, so the key still has an effect.
        window.set_fullscreen(window.fullscreen() != 0 ? 0 : (links.fullscreen_mode != 0 ? links.fullscreen_mode : 1));
    }
    if (input.hotkey_window_bigger) window.adjust_scale(+1);
    if (input.hotkey_window_smaller) window.adjust_scale(-1);
    if (input.hotkey_volume_up) window.set_volume(window.volume() + 10);
    if (input.hotkey_volume_down) window.set_volume(window.volume() - 10);
    if (input.hotkey_display_perf) window.set_fps_readout(!window.fps_readout());
    if (input.hotkey_pause) {
        LoopState& loop = *links.loop;
        loop.pause_requested = !loop.pause_requested;
        // The pacer is reset on resuming, not on pausing, so that the paused time is not taken for
        // lost frames.
        if (!loop.pause_requested && links.reset_pacer) links.reset_pacer();
    }
}

// Shows a text for 120 frames: a note at frame 500 is cleared by run() once frame 620 is reached.
// An empty text clears the note, and an end of 0 means none is pending.
void HostService::note(const HostServiceLinks& links, const std::string& text) {
    if (!links.notify) return;
    links.notify(text);
    constexpr u64 kNoteFrames = 120;
    const u64 frame = links.frames_completed ? links.frames_completed() : 0;
    note_ends_at_ = text.empty() ? 0 : std::max<u64>(frame + kNoteFrames, 1);
}

// Saves before it loads and loads before it rewinds, so a save asked for in the same call holds
// the state from before the load. Slot 0 means no request.
void HostService::slots_and_rewind(const HostServiceLinks& links, s32 save_slot, s32 load_slot, bool rewind_pulse) {
    HostServiceMenu* menu = links.menu;
    if (save_slot != 0) {
        std::string path, error;
        if (links.save_slot && links.save_slot(save_slot, &path, &error)) {
            std::printf("savestate_saved slot=%d path=\"%s\"\n", save_slot, path.c_str());
            std::fflush(stdout);
            note(links, "State " + std::to_string(save_slot) + " saved");
        } else {
            note(links, "State " + std::to_string(save_slot) + " not saved");
            std::fprintf(stderr, "[vantle:runtime] savestate save (slot %d) failed: %s\n", save_slot,
                         links.save_slot ? error.c_str() : "save-state slots not available");
        }
    }
    if (load_slot != 0) {
        std::string path, error;
        if (links.load_slot && links.load_slot(load_slot, &path, &error)) {
            const u64 frame = links.frames_completed ? links.frames_completed() : 0;
            std::printf("savestate_loaded slot=%d path=\"%s\" pc=0x%08x frame=%llu\n", load_slot, path.c_str(),
                        links.guest_pc ? links.guest_pc() : 0u, static_cast<unsigned long long>(frame));
            std::fflush(stdout);
            // Places the last presented frame just before the loaded one, so the loaded frame does
            // not pass for one already shown.
            if (links.loop) links.loop->last_presented_frame = frame - 1;
            if (links.reset_pacer) links.reset_pacer();
            note(links, "State " + std::to_string(load_slot) + " loaded");
        } else {
            std::error_code ec;
            // A path was given but no file exists there, so the note says the slot is empty
            // instead of reporting a failed load. The error_code overload keeps exists() from
            // throwing.
            const bool empty = !path.empty() && !std::filesystem::exists(path, ec);
            note(links, (empty ? "Slot " : "State ") + std::to_string(load_slot) + (empty ? " is empty" : " not loaded"));
            std::fprintf(stderr, "[vantle:runtime] savestate load (slot %d) failed: %s\n", load_slot,
                         links.load_slot ? error.c_str() : "save-state slots not available");
        }
    }
    bool rewind = rewind_pulse;
    if (menu) {
        if (!rewind) rewind = menu->rewind_request;
        // Cleared even when the pulse already asked for a rewind; otherwise the request would
        // cause a second one on the next call.
        menu->rewind_request = false;
    }
    if (rewind && links.rewind) links.rewind();
}

// Merges the requests of window, script and menu into one set of actions. Without a window or loop
// state it does nothing; the other links are optional and tested before use.
void HostService::run(const HostServiceLinks& links) {
    if (!links.window || !links.loop) return;
    LoopState& loop = *links.loop;
    HostServiceMenu* menu = links.menu;
    // Where assists need opting in, this holds back fast-forward, slots and rewind until the menu
    // enables them. Keys, quit and window hotkeys work regardless.
    const bool gate_open = !links.assist_opt_in || (menu && menu->assist_enabled);
    // Taken before the pump, so the rewind point precedes anything this call's input changes.
    if (gate_open && links.capture_rewind_point) links.capture_rewind_point();

    if (note_ends_at_ != 0 && links.frames_completed && links.frames_completed() >= note_ends_at_) note(links, "");
    HostInput input = links.window->pump();
    if (links.serve_observe_request) links.serve_observe_request();
    // Working copies: the script may overwrite them first and the menu after it, so a menu slot
    // has the last word.
    s32 save_slot = input.save_slot;
    s32 load_slot = input.load_slot;
    bool rewind_pulse = input.rewind != 0;
    bool menu_toggle = false;
    apply_script(input, save_slot, load_slot, rewind_pulse, menu_toggle);
    if (menu_toggle && links.toggle_menu) links.toggle_menu();
    host_keys_and_motion(links, input);
    record_input(links);
    if (input.quit) loop.quit_requested = true;
    life_cycle(links, input);

    if (!links.replay_playing_back && links.solar_sensor) {
        // Releasing the override is tested first and wins over the brighter and dimmer keys.
        if (input.hotkey_solar_live) {
            g_solar_override_step = -1;
            std::printf("solar_override=off (%s)\n",
                        links.solar_game_provider ? "game provider resumes" : "no provider, sensor dark");
            std::fflush(stdout);
        } else if ((input.hotkey_solar_brighter != 0) != (input.hotkey_solar_dimmer != 0)) {
            // Reached when exactly one of the two keys is pressed; both together cancel out.
            const bool brighter = input.hotkey_solar_brighter != 0;
            s32& step = g_solar_override_step;
            // Without an override, brighter starts at step 0 and dimmer at step 8; after that each
            // press moves one step and stops at the ends. Step 4 prints as level 5/9 with
            // brightness 31.
            step = step < 0 ? (brighter ? 0 : 8) : std::clamp(step + (brighter ? 1 : -1), 0, 8);
            std::printf("solar_level=%d/9 brightness=%u (override; SolarLive releases)\n", step + 1,
                        static_cast<unsigned>(kSolarSteps[step]));
            std::fflush(stdout);
        }
    }

    // The speed is 4 without a menu, and a menu value is held between 2 and 10.
    loop.fast_forward_skip = std::clamp(menu ? menu->assist_fast_forward_speed : 4, 2, 10);
    loop.fast_forward_active =
        gate_open && (input.turbo || script_fast_forward_ || (menu && menu->assist_fast_forward));
    window_hotkeys(links, input);

    if (menu) {
        // Taking the slot also clears it, so the request acts once. That happens even with the
        // gate closed, where it is dropped instead of firing when assists are enabled later.
        if (menu->pending_save_slot != 0) save_slot = std::exchange(menu->pending_save_slot, 0);
        if (menu->pending_load_slot != 0) load_slot = std::exchange(menu->pending_load_slot, 0);
        if (menu->quit_request) {
            menu->quit_request = false;
            loop.quit_requested = true;
        }
    }
    if (!gate_open) {
        // A rewind asked for while assists are off is dropped for the same reason.
        if (menu) menu->rewind_request = false;
        return;
    }
    if (links.replay_playing_back) {
        if (menu) {
            menu->pending_load_slot = 0;
            menu->rewind_request = false;
        }
        // During playback a save is still allowed, as it leaves the guest's course alone; a load
        // or rewind would take the guest off the recording, so both are discarded.
        if (save_slot == 0) return;
        load_slot = 0;
        rewind_pulse = false;
    }
    slots_and_rewind(links, save_slot, load_slot, rewind_pulse);
}

}  // namespace vantle::session
