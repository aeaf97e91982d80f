// Readers' tables and the two writers of the input and display settings files.
#include "host/input_settings.h"

#include <SDL.h>

#include <cstdio>
#include <cstring>

#include "host/host_window_internal.h"
#include "host/settings_file.h"

namespace vantle {

const std::array<const char*, 10> kBindKeys = {"a", "b", "select", "start", "right", "left", "up", "down", "r", "l"};
// Index i here pairs with index i of kHotkeyDefaults, so an entry added, removed or moved in one
// array needs the same change in the other. For instance DisplayPerf and its default "F" both sit
// at index 7.
const std::array<const char*, 11> kHotkeyNames = {"Fullscreen", "Pause",         "Turbo",       "WindowBigger",
                                                  "WindowSmaller", "VolumeUp",   "VolumeDown",  "DisplayPerf",
                                                  "SolarBrighter", "SolarDimmer", "SolarLive"};
// Written in the syntax parse_hotkey reads: modifier prefixes first, then an SDL key name.
const std::array<const char*, 11> kHotkeyDefaults = {"Alt+Return", "Shift+P", "Tab", "", "", "", "", "F", "", "", ""};

namespace {

// The scancode uses SDL's numbering, because scancode_from_key_name returns it interchangeably
// with SDL's own results.
struct KeyAlias {
    const char* name;
    s32 scancode;
};

// Consulted only after SDL has failed to recognise a name, so an entry here cannot override a name
// SDL already knows.
constexpr KeyAlias kKeyAliases[] = {
    {"enter", 40}, {"return", 40}, {"space", 44},     {"tab", 43},     {"lctrl", 224},  {"rctrl", 228},
    {"lshift", 225}, {"rshift", 229}, {"lalt", 226},  {"ralt", 230},   {"backslash", 49}, {"escape", 41},
    {"esc", 41},   {"backspace", 42},
};

// The result is a view into the caller's line and goes stale once that line changes. The npos test
// is needed because substr would throw on a line made only of blanks.
std::string_view after_blanks(std::string_view line) {
    const std::size_t first = line.find_first_not_of(" \t");
    return first == std::string_view::npos ? std::string_view{} : line.substr(first);
}

// Leading blanks are allowed and the closing bracket is not checked.
bool is_section_line(std::string_view line) {
    const std::string_view text = after_blanks(line);
    return !text.empty() && text.front() == '[';
}

// substr clamps to the text's length, so a text shorter than the prefix simply compares unequal.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

void strip_trailing(std::string& line, char c) {
    while (!line.empty() && line.back() == c) line.pop_back();
}

// %g keeps six significant digits and drops trailing zeros, so 0.1f is stored as "0.1" and not as
// the longer expansion its double value would show.
std::string shortest_fraction(float value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", static_cast<double>(value));
    return text;
}

// The file's current text for a rewrite; false when the file must be left alone.
bool current_text(const std::string& path, std::string* text, const char* prefix) {
    // Only the refused result stops a rewrite; with any other result the caller goes on with
    // whatever text was read.
    if (read_settings_text(path, text) != SettingsText::refused) return true;
    std::fprintf(stderr, "%scannot write %s: not a regular file of at most 1 MiB, left alone\n", prefix, path.c_str());
    std::fflush(stderr);
    return false;
}

}  // namespace

s32 scancode_from_key_name(std::string_view name) {
    if (name.empty()) return 0;
    // SDL needs a terminated string, which a string_view does not promise.
    const std::string text(name);
    const SDL_Scancode code = SDL_GetScancodeFromName(text.c_str());
    if (code != SDL_SCANCODE_UNKNOWN) return code;
    for (const KeyAlias& alias : kKeyAliases) {
        if (equals_ignoring_case(alias.name, name)) return alias.scancode;
    }
    return 0;
}

HotkeyBinding parse_hotkey(const char* text) {
    HotkeyBinding binding;
    if (!text || !*text) return binding;
    std::string_view rest(text);
    u16 modifiers = 0;
    // Passes repeat until one strips nothing, which is what permits any order. "Shift+Ctrl+P"
    // loses "Shift+" in the first pass and "Ctrl+" in the second, leaving "P" with modifiers
    // 0x00C3. The prefixes are matched case-sensitively.
    for (bool stripped = true; stripped;) {
        stripped = false;
        // Each mask holds SDL's left and right bit of that modifier together.
        for (const auto& [prefix, mask] : {std::pair<std::string_view, u16>{"Ctrl+", 0x00C0},
                                          {"Alt+", 0x0300},
                                          {"Shift+", 0x0003}}) {
            if (starts_with(rest, prefix)) {
                rest.remove_prefix(prefix.size());
                modifiers = static_cast<u16>(modifiers | mask);
                stripped = true;
            }
        }
    }
    const std::string name(rest);
    const SDL_Keycode key = name.empty() ? SDLK_UNKNOWN : SDL_GetKeyFromName(name.c_str());
    // The modifiers are stored only after the key is known, so "Ctrl+" with nothing behind it
    // gives a wholly unbound result.
    if (key == SDLK_UNKNOWN) return binding;
    binding.keycode = key;
    binding.modifiers = modifiers;
    return binding;
}

// Drops the old [Touch] and [Audio] sections wherever they stand and appends new ones at the end.
// Values not marked saved vanish from the file, since nothing of the old sections is carried over.
std::string rewrite_touch_sections(const std::string& old_text, const TouchSettings& settings) {
    std::vector<std::string> kept;
    bool dropping = false;
    for (std::string line : split_settings_lines(old_text)) {
        // Files with CRLF endings come out with plain newlines.
        strip_trailing(line, '\r');
        if (is_section_line(line)) {
            const std::string_view text = after_blanks(line);
            // The flag holds from one header to the next, so comments and unknown keys inside the
            // two sections go too, while lines ahead of the first header are kept.
            dropping = starts_with(text, "[Touch]") || starts_with(text, "[Audio]");
        }
        if (!dropping) kept.push_back(std::move(line));
    }
    while (!kept.empty() && kept.back().empty()) kept.pop_back();

    std::string out;
    for (const std::string& line : kept) out += line + "\n";
    // With the trailing empty lines removed above, exactly one separates the kept text from
    // [Touch], so repeated saves don't pile up blank lines.
    if (!kept.empty()) out += "\n";
    out += "[Touch]\n";
    if (settings.pad_visibility_saved) out += std::string("pad_visible = ") + (settings.pad_visible ? "1" : "0") + "\n";
    if (settings.toggle_saved) {
        out += "toggle_x = " + shortest_fraction(settings.toggle_x) + "\n";
        out += "toggle_y = " + shortest_fraction(settings.toggle_y) + "\n";
    }
    if (settings.enhanced_saved) out += std::string("\n[Audio]\nenhanced = ") + (settings.enhanced_audio ? "1" : "0") + "\n";
    return out;
}

// Puts the three keys directly under the first [Launcher] header and filters out their old copies,
// or appends a new section when there is none. Other keys of the section keep their order below
// the new ones.
std::string rewrite_presentation_keys(const std::string& old_text, bool integer_scale, bool scanlines, int strength) {
    const std::string keys = std::string("integer_scale = ") + (integer_scale ? "1" : "0") + "\nscanlines = " +
                             (scanlines ? "1" : "0") + "\nscanline_strength = " + std::to_string(strength) + "\n";
    std::string out;
    bool in_launcher = false;
    bool written = false;
    for (std::string line : split_settings_lines(old_text)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Taken after the '\r' is removed, because the view points into line.
        const std::string_view text = after_blanks(line);
        if (is_section_line(line)) {
            in_launcher = starts_with(text, "[Launcher]");
        } else if (in_launcher) {
            const std::size_t equals = text.find('=');
            if (equals != std::string_view::npos) {
                std::string_view key = text.substr(0, equals);
                while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
                // Old copies are skipped in each [Launcher] section, even a repeated one. The
                // match is exact, so a commented-out "; scanlines = 1" has the key "; scanlines"
                // and stays.
                if (key == "integer_scale" || key == "scanlines" || key == "scanline_strength") continue;
            }
        }
        out += line + "\n";
        if (!written && starts_with(text, "[Launcher]")) {
            out += keys;
            written = true;
        }
    }
    if (!written) out += "\n[Launcher]\n" + keys;
    return out;
}

// Reads the present file first so that foreign sections survive; if that read is refused, nothing
// is written and the result is false.
bool save_touch_config(const std::string& directory, const TouchSettings& settings) {
    if (directory.empty()) return false;
    const std::string path = directory + "/config.ini";
    std::string text;
    if (!current_text(path, &text, "host_window: ")) return false;
    return write_settings_file(path, rewrite_touch_sections(text, settings), "host_window: ");
}

bool save_presentation_settings(const std::string& config_path, bool integer_scale, bool scanlines, int strength) {
    if (config_path.empty()) return false;
    std::string text;
    if (!current_text(config_path, &text, "host_window: ")) return false;
    return write_settings_file(config_path, rewrite_presentation_keys(text, integer_scale, scanlines, strength),
                               "host_window: ");
}

}  // namespace vantle
