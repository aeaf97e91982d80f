// Builds this game's menu from the standard catalogue, the session's own items and the game's,
// and hands it to the window.
#include "session/session_menu.h"

#include <vector>

#include "gba/audio.h"
#include "session/menu_persistence.h"
#include "menu/runtime_ui.h"
#include "ui/runtime_ui_imgui.h"

namespace vantle::session {

namespace {

// Fullscreen, window scale, integer scaling, linear filter, audio, volume, resume.
constexpr u64 kWindowCatalogue = 0x1C33;
// Added only when the game has no assist tools. With them, session_items lists its own save and
// load entries, and setting these bits as well would show both twice.
constexpr u64 kSlotCatalogue = 0x6000;  // save state, load state
// Added only when view_mode_options offers more than the native view.
constexpr u64 kViewModeCatalogue = 0x4;

constexpr s32 T = RECOMP_RUNTIME_UI_TOGGLE, R = RECOMP_RUNTIME_UI_RANGE, C = RECOMP_RUNTIME_UI_CHOICE,
              A = RECOMP_RUNTIME_UI_ACTION;

// Labels and values pair up by index: index 16 is "32x" with the value 32. The assertion below
// compares only the lengths, so a new scale must go at the same position in both arrays.
constexpr const char* kResolutionLabels[] = {
    "1x", "2x", "3x", "4x", "5x (experimental)", "6x (experimental)", "7x (experimental)", "8x (experimental)",
    "9x (experimental)", "10x (experimental)", "11x (experimental)", "12x (experimental)", "13x (experimental)",
    "14x (experimental)", "15x (experimental)", "16x (experimental)", "32x (experimental)", "64x (experimental)",
    "128x (experimental)"};
constexpr s32 kResolutionValues[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 32, 64, 128};
static_assert(std::size(kResolutionLabels) == std::size(kResolutionValues));

// Fills the item by position, so the arguments must follow the field order of RecompRuntimeUiItem.
// The trailing option fields stay empty; a choice item sets them afterwards, as the resolution
// item does.
RecompRuntimeUiItem item(const char* key, const char* section, const char* label, const char* help, s32 kind,
                         s32 minimum = 0, s32 maximum = 0, s32 step = 0) {
    return RecompRuntimeUiItem{key, section, label, help, kind, minimum, maximum, step, nullptr, 0, nullptr};
}

// The session's items after the catalogue's, in the order the menu lists them.
std::vector<RecompRuntimeUiItem> session_items(const RuntimeUiContext& c, const RunOptions& o) {
    std::vector<RecompRuntimeUiItem> items;
    const bool assist = c.assist_tools_present;
    // The pointer is null when attach found no ground-layer predicate, and the item is then left
    // out.
    if (c.resolution_scale != nullptr) {
        RecompRuntimeUiItem resolution = item(
            "graphics.resolution_scale", "Display", "Resolution scale",
            "Up to 4x is recommended. Higher scales are experimental and may run very slowly. 128x needs substantial "
            "memory; GPU limits may reduce the output.",
            C, 1, 128, 1);
        // The scales are not consecutive after 16, so the item carries explicit values. The
        // callbacks then exchange the scale itself, not its index in the list.
        resolution.option_labels = kResolutionLabels;
        resolution.option_count = std::size(kResolutionLabels);
        resolution.option_values = kResolutionValues;
        items.push_back(resolution);
    }
    items.push_back(item("graphics.scanlines", "Graphics", "Scanlines",
                         "Darken half of each scanline when the image is at least 2x its logical height.", T));
    items.push_back(item("graphics.scanline_strength", "Graphics", "Scanline strength", nullptr, R, 0, 100, 5));
    // The item works in percent while the session keeps a factor: 25 to 400 here is 0.25 to 4.0 in
    // runtime_ui_set_engine, whose limits must match this range.
    if (o.gyro != 0 && c.gyro_sensitivity != nullptr)
        items.push_back(item("input.gyro_sensitivity", "Motion", "Gyro sensitivity",
                             "Adjust phone or controller motion steering.", R, 25, 400, 25));
    if (assist)
        items.push_back(item("assist.enabled", "Assist Tools", "Assist Tools",
                             "Enable save states, fast-forward, and rewind.", T));
    // Listed with or without assist tools, because the catalogue's save and load entries use the
    // same slot. Only the section changes, which keeps it beside the entries it belongs to.
    items.push_back(item("system.state_slot", assist ? "Assist Tools" : "System", "State slot",
                         "Slot used by Save state and Load state (slots 1-9 also have function-key shortcuts).", R, 1,
                         c.state_slot_count, 1));
    // This depends on the run option, not on the player's switch. While the player has assist
    // tools off the items stay listed, and runtime_ui_enabled greys them out.
    if (assist) {
        items.push_back(item("system.save_state", "Assist Tools", "Save state", "Save the current position to this slot.", A));
        items.push_back(item("system.load_state", "Assist Tools", "Load state", "Restore the selected state slot.", A));
        items.push_back(item("assist.fast_forward", "Assist Tools", "Fast-forward",
                             "Run without the normal frame limiter until switched off.", T));
        items.push_back(item("assist.fast_forward_speed", "Assist Tools", "Fast-forward speed",
                             "Target emulation multiplier while Fast-forward is active.", R, 2, 10, 1));
        if (o.rewind_seconds != 0)
            items.push_back(item("assist.rewind", "Assist Tools", "Rewind 1 second",
                                 "Return to an earlier point kept in temporary memory.", A));
    }
    // Decided once, when the menu is built. The callbacks test the same condition through
    // shadow_available, so the two must agree.
    if (c.sound != nullptr && c.sound->shadow.driver_count != 0)
        items.push_back(item("audio.enhanced", "Audio", "Enhanced audio", "High-precision mix, without the 8-bit hiss.", T));
    items.push_back(item("display.fps_readout", "Display", "Show FPS", "Frames shown per second, in a corner of the screen.", T));
    if (o.menu_items != nullptr && o.menu_item_count != 0)
        items.insert(items.end(), o.menu_items, o.menu_items + o.menu_item_count);
    return items;
}

// Native always; fixed widescreen and adaptive when the run options allow them.
u32 view_mode_options(const RunOptions& o) {
    // Each bit stands for one view_mode value: 0x1 for 0, 0x2 for 1, 0x4 for 2. A wider mode also
    // needs a width above the native 240 pixels, so a game that allows fixed widescreen with a
    // maximum of 240 still gets 0x1, while a maximum of 426 gives 0x3.
    u32 options = 0x1;
    if (o.fixed_widescreen_in_menu != 0 && o.max_view_width > 240) options |= 0x2;
    if (o.adaptive_view_in_menu != 0 && o.resize_capability != 0 && o.resize_max_width > 240) options |= 0x4;
    return options;
}

}  // namespace

SessionMenu::~SessionMenu() { release(); }

// Rebuilds the context from scratch, creates the menu over it and only then hands it to the
// window. The menu keeps the context's address as its user pointer, which is why the class cannot
// be copied.
bool SessionMenu::attach(HostWindow& window, const RunOptions& options, const SessionMenuLinks& links) {
    release();
    RuntimeUiContext& c = context_;
    // This clears the settings path as well, so load_saved has to be called after attach, not
    // before.
    c = RuntimeUiContext{};
    c.window = &window;
    c.sound = links.sound;
    c.gyro_sensitivity = links.gyro_sensitivity;
    c.resolution_scale = options.ground_layer_predicate != nullptr ? links.resolution_scale : nullptr;
    c.view_mode = links.view_mode;
    // With the fallback the callbacks always have a request block to write to, even when the
    // caller passes none.
    c.requests = links.requests != nullptr ? links.requests : &own_requests_;
    c.assist_tools_present = options.assist_tools != 0;
    // Seeds the requests from the window, so the menu opens showing the player's loaded assist
    // settings.
    c.requests->assist_enabled = window.assist_tools_enabled();
    c.requests->assist_fast_forward_speed = window.fast_forward_multiplier();
    c.state_slot_count = effective_state_slots(options);
    c.options = &options;

    RecompRuntimeUiStandardConfig config{};
    RecompRuntimeUiConfig& base = config.base;
    base.heading = options.title != nullptr && options.title[0] != '\0' ? options.title : "Varnhollow Ridozav";
    base.subtitle = "Game Boy Ridozav runtime settings";
    base.theme = "gba";
    base.user = &c;
    base.get = runtime_ui_get;
    base.set = runtime_ui_set;
    base.action = runtime_ui_action;
    base.enabled = runtime_ui_enabled;
    base.get_text = runtime_ui_get_text;
    base.set_text = runtime_ui_set_text;
    base.layout_flags = options.touch_layout != 0 ? RECOMP_RUNTIME_UI_LAYOUT_TOUCH : 0u;
    // With assist tools the flags are 0x1C33; without them the slot entries make it 0x7C33. The
    // view mode entry below adds 0x4 to either.
    config.catalogue_flags = kWindowCatalogue | (c.assist_tools_present ? 0 : kSlotCatalogue);
    config.view_mode_options = view_mode_options(options);
    if (config.view_mode_options != 0x1) config.catalogue_flags |= kViewModeCatalogue;
    // The catalogue copies the items; the texts they point to are static or the game's.
    const std::vector<RecompRuntimeUiItem> extras = session_items(c, options);
    config.extra_items = extras.data();
    config.extra_item_count = extras.size();
    c.menu = recomp_runtime_ui_create_standard(&config);
    // On failure the menu pointer is null, so the window is left untouched and a later release
    // does nothing.
    if (c.menu == nullptr) return false;
    window.set_runtime_ui(c.menu, recomp_runtime_ui_render_imgui);
    return true;
}

void SessionMenu::load_saved(const std::string& config_path, const std::vector<std::string>& given_flags) {
    // The path is stored first because apply_saved_menu reads it from the context, and later
    // changes made in the menu are saved to the same file.
    context_.config_path = config_path;
    apply_saved_menu(context_, given_flags);
}

// Detaches before destroying, so the window never holds a pointer to a dead menu. Clearing the
// pointer makes a repeated call harmless, which attach and the destructor rely on. The window must
// still exist while a menu is attached.
void SessionMenu::release() {
    RuntimeUiContext& c = context_;
    if (c.menu == nullptr) return;
    if (c.window != nullptr) c.window->set_runtime_ui(nullptr);
    recomp_runtime_ui_destroy(c.menu);
    c.menu = nullptr;
}

}  // namespace vantle::session
