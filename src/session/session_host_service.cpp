/*
 * Joins the session to its host service: scripted input is set up first, then a table of links is
 * filled with callbacks over the session, and later calls run the service with that table. The
 * service reaches the bus, state slots, rewind history, battery save and menu through these links.
 * Settings the player can change live in the session's host_menu, which the links point to, so the
 * menu and the service share one copy. The links must be filled before the service runs, and the
 * session must stay at its address while they are in use.
 */
#include "session/session_host_service.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/env.h"
#include "debug/save_state.h"
#include "menu/runtime_ui.h"
#include "runtime/hooks.h"
#include "runtime/runtime.h"
#include "session/rewind_history.h"
#include "session/session.h"
#include "session/session_seams.h"
#include "session/session_tcp_observe.h"
#include "session/state_files.h"
#include "session/state_slots.h"

namespace vantle::session {

namespace {

// An unset variable counts as success, so false always means a request that could not be met.
// Recording while replaying is refused before the file is opened, so an existing trace is not
// emptied by that mistake.
bool open_input_record(Session& s) {
    const char* path = env_text("VANTLE_INPUT_RECORD");
    if (path == nullptr) return true;
    if (env_text("VANTLE_INPUT_REPLAY") != nullptr) {
        std::fprintf(stderr, "[vantle:runtime] VANTLE_INPUT_RECORD and VANTLE_INPUT_REPLAY are mutually exclusive\n");
        return false;
    }
    // Mode "w" empties an existing trace at this path. The session owns the file; the host service
    // gets only the raw pointer below, so input_record must stay open while the service may write
    // to it.
    s.input_record.reset(std::fopen(path, "w"));
    if (!s.input_record) {
        std::fprintf(stderr, "[vantle:runtime] could not create input trace %s\n", path);
        return false;
    }
    // The header is flushed at once, so it is already in the file if the run ends abruptly.
    std::fputs("# vantle-keyinput-v1\n# frame,keyinput_active_low\n", s.input_record.get());
    std::fflush(s.input_record.get());
    s.host_service.attach_input_record(s.input_record.get());
    if (!s.quiet()) {
        std::printf("input_record=ENABLED path=\"%s\"\n", path);
        std::fflush(stdout);
    }
    return true;
}

bool parse_session_assist_script(Session& s) {
    const char* text = env_text("VANTLE_ASSIST_SCRIPT");
    if (text == nullptr) return true;
    std::vector<AssistEvent> events;
    std::string bad_entry;
    // The events reach the host service only after the whole text has parsed; a bad entry ends the
    // set-up with none of them installed.
    if (!parse_assist_script(text, &events, &bad_entry)) {
        std::fprintf(stderr, "[vantle:runtime] invalid Assist script event: %s\n", bad_entry.c_str());
        return false;
    }
    if (!s.quiet()) {
        std::printf("assist_script=ENABLED events=%zu\n", events.size());
        std::fflush(stdout);
    }
    s.host_service.set_script(std::move(events));
    return true;
}

// Every flush result other than written or failed, such as having nothing to write, is reported as
// nothing.
LifeCycleFlush flush_battery_now(Session& s) {
    switch (s.battery->flush()) {
        case FlushResult::written: return LifeCycleFlush::written;
        case FlushResult::failed: return LifeCycleFlush::failed;
        default: return LifeCycleFlush::nothing;
    }
}

bool write_suspend_state(Session& s, std::string* path, std::string* error) {
    *path = suspend_path(s);
    // The state is written before the marker, so a failed save returns without a new marker
    // pointing at it. The path is filled in before either step, which lets the caller name the
    // file in a failure message too.
    if (!debug::save_state(path->c_str(), snapshot_context(s), error)) return false;
    // The marker's own failure only means the next start boots normally.
    write_suspend_marker(suspend_marker(s), s.battery->path(), s.frames_completed());
    return true;
}

// A slot load as the host service finishes it: the frame restored from the slot starts a
// fresh rewind history, and the guest leaves the code it was running.
bool load_slot(Session& s, s32 slot, std::string* path, std::string* error) {
    *path = slot_path(s, slot);
    // A failed load returns before the unwind request and the rewind reset, so the existing rewind
    // history is kept.
    if (!load_state_slot(s, slot, error)) return false;
    runtime_request_present_unwind();
    s.rewind.reset(s.frames_completed());
    return true;
}

// Merges the scripted keys with the player's. Key bits are active low, so AND leaves a key pressed
// when either source presses it: 0x3FE and 0x3FD give 0x3FC, both keys down. The mask keeps the
// ten key bits, and while the host keys are blocked only the scripted ones count.
u16 effective_keys(const Session& s) {
    const gba::GbaIo& io = s.bus->io;
    const u16 keys = static_cast<u16>(io.synth_keys & 0x3FF);
    return io.host_keys_blocked ? keys : static_cast<u16>(keys & io.host_keys);
}

// The player's keys, hotkeys, assist tools, controller and touch settings, read into the open
// window before the host service reads its assist values.
void load_window_input_settings(Session& s) {
    const RunOptions& o = s.options;
    const std::string base = s.base_directory.string();
    s.window.load_input_config(base.c_str(), o.assist_default != 0, o.fast_forward_multiplier, o.settings_file_name,
                               o.key_binding_file_name);
    s.window.configure_touch(o.input != nullptr, o.touch_claims, o.touch_pad, s.args.touch_emulation);
    s.window.set_touch_config_dir(base.c_str());
}

}  // namespace

// The script is not parsed when the input record fails, so only the first problem is printed.
bool set_up_scripted_host_input(Session& s) { return open_input_record(s) && parse_session_assist_script(s); }

void connect_host_service(Session& s) {
    // These globals are not part of the session, so they are reset first; otherwise a run without
    // a solar sensor would keep the values of an earlier one.
    g_solar_override_step = -1;
    g_solar_game_provider = nullptr;
    gba::GbaBus& bus = *s.bus;
    if (bus.solar.enabled) {
        g_solar_game_provider = s.options.solar_provider;
        bus.solar.light_provider = &solar_host_brightness;
    }

    // This must come before the menu values are read below: the window's assist switch and
    // fast-forward multiplier come from the settings loaded here.
    if (s.windowed) load_window_input_settings(s);
    HostServiceMenu& menu = s.host_menu;
    menu.assist_enabled = s.window.assist_tools_enabled();
    menu.assist_fast_forward_speed = s.window.fast_forward_multiplier();

    HostServiceLinks& links = s.host_links;
    // Clearing the table first drops callbacks from an earlier connection. It matters for links
    // that are set only conditionally, such as set_gyro_sample.
    links = {};
    links.window = s.windowed ? &s.window : nullptr;
    links.loop = &s.loop;
    links.menu = &menu;
    links.assist_opt_in = s.options.assist_tools != 0;
    links.input_replay_active = env_text("VANTLE_INPUT_REPLAY") != nullptr;
    links.replay_playing_back = !s.args.replay_path.empty();
    links.quiet = s.quiet();
    links.gyro_sensitivity = s.args.gyro_sensitivity;
    links.gyro_calibration = effective_gyro_calibration(s.options);
    links.fullscreen_mode = s.args.fullscreen;
    links.solar_sensor = bus.solar.enabled;
    links.solar_game_provider = s.options.solar_provider != nullptr;

    // The callbacks capture this pointer rather than copies, so each call sees the session's
    // current bus, pacer and menu.
    Session* session = &s;
    links.frames_completed = [session] { return session->frames_completed(); };
    links.set_host_keys = [session](u16 keys) { session->bus->io.set_keyinput(keys); };
    links.effective_keys = [session] { return effective_keys(*session); };
    // Without a gyro on the cartridge this link keeps its default value.
    if (bus.gyro.enabled) links.set_gyro_sample = [session](s32 offset) { session->bus->gyro.set_sample_offset(offset); };
    // The pacer is optional and is looked up at call time, so one created or dropped after this
    // point is handled.
    links.reset_pacer = [session] {
        if (session->pacer) session->pacer->reset();
    };
    links.capture_rewind_point = [session] { capture_rewind_if_due(*session, session->frames_completed()); };
    links.serve_observe_request = [session] { serve_observe_requests(*session); };
    links.save_slot = [session](s32 slot, std::string* path, std::string* error) {
        *path = slot_path(*session, slot);
        return save_state_slot(*session, slot, error);
    };
    links.load_slot = [session](s32 slot, std::string* path, std::string* error) {
        return load_slot(*session, slot, path, error);
    };
    // R15 is the ARM program counter.
    links.guest_pc = [] { return g_cpu.R[15]; };
    links.rewind = [session] { rewind(*session); };
    // The menu is looked up on each call, and the toggle does nothing while none is attached.
    links.toggle_menu = [session] {
        RecompRuntimeUi* settings_menu = session->menu.menu();
        if (settings_menu == nullptr) return;
        if (recomp_runtime_ui_is_open(settings_menu) != 0) {
            recomp_runtime_ui_close(settings_menu);
        } else {
            recomp_runtime_ui_open(settings_menu);
        }
    };
    links.flush_battery = [session] { return flush_battery_now(*session); };
    links.write_suspend_state = [session](std::string* path, std::string* error) {
        return write_suspend_state(*session, path, error);
    };
    links.remove_suspend_marker = [session] { remove_suspend_marker_file(suspend_marker(*session)); };
    links.notify = [session](const std::string& text) {
        recomp_runtime_ui_set_toast(session->menu.menu(), text.c_str(), "");
    };
    // The reason labels both the audio summary and the diagnostics file, so the two can be
    // matched.
    links.life_cycle_reports = [session](const char* reason, u64 frame) {
        session->bus->audio.log_shadow_summary(reason);
        session_seams::write_session_diagnostics(session->options, reason, frame);
    };
}

void run_session_host_service(Session& s) {
    if (!s.windowed) return;
    s.host_service.run(s.host_links);
    // Copied back after each run, so the session holds the service's latest decision about the
    // marker.
    s.suspend.keep_suspend_marker = s.host_service.keep_suspend_marker();
}

}  // namespace vantle::session
