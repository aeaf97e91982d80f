// A small host for the settings-menu tests: values and texts by key, a disabled set, and a record
// of the callbacks the menu made.
#pragma once

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "menu/runtime_ui.h"

namespace vantle::test {

// Stands in for the program behind a menu. Tests change values, texts and disabled directly, drive
// the menu, then look at calls to see what it asked for and in which order.
struct MenuTestHost {
    std::map<std::string, int32_t> values;
    std::map<std::string, std::string> texts;
    std::set<std::string> disabled;
    std::vector<std::string> calls;  // "set key value", "action key", "text key value", "opened N", "changed"
    bool fail_set = false;
    bool fail_action = false;

    // The user pointer must be the one config() stored, as the cast is unchecked.
    static MenuTestHost& of(void* user) { return *static_cast<MenuTestHost*>(user); }
    // An item without a key is filed under the empty string.
    static std::string key(const RecompRuntimeUiItem* item) { return item->key ? item->key : ""; }

    static int get(void* user, const RecompRuntimeUiItem* item, int32_t* value) {
        auto& h = of(user);
        auto it = h.values.find(key(item));
        // Returning 0 says there is no value; the menu then shows "?" for the row.
        if (it == h.values.end()) return 0;
        *value = it->second;
        return 1;
    }
    static int set(void* user, const RecompRuntimeUiItem* item, int32_t value) {
        auto& h = of(user);
        // A refused change leaves both values and calls untouched.
        if (h.fail_set) return 0;
        h.values[key(item)] = value;
        h.calls.push_back("set " + key(item) + " " + std::to_string(value));
        return 1;
    }
    static int action(void* user, const RecompRuntimeUiItem* item) {
        auto& h = of(user);
        // Recorded before the result is chosen, so a failing action still appears in calls.
        h.calls.push_back("action " + key(item));
        return h.fail_action ? 0 : 1;
    }
    static int enabled(void* user, const RecompRuntimeUiItem* item) {
        return of(user).disabled.count(key(item)) ? 0 : 1;
    }
    static void changed(void* user) { of(user).calls.push_back("changed"); }
    static void opened(void* user, int open) { of(user).calls.push_back("opened " + std::to_string(open)); }
    static int get_text(void* user, const RecompRuntimeUiItem* item, char* buffer, uint64_t size) {
        auto& h = of(user);
        auto it = h.texts.find(key(item));
        if (it == h.texts.end()) return 0;
        std::strncpy(buffer, it->second.c_str(), size);
        return 1;
    }
    static int set_text(void* user, const RecompRuntimeUiItem* item, const char* text) {
        auto& h = of(user);
        h.texts[key(item)] = text;
        h.calls.push_back("text " + key(item) + " " + text);
        return 1;
    }

    // The config carries this object's address, so the host must stay in place and outlive the
    // menu. Fields not set here are zero, and callers add flags or a heading afterwards.
    RecompRuntimeUiConfig config(const RecompRuntimeUiItem* items, uint64_t count) {
        RecompRuntimeUiConfig c{};
        c.items = items;
        c.item_count = count;
        c.user = this;
        c.get = get;
        c.set = set;
        c.action = action;
        c.enabled = enabled;
        c.changed = changed;
        c.opened = opened;
        c.get_text = get_text;
        c.set_text = set_text;
        c.theme = "gba";
        return c;
    }
};

// Keeps the pointers it is given, so the strings must outlive the item; literals do. The default
// range of 0 to 1 suits a toggle, and the key doubles as the label until the caller replaces it.
inline RecompRuntimeUiItem make_item(const char* key, const char* path, int32_t kind, int32_t lo = 0,
                                     int32_t hi = 1, int32_t step = 1) {
    RecompRuntimeUiItem item{};
    item.key = key;
    item.section_path = path;
    item.label = key;
    item.kind = kind;
    item.minimum = lo;
    item.maximum = hi;
    item.step = step;
    return item;
}

// This program's catalogue (0x7C33) plus a host text item and a folder, with values set, as the
// session shows it.
struct SessionMenu {
    MenuTestHost host;
    RecompRuntimeUiItem extras[2] = {make_item("host.name", "System", RECOMP_RUNTIME_UI_TEXT),
                                     make_item("host.deep", "System/Tools", RECOMP_RUNTIME_UI_TOGGLE)};
    // Declared last so that it is destroyed first, while the host and the extras it was given
    // still exist.
    std::unique_ptr<RecompRuntimeUi, decltype(&recomp_runtime_ui_destroy)> menu{nullptr, recomp_runtime_ui_destroy};

    explicit SessionMenu(uint32_t layout_flags = 0) {
        extras[0].label = "Player name";
        extras[0].help = "Shown on the title screen and in save files.";
        extras[1].label = "Deep option";
        RecompRuntimeUiStandardConfig sc{};
        // No items of its own: the rows come from the catalogue flags and the extras.
        sc.base = host.config(nullptr, 0);
        sc.base.heading = "Varnhollow Ridozav";
        sc.base.subtitle = "Settings";
        sc.base.layout_flags = layout_flags;
        sc.catalogue_flags = 0x7C33;
        sc.extra_items = extras;
        sc.extra_item_count = 2;
        // host.deep is left without a value on purpose of the lookup rule: get() returns 0 for it.
        host.values = {{"display.fullscreen", 0}, {"display.window_scale", 3}, {"graphics.integer_scale", 1},
                       {"graphics.linear_filter", 0}, {"audio.enabled", 1}, {"audio.volume", 80}};
        host.texts = {{"host.name", "Ada"}};
        menu.reset(recomp_runtime_ui_create_standard(&sc));
    }
    // A copy would hold a menu whose callbacks still point at the first object's host.
    SessionMenu(const SessionMenu&) = delete;
    SessionMenu& operator=(const SessionMenu&) = delete;
};

}  // namespace vantle::test
