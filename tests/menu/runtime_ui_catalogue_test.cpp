/*
 * Checks how recomp_runtime_ui_create_standard turns catalogue flags, configured limits and host
 * extras into a menu's item list. A Catalogue holds the host and the config; a test sets flags,
 * calls build() and reads the finished items. The internal header is included because keys() and
 * find() look straight into menu->config, and the confirmation test into confirm_texts.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "menu/menu_test_host.h"
#include "menu/runtime_ui.h"
#include "menu/runtime_ui_internal.h"

namespace vantle::test {
namespace {

using MenuPtr = std::unique_ptr<RecompRuntimeUi, decltype(&recomp_runtime_ui_destroy)>;

struct Catalogue {
    MenuTestHost host;
    RecompRuntimeUiStandardConfig config{};
    // The base config points at the host member, so a Catalogue has to stay where it was
    // constructed. The menu from build() must go before it does.
    Catalogue() { config.base = host.config(nullptr, 0); }
    MenuPtr build() { return MenuPtr(recomp_runtime_ui_create_standard(&config), recomp_runtime_ui_destroy); }
};

// Expects a menu that was really built and items with non-null keys, as it checks neither. Tests
// therefore assert on the menu first where creation might fail.
std::vector<std::string> keys(const RecompRuntimeUi* menu) {
    std::vector<std::string> out;
    for (uint64_t i = 0; i < menu->config.item_count; ++i) out.push_back(menu->config.items[i].key);
    return out;
}

// Returns the first match, so with two items of the same key the catalogue's own is found, not the
// extra after it.
const RecompRuntimeUiItem* find(const RecompRuntimeUi* menu, const std::string& key) {
    for (uint64_t i = 0; i < menu->config.item_count; ++i)
        if (key == menu->config.items[i].key) return &menu->config.items[i];
    return nullptr;
}

TEST(RuntimeUiCatalogue, FlagsPlaceItemsInTableOrderThenExtras) {
    const RecompRuntimeUiItem extra = make_item("host.item", "System", RECOMP_RUNTIME_UI_TEXT);
    const std::vector<std::string> base = {"display.fullscreen", "display.window_scale", "graphics.integer_scale",
                                           "graphics.linear_filter", "audio.enabled", "audio.volume",
                                           "system.resume"};
    struct Case {
        uint64_t flags;
        std::vector<std::string> expect;
    };
    std::vector<std::string> with_states = base;
    // 0x7C33 is 0x1C33 plus 0x6000, and those two bits bring in the two state items. They land
    // after system.resume but still before the extra, which closes the list.
    with_states.insert(with_states.end(), {"system.save_state", "system.load_state"});
    with_states.push_back("host.item");
    std::vector<std::string> plain = base;
    plain.push_back("host.item");
    for (const Case& c : {Case{0x1C33, plain}, Case{0x7C33, with_states}}) {
        SCOPED_TRACE(c.flags);
        Catalogue cat;
        cat.config.catalogue_flags = c.flags;
        cat.config.extra_items = &extra;
        cat.config.extra_item_count = 1;
        MenuPtr menu = cat.build();
        ASSERT_TRUE(menu);
        EXPECT_EQ(keys(menu.get()), c.expect);
    }
}

// Native, value 0, is listed without any bit. Otherwise value n is listed when bit n is set: 0x4
// adds value 2, and 0x6 adds values 1 and 2.
TEST(RuntimeUiCatalogue, ViewModeOptions) {
    struct Case {
        uint32_t options;
        std::vector<std::string> labels;
        std::vector<int32_t> values;
        int32_t after_forward_step;
    };
    const Case cases[] = {{0, {"Native"}, {0}, 0}, {0x4, {"Native", "Adaptive"}, {0, 2}, 2},
                          {0x6, {"Native", "16:9 fixed", "Adaptive"}, {0, 1, 2}, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        Catalogue cat;
        cat.config.catalogue_flags = 0x4;
        cat.config.view_mode_options = c.options;
        cat.host.values["display.view_mode"] = 0;
        MenuPtr menu = cat.build();
        ASSERT_TRUE(menu);
        const RecompRuntimeUiItem* item = find(menu.get(), "display.view_mode");
        ASSERT_TRUE(item);
        ASSERT_EQ(item->option_count, c.labels.size());
        for (uint64_t i = 0; i < item->option_count; ++i) {
            EXPECT_EQ(item->option_labels[i], c.labels[i]);
            EXPECT_EQ(item->option_values[i], c.values[i]);
        }
        recomp_runtime_ui_open_section(menu.get(), "Display");
        // One step forward follows the listed values, not the numbers: with 0x4 it goes from 0
        // straight to 2. With Native alone there is nowhere to go and the value stays 0.
        recomp_runtime_ui_handle_input(menu.get(), RECOMP_RUNTIME_UI_INPUT_RIGHT, 1, 0);
        EXPECT_EQ(cat.host.values["display.view_mode"], c.after_forward_step);
    }
}

// A configured maximum of zero or less falls back to the built-in one: 8 for both scales, 10 for
// the state slot. Positive limits are used as given.
TEST(RuntimeUiCatalogue, ConfiguredMaximaFallBack) {
    struct Case {
        const char* key;
        int32_t configured;
        int32_t expect_max;
    };
    const Case cases[] = {{"display.window_scale", 0, 8},     {"display.window_scale", 5, 5},
                          {"graphics.resolution_scale", -1, 8}, {"system.state_slot", -3, 10},
                          {"system.state_slot", 4, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.configured));
        Catalogue cat;
        // One bit for each of the three items, so the same menu serves whichever key the case
        // looks up. All three limits get the same number, but only the named item is checked.
        cat.config.catalogue_flags = 0x2 | 0x80 | 0x200000;
        cat.config.window_scale_max = cat.config.resolution_scale_max = cat.config.state_slot_count = c.configured;
        MenuPtr menu = cat.build();
        const RecompRuntimeUiItem* item = find(menu.get(), c.key);
        ASSERT_TRUE(item);
        EXPECT_EQ(item->minimum, 1);
        EXPECT_EQ(item->maximum, c.expect_max);
    }
}

TEST(RuntimeUiCatalogue, OnlyTheTwoCatalogueActionsAskForConfirmation) {
    const RecompRuntimeUiItem extra = make_item("system.quit", "System", RECOMP_RUNTIME_UI_ACTION);
    Catalogue cat;
    cat.config.catalogue_flags = 0x40000 | 0x80000;  // quit without the launcher item; two look items
    cat.config.extra_items = &extra;
    cat.config.extra_item_count = 1;
    MenuPtr menu = cat.build();
    ASSERT_TRUE(menu);
    EXPECT_EQ(keys(menu.get()), (std::vector<std::string>{"display.menu_dim", "display.menu_opacity",
                                                          "system.quit", "system.quit"}));
    // confirm_texts runs parallel to the items: index 2 is the catalogue's quit action, index 3
    // the host's item. The prompt hangs on the position, so an equal key does not give the host's
    // item one.
    ASSERT_TRUE(menu->confirm_texts);
    EXPECT_STREQ(menu->confirm_texts[2], "Press again to quit");
    EXPECT_EQ(menu->confirm_texts[3], nullptr) << "a host item with the same key";
    EXPECT_EQ(find(menu.get(), "display.menu_dim")->step, 10);
}

TEST(RuntimeUiCatalogue, ExtrasAloneAndNothingSelected) {
    const RecompRuntimeUiItem extras[] = {make_item("a", "A", RECOMP_RUNTIME_UI_TOGGLE),
                                          make_item("b", "B", RECOMP_RUNTIME_UI_TOGGLE)};
    // Extras are enough for a menu; no catalogue flag has to be set.
    Catalogue only_extras;
    only_extras.config.extra_items = extras;
    only_extras.config.extra_item_count = 2;
    MenuPtr menu = only_extras.build();
    ASSERT_TRUE(menu);
    EXPECT_EQ(keys(menu.get()), (std::vector<std::string>{"a", "b"}));

    Catalogue unlisted;
    // These bits select no catalogue item, and without extras that leaves nothing to show.
    // Creation then returns null instead of an empty menu, just as with no flags at all.
    unlisted.config.catalogue_flags = 0x8000'0000'0000ull | 0x400000;
    EXPECT_FALSE(unlisted.build());
    Catalogue empty;
    EXPECT_FALSE(empty.build());
    EXPECT_EQ(recomp_runtime_ui_create_standard(nullptr), nullptr);
}

}  // namespace
}  // namespace vantle::test
