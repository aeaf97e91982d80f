// The window's readers of the input and display settings files and the touch writer's trigger.
#include <algorithm>
#include <filesystem>

#include "host/host_window.h"
#include "host/host_window_internal.h"
#include "host/input_settings.h"
#include "host/settings_file.h"

namespace vantle {

namespace {

// directory joined with name (or the fallback when name is null or empty); an absolute name
// stands alone.
std::string settings_path(const char* directory, const char* name, const char* fallback) {
    const char* file = name && *name ? name : fallback;
    return (std::filesystem::path(directory) / file).string();
}

// Only bits whose name matches a key in the section are rewritten, so a binding missing from the
// file keeps the value already in key_map.
void read_key_bindings(HostWindow::Backend& b, const std::string& path) {
    read_ini_section(path, "player1", [&](std::string_view key, std::string_view value) {
        for (std::size_t bit = 0; bit < kBindKeys.size(); ++bit) {
            if (equals_ignoring_case(key, kBindKeys[bit])) b.key_map[bit] = scancode_from_key_name(value);
        }
    });
}

void read_hotkeys(HostWindow::Backend& b, const std::string& path) {
    read_ini_section(path, "KeyMap", [&](std::string_view key, std::string_view value) {
        for (std::size_t i = 0; i < kHotkeyNames.size(); ++i) {
            // A string_view need not end in a null byte, so the value is copied into a string
            // before its C pointer is handed over.
            if (equals_ignoring_case(key, kHotkeyNames[i])) b.hotkeys[i] = parse_hotkey(std::string(value).c_str());
        }
    });
}

// Overwrites what load_input_config took from its arguments, but only for keys present in the
// section; the rest keep the values passed in.
void read_launcher(HostWindow::Backend& b, const std::string& path) {
    read_ini_section(path, "Launcher", [&](std::string_view key, std::string_view value) {
        const auto is = [&](const char* name) { return equals_ignoring_case(key, name); };
        if (is("assist_tools")) b.assist_tools = settings_int(value) != 0;
        else if (is("assist_fast_forward_multiplier")) b.fast_forward = std::clamp(settings_int(value), 2, 10);
        else if (is("assist_rewind_key")) b.assist_rewind_key = settings_int(value);
        else if (is("assist_fast_key")) b.assist_fast_key = settings_int(value);
        else if (is("assist_rewind_pad")) b.assist_rewind_pad = settings_int(value);
        else if (is("assist_fast_pad")) b.assist_fast_pad = settings_int(value);
        else if (is("player_guid")) b.player_guid = std::string(value);
    });
}

// Bounds a saved position to the safe area's 0..1 range, so 1.4 becomes 1.0 and -0.2 becomes 0.0.
float toggle_fraction(std::string_view value) {
    return static_cast<float>(std::clamp(settings_real(value), 0.0, 1.0));
}

}  // namespace

TouchSettings touch_settings_of(const HostWindow::Backend& b) {
    TouchSettings s;
    s.pad_visible = b.pad_visible;
    s.pad_visibility_saved = b.pad_visibility_saved;
    s.toggle_x = b.toggle_x;
    s.toggle_y = b.toggle_y;
    s.toggle_saved = b.toggle_saved;
    s.enhanced_audio = b.enhanced_audio;
    s.enhanced_saved = b.enhanced_saved;
    return s;
}

void HostWindow::load_input_config(const char* directory, bool assist_tools, int fast_forward_multiplier,
                                   const char* settings_name, const char* keybinds_name) {
    // A closed window or a null directory leaves all settings as they were.
    if (!is_open() || !directory) return;
    Backend& b = *backend_;
    // Arguments go in first, since read_launcher may replace them with the file's values.
    b.assist_tools = assist_tools;
    b.fast_forward = std::clamp(fast_forward_multiplier, 2, 10);
    b.config_ini_path = settings_path(directory, settings_name, "config.ini");
    const std::string keybinds_path = settings_path(directory, keybinds_name, "keybinds.ini");
    // Has to precede load_controller_bindings, which builds the path of input.ini from this
    // directory.
    b.input_config_dir = directory;
    load_controller_bindings(b);
    read_key_bindings(b, keybinds_path);
    read_hotkeys(b, b.config_ini_path);
    read_launcher(b, b.config_ini_path);
    // Runs last because read_launcher may have changed player_guid. If this opens another
    // controller, the bindings are loaded again for its GUID.
    apply_player_guid(b);
}

void HostWindow::set_touch_config_dir(const char* directory) {
    if (!is_open() || !directory) return;
    Backend& b = *backend_;
    b.touch_config_dir = directory;
    const std::string path = b.touch_config_dir + "/config.ini";
    read_ini_section(path, "Touch", [&](std::string_view key, std::string_view value) {
        if (equals_ignoring_case(key, "pad_visible")) {
            // The saved value can show the pad only if touch_controls is already on when this
            // runs; with it off, the pad stays hidden whatever the file says.
            b.pad_visible = b.touch_controls && settings_int(value) != 0;
            b.pad_visibility_saved = true;
        } else if (equals_ignoring_case(key, "toggle_x")) {
            b.toggle_x = toggle_fraction(value);
            // Either coordinate alone marks the position as saved; the other one then keeps its
            // current value.
            b.toggle_saved = true;
        } else if (equals_ignoring_case(key, "toggle_y")) {
            b.toggle_y = toggle_fraction(value);
            b.toggle_saved = true;
        }
    });
    read_ini_section(path, "Audio", [&](std::string_view key, std::string_view value) {
        if (!equals_ignoring_case(key, "enhanced")) return;
        b.enhanced_audio = settings_int(value) != 0;
        b.enhanced_saved = true;
    });
}

// Returns false and leaves the output untouched when no choice has been loaded or saved. The
// pointer may be null if the caller only asks whether one exists.
bool HostWindow::saved_audio_enhanced(bool* value) const {
    if (!is_open() || !backend_->enhanced_saved) return false;
    if (value) *value = backend_->enhanced_audio;
    return true;
}

void HostWindow::save_audio_enhanced(bool value) {
    if (!is_open()) return;
    Backend& b = *backend_;
    // The record is updated before the snapshot is taken, so the writer receives the new choice
    // together with the current pad and toggle values.
    b.enhanced_audio = value;
    b.enhanced_saved = true;
    save_touch_config(b.touch_config_dir, touch_settings_of(b));
}

}  // namespace vantle
