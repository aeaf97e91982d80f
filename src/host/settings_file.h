// The settings files of the session's base directory ("config.ini", "keybinds.ini", "input.ini"):
// one reader for the INI form they share and one writer that every settings file goes through.
// The writer never truncates in place: a crash or a full disk mid-write leaves the old file whole.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vantle {

// Settings files are small; anything larger (or a FIFO, device, directory) is not ours to rewrite.
inline constexpr std::size_t kSettingsFileLimit = 1u << 20;

enum class SettingsText { ok, absent, refused };

// The whole file at path. absent: it does not exist or does not open (text empty); refused: it is
// not a regular file or is larger than kSettingsFileLimit.
SettingsText read_settings_text(const std::string& path, std::string* text);

// The text split at line feeds; the line feeds are removed, a last line without one counts.
std::vector<std::string> split_settings_lines(const std::string& text);

// Calls visit(key, value) for every "key = value" line of [section] (section and key compared
// ignoring case by the caller's choice: the key is passed as written). Lines are trimmed, "#" and
// ";" lines skipped, the value cut at its first "#". A missing or refused file visits nothing.
using IniVisitor = std::function<void(std::string_view key, std::string_view value)>;
void read_ini_section(const std::string& path, std::string_view section, const IniVisitor& visit);

bool equals_ignoring_case(std::string_view a, std::string_view b);
// Without leading spaces and tabs; without trailing characters of chars.
std::string_view trim_left(std::string_view text);
std::string_view trim_right(std::string_view text, std::string_view chars);
// strtol/strtod forms that never overflow: a non-number is 0, an int out of range is clamped,
// a NaN is 0.
int settings_int(std::string_view value);
double settings_real(std::string_view value);

// Replaces the file at path with text: a temporary file beside the target, written and forced to
// the device, then renamed over it. A symbolic link is followed, so its target is replaced and the
// link stays; the target's permission bits are kept. A target that is not a regular file or is
// larger than kSettingsFileLimit is left alone. On failure prints "<prefix>cannot write PATH:
// REASON" to standard error and returns false; the old file is then unchanged.
bool write_settings_file(const std::string& path, const std::string& text, const char* log_prefix);
// The same replacement without the message: false with the reason in *reason, for writers that
// report a failure in their own words.
bool replace_settings_file(const std::string& path, const std::string& text, std::string* reason);

}  // namespace vantle
