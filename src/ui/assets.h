// Asset resolution: finds the BIOS dump and the cartridge dump the player supplies, checks each
// against what the build expects (size, SHA-1, CRC-32), asks the player with the file chooser
// when no acceptable file is known, and remembers the accepted path in a one-line file so the
// next start needs no dialog. The session calls it twice while it boots, on its own thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/types.h"
#include "ui/file_dialog.h"

namespace vantle {

// What the session asks for. Texts are borrowed for the duration of the call.
struct AssetSpec {
    const char* label = nullptr;       // starts every message, captions every notice
    const char* filter = nullptr;      // NUL-ended description/pattern pairs, then an empty text
    const char* title = nullptr;       // chooser title
    const char* cache_file = "asset.cfg";  // remembered-path file; relative: from the program directory
    u64 expected_size = 0;                 // 0: any size
    const char* expected_sha1 = nullptr;   // 40 hex digits, either case; null or empty: unchecked
    u32 expected_crc32 = 0;                // 0: unchecked
    u8 reject_mismatch = 0;                // 1: a digest mismatch makes the file unacceptable
    u8 remember = 1;                       // 1: read and write the remembered-path file
    u8 rom_input = 0;                      // 1: read through the cartridge reader
    // 0: a file accepted only with a mismatch warning is neither remembered nor taken from the
    // remembered-path file (the cartridge: the session refuses it anyway, and remembering it
    // would fail every later start without asking).
    u8 remember_mismatch = 1;
};

struct AssetResult {
    bool ok = false;
    std::string path;        // the file this result speaks of, as tried
    std::vector<u8> bytes;   // the whole file (kept as read when a later check fails)
    std::string sha1_hex;    // lowercase, once the size checks passed
    u32 crc32 = 0;           // with sha1_hex
    std::string warning;     // mismatch report of a file accepted despite it
    std::string error;       // why the file is not acceptable
};

// Cartridges above this are refused before they are read (the session's largest ROM).
inline constexpr u64 kLargestAssetBytes = 67'108'864;

// The explicit path when one is given (used or refused, never replaced); else the remembered
// path, then the chooser until a file is accepted or the chooser is cancelled. program_path
// locates the program directory. Nothing is remembered here: see remember_asset.
AssetResult resolve_asset(const std::string& explicit_path, const AssetSpec& spec, const std::string& program_path);
AssetResult resolve_asset(const std::string& explicit_path, const AssetSpec& spec, const std::string& program_path,
                          AssetDialogs& dialogs);
// What remembering a result writes: the remembered-path file and the path it names.
struct AssetMemo {
    std::string cache_file;
    std::string path;
};
// Empty when the spec remembers nothing or the result may not be kept.
std::optional<AssetMemo> asset_memo(const AssetResult& result, const AssetSpec& spec, const std::string& program_path);
// Writes the remembered-path file; a session does it once the files have booted, so that a
// file the session refuses later is never remembered.
void remember_asset(const AssetMemo& memo);

// Checks one path with no chooser and no remembered-path file.
AssetResult validate_asset_path(const std::string& path, const AssetSpec& spec);

// The two assets of this program. The strings are borrowed by the returned spec.
AssetSpec bios_asset_spec(const std::string& cache_file, const std::string& expected_sha1, u32 expected_crc32);
AssetSpec cartridge_asset_spec(const std::string& label, const std::string& cache_file,
                               const std::string& expected_sha1, u32 expected_crc32, bool rom_input);

// The first line of a remembered-path file without its trailing CR/LF; empty when none.
std::string read_remembered_line(const std::string& file);

}  // namespace vantle

namespace vantle_seam {

// Replaces the remembered-path file with value: relative to the file's directory (elements
// joined by "/") when it lies there or below, else absolute; an existing relative entry naming
// the same file is kept as it is. An empty value leaves the file alone. Written to a temporary
// file and renamed over the old one; failures are ignored.
void write_single_line(const std::string& file, const std::string& value);

}  // namespace vantle_seam
