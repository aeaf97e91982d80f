/*
 * Reads and rewrites the [Menu] section of a settings file as plain text. Loading goes from the
 * file's text through `parse_menu_section` to a list of pairs; saving takes the same path, changes
 * the list, then rebuilds the text and hands it to the settings writer. Reader and rewriter share
 * `is_menu_heading`, so they agree on where a section begins and ends. Since the section is
 * rebuilt from the parsed pairs alone, its comments and unparsable values do not survive a save.
 */
#include "session/menu_persistence.h"

#include <climits>
#include <filesystem>

#include "host/settings_file.h"

namespace vantle::session {

// Both audio keys name `--volume`, so that one option covers the pair.
const std::array<PersistedMenuKey, 12> kPersistedMenuKeys = {{
    {"display.window_scale", "--scale"},
    {"graphics.resolution_scale", "--internal-resolution"},
    {"graphics.linear_filter", "--linear-filter"},
    {"graphics.integer_scale", "--integer-scale"},
    {"graphics.scanlines", "--scanlines"},
    {"graphics.scanline_strength", "--scanline-strength"},
    {"audio.enabled", "--volume"},
    {"audio.volume", "--volume"},
    {"display.fps_readout", nullptr},
    {"system.state_slot", nullptr},
    {"assist.enabled", nullptr},
    {"assist.fast_forward_speed", nullptr},
}};

namespace {

constexpr std::string_view kBlanks = " \t";

// Only the first six characters count: "[menu] x" is a heading, "[MenuBar]" is not.
bool is_menu_heading(std::string_view line) {
    return line.size() >= 6 && equals_ignoring_case(line.substr(0, 6), "[Menu]");
}

}  // namespace

const PersistedMenuKey* persisted_menu_key(std::string_view key) {
    for (const PersistedMenuKey& entry : kPersistedMenuKeys)
        if (equals_ignoring_case(key, entry.key)) return &entry;
    return nullptr;
}

// `*value` is left untouched when the text is refused.
bool parse_menu_value(std::string_view text, s32* value) {
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return false;
    // Accumulated as a negative number, so INT_MIN fits.
    long long magnitude = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        magnitude = magnitude * 10 + (c - '0');
        // Checked after each digit, so a long run of digits stops here before the 64-bit sum can
        // overflow. 2147483648 is let through for the sake of "-2147483648".
        if (magnitude > static_cast<long long>(INT_MAX) + 1) return false;
    }
    // The same magnitude without a minus sign is one above INT_MAX and is refused.
    if (!negative && magnitude > INT_MAX) return false;
    *value = static_cast<s32>(negative ? -magnitude : magnitude);
    return true;
}

MenuSection parse_menu_section(const std::string& text) {
    MenuSection section;
    section.state = MenuFileState::ok;
    bool inside = false;
    int number = 0;
    for (const std::string& raw : split_settings_lines(text)) {
        // Counts blank lines, comments and other sections too, so the number matches the line in
        // the file.
        ++number;
        const std::string_view line = trim_left(trim_right(raw, "\r \t"));
        if (line.empty()) continue;
        if (line.front() == '[') {
            inside = is_menu_heading(line);
            continue;
        }
        if (!inside || line.front() == '#' || line.front() == ';') continue;
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string_view key = trim_right(line.substr(0, equals), kBlanks);
        s32 value = 0;
        if (parse_menu_value(trim_left(line.substr(equals + 1)), &value)) {
            // Pairs with unknown keys are kept above, so a save writes them back; a bad value is
            // reported only for a persisted key, in the table's spelling.
            section.pairs.push_back({std::string(key), value});
        } else if (const PersistedMenuKey* entry = persisted_menu_key(key); entry != nullptr) {
            section.ignored.push_back({number, entry->key});
        }
    }
    return section;
}

MenuSection read_menu_section(const std::string& path) {
    std::string text;
    switch (read_settings_text(path, &text)) {
        case SettingsText::ok: return parse_menu_section(text);
        case SettingsText::refused: return {MenuFileState::refused, {}, {}};
        case SettingsText::absent: break;
    }
    return {};
}

// With the pair k = 2, "[A]\nx=1\n\n[Menu]\nk=1\n" becomes "[A]\nx=1\n\n[Menu]\nk = 2\n". The kept
// lines are views into `text` and still carry their '\r'.
std::string rewrite_menu_section(const std::string& text, const std::vector<MenuPair>& pairs) {
    std::vector<std::string_view> kept;
    bool inside = false;
    const std::string_view all(text);
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t end = all.find('\n', start);
        if (end == std::string_view::npos) end = all.size();
        const std::string_view line = all.substr(start, end - start);
        start = end + 1;
        const std::string_view content = trim_left(line);
        // Decided before the line is kept, so a [Menu] heading is dropped with its section and the
        // next heading is kept.
        if (!content.empty() && content.front() == '[') inside = is_menu_heading(content);
        if (!inside) kept.push_back(line);
    }
    while (!kept.empty() && trim_right(kept.back(), "\r").empty()) kept.pop_back();

    std::string out;
    for (const std::string_view line : kept) {
        out.append(line);
        out += '\n';
    }
    // Exactly one blank line parts the section from what precedes it, and since trailing blanks
    // were dropped, repeated saves do not add more.
    if (!kept.empty()) out += '\n';
    out += "[Menu]\n";
    for (const MenuPair& pair : pairs) out += pair.key + " = " + std::to_string(pair.value) + "\n";
    return out;
}

bool save_menu_setting(const std::string& path, std::string_view key, s32 value, std::string* reason) {
    if (path.empty()) return true;
    std::string text;
    switch (read_settings_text(path, &text)) {
        case SettingsText::ok: break;
        case SettingsText::refused: *reason = "not a regular file of at most 1 MiB, left alone"; return false;
        case SettingsText::absent: {
            // A file that exists but cannot be read must not be replaced by one holding only [Menu].
            std::error_code error;
            // A link whose target is missing passes the first test but fails the second, so it is
            // handled like an absent file.
            if (std::filesystem::symlink_status(path, error).type() != std::filesystem::file_type::not_found &&
                std::filesystem::exists(path, error)) {
                *reason = "it cannot be read";
                return false;
            }
            break;
        }
    }
    std::vector<MenuPair> pairs = parse_menu_section(text).pairs;
    bool found = false;
    // There is no early exit: every repeat of the key gets the new value, so it does not matter
    // which one a reader takes.
    for (MenuPair& pair : pairs) {
        if (!equals_ignoring_case(pair.key, key)) continue;
        pair.value = value;
        found = true;
    }
    if (!found) pairs.push_back({std::string(key), value});
    return replace_settings_file(path, rewrite_menu_section(text, pairs), reason);
}

}  // namespace vantle::session
