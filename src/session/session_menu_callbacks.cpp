// The settings menu's callbacks: the session's keys are answered by the window and the context,
// every other key by the game's callbacks. A persisted key is saved with the value the window or
// context accepted; the game's keys never reach [Menu].
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "gba/audio.h"
#include "runtime/runtime.h"
#include "session/menu_persistence.h"
#include "session/session_menu.h"
#include "menu/runtime_ui.h"

namespace vantle::session {

namespace {

// Three seconds, the time within which a second press confirms quitting.
constexpr s64 kQuitConfirmNs = 3'000'000'000;

RuntimeUiContext* context_of(void* user) { return static_cast<RuntimeUiContext*>(user); }

// Neither string may be null; the callbacks check the item's key before comparing it.
bool is(const char* key, const char* name) { return std::strcmp(key, name) == 0; }

bool shadow_available(const RuntimeUiContext& c) { return c.sound != nullptr && c.sound->shadow.driver_count != 0; }

// The steady clock keeps the quit deadline unaffected by changes to the system time. A clock set
// in the context takes its place.
s64 now_ns(const RuntimeUiContext& c) {
    if (c.clock_ns != nullptr) return c.clock_ns();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The session's value of key; false for a key it does not answer.
bool get_engine(const RuntimeUiContext& c, const char* key, int32_t* out) {
    // Window and requests are used unchecked here, so callers must have passed ready or an equal
    // test.
    const HostWindow& w = *c.window;
    const HostServiceMenu& r = *c.requests;
    // A key with a second condition falls through to false when its target is absent, and the game
    // is then asked for it. Gyro sensitivity is turned back into percent and rounded, so a factor
    // of 1.5 reads as 150.
    if (is(key, "display.fullscreen")) *out = w.fullscreen();
    else if (is(key, "display.window_scale")) *out = w.window_scale();
    else if (is(key, "display.view_mode")) *out = c.view_mode;
    else if (is(key, "graphics.resolution_scale") && c.resolution_scale) *out = *c.resolution_scale;
    else if (is(key, "graphics.linear_filter")) *out = w.linear_filter() ? 1 : 0;
    else if (is(key, "graphics.integer_scale")) *out = w.integer_scale() ? 1 : 0;
    else if (is(key, "graphics.scanlines")) *out = w.scanlines() ? 1 : 0;
    else if (is(key, "graphics.scanline_strength")) *out = w.scanline_strength();
    else if (is(key, "audio.enabled")) *out = w.audio_enabled() ? 1 : 0;
    else if (is(key, "audio.volume")) *out = w.volume();
    else if (is(key, "system.state_slot")) *out = c.state_slot;
    else if (is(key, "display.fps_readout")) *out = w.fps_readout() ? 1 : 0;
    else if (is(key, "audio.enhanced") && shadow_available(c)) *out = c.sound->shadow_armed ? 1 : 0;
    else if (is(key, "assist.enabled")) *out = r.assist_enabled ? 1 : 0;
    else if (is(key, "assist.fast_forward")) *out = r.assist_fast_forward ? 1 : 0;
    else if (is(key, "assist.fast_forward_speed")) *out = r.assist_fast_forward_speed;
    else if (is(key, "input.gyro_sensitivity") && c.gyro_sensitivity)
        *out = static_cast<int32_t>(std::lround(*c.gyro_sensitivity * 100.0f));
    else return false;
    return true;
}

bool ready(const RuntimeUiContext* c) { return c != nullptr && c->window != nullptr && c->requests != nullptr; }

void close_menu(const RuntimeUiContext& c) { recomp_runtime_ui_close(c.menu); }

// Reads the value back after the setter ran, so the file holds what was accepted: a fast-forward
// speed of 50 is limited to 10, and 10 is saved. Without a settings path, or for a key that is not
// persisted, nothing is written.
void save_persisted(RuntimeUiContext& c, const char* key, int32_t requested) {
    if (c.config_path.empty() || persisted_menu_key(key) == nullptr) return;
    int32_t value = requested;
    // A key that cannot be read back is saved with the requested value.
    if (!get_engine(c, key, &value)) value = requested;
    std::string reason;
    // A successful save re-arms the message, so a later failure is reported again.
    if (save_menu_setting(c.config_path, key, value, &reason)) {
        c.save_failure_reported = false;
        return;
    }
    // A held key on a range item saves once per step: one message until a save works again.
    if (c.save_failure_reported) return;
    c.save_failure_reported = true;
    std::fprintf(stderr, "[vantle:runtime] could not save config.ini: %s\n", reason.c_str());
    std::fflush(stderr);
}

}  // namespace

// Shared by menu changes and saved values, so the limits here also cover numbers typed into the
// settings file. It does not save anything to [Menu]; runtime_ui_set does that afterwards.
int runtime_ui_set_engine(RuntimeUiContext& c, const char* key, int32_t v) {
    HostWindow& w = *c.window;
    HostServiceMenu& r = *c.requests;
    if (is(key, "display.fullscreen")) {
        w.set_fullscreen(v);
    } else if (is(key, "display.window_scale")) {
        // The window takes a relative change, so the target is turned into a difference: from 3 to
        // 5 is +2, and a request for 100 is cut to +16. Subtracting in 64 bits keeps an extreme
        // saved value from overflowing.
        w.adjust_scale(static_cast<int>(std::clamp<s64>(static_cast<s64>(v) - w.window_scale(), -16, 16)));
    } else if (is(key, "display.view_mode")) {
        // Only recorded here; the flag tells the view step to make the change at a frame boundary.
        c.view_mode = v;
        c.view_mode_changed = true;
    } else if (is(key, "graphics.resolution_scale") && c.resolution_scale) {
        *c.resolution_scale = std::clamp(v, 1, 128);
    } else if (is(key, "graphics.linear_filter")) {
        w.set_linear_filter(v != 0);
    } else if (is(key, "graphics.integer_scale")) {
        w.set_integer_scale(v != 0);
    } else if (is(key, "graphics.scanlines")) {
        // The window sets switch and strength together, so each of the two items passes the
        // other's current value along.
        w.set_scanlines(v != 0, w.scanline_strength());
    } else if (is(key, "graphics.scanline_strength")) {
        w.set_scanlines(w.scanlines(), v);
    } else if (is(key, "audio.enabled")) {
        w.set_audio_enabled(v != 0);
    } else if (is(key, "audio.volume")) {
        w.set_volume(v);
    } else if (is(key, "system.state_slot")) {
        // Keeps the slot between 1 and the slot count: with 9 slots, 12 becomes 9 and 0 becomes 1.
        // A count below 1 still leaves slot 1.
        c.state_slot = std::min(std::max(v, 1), std::max(c.state_slot_count, 1));
    } else if (is(key, "display.fps_readout")) {
        w.set_fps_readout(v != 0);
    } else if (is(key, "audio.enhanced") && shadow_available(c)) {
        // The switch sits between the runtime's catch-up and its resync; keep the three calls in
        // this order.
        runtime_mmio_catch_up();
        c.sound->set_shadow_enabled(v != 0);
        runtime_resync_horizon();
        w.save_audio_enhanced(v != 0);
    } else if (is(key, "assist.enabled")) {
        r.assist_enabled = v != 0;
        // Fast-forward has to end with the assist tools, because its own item is greyed out from
        // then on and could not switch it off.
        if (!r.assist_enabled) r.assist_fast_forward = false;
    } else if (is(key, "assist.fast_forward")) {
        r.assist_fast_forward = v != 0;
    } else if (is(key, "assist.fast_forward_speed")) {
        r.assist_fast_forward_speed = std::clamp(v, 2, 10);
    } else if (is(key, "input.gyro_sensitivity") && c.gyro_sensitivity) {
        *c.gyro_sensitivity = std::clamp(static_cast<float>(v) / 100.0f, 0.25f, 4.0f);
    } else {
        // Reached for unknown keys and for known ones whose target is absent. The negative result
        // makes runtime_ui_set pass the key to the game.
        return -1;
    }
    return 1;
}

// Returns 1 only when a value was stored; on 0 the caller's variable is untouched. The session is
// asked first, so a game callback cannot override one of its keys.
int runtime_ui_get(void* user, const RecompRuntimeUiItem* item, int32_t* value) {
    const RuntimeUiContext* c = context_of(user);
    if (!ready(c) || item == nullptr || item->key == nullptr || value == nullptr) return 0;
    if (get_engine(*c, item->key, value)) return 1;
    int game_value = 0;
    if (c->options == nullptr || c->options->menu_get == nullptr || !c->options->menu_get(item->key, &game_value))
        return 0;
    *value = game_value;
    return 1;
}

int runtime_ui_set(void* user, const RecompRuntimeUiItem* item, int32_t value) {
    RuntimeUiContext* c = context_of(user);
    if (!ready(c) || item == nullptr || item->key == nullptr) return 0;
    // A game key returns from inside this branch, before the save below, so the game must store
    // its own settings.
    if (runtime_ui_set_engine(*c, item->key, value) < 0) {
        const RunOptions* o = c->options;
        return o != nullptr && o->menu_set != nullptr && o->menu_set(item->key, value) ? 1 : 0;
    }
    save_persisted(*c, item->key, value);
    return 1;
}

// Slot, rewind and quit actions only leave a request for the host service; no state is saved or
// loaded inside the callback. Keys not matched here go to the game, as does every key when there
// is no request block.
int runtime_ui_action(void* user, const RecompRuntimeUiItem* item) {
    RuntimeUiContext* c = context_of(user);
    if (c == nullptr || item == nullptr || item->key == nullptr) return 0;
    const char* key = item->key;
    if (c->requests != nullptr) {
        HostServiceMenu& r = *c->requests;
        if (is(key, "system.resume")) {
            close_menu(*c);
            return 1;
        }
        // The slot number is copied now, so changing the selection afterwards does not alter a
        // request already made.
        if (is(key, "system.save_state") || is(key, "system.load_state")) {
            (is(key, "system.save_state") ? r.pending_save_slot : r.pending_load_slot) = c->state_slot;
            close_menu(*c);
            return 1;
        }
        if (is(key, "assist.rewind")) {
            r.rewind_request = true;
            close_menu(*c);
            return 1;
        }
        if (is(key, "system.quit")) {
            const s64 now = now_ns(*c);
            // The first press only starts the confirmation time and leaves the menu open. Pressed
            // at 10 s, the deadline is 13 s: a press at 12 s quits, while one at 13 s or later
            // counts as a first press again.
            if (c->quit_deadline_ns == 0 || now >= c->quit_deadline_ns) {
                c->quit_deadline_ns = now + kQuitConfirmNs;
            } else {
                // Clearing the deadline makes any later press start a new confirmation.
                c->quit_deadline_ns = 0;
                r.quit_request = true;
                close_menu(*c);
            }
            return 1;
        }
    }
    const RunOptions* o = c->options;
    return o != nullptr && o->menu_action != nullptr && o->menu_action(key) ? 1 : 0;
}

// Items are enabled unless something here says otherwise, so a missing context, key or game
// callback answers 1.
int runtime_ui_enabled(void* user, const RecompRuntimeUiItem* item) {
    const RuntimeUiContext* c = context_of(user);
    if (c == nullptr || item == nullptr || item->key == nullptr) return 1;
    const std::string_view key = item->key;
    // The scale has no use in fullscreen, so its item is disabled until the window is back.
    if (key == "display.window_scale") return c->window != nullptr && c->window->fullscreen() != 0 ? 0 : 1;
    if (c->assist_tools_present && c->requests != nullptr) {
        // The "assist.enabled" switch is left out of the gate; otherwise, once turned off, it
        // could never be turned on again. The slot keys need naming because they lack the
        // "assist." prefix. In a game without assist tools this block is skipped and they stay
        // usable unless the game disables them.
        const bool gated = (key.substr(0, 7) == "assist." && key != "assist.enabled") || key == "system.state_slot" ||
                           key == "system.save_state" || key == "system.load_state";
        if (gated) return c->requests->assist_enabled ? 1 : 0;
    }
    const RunOptions* o = c->options;
    return o == nullptr || o->menu_enabled == nullptr || o->menu_enabled(item->key) ? 1 : 0;
}

// Text items belong to the game alone; the session has none. A null or zero-sized buffer is
// refused before the game sees it.
int runtime_ui_get_text(void* user, const RecompRuntimeUiItem* item, char* buffer, uint64_t size) {
    const RuntimeUiContext* c = context_of(user);
    if (c == nullptr || item == nullptr || item->key == nullptr || buffer == nullptr || size == 0) return 0;
    const RunOptions* o = c->options;
    return o != nullptr && o->menu_get_text != nullptr && o->menu_get_text(item->key, buffer, static_cast<size_t>(size))
               ? 1
               : 0;
}

int runtime_ui_set_text(void* user, const RecompRuntimeUiItem* item, const char* text) {
    const RuntimeUiContext* c = context_of(user);
    if (c == nullptr || item == nullptr || item->key == nullptr || text == nullptr) return 0;
    const RunOptions* o = c->options;
    return o != nullptr && o->menu_set_text != nullptr && o->menu_set_text(item->key, text) ? 1 : 0;
}

// Applies values through runtime_ui_set_engine rather than runtime_ui_set, so loading does not
// write the file back and no saved key reaches the game. Pairs are applied in the order they were
// read.
void apply_saved_menu(RuntimeUiContext& c, const std::vector<std::string>& given_flags) {
    if (c.window == nullptr || c.requests == nullptr || c.config_path.empty()) return;
    const MenuSection saved = read_menu_section(c.config_path);
    if (saved.state == MenuFileState::refused) {
        std::fprintf(stderr, "[vantle:runtime] config.ini is not a regular file of at most 1 MiB: not read and not "
                             "rewritten\n");
        std::fflush(stderr);
        // Saves to it fail for the same reason; that was said here.
        c.save_failure_reported = true;
        return;
    }
    for (const IgnoredMenuLine& bad : saved.ignored)
        std::fprintf(stderr, "[vantle:runtime] config.ini line %d: ignored [Menu] value for %s\n", bad.line,
                     bad.key.c_str());
    std::fflush(stderr);
    for (const MenuPair& pair : saved.pairs) {
        const PersistedMenuKey* entry = persisted_menu_key(pair.key);
        // A key that is not on the persisted list is skipped without a message.
        if (entry == nullptr) continue;
        // An option given on the command line wins over the saved value for this run. An entry
        // without an option has nothing to compete with and goes on to the next test.
        if (entry->option != nullptr &&
            std::find(given_flags.begin(), given_flags.end(), entry->option) != given_flags.end())
            continue;
        // Fullscreen may already be on from the start or from a pair applied earlier in this loop;
        // the saved scale is then left alone.
        if (is(entry->key, "display.window_scale") && c.window->fullscreen() != 0) continue;
        runtime_ui_set_engine(c, entry->key, pair.value);
    }
}

}  // namespace vantle::session
