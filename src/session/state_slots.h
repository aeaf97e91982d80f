// The session's whole-console states: the numbered slots, the suspend state with its marker
// and autosave, the state loaded at start, and the machine-as-bytes services of the
// diagnostic replay. Every load goes through one procedure, and a refused state leaves the
// console untouched.
#pragma once

#include <string>
#include <vector>

#include "common/types.h"
#include "debug/save_state.h"

namespace vantle::session {

struct Session;

// The autosave schedule and the suspend marker's fate at the end, owned by the session.
struct SuspendState {
    bool autosave_enabled = false;
    u64 autosave_interval = 0;  // frames
    u64 next_autosave_frame = 0;
    bool autosave_failure_reported = false;
    // Set when the session was sent away with a suspend state written or kept.
    bool keep_suspend_marker = false;
};

// A fresh context over the session's console and counters.
debug::SnapshotContext snapshot_context(Session& session);

std::string slot_path(const Session& session, s32 slot);
std::string suspend_path(const Session& session);
std::string suspend_marker(const Session& session);

// Loads a state file; false with the error text, the console unchanged.
bool load_state_from_file(Session& session, const std::string& path, std::string* error);
// Writes a slot (the previous file survives a failed write).
bool save_state_slot(Session& session, s32 slot, std::string* error);
bool load_state_slot(Session& session, s32 slot, std::string* error);
// The machine as bytes: one container appended to `bytes`.
bool save_machine_bytes(Session& session, std::vector<u8>* bytes, std::string* error);
// Restores the machine from bytes; also resets the pacer and the rewind history.
bool load_machine_bytes(Session& session, const std::vector<u8>& bytes, std::string* error);
// The configured save memory's image; empty without save memory.
std::vector<u8> battery_save_bytes(const Session& session);

// What a restore keeps from the machine it replaces: the host keys held now and the machine
// epoch, read before the state is loaded.
struct BeforeStateLoad {
    u16 held_keys = 0x3FF;
    u64 epoch = 0;
};
BeforeStateLoad before_state_load(const Session& session);

// What every restore does once the console holds the new state: the keys held now reach the
// game, the restored frame counts as presented, the runtime's cycle clock and fingerprints
// start over, the machine epoch is one above the replaced machine's (the restored timing
// already moved it, so it is set rather than counted), and sound the host has not taken is
// dropped.
void settle_after_state_load(Session& session, const BeforeStateLoad& before);

// Decides whether autosave runs for this session and when it is first due.
void configure_autosave(Session& session);
// Writes the suspend state and its marker at `frame`.
void autosave(Session& session, u64 frame);
// The battery save's schedule followed by the autosave: once the frame reaches the next
// autosave, and after every battery flush, so the marker carries the save just written.
void run_save_schedule(Session& session, u64 frame);

// The state loaded before the first step: the "--load-state" file, else a suspend state whose
// marker matches the battery save. False after one line when "--load-state" failed.
bool load_start_state(Session& session);
// At the end: removes the marker unless the session was sent away with a suspend state.
void finish_suspend_marker(Session& session);

}  // namespace vantle::session
