// Input actions, value changes, two-press confirmation, text commit, status line and toast.
#include <cstring>

#include "menu/runtime_ui_internal.h"

namespace vantle::menu {
namespace {

// Turns abstract input actions into selection moves, value changes and host callbacks. The input
// handler routes a press by whether the menu is open and inside a section;
// recomp_runtime_ui_adjust_current then treats the selected entry by its kind, entering a folder,
// running an action, starting a text edit or stepping a value. Confirmation leans on the status
// line: showing a message clears the pending item, so a second press counts only while its own
// prompt still has ticks left. Changes the host accepts show "Saved" before its changed callback
// runs.
bool same_key(const RecompRuntimeUiItem* a, const RecompRuntimeUiItem* b) {
    const char* ka = a->key ? a->key : "";
    const char* kb = b->key ? b->key : "";
    return std::strcmp(ka, kb) == 0;
}

// The texts run parallel to the configured item array, so the item's position there is the index.
// An item from outside that array has no text, hence the range check before the subtraction.
const char* confirm_text_of(const RecompRuntimeUi& menu, const RecompRuntimeUiItem* item) {
    if (!menu.confirm_texts) return nullptr;
    const RecompRuntimeUiItem* items = menu.config.items;
    if (item < items || item >= items + menu.config.item_count) return nullptr;
    return menu.confirm_texts[item - items];
}

// Items match by key rather than by address, so a copy of the same item also confirms. Once
// status_ticks is 0 the prompt has expired and the next press asks again.
bool second_press(const RecompRuntimeUi& menu, const RecompRuntimeUiItem* item) {
    return menu.pending_confirmation && menu.status_ticks != 0 && same_key(menu.pending_confirmation, item);
}

void ask_confirmation(RecompRuntimeUi& menu, const RecompRuntimeUiItem* item, const char* text) {
    // Must come before the assignment below, because show_status clears pending_confirmation.
    show_status(menu, text, kStatusTicksLong);
    menu.pending_confirmation = item;
}

void run_action(RecompRuntimeUi& menu, const RecompRuntimeUiItem* item) {
    if (menu.config.action(menu.config.user, item)) show_status(menu, "Done", kStatusTicksShort);
}

void activate_action(RecompRuntimeUi& menu, const RecompRuntimeUiItem* item) {
    if (!menu.config.action) return;
    const char* confirm = confirm_text_of(menu, item);
    if (confirm) {
        if (!second_press(menu, item)) return ask_confirmation(menu, item, confirm);
        // Cleared before the action runs, so a further press has to ask again.
        menu.pending_confirmation = nullptr;
    }
    run_action(menu, item);
}

void start_editing(RecompRuntimeUi& menu, const RecompRuntimeUiItem* item) {
    menu.text_buffer[0] = 0;
    // A missing get_text or a failed call starts the edit with an empty buffer. The last byte is
    // zeroed afterwards in case the host filled the buffer without a terminator.
    if (menu.config.get_text &&
        !menu.config.get_text(menu.config.user, item, menu.text_buffer, sizeof menu.text_buffer))
        menu.text_buffer[0] = 0;
    menu.text_buffer[sizeof menu.text_buffer - 1] = 0;
    menu.editing_text = 1;
}

int64_t clamp_to(int64_t v, int64_t lo, int64_t hi) {
    if (v < lo) v = lo;
    if (v > hi) v = hi;
    return v;
}

// The next value of a range or choice; false when the item cannot move.
bool stepped_value(const RecompRuntimeUiItem& item, int32_t current, int direction, int32_t& next) {
    if (item.kind == RECOMP_RUNTIME_UI_RANGE) {
        // Works in 64 bits so that a step near the int32_t limits cannot overflow before clamping.
        // Ranges stop at their ends: 98 with step 5 and maximum 100 goes to 103, then back to 100.
        const int64_t step = item.step > 0 ? item.step : 1;
        const int64_t moved = direction >= 0 ? int64_t{current} + step : int64_t{current} - step;
        next = static_cast<int32_t>(clamp_to(moved, item.minimum, item.maximum));
        return true;
    }
    const int64_t n = item.option_count ? static_cast<int64_t>(item.option_count)
                                        : int64_t{item.maximum} - item.minimum + 1;
    if (n <= 0) return false;
    const int64_t delta = direction >= 0 ? 1 : -1;
    if (item.option_values) {
        // A current value missing from the table counts as index 0. With values {0, 2} and current
        // 1, moving right gives index (0 + 2 + 1) % 2 = 1, so the value 2.
        int64_t index = 0;
        for (int64_t i = 0; i < n; ++i)
            if (item.option_values[i] == current) {
                index = i;
                break;
            }
        next = item.option_values[(index + n + delta) % n];
        return true;
    }
    // Adding n before the remainder lets a left step wrap. With values 0 to 2, left from 0 gives
    // (0 + 3 - 1) % 3 = 2.
    next = static_cast<int32_t>(item.minimum + (int64_t{current} - item.minimum + n + delta) % n);
    return true;
}

void change_value(RecompRuntimeUi& menu, const RecompRuntimeUiItem* item, int direction, int repeat) {
    int32_t current = 0;
    if (!menu.config.set || !recomp_runtime_ui_current_value(&menu, item, &current)) return;
    int32_t next = current;
    if (item->kind == RECOMP_RUNTIME_UI_TOGGLE) {
        // A held key would otherwise flip the toggle on each repeat. Ranges and choices do accept
        // repeats.
        if (repeat) return;
        next = current == 0 ? 1 : 0;
    } else if (item->kind == RECOMP_RUNTIME_UI_RANGE || item->kind == RECOMP_RUNTIME_UI_CHOICE) {
        if (!stepped_value(*item, current, direction, next)) return;
    } else {
        return;
    }
    // A range already at its end, or a choice with one option, stops here, so the host gets no
    // needless set call and no "Saved" appears.
    if (next == current) return;
    if (!menu.config.set(menu.config.user, item, next)) return;
    show_status(menu, "Saved", kStatusTicksShort);
    if (menu.config.changed) menu.config.changed(menu.config.user);
}

// Up or down inside a section, wrapping; with skip-disabled, disabled items are stepped over.
void move_entry(RecompRuntimeUi& menu, int delta) {
    const uint64_t n = recomp_runtime_ui_page_entry_count(&menu);
    if (n == 0) return;
    const bool skip = menu.config.navigation_flags & RECOMP_RUNTIME_UI_NAV_SKIP_DISABLED;
    uint64_t at = menu.selected_entry;
    for (uint64_t tries = 0; tries < n; ++tries) {
        // The delta of -1 wraps as unsigned, yet the sum comes out right because n is added too:
        // from 0 with 5 entries, up gives 4. After n tries the search is back at its start, so if
        // all entries are disabled items the selection stays put. Folders have no item and can
        // always be selected.
        at = (at + n + static_cast<uint64_t>(static_cast<int64_t>(delta))) % n;
        PageEntry e;
        if (!skip || !page_entry_at(menu, at, e) || !e.item || recomp_runtime_ui_item_enabled(&menu, e.item)) {
            menu.selected_entry = at;
            return;
        }
    }
}

void move_section(RecompRuntimeUi& menu, int delta) {
    const uint64_t n = menu.section_count;
    if (n == 0) return;
    // The first remainder brings an out-of-range selection back into the list before the step is
    // applied.
    menu.selected_section = (menu.selected_section % n + n + static_cast<uint64_t>(static_cast<int64_t>(delta))) % n;
}

// Goes up one level per press: from a folder to its parent, from the top of a section to the
// section list, and from there out of the menu.
void back(RecompRuntimeUi& menu) {
    if (!menu.in_section) return close_menu(menu);
    if (recomp_runtime_ui_leave_folder(&menu)) return;
    recomp_runtime_ui_leave_section(&menu);
}

}  // namespace

void show_status(RecompRuntimeUi& menu, const char* text, uint32_t ticks) {
    copy_text(menu.status_text, sizeof menu.status_text, text);
    // Empty text gets no ticks. Clearing the pending item below means that any new message cancels
    // an open confirmation.
    menu.status_ticks = menu.status_text[0] ? ticks : 0;
    menu.status_carry = 0;
    menu.pending_confirmation = nullptr;
}

}  // namespace vantle::menu

