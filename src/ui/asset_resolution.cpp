// Finding, checking and remembering the BIOS and cartridge files.
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <filesystem>

#include "common/file_read.h"
#include "gba/digest.h"
#include "host/platform.h"
#include "launch/session_config.h"
#include "ui/assets.h"
#include "ui/rom_input.h"

namespace fs = std::filesystem;

namespace vantle {
namespace {

// The filters are lists of description and pattern pairs, each part ended by a NUL, with the
// literal's own NUL closing the list. Ordinary string functions would stop after the first
// description.
constexpr const char* kBiosFilter = "GBA BIOS (*.bin;*.BIN)\0*.bin;*.BIN\0All Files (*.*)\0*.*\0";
constexpr const char* kRomFilter = "GBA ROM (*.gba;*.GBA)\0*.gba;*.GBA\0All Files (*.*)\0*.*\0";

std::string label_of(const AssetSpec& spec) { return spec.label != nullptr ? spec.label : ""; }

// Size of a regular file by UTF-8 path; false when it is missing, not regular or not UTF-8.
bool regular_file_size(const std::string& path, u64& size) {
    if (!fileio::valid_utf8_path(path)) return false;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return false;
    size = static_cast<u64>(st.st_size);
    return true;
}

// Any file-system entry; one whose status cannot be read counts as missing.
bool entry_exists(const std::string& path) {
    if (!fileio::valid_utf8_path(path)) return false;
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Lets hexadecimal digests match in either case. The casts are needed because tolower is undefined
// for negative char values.
bool equal_ignoring_case(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string crc_text(u32 crc) {
    // Eight digits and the terminator; 0x1A2B becomes "00001A2B".
    char text[9];
    std::snprintf(text, sizeof text, "%08X", crc);
    return text;
}

// Checks the digests of a read file; on a mismatch the report becomes the error or a warning.
void compare_digests(AssetResult& result, const AssetSpec& spec) {
    // An expectation that is not given counts as met: a null or empty SHA-1, or a CRC32 of 0. With
    // neither given, the file is accepted without a warning.
    const std::string expected_sha1 = spec.expected_sha1 != nullptr ? spec.expected_sha1 : "";
    const bool sha1_ok = expected_sha1.empty() || equal_ignoring_case(expected_sha1, result.sha1_hex);
    const bool crc_ok = spec.expected_crc32 == 0 || spec.expected_crc32 == result.crc32;
    if (sha1_ok && crc_ok) {
        result.ok = true;
        return;
    }
    std::string report = label_of(spec) + " hash mismatch:\n  SHA-1 got " + result.sha1_hex;
    if (!expected_sha1.empty()) report += "\n        expected " + expected_sha1;
    report += "\n  CRC32 got " + crc_text(result.crc32);
    if (spec.expected_crc32 != 0) report += "\n        expected " + crc_text(spec.expected_crc32);
    if (spec.reject_mismatch != 0) {
        result.error = report;
        return;
    }
    // Here ok and warning are both set, so a caller that tests only ok misses the mismatch.
    result.warning = report + "\n\nThis is not the recompiled-against image. Behavior is undefined; proceeding anyway.";
    result.ok = true;
}

// Runs the cheap checks first: the size on disk, then the read, the size of what was read, and
// last the digests. Each failure returns at once with the path and an error text.
AssetResult load_and_validate(const std::string& path, const AssetSpec& spec) {
    AssetResult result;
    result.path = path;
    const std::string size_failure = label_of(spec) + " size mismatch or unavailable file: " + path;
    u64 size = 0;
    if (spec.expected_size != 0 && (!regular_file_size(path, size) || size != spec.expected_size)) {
        result.error = size_failure;
        return result;
    }
    // The cartridge reader has its own limits; anything else larger than any cartridge the
    // session accepts is refused before it is read.
    if (spec.rom_input == 0 && regular_file_size(path, size) && size > kLargestAssetBytes) {
        result.error = size_failure;
        return result;
    }

    std::string read_error;
    if (spec.rom_input != 0) {
        read_rom_input(path, spec.expected_sha1, result.bytes, &read_error);
    } else {
        result.bytes = read_file(path, &read_error);
    }
    if (!read_error.empty()) {
        result.error = read_error;
        return result;
    }
    // An empty file can be read without an error, so it is refused separately.
    if (result.bytes.empty()) {
        result.error = "read failed: " + path;
        return result;
    }
    // Checked again on the bytes in memory, because the file may have changed since its size was
    // taken and the cartridge reader fills the buffer by its own rules.
    if (spec.expected_size != 0 && result.bytes.size() != spec.expected_size) {
        result.error = label_of(spec) + " size mismatch: got " + std::to_string(result.bytes.size()) +
                       " bytes, expected " + std::to_string(spec.expected_size) + " bytes.";
        return result;
    }
    result.sha1_hex = gba::sha1(result.bytes.data(), result.bytes.size()).hex();
    result.crc32 = gba::crc32(result.bytes.data(), result.bytes.size());
    compare_digests(result, spec);
    return result;
}

// A bare program name has no parent and gives "."; otherwise the directory is made absolute, or
// kept as given when that fails. The error code form avoids an exception.
fs::path program_directory(const std::string& program_path) {
    const fs::path dir = fs::path(program_path).parent_path();
    if (dir.empty()) return ".";
    std::error_code ec;
    const fs::path absolute = fs::absolute(dir, ec);
    return ec ? dir : absolute;
}

// A result that may be kept: accepted, and free of a warning unless this asset remembers mismatches.
bool rememberable(const AssetResult& result, const AssetSpec& spec) {
    return result.ok && (result.warning.empty() || spec.remember_mismatch != 0);
}

// A relative cache name is placed beside the program: "bios.cfg" with the program in /opt/game
// becomes /opt/game/bios.cfg.
fs::path cache_path(const AssetSpec& spec, const fs::path& program_dir) {
    const fs::path cache_name(spec.cache_file != nullptr ? spec.cache_file : "asset.cfg");
    return cache_name.is_absolute() ? cache_name : program_dir / cache_name;
}

void write_cache(const fs::path& cache, const std::string& chosen) {
    std::error_code ec;
    // Stored as an absolute path because a relative line would later be resolved against the
    // program's directory, not the directory current now. If the conversion fails, the path is
    // stored as given.
    const fs::path absolute = fs::absolute(chosen, ec);
    vantle_seam::write_single_line(cache.string(), ec ? chosen : absolute.string());
}

}  // namespace

// Checks one path without a dialog and without touching the cache file.
AssetResult validate_asset_path(const std::string& path, const AssetSpec& spec) {
    AssetResult result;
    result.path = path;
    u64 size = 0;
    if (path.empty()) {
        result.error = label_of(spec) + ": no file selected.";
    } else if (!regular_file_size(path, size)) {
        result.error = label_of(spec) + ": file is missing or is not a regular file.";
    } else {
        return load_and_validate(path, spec);
    }
    return result;
}

AssetResult resolve_asset(const std::string& explicit_path, const AssetSpec& spec, const std::string& program_path) {
    return resolve_asset(explicit_path, spec, program_path, platform_dialogs());
}

// Only describes what to store and writes nothing. resolve_asset reads the cache but does not
// write it, so a choice is remembered only when the caller passes this memo to remember_asset.
std::optional<AssetMemo> asset_memo(const AssetResult& result, const AssetSpec& spec, const std::string& program_path) {
    if (spec.remember == 0 || !rememberable(result, spec) || result.path.empty()) return std::nullopt;
    return AssetMemo{cache_path(spec, program_directory(program_path)).string(), result.path};
}

void remember_asset(const AssetMemo& memo) { write_cache(memo.cache_file, memo.path); }

// Tries the explicit path, then the remembered one, then asks the player. Only the first can end
// in an error about the file; a remembered file that fails leads silently to the dialog.
AssetResult resolve_asset(const std::string& explicit_path, const AssetSpec& spec, const std::string& program_path,
                          AssetDialogs& dialogs) {
    const fs::path program_dir = program_directory(program_path);
    const fs::path cache = cache_path(spec, program_dir);
    const bool remember = spec.remember != 0;

    // A path the player named is used or refused, never replaced by another file.
    if (!explicit_path.empty()) {
        AssetResult result;
        result.path = explicit_path;
        if (!fileio::valid_utf8_path(explicit_path)) {
            result.error = "invalid UTF-8 file path: " + explicit_path;
        } else if (entry_exists(explicit_path)) {
            result = load_and_validate(explicit_path, spec);
        } else {
            result.error = label_of(spec) + ": file is missing or is not a regular file: " + explicit_path;
        }
        return result;
    }

    if (remember) {
        const std::string line = read_remembered_line(cache.string());
        if (!line.empty()) {
            const fs::path candidate = fs::path(line).is_absolute() ? fs::path(line) : program_dir / line;
            if (entry_exists(candidate.string())) {
                AssetResult result = load_and_validate(candidate.string(), spec);
                // A remembered file that now gives a warning is used only if the asset remembers
                // mismatches. No notice is shown on this path, so the warning reaches the caller
                // only in the result.
                if (rememberable(result, spec)) return result;
            }
        }
    }

    // Ends only with an accepted file or a cancelled dialog; a refused file is explained and the
    // dialog opens again.
    while (true) {
        const std::optional<std::string> chosen = dialogs.choose_file(spec.title, spec.filter);
        if (!chosen) {
            AssetResult cancelled;
            cancelled.error = label_of(spec) + ": no file selected (dialog cancelled).";
            return cancelled;
        }
        AssetResult result = load_and_validate(*chosen, spec);
        if (!result.ok) {
            dialogs.notify(NoticeKind::Error, label_of(spec).c_str(), result.error + "\n\nPlease pick a different file.");
            continue;
        }
        if (!result.warning.empty()) dialogs.notify(NoticeKind::Warning, label_of(spec).c_str(), result.warning);
        return result;
    }
}

// The spec stores pointers into cache_file and expected_sha1, so both strings must outlive it and
// stay unmodified; a temporary argument would leave it dangling.
AssetSpec bios_asset_spec(const std::string& cache_file, const std::string& expected_sha1, u32 expected_crc32) {
    AssetSpec spec;
    spec.label = "GBA BIOS";
    spec.filter = kBiosFilter;
    spec.title = "Select your GBA BIOS dump (gba_bios.bin)";
    spec.cache_file = cache_file.c_str();
    spec.expected_size = 16384;
    // An empty digest falls back to the retail one, so the SHA-1 is compared either way.
    spec.expected_sha1 = expected_sha1.empty() ? kRetailBiosSha1 : expected_sha1.c_str();
    spec.expected_crc32 = expected_crc32;
    return spec;
}

// Keeps pointers into label, cache_file and expected_sha1, which must outlive the spec. Unlike the
// BIOS, an empty digest here means that the SHA-1 is not compared.
AssetSpec cartridge_asset_spec(const std::string& label, const std::string& cache_file,
                               const std::string& expected_sha1, u32 expected_crc32, bool rom_input) {
    AssetSpec spec;
    spec.label = label.empty() ? "game ROM" : label.c_str();
    spec.filter = kRomFilter;
    spec.title = "Select the game ROM (.gba)";
    spec.cache_file = cache_file.c_str();
    spec.expected_sha1 = expected_sha1.c_str();
    spec.expected_crc32 = expected_crc32;
    spec.rom_input = rom_input ? 1 : 0;
    // A cartridge accepted with a mismatch warning gets no memo, so the player is asked again at
    // the next start.
    spec.remember_mismatch = 0;
    return spec;
}

}  // namespace vantle
