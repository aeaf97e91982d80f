/*
 * Builds the paths of the state files and ties a suspend state to the battery save through a small
 * text marker. Writing the marker stores a frame number and the save's fingerprint; checking it
 * computes the fingerprint again and compares the two as text, so a battery save that changed in
 * between no longer matches.
 */
#include "session/state_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <vector>

#include "gba/digest.h"

namespace vantle {

namespace {

namespace fs = std::filesystem;

// Only the last extension goes: games/a.b.gba with the suffix .state1 gives games/a.b.state1.
std::string beside_rom(const std::string& rom_path, const std::string& suffix) {
    fs::path path(rom_path);
    path.replace_extension();
    return path.string() + suffix;
}

// Inside a state directory the ROM's name plays no part: slot 1 is state1 there for whichever ROM
// runs.
std::string state_file(const std::string& state_dir, const std::string& rom_path, const std::string& name) {
    if (!state_dir.empty()) return (fs::path(state_dir) / name).string();
    return beside_rom(rom_path, "." + name);
}

}  // namespace

std::string state_slot_path(const std::string& state_dir, const std::string& rom_path, s32 slot) {
    return state_file(state_dir, rom_path, "state" + std::to_string(slot));
}

std::string suspend_state_path(const std::string& state_dir, const std::string& rom_path) {
    return state_file(state_dir, rom_path, "suspend.state");
}

std::string suspend_marker_path(const std::string& state_dir, const std::string& rom_path) {
    return state_file(state_dir, rom_path, "suspend.pending");
}

std::string suspend_battery_fingerprint(const std::string& battery_path) {
    if (battery_path.empty()) return "disabled";
    struct stat info {};
    // Only ENOENT proves that there is no save; after another error its content is unknown.
    if (::stat(battery_path.c_str(), &info) != 0) return errno == ENOENT ? "missing" : "";
    if (info.st_size < 0 || static_cast<u64>(info.st_size) > kLargestFingerprintedSave) return "";
    std::ifstream in(battery_path, std::ios::binary);
    if (!in) return "";
    std::vector<char> bytes(static_cast<std::size_t>(info.st_size));
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A file that grew since the status query is not the save that was measured.
    if (static_cast<std::size_t>(in.gcount()) != bytes.size() || in.peek() != std::ifstream::traits_type::eof())
        return "";
    return gba::sha1(bytes.data(), bytes.size()).hex();
}

bool write_suspend_marker(const std::string& marker_path, const std::string& battery_path, u64 frame) {
    const std::string fingerprint = suspend_battery_fingerprint(battery_path);
    // Must come before the open, which would already empty the old marker.
    if (fingerprint.empty()) return false;
    std::ofstream out(marker_path, std::ios::trunc);
    out << frame << "\n" << fingerprint << "\n";
    // Pushes the buffered text out, so that a failed write shows in good().
    out.flush();
    return out.good();
}

bool suspend_marker_matches_battery(const std::string& marker_path, const std::string& battery_path) {
    std::ifstream in(marker_path);
    if (!in) return false;
    std::string frame_text;
    std::string word;
    if (!(in >> frame_text >> word)) return false;
    // The frame must be a plain unsigned decimal: a sign or any other text means the marker is
    // not one this session wrote.
    if (frame_text.empty() || frame_text.size() > 20 || frame_text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    // Twenty digits can still exceed 64 bits: 99999999999999999999 passes the checks above and
    // makes stoull throw.
    try {
        (void)std::stoull(frame_text);
    } catch (const std::exception&) {
        return false;
    }
    const std::string fingerprint = suspend_battery_fingerprint(battery_path);
    return !fingerprint.empty() && fingerprint == word;
}

void remove_suspend_marker_file(const std::string& marker_path) {
    std::error_code ignored;
    fs::remove(marker_path, ignored);
}

}  // namespace vantle