using namespace vantle::menu;

extern "C" {

// The result tells the host whether the menu consumed the input. While closed, only a fresh toggle
// press is taken; while open, everything is, including releases and unknown actions.
int recomp_runtime_ui_handle_input(RecompRuntimeUi* menu, uint32_t action, int pressed, int repeat) {
    if (!menu) return 0;
    if (!menu->open) {
        if (action != RECOMP_RUNTIME_UI_INPUT_TOGGLE || pressed != 1 || repeat) return 0;
        recomp_runtime_ui_open(menu);
        return 1;
    }
    if (!pressed || action > RECOMP_RUNTIME_UI_INPUT_ACCEPT) return 1;
    switch (action) {
    case RECOMP_RUNTIME_UI_INPUT_TOGGLE:
        if (!repeat) close_menu(*menu);
        break;
    case RECOMP_RUNTIME_UI_INPUT_BACK:
        if (!repeat) back(*menu);
        break;
    case RECOMP_RUNTIME_UI_INPUT_UP:
    case RECOMP_RUNTIME_UI_INPUT_DOWN: {
        const int delta = action == RECOMP_RUNTIME_UI_INPUT_UP ? -1 : 1;
        if (menu->in_section)
            move_entry(*menu, delta);
        else
            move_section(*menu, delta);
        break;
    }
    case RECOMP_RUNTIME_UI_INPUT_ACCEPT:
        if (menu->in_section)
            recomp_runtime_ui_adjust_current(menu, 1, 1, repeat);
        else if (!repeat)
            recomp_runtime_ui_enter_section(menu, menu->selected_section);
        break;
    default:  // left, right
        // Passes accept as 0, so left and right change values but never enter folders, run actions
        // or start text edits.
        if (menu->in_section)
            recomp_runtime_ui_adjust_current(menu, action == RECOMP_RUNTIME_UI_INPUT_LEFT ? -1 : 1, 0, repeat);
        break;
    }
    return 1;
}

void recomp_runtime_ui_adjust_current(RecompRuntimeUi* menu, int direction, int accept, int repeat) {
    if (!menu || !has_valid_section(*menu)) return;
    PageEntry e;
    if (!page_entry_at(*menu, menu->selected_entry, e)) return;
    const bool press = accept == 1 && !repeat;
    if (!e.item) {
        if (press) recomp_runtime_ui_enter_folder(menu, menu->selected_entry);
        return;
    }
    if (!recomp_runtime_ui_item_enabled(menu, e.item)) return;
    switch (e.item->kind) {
    case RECOMP_RUNTIME_UI_ACTION:
        if (press) activate_action(*menu, e.item);
        break;
    case RECOMP_RUNTIME_UI_TEXT:
        if (press) start_editing(*menu, e.item);
        break;
    default:
        change_value(*menu, e.item, direction, repeat);
        break;
    }
}

int recomp_runtime_ui_wants_text_input(const RecompRuntimeUi* menu) {
    return menu && menu->open && menu->editing_text ? 1 : 0;
}

// Works on the item it is given, not on the current selection. A refusal by the host returns 0
// with no status change and no changed call.
int recomp_runtime_ui_commit_text(RecompRuntimeUi* menu, const RecompRuntimeUiItem* item, const char* text) {
    if (!menu || !item || !text || !menu->config.set_text) return 0;
    if (!menu->config.set_text(menu->config.user, item, text)) return 0;
    show_status(*menu, "Saved", kStatusTicksShort);
    if (menu->config.changed) menu->config.changed(menu->config.user);
    return 1;
}

void recomp_runtime_ui_set_status(RecompRuntimeUi* menu, const char* text) {
    if (menu) show_status(*menu, text, kStatusTicksLong);
}

// Lets the host ask for a second press itself: the first call shows the prompt and returns 0, and
// a repeat call for the same key returns 1 while the prompt lasts.
int recomp_runtime_ui_confirm(RecompRuntimeUi* menu, const RecompRuntimeUiItem* item, const char* text) {
    if (!menu || !item) return 0;
    if (second_press(*menu, item)) {
        menu->pending_confirmation = nullptr;
        return 1;
    }
    ask_confirmation(*menu, item, text ? text : "Press again to confirm");
    return 0;
}

void recomp_runtime_ui_set_toast(RecompRuntimeUi* menu, const char* title, const char* body) {
    if (!menu) return;
    copy_text(menu->toast_title, sizeof menu->toast_title, title);
    copy_text(menu->toast_body, sizeof menu->toast_body, body);
}

// Does not look at whether the menu is open, so a toast can show over the running game. Either
// text alone is enough.
int recomp_runtime_ui_toast_visible(const RecompRuntimeUi* menu) {
    return menu && (menu->toast_title[0] || menu->toast_body[0]) ? 1 : 0;
}

void recomp_runtime_ui_set_backdrop(RecompRuntimeUi* menu, float dim, float opacity) {
    if (!menu) return;
    // NaN counts as 0 so the renderers never convert it to an integer.
    auto unit = [](float v) { return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f; };
    menu->backdrop_dim = unit(dim);
    menu->panel_opacity = unit(opacity);
}

}  // extern "C"
