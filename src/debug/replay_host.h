// What the diagnostic replay knows of the session: one configuration record and sixteen host
// callbacks, all called on the emulation thread. The replay itself knows nothing of the console.
#pragma once

#include <climits>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/types.h"

namespace vantle {

struct DiagnosticReplayConfig {
    std::string replays_dir;  // empty: "diagnostics/replays" under the working directory
    std::string file_prefix;  // empty: "vantle"
    std::string rom_sha1;
    std::string engine_revision;
    std::string executable_hash;
    std::string game_title;
    std::vector<std::pair<std::string, std::string>> copy_sidecars;     // (source path, suffix)
    std::vector<std::pair<std::string, std::string>> written_sidecars;  // (content, suffix)
    u64 checkpoint_budget = 256ull << 20;
};

// Everything outside the guest that one frame depends on; the defaults stand for "none".
struct DiagnosticFrameInput {
    u16 keys = 0x3FF;
    s32 gyro_offset = 0;
    s32 solar_level = -1;
    s64 clock_offset = INT64_MIN;
    u16 view_width = 240;
    u16 view_height = 160;
    u16 left = 0;
    u16 right = 0;
    u16 top = 0;
    u16 bottom = 0;
};

struct DiagnosticRegion {
    const char* name = nullptr;
    const u8* data = nullptr;
    u64 size = 0;
    bool bookkeeping = false;  // a difference here alone is not a divergence
};

// The session host's side, in slot order. Every callback the replay uses must be set; the
// native-code slots (12 to 15) may be left empty when the session has no self-heal layer.
struct DiagnosticReplayHost {
    std::function<u64()> frame_counter;
    std::function<u64()> identity_epoch;
    std::function<bool(std::vector<u8>&, std::string&)> save_machine;
    std::function<bool(const std::vector<u8>&, std::string&)> load_machine;
    std::function<std::string()> timing_text;
    std::function<bool(const std::string&)> apply_timing;
    std::function<void(std::vector<DiagnosticRegion>&)> regions;
    std::function<void(std::vector<u8>&)> battery_bytes;
    std::function<u64()> save_change_counter;
    std::function<void(DiagnosticFrameInput&)> capture_input;
    std::function<void(const DiagnosticFrameInput&)> apply_input;
    std::function<void()> request_unwind;
    std::function<std::string()> native_delta;
    std::function<std::string()> native_set;
    std::function<void()> end_native_parking;
    std::function<bool(const std::string&, std::string&)> apply_native_set;
    // The game's settings that reach the guest, as one line of text, and their restoring while
    // playing back; both may be empty when the game has none.
    std::function<std::string()> guest_settings;
    std::function<bool(const std::string&)> apply_guest_settings;
};

// Whether "replay_capture" in the [Diagnostics] section of the settings file switches recording
// on; the default when the file cannot be read or holds no such key. Off for "0", "false",
// "off" and "no" in any case; the section name is compared ignoring case.
bool diagnostic_replay_setting(const std::string& settings_path, bool default_on);

}  // namespace vantle
