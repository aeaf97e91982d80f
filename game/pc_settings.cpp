// The PC controls' settings: "qel_pc.ini" beside the program (nine "key = value" lines, no
// section), the game's eight menu items, the hotkey block added once to "config.ini", and the
// display choices handed to the next start. Both files are replaced whole through the settings
// writer, never rewritten in place.
#include <climits>
#include <cstring>
#include <filesystem>

#include "host/settings_file.h"
#include "menu/runtime_ui.h"
#include "pc_controls.h"
#include "scene/city/city.h"

namespace qel {
namespace {

constexpr const char* kWritePrefix = "[vantle:runtime] ";

// Empty until load_pc_settings has run; save_pc_settings does nothing while it is.
std::string g_settings_path;

// One setting: its key in the file, where its value lives and which values it may take. The place
// is given as a function called at each use, which lets the table below be a compile-time
// constant.
struct Field {
    const char* name;
    s32* (*value)();
    s32 minimum, maximum;  // toggles 0..1 store 1 for any non-zero value
    bool toggle;
};

s32* pc_layout() { return &pc_settings().pc_layout; }
s32* mouse_buttons() { return &pc_settings().mouse_buttons; }
s32* fullscreen() { return &pc_settings().fullscreen; }
s32* filter() { return &pc_settings().filter; }
// From here on the values live in the city scene's own settings record, not in PcControlSettings,
// so loading the file or using the menu changes that record directly.
s32* native_renderer() { return &qelscene::qel_scene_settings()->native_renderer; }
s32* resolution() { return &qelscene::qel_scene_settings()->resolution; }
s32* smooth_motion() { return &qelscene::qel_scene_settings()->smooth_motion; }
s32* frame_rate() { return &qelscene::qel_scene_settings()->frame_rate; }
s32* show_player() { return &qelscene::qel_scene_settings()->show_player; }

// The file's nine keys, in the order the file lists them.
constexpr Field kFileFields[] = {{"pc_layout", pc_layout, 0, 1, true},       {"mouse_buttons", mouse_buttons, 0, 1, true},
                                 {"fullscreen", fullscreen, 0, 2, false},    {"filter", filter, 0, 2, false},
                                 {"native_renderer", native_renderer, 0, 1, true}, {"resolution", resolution, 0, 4, false},
                                 {"smooth_motion", smooth_motion, 0, 1, true}, {"frame_rate", frame_rate, 0, 4, false},
                                 {"show_player", show_player, 0, 1, true}};

// The one place where values from the file and the menu are brought into range. Clamping happens
// on the wide type before the cast, so a huge number cannot wrap: frame_rate 9 becomes 4, -1
// becomes 0, and a toggle given -3 becomes 1.
void store(const Field& field, long long value) {
    if (field.toggle) {
        *field.value() = value != 0 ? 1 : 0;
    } else {
        *field.value() = static_cast<s32>(value < field.minimum ? field.minimum : value > field.maximum ? field.maximum : value);
    }
}

// The stored value is the index into these names, so their order is part of the file format. Each
// list needs as many names as its field has values: 0..4 takes five.
constexpr const char* kResolutions[] = {"Window (sharpest)", "75%", "50%", "33%", "25% (chunky)"};
constexpr const char* kFrameRates[] = {"Match display", "60", "120", "180", "240"};
constexpr const char* kFilters[] = {"Sharp pixels", "Smooth", "Sharp-bilinear"};

// The ranges repeat those in kFileFields and have to change together with them. A new item also
// needs a row in field_of_menu_key, or ui_get and ui_set refuse its key. The file's "fullscreen"
// has no item here; the input callback updates it from the window's actual mode.
const RecompRuntimeUiItem kItems[kPcMenuItemCount] = {
    {"qel.native_renderer", "Graphics", "Native renderer",
     "Draw the city on the PC at the window's own resolution and shape (16:9, 21:9, anything): wider windows see more "
     "of the streets. Turn off for the console's own 240x160 picture, as the cartridge draws it.",
     0, 0, 1, 1, nullptr, 0, nullptr},
    {"qel.resolution", "Graphics", "Render resolution",
     "Resolution of the native city view relative to the window. Lower values are faster and give a chunkier, more "
     "retro look.",
     2, 0, 4, 1, kResolutions, 5, nullptr},
    {"qel.smooth", "Graphics", "Smooth motion",
     "The game moves the world 15 times a second. With this on, the native renderer shows the steps in between, so "
     "scrolling, people and traffic move smoothly; the picture is then one step (1/15 s) behind the game. Turn off for "
     "the original stepping.",
     0, 0, 1, 1, nullptr, 0, nullptr},
    {"qel.show_player", "Graphics", "Show people and cars under cover",
     "The original hides everyone completely under bridges, gates, banners and awnings. With this on, you and the "
     "people and cars around you are drawn see-through over whatever covers them.",
     0, 0, 1, 1, nullptr, 0, nullptr},
    {"qel.frame_rate", "Graphics", "Frame rate",
     "How often the city is drawn, as a multiple of the game's 60 frames a second. Match display picks the multiple "
     "nearest your monitor (120 on a 144 Hz screen). Experimental above 60: it does not hold its rate yet and can "
     "hitch. Needs Smooth motion.",
     2, 0, 4, 1, kFrameRates, 5, nullptr},
    {"qel.pc_layout", "Controls", "WASD layout",
     "W/A/S/D move and steer. Left Ctrl or J: attack / accelerate. Left Shift or K: sprint / reverse. Space: strafe / "
     "handbrake. F: enter or exit a car. C: jump / vehicle weapon. Q and E: previous / next weapon. H: horn or siren. "
     "Tab: Select. The original bindings (arrows, X, Z, ...) keep working.",
     0, 0, 1, 1, nullptr, 0, nullptr},
    {"qel.mouse_buttons", "Controls", "Mouse buttons",
     "In the city: left click attacks / accelerates, right click sprints / reverses. In the game's menus: point at an "
     "entry to select it, left click to choose it, right click to go back; elsewhere a click continues.",
     0, 0, 1, 1, nullptr, 0, nullptr},
    {"qel.filter", "Graphics", "Scaling filter (next launch)",
     "How the picture is scaled up. Sharp pixels is the raw look, Smooth blurs, Sharp-bilinear keeps pixels crisp "
     "without shimmer at odd sizes. Takes effect the next time the game starts.",
     2, 0, 2, 1, kFilters, 3, nullptr},
};

// The menu keys and the fields they drive.
const Field* field_of_menu_key(const char* key) {
    // The numbers are positions in kFileFields, so inserting or reordering rows there silently
    // redirects menu items unless these are adjusted. For example, "qel.frame_rate" is 7, the
    // eighth row. Position 2, "fullscreen", is absent because it has no menu item.
    static constexpr struct {
        const char* key;
        std::size_t field;
    } kKeys[] = {{"qel.native_renderer", 4}, {"qel.resolution", 5}, {"qel.smooth", 6}, {"qel.show_player", 8},
                 {"qel.frame_rate", 7},      {"qel.pc_layout", 0},  {"qel.mouse_buttons", 1}, {"qel.filter", 3}};
    // strcmp must not be given a null pointer, so a null key is treated like an unknown one.
    if (key == nullptr) return nullptr;
    for (const auto& k : kKeys)
        if (std::strcmp(k.key, key) == 0) return &kFileFields[k.field];
    return nullptr;
}

// The C locale's white space, spelled out so that the result depends neither on the current locale
// nor on the sign of char.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// One " %63[^= \n] = %d" entry at text[at...]: false when it does not fit. The number saturates
// beyond the long long range; the value rules clamp it further.
bool read_entry(const std::string& text, std::size_t& at, std::string& key, long long& value) {
    while (at < text.size() && is_space(text[at])) ++at;
    key.clear();
    while (at < text.size() && key.size() < 63 && text[at] != '=' && text[at] != ' ' && text[at] != '\n') key += text[at++];
    // End of the text arrives here too, as does a line that starts with '='; both end the loop in
    // load_pc_settings.
    if (key.empty()) return false;
    while (at < text.size() && is_space(text[at])) ++at;
    // Also stops a key of more than 63 characters: reading broke off in its middle, so the next
    // character is not the '='.
    if (at >= text.size() || text[at] != '=') return false;
    ++at;
    while (at < text.size() && is_space(text[at])) ++at;
    bool negative = false;
    // The sign is consumed either way, but only '-' is remembered: "+2" reads as 2.
    if (at < text.size() && (text[at] == '-' || text[at] == '+')) negative = text[at++] == '-';
    // At least one digit is required, so "filter = on" is no entry.
    if (at >= text.size() || text[at] < '0' || text[at] > '9') return false;
    value = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at)
        value = value > LLONG_MAX / 10 ? LLONG_MAX : value * 10 + (text[at] - '0');
    if (negative) value = -value;
    // `at` now stands just past the last digit, which is where the next call resumes. Line ends
    // need no special care, since they are skipped as white space before the next key.
    return true;
}

}  // namespace

