/*
 * Saves and restores the whole console through one snapshot context, to files or to byte buffers.
 * A load notes the held keys and the epoch, lets the debug layer restore the state, then settles
 * the runtime around it; a refused load returns before anything is settled. Autosave writes the
 * suspend state first and its marker second, and the next start resumes only while that marker
 * matches the battery save.
 */
#include "session/state_slots.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "common/env.h"
#include "debug/mod_state_registry.h"
#include "gba/bus.h"
#include "runtime/runtime.h"
#include "session/session.h"
#include "session/state_files.h"

namespace vantle::session {

namespace {

enum class LoadSource { file, bytes };

// The session's one load procedure, after the state itself was restored.
void finish_load(Session& s, LoadSource source, const BeforeStateLoad& before) {
    if (source == LoadSource::file) s.bus->audio.mod_mixer.on_savestate_load();
    settle_after_state_load(s, before);
    // A load from bytes can move the frame counter either way, so pacing starts afresh and the
    // rewind history restarts at the restored frame, which is read after the restore.
    if (source == LoadSource::bytes) {
        if (s.pacer) s.pacer->reset();
        s.rewind.reset(s.frames_completed());
    }
}

}  // namespace

// The context borrows raw pointers into the session, the text of its hash strings included. Use it
// at once: it must not outlive the session or a change to those strings.
debug::SnapshotContext snapshot_context(Session& s) {
    debug::SnapshotContext context;
    context.bus = s.bus.get();
    context.ppu = s.ppu.get();
    context.rom_sha1 = s.identity_sha1.c_str();
    if (!s.running_sha1.empty() && s.running_sha1 != s.identity_sha1) context.alt_rom_sha1 = s.running_sha1.c_str();
    context.step_count = &s.loop.steps_taken;
    context.cycle_count = &s.loop.halted_cycles_total;
    context.frame_count = &s.loop.frame_marker;
    context.mod_registry = &debug::global_mod_state_registry();
    return context;
}

std::string slot_path(const Session& s, s32 slot) { return state_slot_path(s.args.state_dir, s.args.rom_path, slot); }

std::string suspend_path(const Session& s) { return suspend_state_path(s.args.state_dir, s.args.rom_path); }

std::string suspend_marker(const Session& s) { return suspend_marker_path(s.args.state_dir, s.args.rom_path); }

BeforeStateLoad before_state_load(const Session& s) { return {s.bus->io.host_keys, g_runtime_state_epoch}; }

void settle_after_state_load(Session& s, const BeforeStateLoad& before) {
    s.bus->io.set_keyinput(before.held_keys);
    s.loop.last_presented_frame = s.frames_completed();
    g_runtime_cycles = 0;
    runtime_fp_reset();
    // The audio drain compares this epoch with the one it saw last and resets the window's sound
    // when they differ. With 7 before the load the result is 8, whatever the load left here.
    g_runtime_state_epoch = before.epoch + 1;
    s.bus->audio.drop_unread_output();
    if (s.options.state_loaded != nullptr) {
        s.options.state_loaded();
        // Comes after the callback, so the horizon is worked out from the machine as the callback
        // left it.
        runtime_resync_horizon();
    }
}

bool load_state_from_file(Session& s, const std::string& path, std::string* error) {
    const BeforeStateLoad before = before_state_load(s);
    if (!debug::load_state(path.c_str(), snapshot_context(s), error)) return false;
    finish_load(s, LoadSource::file, before);
    return true;
}

bool save_state_slot(Session& s, s32 slot, std::string* error) {
    return debug::save_state(slot_path(s, slot).c_str(), snapshot_context(s), error);
}

bool load_state_slot(Session& s, s32 slot, std::string* error) { return load_state_from_file(s, slot_path(s, slot), error); }

bool save_machine_bytes(Session& s, std::vector<u8>* bytes, std::string* error) {
    // Into an empty buffer the container is written in place, in the buffer's own storage.
    if (bytes->empty()) return debug::save_state_bytes(bytes, snapshot_context(s), error);
    // A separate buffer leaves the caller's bytes as they were when the save fails; only a
    // complete container is appended.
    std::vector<u8> container;
    if (!debug::save_state_bytes(&container, snapshot_context(s), error)) return false;
    bytes->insert(bytes->end(), container.begin(), container.end());
    return true;
}

bool load_machine_bytes(Session& s, const std::vector<u8>& bytes, std::string* error) {
    const BeforeStateLoad before = before_state_load(s);
    if (!debug::load_state_bytes(bytes.data(), bytes.size(), snapshot_context(s), error)) return false;
    finish_load(s, LoadSource::bytes, before);
    return true;
}

// The first kind of memory that yields bytes wins, in the order flash, EEPROM, SRAM.
std::vector<u8> battery_save_bytes(const Session& s) {
    const gba::GbaSave& save = s.bus->save;
    std::vector<u8> bytes = save.flash_bytes();
    if (bytes.empty()) bytes = save.eeprom_bytes();
    if (bytes.empty()) bytes = save.sram_bytes();
    return bytes;
}

void configure_autosave(Session& s) {
    SuspendState& suspend = s.suspend;
    // One failed condition is enough to keep this schedule from overwriting the player's suspend
    // state, for instance in a headless run or one started from a given state.
    suspend.autosave_enabled = s.options.suspend != 0 && s.options.autosave_seconds != 0 && s.windowed &&
                               s.args.tcp_port <= 0 && env_text("VANTLE_INPUT_REPLAY") == nullptr && s.args.load_state_path.empty() &&
                               s.args.replay_path.empty();
    // Seconds are counted as 60 frames: 30 seconds become 1800 frames, slightly more than 30
    // seconds at the console's rate of about 59.7. Widening first keeps the product from
    // overflowing.
    suspend.autosave_interval = u64{s.options.autosave_seconds} * 60;
    suspend.next_autosave_frame = s.frames_completed() + suspend.autosave_interval;
}

void autosave(Session& s, u64 frame) {
    SuspendState& suspend = s.suspend;
    std::string error;
    if (debug::save_state(suspend_path(s).c_str(), snapshot_context(s), &error)) {
        if (!write_suspend_marker(suspend_marker(s), s.battery->path(), frame))
            std::fprintf(stderr, "[vantle:runtime] autosave marker FAILED\n");
        // A success arms the message again, so a run of failures prints one line and a later run
        // prints another.
        suspend.autosave_failure_reported = false;
    } else if (!suspend.autosave_failure_reported) {
        std::fprintf(stderr, "[vantle:runtime] autosave FAILED: %s\n", error.c_str());
        suspend.autosave_failure_reported = true;
    }
    // Set after a failure too, so the next try waits a full interval, unless a battery flush
    // brings it forward.
    suspend.next_autosave_frame = frame + suspend.autosave_interval;
}

void run_save_schedule(Session& s, u64 frame) {
    // Runs before the autosave check, because the battery save needs its schedule even when
    // autosave is off.
    const bool flushed = s.battery->on_frame(frame);
    if (!s.suspend.autosave_enabled) return;
    if (flushed || frame >= s.suspend.next_autosave_frame) autosave(s, frame);
}

bool load_start_state(Session& s) {
    std::string error;
    if (!s.args.load_state_path.empty()) {
        const std::string& path = s.args.load_state_path;
        // A state asked for by name must load, so failure ends the start; a suspend state that
        // fails below only leads to a normal boot.
        if (!load_state_from_file(s, path, &error)) {
            std::fprintf(stderr, "[vantle:runtime] --load-state \"%s\" failed: %s\n", path.c_str(), error.c_str());
            return false;
        }
        std::printf("savestate_loaded path=\"%s\" pc=0x%08x frame=%" PRIu64 "\n", path.c_str(), g_cpu.R[15],
                    s.frames_completed());
        std::fflush(stdout);
        return true;
    }
    if (s.options.suspend == 0) return true;
    const std::string marker = suspend_marker(s);
    const std::string state = suspend_path(s);
    std::error_code ignored;
    if (!suspend_marker_matches_battery(marker, s.battery->path()) || !std::filesystem::exists(state, ignored))
        return true;
    if (load_state_from_file(s, state, &error)) {
        std::printf("suspend_resumed path=\"%s\" frame=%" PRIu64 "\n", state.c_str(), s.frames_completed());
        std::fflush(stdout);
        // Undoes part of the settling, so that the restored picture is shown: at frame 500 this
        // stores 499, and the step loop then sees 500 as a new frame to present.
        s.loop.last_presented_frame = s.frames_completed() - 1;
    } else {
        std::fprintf(stderr, "[vantle:runtime] suspend resume failed: %s (booting normally)\n", error.c_str());
    }
    // The marker is used up whether the resume worked or not, so a state that fails to load is not
    // tried again at the next start.
    remove_suspend_marker_file(marker);
    return true;
}

void finish_suspend_marker(Session& s) {
    if (!s.suspend.keep_suspend_marker) remove_suspend_marker_file(suspend_marker(s));
}

}  // namespace vantle::session
