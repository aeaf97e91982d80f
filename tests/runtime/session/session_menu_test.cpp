// The session's settings menu on a window of SDL's dummy driver: the window's items answered by
// the window, the rest by the game's callbacks, and the menu handed to and taken from the window.
#include <gtest/gtest.h>

#include <SDL.h>

#include <cstring>
#include <string>

#include "host/host_window_internal.h"
#include "runtime/session/session_menu.h"
#include "ui/menu/runtime_ui.h"

namespace {

using vantle::session::SessionMenu;

// Runs a session menu against a window opened on SDL's dummy drivers and checks where its values
// come from. Items are looked up by key and read through the menu: the window's keys answer with
// the window's own state, while the game's key goes to the callback given in the run options.
// Attaching must put the menu on the window's backend and destroying it must take it off again, so
// the menu's scope ends while the window is still open.
const RecompRuntimeUiItem* find_item(const RecompRuntimeUi* menu, const char* key) {
    // Sections are tried by index up to a fixed bound, so an item in section 16 or later would not
    // be found.
    for (uint64_t section = 0; section < 16; ++section) {
        const uint64_t n = recomp_runtime_ui_section_item_count(menu, section);
        for (uint64_t i = 0; i < n; ++i) {
            const RecompRuntimeUiItem* item = recomp_runtime_ui_section_item(menu, section, i);
            if (item && item->key && std::strcmp(item->key, key) == 0) return item;
        }
    }
    return nullptr;
}

// A key that is not the game's returns false and leaves the value untouched. The 7 lies inside the
// item's declared range of 1 to 9.
bool game_get(const char* key, int* value) {
    if (std::strcmp(key, "controls.speed") != 0) return false;
    *value = 7;
    return true;
}

const RecompRuntimeUiItem kGameItems[] = {
    {"controls.speed", "Controls", "Speed", nullptr, RECOMP_RUNTIME_UI_RANGE, 1, 9, 1, nullptr, 0, nullptr},
};

TEST(SessionMenu, WindowItemsReadTheWindowAndGameItemsTheGame) {
    // The drivers are chosen before the window opens, so SDL needs neither a display nor a sound
    // device.
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    vantle::HostWindow window;
    ASSERT_TRUE(window.open(2, 0, 0, nullptr, nullptr, false, false, false, false, 0));
    vantle::RunOptions options{};
    options.menu_items = kGameItems;
    options.menu_item_count = 1;
    options.menu_get = game_get;
    {
        SessionMenu menu;
        ASSERT_TRUE(menu.attach(window, options));
        ASSERT_NE(menu.menu(), nullptr);
        EXPECT_EQ(window.backend_for_tests()->menu, menu.menu());
        EXPECT_NE(window.backend_for_tests()->menu_render, nullptr);

        window.set_volume(70);
        struct Case {
            const char* key;
            int32_t value;
        } cases[] = {{"audio.volume", 70}, {"display.window_scale", 2}, {"graphics.integer_scale", 0},
                     {"display.fullscreen", 0}, {"controls.speed", 7}};
        for (const Case& c : cases) {
            const RecompRuntimeUiItem* item = find_item(menu.menu(), c.key);
            ASSERT_NE(item, nullptr) << c.key;
            // No case expects -1, so a read that reports success without writing a value still
            // fails.
            int32_t value = -1;
            EXPECT_EQ(recomp_runtime_ui_current_value(menu.menu(), item, &value), 1) << c.key;
            EXPECT_EQ(value, c.value) << c.key;
        }
        EXPECT_EQ(find_item(menu.menu(), "system.save_state"), nullptr) << "slots are not offered without their service";
    }
    EXPECT_EQ(window.backend_for_tests()->menu, nullptr) << "the destroyed menu is detached";
    window.close();
    SDL_Quit();
}

}  // namespace
