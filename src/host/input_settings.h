// The window's input and display settings files: the console keys of "keybinds.ini" [player1],
// the hotkeys of "config.ini" [KeyMap], the assist tools and controller choice of [Launcher], the
// touch pad and enhanced audio of [Touch] and [Audio], and the presentation keys of [Launcher].
// Each writer rewrites only its own section or keys and keeps every other line.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "common/types.h"

namespace vantle {

struct HotkeyBinding;

// KEYINPUT bit order: "a" is bit 0 ... "l" is bit 9.
extern const std::array<const char*, 10> kBindKeys;
extern const std::array<const char*, 11> kHotkeyNames;
extern const std::array<const char*, 11> kHotkeyDefaults;

// Scancode of a [player1] value: SDL's scancode name, else one of the short aliases; 0 (unbound)
// for an empty or unknown name.
s32 scancode_from_key_name(std::string_view name);

// "Ctrl+", "Alt+", "Shift+" prefixes (any order, repeated) and an SDL key name; unbound (keycode 0,
// no modifiers) when the name is empty or unknown.
HotkeyBinding parse_hotkey(const char* text);

// What the touch writer stores; a value is written only once marked saved.
struct TouchSettings {
    bool pad_visible = false;
    bool pad_visibility_saved = false;
    float toggle_x = 0.0f;
    float toggle_y = 0.0f;
    bool toggle_saved = false;
    bool enhanced_audio = false;
    bool enhanced_saved = false;
};

// The new text of "config.ini" after the touch and audio sections are written over old_text.
std::string rewrite_touch_sections(const std::string& old_text, const TouchSettings& settings);
// The new text after the three presentation keys of [Launcher] are written over old_text.
std::string rewrite_presentation_keys(const std::string& old_text, bool integer_scale, bool scanlines, int strength);

// Rewrites [Touch] and [Audio] of directory + "/config.ini"; nothing for an empty directory.
bool save_touch_config(const std::string& directory, const TouchSettings& settings);
// Rewrites the presentation keys of [Launcher] in the file at config_path; nothing when empty.
bool save_presentation_settings(const std::string& config_path, bool integer_scale, bool scanlines, int strength);

}  // namespace vantle
