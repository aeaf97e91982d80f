// Where the session keeps its state files (numbered slots, the suspend state and its marker)
// and the marker that ties a suspend state to the battery save it was written with.
#pragma once

#include <string>

#include "common/types.h"

namespace vantle {

// With a state directory the files live in it; otherwise beside the ROM, named after it.
std::string state_slot_path(const std::string& state_dir, const std::string& rom_path, s32 slot);
std::string suspend_state_path(const std::string& state_dir, const std::string& rom_path);
std::string suspend_marker_path(const std::string& state_dir, const std::string& rom_path);

// The battery save file as one word: "disabled" without a path, "missing" when the file does
// not exist, else the SHA-1 of its bytes; empty when it cannot be read or is too large to be a
// save, and an empty fingerprint never matches.
inline constexpr u64 kLargestFingerprintedSave = u64{16} << 20;
std::string suspend_battery_fingerprint(const std::string& battery_path);

// Writes the frame and the battery fingerprint; false (marker untouched) when the fingerprint
// is unknown, false when the write failed.
bool write_suspend_marker(const std::string& marker_path, const std::string& battery_path, u64 frame);
// True when the marker's fingerprint is the battery save's current one.
bool suspend_marker_matches_battery(const std::string& marker_path, const std::string& battery_path);
// Any error (a missing marker included) is ignored.
void remove_suspend_marker_file(const std::string& marker_path);

}  // namespace vantle
