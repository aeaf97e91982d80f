// The standard catalogue: ready-made display, graphics, audio and system items picked by a flags
// word, in a fixed order, followed by the host's own items. The menu owns the arrays built here.
#include <bit>
#include <cstdlib>

#include "menu/runtime_ui_internal.h"

namespace vantle::menu {
namespace {

// Builds a menu from a flags word. It walks a fixed table, copies each entry whose bit is set into
// a newly allocated item array, appends the host's own items and passes the result to
// recomp_runtime_ui_create. An entry's bound says which configuration field, if any, replaces its
// table maximum. View mode options and confirmation prompts live in separate arrays beside the
// items. OwnedArrays holds all of them until the menu exists, so a failure on the way can release
// what was built; after that the pointers pass to the menu.
enum class Bound { none, window_scale, resolution_scale, state_slots };

// One table row, copied field by field into an item when its bit is set in the flags word. Rows
// may share a bit, and then they appear together. A label_count of 0 leaves the option count to be
// derived from minimum and maximum, and a null confirm means that one press is enough.
struct CatalogueEntry {
    uint64_t bit;
    const char* key;
    const char* section;
    const char* label;
    const char* help;
    int32_t kind;
    int32_t minimum, maximum, step;
    Bound bound;  // maximum taken from the configuration
    const char* const* labels;
    uint64_t label_count;
    const char* confirm;
};

// Label i belongs to value minimum + i, since these choices carry no option_values. The array
// length, the row's label_count and its maximum must therefore change together: three labels here
// go with values 0 to 2.
constexpr const char* kFullscreenLabels[] = {"Windowed", "Borderless", "Exclusive"};
constexpr const char* kTextureFilterLabels[] = {"Nearest", "Linear"};
constexpr const char* kFmvFilterLabels[] = {"Nearest", "Bilinear", "Sharp", "Bicubic"};

constexpr uint64_t kViewModeBit = 0x4;
constexpr uint64_t kMenuLookBit = 0x80000;  // adds two items
// Must cover the bit of each row that has a confirm text. The confirm array is allocated only when
// one of these bits is set, and the placement loop writes to it without checking for null.
constexpr uint64_t kConfirmBits = 0x20000 | 0x40000;

constexpr int32_t T = RECOMP_RUNTIME_UI_TOGGLE, R = RECOMP_RUNTIME_UI_RANGE, C = RECOMP_RUNTIME_UI_CHOICE,
                  A = RECOMP_RUNTIME_UI_ACTION;

// Placement order; the view mode's options are built from the configuration.
constexpr CatalogueEntry kCatalogue[] = {
    {0x1, "display.fullscreen", "Display", "Fullscreen", "Choose windowed or fullscreen output.", C, 0, 2, 1,
     Bound::none, kFullscreenLabels, 3, nullptr},
    {0x2, "display.window_scale", "Display", "Window scale", "Resize the window in native-size steps.", R, 1, 8, 1,
     Bound::window_scale, nullptr, 0, nullptr},
    {0x4, "display.view_mode", "Display", "View mode", "Native, fixed widescreen, or live window aspect.", C, 0, 2,
     1, Bound::none, nullptr, 0, nullptr},
    {0x8, "display.widescreen_hud", "Display", "Edge HUD", "Anchor status groups to widescreen edges.", T, 0, 1, 1,
     Bound::none, nullptr, 0, nullptr},
    {0x80000, "display.menu_dim", "Display", "Game dimming", "How dark the game gets behind a menu.", R, 0, 100, 10,
     Bound::none, nullptr, 0, nullptr},
    {0x80000, "display.menu_opacity", "Display", "Menu opacity", "How solid the menus' backgrounds are.", R, 0, 100,
     10, Bound::none, nullptr, 0, nullptr},
    {0x10, "graphics.integer_scale", "Graphics", "Integer scaling", "Snap output to whole native-pixel multiples.",
     T, 0, 1, 1, Bound::none, nullptr, 0, nullptr},
    {0x20, "graphics.linear_filter", "Graphics", "Linear filter", "Smooth the final game image.", T, 0, 1, 1,
     Bound::none, nullptr, 0, nullptr},
    {0x40, "graphics.texture_filter", "Graphics", "Texture filtering", "Choose nearest or linear sampling.", C, 0, 1,
     1, Bound::none, kTextureFilterLabels, 2, nullptr},
    {0x10000, "graphics.fmv_filter", "Graphics", "FMV filtering", "Choose how full-motion video is scaled up.", C, 0,
     3, 1, Bound::none, kFmvFilterLabels, 4, nullptr},
    {0x80, "graphics.resolution_scale", "Graphics", "Resolution scale", "Set the internal rendering resolution.", R,
     1, 8, 1, Bound::resolution_scale, nullptr, 0, nullptr},
    {0x100, "graphics.color_correction", "Graphics", "Color correction",
     "Use display-aware handheld color correction.", T, 0, 1, 1, Bound::none, nullptr, 0, nullptr},
    {0x200, "graphics.lcd_ghosting", "Graphics", "LCD ghosting", "Simulate the original LCD response.", T, 0, 1, 1,
     Bound::none, nullptr, 0, nullptr},
    {0x400, "audio.enabled", "Audio", "Audio", "Enable or mute game audio output.", T, 0, 1, 1, Bound::none, nullptr,
     0, nullptr},
    {0x800, "audio.volume", "Audio", "Volume", "Set the in-game mixer volume.", R, 0, 100, 5, Bound::none, nullptr, 0,
     nullptr},
    {0x1000, "system.resume", "System", "Resume game", "Close settings and return to the game.", A, 0, 0, 0,
     Bound::none, nullptr, 0, nullptr},
    {0x200000, "system.state_slot", "System", "State slot", "The slot Save state and Load state use.", R, 1, 10, 1,
     Bound::state_slots, nullptr, 0, nullptr},
    {0x2000, "system.save_state", "System", "Save state", "Save the current state.", A, 0, 0, 0, Bound::none,
     nullptr, 0, nullptr},
    {0x4000, "system.load_state", "System", "Load state", "Load the current state slot.", A, 0, 0, 0, Bound::none,
     nullptr, 0, nullptr},
    {0x100000, "system.pause_in_menu", "System", "Pause in menu", "Hold the game while a menu is open.", T, 0, 1, 1,
     Bound::none, nullptr, 0, nullptr},
    {0x8000, "system.reset", "System", "Reset game", "Reset the emulated machine.", A, 0, 0, 0, Bound::none, nullptr,
     0, nullptr},
    {0x20000, "system.return_to_launcher", "System", "Return to launcher",
     "Close the game, open the launcher. Press twice.", A, 0, 0, 0, Bound::none, nullptr, 0,
     "Press again for the launcher"},
    {0x40000, "system.quit", "System", "Quit game", "Close the game. Press twice.", A, 0, 0, 0, Bound::none, nullptr,
     0, "Press again to quit"},
};

int32_t bounded(int32_t configured, int32_t fallback) { return configured > 0 ? configured : fallback; }

// The configured limit wins over the table maximum, but only if it is positive: window_scale_max =
// 4 gives 4, while 0 or -1 gives 8.
int32_t maximum_of(const CatalogueEntry& e, const RecompRuntimeUiStandardConfig& config) {
    switch (e.bound) {
    case Bound::window_scale: return bounded(config.window_scale_max, 8);
    case Bound::resolution_scale: return bounded(config.resolution_scale_max, 8);
    case Bound::state_slots: return bounded(config.state_slot_count, 10);
    case Bound::none: break;
    }
    return e.maximum;
}

// Has no destructor on purpose of ownership: leaving scope frees nothing, so the arrays survive
// once the menu holds them, and failure paths must call release themselves. Members start as null
// and free accepts null, so release also works on a half-built set.
struct OwnedArrays {
    RecompRuntimeUiItem* items = nullptr;
    const char** view_labels = nullptr;
    int32_t* view_values = nullptr;
    const char** confirm = nullptr;

