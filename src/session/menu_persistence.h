// The settings menu's saved values: the twelve keys kept in the [Menu] section of "config.ini",
// read strictly (whole decimal 32-bit values only) and written back through the settings writer,
// which replaces the file whole, so every other section stays byte for byte as it was.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "common/types.h"

namespace vantle::session {

// A persisted key and the command-line option that, when given, keeps its saved value unapplied
// (null: none).
struct PersistedMenuKey {
    const char* key;
    const char* option;
};

extern const std::array<PersistedMenuKey, 12> kPersistedMenuKeys;

// The entry of key (letter case ignored), or null when the key is not persisted.
const PersistedMenuKey* persisted_menu_key(std::string_view key);

// Optional sign and decimal digits, nothing else, within the 32-bit signed range.
bool parse_menu_value(std::string_view text, s32* value);

struct MenuPair {
    std::string key;
    s32 value = 0;
};

// A [Menu] line of a persisted key whose value was not taken (1-based line number).
struct IgnoredMenuLine {
    int line = 0;
    std::string key;
};

enum class MenuFileState { ok, absent, refused };

struct MenuSection {
    MenuFileState state = MenuFileState::absent;
    std::vector<MenuPair> pairs;           // in file order, repeats kept
    std::vector<IgnoredMenuLine> ignored;  // persisted keys with values that are not whole numbers
};

// The [Menu] pairs of a file's text. Any line starting with '[' (after spaces and tabs) ends a
// [Menu] section and starts one when it begins with "[Menu]"; '#' and ';' lines and lines without
// '=' are skipped.
MenuSection parse_menu_section(const std::string& text);
// The file at path: absent (or unreadable) reads as empty; refused when it is not a regular file
// or is larger than the settings-file limit.
MenuSection read_menu_section(const std::string& path);

// The text with every [Menu] section taken out (all other lines kept as they are, trailing empty
// lines dropped) and one [Menu] section holding pairs appended at the end.
std::string rewrite_menu_section(const std::string& text, const std::vector<MenuPair>& pairs);

// Sets key to value in path's [Menu] (every pair of that key, else a new one at the end) and
// replaces the file. Nothing happens for an empty path. False with the reason when the file was
// left as it was.
bool save_menu_setting(const std::string& path, std::string_view key, s32 value, std::string* reason);

}  // namespace vantle::session