// The one record shared by the file, the menu and the input callback. It is built on first use
// with the defaults from its declaration, so it is valid even before any file was loaded.
PcControlSettings& pc_settings() {
    static PcControlSettings settings;
    return settings;
}

const std::string& pc_settings_path() { return g_settings_path; }

void load_pc_settings(const std::string& path) {
    // Remembered before the read, so a later save has its target even when there was no file to
    // load.
    g_settings_path = path;
    std::string text;
    if (vantle::read_settings_text(path, &text) != vantle::SettingsText::ok) return;
    std::size_t at = 0;
    std::string key;
    long long value = 0;
    // Reading ends at the first entry that does not fit, and settings not reached keep their
    // values. An unknown key is passed over; of a key given twice, the later one wins.
    while (read_entry(text, at, key, value)) {
        for (const Field& field : kFileFields)
            if (key == field.name) store(field, value);
    }
}

// Builds the text afresh from the current values, so exactly the keys in kFileFields are written,
// one line each, such as "resolution = 2".
void save_pc_settings() {
    if (g_settings_path.empty()) return;
    std::string text;
    for (const Field& field : kFileFields) text += std::string(field.name) + " = " + std::to_string(*field.value()) + "\n";
    vantle::write_settings_file(g_settings_path, text, kWritePrefix);
}

