/*
 * Builds the settings menu of a windowed session and answers its questions while it lives. attach
 * fills a configuration with static callbacks and the address of the menu object, creates the menu
 * and hands it to the window; each callback turns that address back into the object. Display,
 * graphics and audio values are read from and written to the window itself, so no second copy can
 * drift from it, and keys not handled here are passed on to the run options' callbacks. release
 * undoes attach and also serves the destructor.
 */
#include "runtime/session/session_menu.h"

#include <cstring>

#include "ui/menu/runtime_ui.h"
#include "ui/runtime_ui_imgui.h"

namespace vantle::session {

namespace {

// Fullscreen, window scale, integer scaling, linear filter, audio, volume, resume.
constexpr u64 kWindowCatalogue = 0x1C33;

// Exact, case-sensitive match. strcmp needs a real string, so the callbacks reject a null key
// before they come here.
bool key_is(const RecompRuntimeUiItem* item, const char* key) { return std::strcmp(item->key, key) == 0; }

}  // namespace

// Static functions, so they fit the menu's plain callback pointers; the friend declaration in the
// header lets them reach the private window, options and menu pointers.
struct SessionMenuCallbacks {
    static SessionMenu& self(void* user) { return *static_cast<SessionMenu*>(user); }

    static int get(void* user, const RecompRuntimeUiItem* item, int32_t* value) {
        if (!user || !item || !item->key || !value) return 0;
        const SessionMenu& m = self(user);
        const HostWindow& w = *m.window_;
        if (key_is(item, "display.fullscreen")) *value = w.fullscreen();
        else if (key_is(item, "display.window_scale")) *value = w.window_scale();
        else if (key_is(item, "graphics.linear_filter")) *value = w.linear_filter() ? 1 : 0;
        else if (key_is(item, "graphics.integer_scale")) *value = w.integer_scale() ? 1 : 0;
        else if (key_is(item, "audio.enabled")) *value = w.audio_enabled() ? 1 : 0;
        else if (key_is(item, "audio.volume")) *value = w.volume();
        else {
            // The game's callback fills a local first, so when it is absent or declines the key,
            // *value keeps what the caller had in it.
            int game_value = 0;
            if (!m.options_->menu_get || !m.options_->menu_get(item->key, &game_value)) return 0;
            *value = game_value;
        }
        return 1;
    }

    static int set(void* user, const RecompRuntimeUiItem* item, int32_t value) {
        if (!user || !item || !item->key) return 0;
        const SessionMenu& m = self(user);
        HostWindow& w = *m.window_;
        if (key_is(item, "display.fullscreen")) w.set_fullscreen(value);
        else if (key_is(item, "display.window_scale")) w.adjust_scale(value - w.window_scale());
        else if (key_is(item, "graphics.linear_filter")) w.set_linear_filter(value != 0);
        else if (key_is(item, "graphics.integer_scale")) w.set_integer_scale(value != 0);
        else if (key_is(item, "audio.enabled")) w.set_audio_enabled(value != 0);
        else if (key_is(item, "audio.volume")) w.set_volume(value);
        else return m.options_->menu_set && m.options_->menu_set(item->key, value) ? 1 : 0;
        return 1;
    }

    static int action(void* user, const RecompRuntimeUiItem* item) {
        if (!user || !item || !item->key) return 0;
        const SessionMenu& m = self(user);
        if (key_is(item, "system.resume")) {
            recomp_runtime_ui_close(m.menu_);
            return 1;
        }
        return m.options_->menu_action && m.options_->menu_action(item->key) ? 1 : 0;
    }

    static int enabled(void* user, const RecompRuntimeUiItem* item) {
        // Unlike the other callbacks, the default here is yes: an item without a key, or a game
        // without a menu_enabled callback, leaves the item enabled.
        if (!user || !item || !item->key) return 1;
        const RunOptions& o = *self(user).options_;
        return !o.menu_enabled || o.menu_enabled(item->key) ? 1 : 0;
    }

    static int get_text(void* user, const RecompRuntimeUiItem* item, char* buffer, uint64_t size) {
        if (!user || !item || !item->key || !buffer || size == 0) return 0;
        const RunOptions& o = *self(user).options_;
        return o.menu_get_text && o.menu_get_text(item->key, buffer, static_cast<size_t>(size)) ? 1 : 0;
    }

    static int set_text(void* user, const RecompRuntimeUiItem* item, const char* text) {
        if (!user || !item || !item->key || !text) return 0;
        const RunOptions& o = *self(user).options_;
        return o.menu_set_text && o.menu_set_text(item->key, text) ? 1 : 0;
    }
};

SessionMenu::~SessionMenu() { release(); }

bool SessionMenu::attach(HostWindow& window, const RunOptions& options) {
    // Must come before window_ is overwritten: release detaches an earlier menu through the window
    // that still holds it.
    release();
    // Only the addresses are kept, so the window and the options must outlive the menu, whose
    // callbacks read through both.
    window_ = &window;
    options_ = &options;
    RecompRuntimeUiStandardConfig config{};
    RecompRuntimeUiConfig& base = config.base;
    base.heading = options.title != nullptr && options.title[0] != '\0' ? options.title : "Varnhollow Ridozav";
    base.subtitle = "Game Boy Ridozav runtime settings";
    base.theme = "gba";
    base.user = this;
    base.get = SessionMenuCallbacks::get;
    base.set = SessionMenuCallbacks::set;
    base.action = SessionMenuCallbacks::action;
    base.enabled = SessionMenuCallbacks::enabled;
    base.get_text = SessionMenuCallbacks::get_text;
    base.set_text = SessionMenuCallbacks::set_text;
    base.layout_flags = options.touch_layout != 0 ? RECOMP_RUNTIME_UI_LAYOUT_TOUCH : 0u;
    config.catalogue_flags = kWindowCatalogue;
    config.view_mode_options = 0x1;
    if (options.menu_items != nullptr && options.menu_item_count != 0) {
        config.extra_items = options.menu_items;
        config.extra_item_count = options.menu_item_count;
    }
    menu_ = recomp_runtime_ui_create_standard(&config);
    // menu_ is null here, so a later release or the destructor does nothing.
    if (menu_ == nullptr) return false;
    window.set_runtime_ui(menu_, recomp_runtime_ui_render_imgui);
    return true;
}

void SessionMenu::release() {
    if (menu_ == nullptr) return;
    // Detached before it is destroyed, so the window is never left holding a dead menu. Clearing
    // menu_ afterwards makes a second call harmless.
    if (window_ != nullptr) window_->set_runtime_ui(nullptr);
    recomp_runtime_ui_destroy(menu_);
    menu_ = nullptr;
}

}  // namespace vantle::session