    void release() {
        std::free(items);
        std::free(view_labels);
        std::free(view_values);
        std::free(confirm);
    }
};

// Native always, then "16:9 fixed" (option bit 1) and "Adaptive" (option bit 2).
uint64_t build_view_modes(const RecompRuntimeUiStandardConfig& config, OwnedArrays& owned) {
    // Sizes both arrays, so it must agree with the two conditions below. Options 0x6 give 1 + 1 +
    // 1 = 3 entries, and options 0 give just the native one.
    const uint64_t count = 1 + ((config.view_mode_options >> 1) & 1) + ((config.view_mode_options >> 2) & 1);
    owned.view_labels = static_cast<const char**>(std::calloc(count, sizeof(const char*)));
    owned.view_values = static_cast<int32_t*>(std::calloc(count, sizeof(int32_t)));
    // 0 signals failure, as a successful build returns at least 1. An array that was allocated
    // stays in owned for the caller to release.
    if (!owned.view_labels || !owned.view_values) return 0;
    uint64_t n = 0;
    owned.view_labels[n] = config.native_label ? config.native_label : "Native";
    // Values stay fixed whichever options are present. With options 0x4 the list is native and
    // adaptive with values 0 and 2, and that gap is why the item needs option_values.
    owned.view_values[n++] = 0;
    if (config.view_mode_options & 0x2) {
        owned.view_labels[n] = config.fixed_label ? config.fixed_label : "16:9 fixed";
        owned.view_values[n++] = 1;
    }
    if (config.view_mode_options & 0x4) {
        owned.view_labels[n] = config.adaptive_label ? config.adaptive_label : "Adaptive";
        owned.view_values[n++] = 2;
    }
    return n;
}

}  // namespace
}  // namespace vantle::menu