// Can run at every start: once the section exists the file is left alone, so the user's own
// bindings, including emptied ones, are kept.
void ensure_hotkeys(const std::string& directory) {
    const std::string path = (std::filesystem::path(directory) / "config.ini").string();
    std::string text;
    // A refused file leaves `text` without its contents, and writing then would replace it with
    // the block alone. The other results go on, which is how the file gets created when there is
    // none.
    if (vantle::read_settings_text(path, &text) == vantle::SettingsText::refused) return;
    if (text.find("[KeyMap]") != std::string::npos) return;
    // Ends an unfinished last line, so that the newline opening the block still yields a blank
    // line: "a=1" is followed by an empty line and then "[KeyMap]".
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += "\n[KeyMap]\n# Hotkeys of the PC shell. Empty = unbound.\nFullscreen=Alt+Return\nPause=Shift+P\nTurbo=\n"
            "DisplayPerf=F3\n";
    vantle::write_settings_file(path, text, kWritePrefix);
}

// False for a null or unknown key; `value` is then not written.
bool ui_get(const char* key, int* value) {
    const Field* field = field_of_menu_key(key);
    if (field == nullptr) return false;
    *value = *field->value();
    return true;
}

// Stores the value in range and saves at once, so each menu change reaches the file without a
// separate step: "qel.resolution" set to 7 is kept and written as 4. True means the key is known;
// it does not report how the write went.
bool ui_set(const char* key, int value) {
    const Field* field = field_of_menu_key(key);
    if (field == nullptr) return false;
    store(*field, value);
    save_pc_settings();
    return true;
}

const RecompRuntimeUiItem* pc_menu_items() { return kItems; }

}  // namespace qel

void qel_pc_controls_install(vantle::RunOptions* options, const char* argv0) {
    namespace fs = std::filesystem;
    std::error_code error;
    // Without argv0 the path is "." made absolute, on a POSIX system for example "/work/.", whose
    // parent is "/work": the files are then looked for in the current directory.
    const fs::path program = fs::absolute(argv0 != nullptr ? fs::path(argv0) : fs::path("."), error);
    const fs::path directory = program.parent_path();
    qel::ensure_hotkeys(directory.string());
    qel::load_pc_settings((directory / "qel_pc.ini").string());
    // The two files are handled before this, so a call without options still loads the settings.
    if (options == nullptr) return;
    options->touch_pad = 0;
    options->input = qel::input_frame;
    options->menu_items = qel::pc_menu_items();
    // Has to be the length of the array behind menu_items, which carries no end mark.
    options->menu_item_count = qel::kPcMenuItemCount;
    options->menu_get = qel::ui_get;
    options->menu_set = qel::ui_set;
}

// Reads the current settings, so it belongs after qel_pc_controls_install; before that it sees the
// defaults. Windowed mode and sharp pixels add nothing. Fullscreen 2 with filter 1 gives
// "--fullscreen=2", "--linear-filter", "1".
void qel_pc_controls_startup_args(std::vector<std::string>& arguments) {
    const PcControlSettings& settings = qel::pc_settings();
    if (settings.fullscreen != 0) arguments.push_back("--fullscreen=" + std::to_string(settings.fullscreen));
    if (settings.filter == 1) {
        arguments.push_back("--linear-filter");
        arguments.push_back("1");
    } else if (settings.filter == 2) {
        arguments.push_back("--sharp-filter");
        arguments.push_back("1");
    }
}