using namespace vantle::menu;

extern "C" RecompRuntimeUi* recomp_runtime_ui_create_standard(const RecompRuntimeUiStandardConfig* config) {
    if (!config) return nullptr;
    const uint64_t flags = config->catalogue_flags;
    const uint64_t extras = config->extra_items ? config->extra_item_count : 0;
    // An upper bound for the allocation, not the final count. Flags 0x80001 have two bits set,
    // plus one for the second menu look item, so 3 slots. Bits that match no row reserve a slot
    // that stays unused.
    const uint64_t total =
        static_cast<uint64_t>(std::popcount(flags)) + ((flags & kMenuLookBit) ? 1 : 0) + extras;
    if (total == 0) return nullptr;

    OwnedArrays owned;
    // Zeroed memory matters: the loop below sets option_values only for the view mode, and other
    // catalogue items rely on it being null.
    owned.items = static_cast<RecompRuntimeUiItem*>(std::calloc(total, sizeof(RecompRuntimeUiItem)));
    if (!owned.items) return nullptr;
    if ((flags & kConfirmBits) &&
        !(owned.confirm = static_cast<const char**>(std::calloc(total, sizeof(const char*))))) {
        owned.release();
        return nullptr;
    }
    uint64_t view_modes = 0;
    if ((flags & kViewModeBit) && (view_modes = build_view_modes(*config, owned)) == 0) {
        owned.release();
        return nullptr;
    }

    // Counts the slots really filled and serves as the index shared by items and confirm, so both
    // must be written before it advances.
    uint64_t placed = 0;
    for (const CatalogueEntry& e : kCatalogue) {
        if (!(flags & e.bit)) continue;
        RecompRuntimeUiItem& item = owned.items[placed];
        item.key = e.key;
        item.section_path = e.section;
        item.label = e.label;
        item.help = e.help;
        item.kind = e.kind;
        item.minimum = e.minimum;
        item.maximum = maximum_of(e, *config);
        item.step = e.step;
        item.option_labels = e.labels;
        item.option_count = e.label_count;
        if (e.bit == kViewModeBit) {
            item.option_labels = owned.view_labels;
            item.option_values = owned.view_values;
            item.option_count = view_modes;
        }
        if (e.confirm) owned.confirm[placed] = e.confirm;
        ++placed;
    }
    // Copies the structs but not what they point to, so the host's strings and option arrays must
    // outlive the menu. Their confirm slots stay null, which means no built-in second press.
    for (uint64_t i = 0; i < extras; ++i) owned.items[placed++] = config->extra_items[i];

    // Works on a copy, so the host's configuration is left untouched while items and item_count
    // are replaced.
    RecompRuntimeUiConfig base = config->base;
    base.items = owned.items;
    base.item_count = placed;
    // placed is 0 when the flags hold only bits without a row and there are no extras; no menu is
    // created then.
    RecompRuntimeUi* menu = placed ? recomp_runtime_ui_create(&base) : nullptr;
    if (!menu) {
        owned.release();
        return nullptr;
    }
    // Ownership changes hands here, after the last point of failure. From now on these arrays must
    // not be released through owned.
    menu->catalogue_items = owned.items;
    menu->catalogue_view_mode_labels = owned.view_labels;
    menu->catalogue_view_mode_values = owned.view_values;
    menu->confirm_texts = owned.confirm;
    return menu;
}
