/*
 * Exercises the menu's behaviour without a window: building sections and folders from paths,
 * moving the selection, changing values, confirming, editing text and closing. A test sets up a
 * MenuTestHost and an item list, builds a menu with make_menu(), sends it input and reads back
 * rows, selection and the host's record of calls. The host and the items are declared before the
 * menu, so they outlive it. Time passes only when a frame is drawn, which draw_frames() does for
 * the tests that need a prompt to run out.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "menu/menu_test_host.h"
#include "menu/runtime_ui.h"

namespace vantle::test {
namespace {

using MenuPtr = std::unique_ptr<RecompRuntimeUi, decltype(&recomp_runtime_ui_destroy)>;

// The config refers to the caller's host and to the vector's storage, so neither may move or end
// while the menu is in use. The vector must not grow after this call.
MenuPtr make_menu(MenuTestHost& host, const std::vector<RecompRuntimeUiItem>& items, uint32_t nav = 0) {
    RecompRuntimeUiConfig c = host.config(items.data(), items.size());
    c.navigation_flags = nav;
    return MenuPtr(recomp_runtime_ui_create(&c), recomp_runtime_ui_destroy);
}

// Reads the rows of whichever view the menu is in, so it gives sections only before a section is
// entered. The loop ends when the row call returns 0 past the last row.
std::vector<std::string> section_labels(RecompRuntimeUi* menu) {
    std::vector<std::string> out;
    RecompRuntimeUiRow row;
    for (uint64_t i = 0; recomp_runtime_ui_view_row(menu, i, &row); ++i) out.push_back(row.label);
    return out;
}

// The same walk inside a section or folder. A row without an item is a folder, which the prefix
// makes visible in the expected lists.
std::vector<std::string> page_labels(RecompRuntimeUi* menu) {
    std::vector<std::string> out;
    RecompRuntimeUiRow row;
    for (uint64_t i = 0; recomp_runtime_ui_view_row(menu, i, &row); ++i)
        out.push_back(std::string(row.item ? "item " : "folder ") + row.label);
    return out;
}

// Sends a key press; a non-zero repeat marks it as auto-repeat, which some actions ignore.
void press(RecompRuntimeUi* menu, uint32_t action, int repeat = 0) {
    recomp_runtime_ui_handle_input(menu, action, 1, repeat);
}

TEST(RuntimeUiModel, CreateRefusesMissingItems) {
    MenuTestHost host;
    RecompRuntimeUiItem item = make_item("a", "A", RECOMP_RUNTIME_UI_TOGGLE);
    // Tried one at a time: a valid pointer with a count of 0, then a count of 1 with a null
    // pointer.
    RecompRuntimeUiConfig c = host.config(&item, 0);
    EXPECT_EQ(recomp_runtime_ui_create(&c), nullptr);
    c.item_count = 1;
    c.items = nullptr;
    EXPECT_EQ(recomp_runtime_ui_create(&c), nullptr);
    EXPECT_EQ(recomp_runtime_ui_create(nullptr), nullptr);
    // Null menus are accepted everywhere.
    EXPECT_EQ(recomp_runtime_ui_handle_input(nullptr, 0, 1, 0), 0);
    recomp_runtime_ui_destroy(nullptr);
}

// The first path component names the section, and sections keep the order in which they first
// appear. An item with a malformed path is left out while the others still show: of four paths in
// the last case, only "E" remains.
TEST(RuntimeUiModel, SectionsFromPaths) {
    struct Case {
        const char* what;
        std::vector<const char*> paths;
        std::vector<std::string> sections;
    };
    const Case cases[] = {
        {"empty and null paths live in Settings", {"", nullptr}, {"Settings"}},
        {"first appearance order, folders name their section", {"Display/Advanced", "Audio", "Display"},
         {"Display", "Audio"}},
        {"leading slash, empty component and trailing slash are hidden", {"/A", "B//C", "D/", "E"}, {"E"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MenuTestHost host;
        std::vector<RecompRuntimeUiItem> items;
        for (const char* p : c.paths) items.push_back(make_item("k", p, RECOMP_RUNTIME_UI_TOGGLE));
        MenuPtr menu = make_menu(host, items);
        ASSERT_TRUE(menu);
        EXPECT_EQ(section_labels(menu.get()), c.sections);
    }
}

// Five items give three rows. The folder stands where b, its first member, would be; d adds no
// second row, and e is hidden because of its empty path component.
TEST(RuntimeUiModel, FolderAppearsOnceAtItsFirstMember) {
    MenuTestHost host;
    std::vector<RecompRuntimeUiItem> items = {
        make_item("a", "Display", RECOMP_RUNTIME_UI_TOGGLE), make_item("b", "Display/Advanced", RECOMP_RUNTIME_UI_TOGGLE),
        make_item("c", "Display", RECOMP_RUNTIME_UI_TOGGLE), make_item("d", "Display/Advanced", RECOMP_RUNTIME_UI_TOGGLE),
        make_item("e", "Display//Bad", RECOMP_RUNTIME_UI_TOGGLE)};
    MenuPtr menu = make_menu(host, items);
    recomp_runtime_ui_open_section(menu.get(), "Display");
    EXPECT_EQ(page_labels(menu.get()), (std::vector<std::string>{"item a", "folder Advanced", "item c"}));
    // Counts the items placed directly in the section, a and c, not the folder or its contents.
    EXPECT_EQ(recomp_runtime_ui_section_item_count(menu.get(), 0), 2u);
    char name[16];
    // Null means the entry is not an item; for a folder the name is still written to the buffer.
    EXPECT_EQ(recomp_runtime_ui_page_entry(menu.get(), 1, name, sizeof name), nullptr);
    EXPECT_STREQ(name, "Advanced");
    ASSERT_TRUE(recomp_runtime_ui_enter_folder(menu.get(), 1));
    EXPECT_EQ(page_labels(menu.get()), (std::vector<std::string>{"item b", "item d"}));
}

TEST(RuntimeUiModel, NavigationWrapsAndSkipsDisabled) {
    MenuTestHost host;
    std::vector<RecompRuntimeUiItem> items = {make_item("a", "A", RECOMP_RUNTIME_UI_TOGGLE),
                                              make_item("b", "A", RECOMP_RUNTIME_UI_TOGGLE),
                                              make_item("c", "A", RECOMP_RUNTIME_UI_TOGGLE),
                                              make_item("x", "B", RECOMP_RUNTIME_UI_TOGGLE)};
    MenuPtr menu = make_menu(host, items, RECOMP_RUNTIME_UI_NAV_SKIP_DISABLED);
    // Opens the menu on the section list with A selected. From there, up wraps to B, down returns
    // to A, and accept enters A at its first entry.
    press(menu.get(), RECOMP_RUNTIME_UI_INPUT_TOGGLE);
    press(menu.get(), RECOMP_RUNTIME_UI_INPUT_UP);
    EXPECT_EQ(recomp_runtime_ui_view_selected_row(menu.get()), 1u) << "up at the first section selects the last";
    press(menu.get(), RECOMP_RUNTIME_UI_INPUT_DOWN);
    press(menu.get(), RECOMP_RUNTIME_UI_INPUT_ACCEPT);
    press(menu.get(), RECOMP_RUNTIME_UI_INPUT_DOWN);
    press(menu.get(), RECOMP_RUNTIME_UI_INPUT_DOWN);
    // The third press passes the last of the three entries: 0, 1, 2, then back to 0.
    press(menu.get(), RECOMP_RUNTIME_UI_INPUT_DOWN);
    EXPECT_EQ(recomp_runtime_ui_view_selected_row(menu.get()), 0u) << "down at the last entry selects the first";

    // The disabled set is asked about at the time of the move, so changing it needs no new menu.
    // Down from row 0 now passes row 1 and stops at row 2.
    host.disabled = {"b"};
    press(menu.get(), RECOMP_RUNTIME_UI_INPUT_DOWN);
    EXPECT_EQ(recomp_runtime_ui_view_selected_row(menu.get()), 2u) << "the disabled entry is stepped over";
    host.disabled = {"a", "b", "c"};
    press(menu.get(), RECOMP_RUNTIME_UI_INPUT_UP);
    press(menu.get(), RECOMP_RUNTIME_UI_INPUT_DOWN);
    EXPECT_EQ(recomp_runtime_ui_view_selected_row(menu.get()), 2u) << "all disabled: the selection stays";
    // Entering a section picks its first enabled entry. With none enabled it still has to pick
    // something, and takes entry 0 instead of the old row 2.
    recomp_runtime_ui_leave_section(menu.get());
    recomp_runtime_ui_enter_section(menu.get(), 0);
    EXPECT_EQ(recomp_runtime_ui_view_selected_row(menu.get()), 0u) << "first row falls back to entry 0";
}

TEST(RuntimeUiModel, ValueChanges) {
    static const int32_t kValues[] = {1, 2, 4};
    static const char* const kLabels[] = {"one", "two", "four"};
    struct Case {
        const char* what;
        RecompRuntimeUiItem item;
        int32_t start;
        uint32_t action;
        int repeat;
        int32_t expect;
        bool saved;
    };
    // The 0 to 9 range is wider than the three listed values to show that the list decides:
    // backward from 1 wraps to 4, not to 9 or 0.
    RecompRuntimeUiItem choice_values = make_item("k", "S", RECOMP_RUNTIME_UI_CHOICE, 0, 9);
    choice_values.option_values = kValues;
    choice_values.option_labels = kLabels;
    choice_values.option_count = 3;
    const RecompRuntimeUiItem range = make_item("k", "S", RECOMP_RUNTIME_UI_RANGE, 0, 100, 5);
    // Without listed values a choice runs through its range, here 2, 3, 4, and wraps at both ends;
    // a range item stops at its ends instead.
    const RecompRuntimeUiItem choice = make_item("k", "S", RECOMP_RUNTIME_UI_CHOICE, 2, 4);
    const RecompRuntimeUiItem toggle = make_item("k", "S", RECOMP_RUNTIME_UI_TOGGLE);
    // A few by number: range 3 minus a step of 5 is -2, clamped to 0. The unlisted choice value 3
    // is treated as if it were the first option, so forward gives the second, 2. Toggle value 7
    // counts as on, so it flips to 0. Auto-repeat keeps a range moving but does not flip a toggle
    // on accept.
    const Case cases[] = {
        {"range at its maximum, right: no change, no status", range, 100, RECOMP_RUNTIME_UI_INPUT_RIGHT, 0, 100, false},
        {"range steps and clamps down", range, 3, RECOMP_RUNTIME_UI_INPUT_LEFT, 0, 0, true},
        {"range step 0 moves by 1", make_item("k", "S", RECOMP_RUNTIME_UI_RANGE, 0, 10, 0), 4,
         RECOMP_RUNTIME_UI_INPUT_RIGHT, 0, 5, true},
        {"range honours repeats", range, 50, RECOMP_RUNTIME_UI_INPUT_RIGHT, 1, 55, true},
        {"choice value 3 not listed moves forward to 2", choice_values, 3, RECOMP_RUNTIME_UI_INPUT_RIGHT, 0, 2, true},
        {"choice with values backward wraps", choice_values, 1, RECOMP_RUNTIME_UI_INPUT_LEFT, 0, 4, true},
        {"choice without values wraps forward", choice, 4, RECOMP_RUNTIME_UI_INPUT_ACCEPT, 0, 2, true},
        {"choice without values wraps backward", choice, 2, RECOMP_RUNTIME_UI_INPUT_LEFT, 0, 4, true},
        {"toggle flips on left", toggle, 7, RECOMP_RUNTIME_UI_INPUT_LEFT, 0, 0, true},
        {"toggle ignores an auto-repeated accept", toggle, 0, RECOMP_RUNTIME_UI_INPUT_ACCEPT, 1, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MenuTestHost host;
        host.values["k"] = c.start;
        std::vector<RecompRuntimeUiItem> items = {c.item};
        MenuPtr menu = make_menu(host, items);
        recomp_runtime_ui_open_section(menu.get(), "S");
        // Anything the host was told while the section opened is dropped, so the record below
        // belongs to the one key press.
        host.calls.clear();
        press(menu.get(), c.action, c.repeat);
        EXPECT_EQ(host.values["k"], c.expect);
        RecompRuntimeUiRow row;
        ASSERT_TRUE(recomp_runtime_ui_view_row(menu.get(), 0, &row));
        // A press that changes nothing must not reach the host at all, neither as a set nor as
        // "changed".
        EXPECT_EQ(!host.calls.empty(), c.saved);
        if (c.saved) {
            // "changed" comes last, after the value has been stored, so a host that saves on it
            // sees the new value.
            EXPECT_EQ(host.calls.back(), "changed");
        }
    }
}

TEST(RuntimeUiModel, RowValueTexts) {
    static const char* const kLabels[] = {"Low", "High"};
    // Labels without option values are indexed from the minimum: value 6 minus 5 is index 1,
    // "High".
    RecompRuntimeUiItem labelled = make_item("choice", "S", RECOMP_RUNTIME_UI_CHOICE, 5, 6);
    labelled.option_labels = kLabels;
    labelled.option_count = 2;
    std::vector<RecompRuntimeUiItem> items = {make_item("act", "S", RECOMP_RUNTIME_UI_ACTION),
                                              make_item("missing", "S", RECOMP_RUNTIME_UI_RANGE),
                                              make_item("on", "S", RECOMP_RUNTIME_UI_TOGGLE),
                                              labelled,
                                              make_item("num", "S", RECOMP_RUNTIME_UI_RANGE, -10, 10),
                                              make_item("txt", "S", RECOMP_RUNTIME_UI_TEXT)};
    MenuTestHost host;
    // "missing" gets no value, so its row shows "?". An action has no value to read and shows ">".
    host.values = {{"on", 1}, {"choice", 6}, {"num", -7}};
    host.texts = {{"txt", "hello"}};
    MenuPtr menu = make_menu(host, items);
    recomp_runtime_ui_open_section(menu.get(), "S");
    const std::vector<std::string> expect = {">", "?", "On", "High", "-7", "hello"};
    for (uint64_t i = 0; i < expect.size(); ++i) {
        RecompRuntimeUiRow row;
        ASSERT_TRUE(recomp_runtime_ui_view_row(menu.get(), i, &row));
        EXPECT_EQ(row.value, expect[i]) << "row " << i;
    }
    // 9 minus 5 is index 4, past the two labels. The row is read from the host again at each call,
    // so the new value shows at once.
    host.values["choice"] = 9;
    RecompRuntimeUiRow row;
    recomp_runtime_ui_view_row(menu.get(), 3, &row);
    EXPECT_STREQ(row.value, "?") << "a value outside the labels";
}

// The status countdown belongs to the renderers; the software renderer takes one tick per call.
void draw_frames(RecompRuntimeUi* menu, int frames) {
    // A small frame is enough, as the picture is thrown away and only the ticks matter. The last
    // argument of the render call is the row length in bytes, four per pixel.
    std::vector<uint32_t> pixels(240 * 160);
    for (int i = 0; i < frames; ++i) recomp_runtime_ui_render_argb8888(menu, pixels.data(), 240, 160, 240 * 4);
}

TEST(RuntimeUiModel, ConfirmationNeedsASecondPressWhileThePromptShows) {
    RecompRuntimeUiStandardConfig sc{};
    MenuTestHost host;
    sc.base = host.config(nullptr, 0);
    sc.catalogue_flags = 0x40000;  // "system.quit", confirmed
    MenuPtr menu(recomp_runtime_ui_create_standard(&sc), recomp_runtime_ui_destroy);
    ASSERT_TRUE(menu);
    recomp_runtime_ui_open_section(menu.get(), "System");
    // First press asks; a second within 180 ticks runs; after 180 ticks the prompt comes again.
    press(menu.get(), RECOMP_RUNTIME_UI_INPUT_ACCEPT);
    // Nothing but the opening may have been recorded: the first press must not run the action.
    EXPECT_TRUE(host.calls.empty() || host.calls.back() == "opened 1");
    // 179 of the 180 ticks leave the prompt showing for one more, so the next press still
    // confirms.
    draw_frames(menu.get(), 179);
    press(menu.get(), RECOMP_RUNTIME_UI_INPUT_ACCEPT);
    EXPECT_EQ(host.calls.back(), "action system.quit");

    host.calls.clear();
    // Asks anew: the action that ran used up the earlier confirmation. Were it still in force,
    // this press would already record a call.
    press(menu.get(), RECOMP_RUNTIME_UI_INPUT_ACCEPT);
    // Exactly 180 ticks, one more than above, and the prompt is gone.
    draw_frames(menu.get(), 180);
    press(menu.get(), RECOMP_RUNTIME_UI_INPUT_ACCEPT);
    EXPECT_TRUE(host.calls.empty()) << "the prompt expired, so the press only asked again";
    // Confirms the prompt that the press before it raised, as no frame was drawn in between. The
    // record then holds the action alone, with no "changed" after it.
    press(menu.get(), RECOMP_RUNTIME_UI_INPUT_ACCEPT);
    EXPECT_EQ(host.calls, std::vector<std::string>{"action system.quit"});

    // The general form for hosts.
    const RecompRuntimeUiItem other = make_item(nullptr, "S", RECOMP_RUNTIME_UI_ACTION);
    // The item need not belong to the menu. The first call asks and returns 0; the second, for an
    // item with an equal key, returns 1 and lets the host go ahead.
    EXPECT_EQ(recomp_runtime_ui_confirm(menu.get(), &other, nullptr), 0);
    EXPECT_EQ(recomp_runtime_ui_confirm(menu.get(), &other, nullptr), 1) << "two null keys count as equal";
}

TEST(RuntimeUiModel, FoldersNestEightDeepAndRestoreTheParentSelection) {
    // Nine folders below section S, one more than the menu lets you enter.
    const char* paths[] = {"S/a/b/c/d/e/f/g/h/i"};
    std::vector<RecompRuntimeUiItem> items = {make_item("top", "S", RECOMP_RUNTIME_UI_TOGGLE),
                                              make_item("deep", paths[0], RECOMP_RUNTIME_UI_TOGGLE)};
    MenuTestHost host;
    MenuPtr menu = make_menu(host, items);
    recomp_runtime_ui_open_section(menu.get(), "S");
    // Selects the folder row, 1, below "top", so that there is a selection other than 0 to bring
    // back.
    press(menu.get(), RECOMP_RUNTIME_UI_INPUT_DOWN);
    ASSERT_TRUE(recomp_runtime_ui_enter_folder(menu.get(), 1));
    // The first folder was entered above, so seven more make eight. Each of these pages holds a
    // single row, the next folder, which is why the index is 0.
    for (int depth = 2; depth <= 8; ++depth) ASSERT_TRUE(recomp_runtime_ui_enter_folder(menu.get(), 0)) << depth;
    EXPECT_FALSE(recomp_runtime_ui_enter_folder(menu.get(), 0)) << "a ninth folder";
    EXPECT_EQ(recomp_runtime_ui_view_selected_row(menu.get()), 0u);
    // Seven presses go from depth 8 back to depth 1; the one after the loop returns to the section
    // page.
    for (int depth = 8; depth >= 2; --depth) press(menu.get(), RECOMP_RUNTIME_UI_INPUT_BACK);
    press(menu.get(), RECOMP_RUNTIME_UI_INPUT_BACK);
    EXPECT_EQ(recomp_runtime_ui_view_selected_row(menu.get()), 1u) << "the folder row selected in the parent";
    // The section page itself is not a folder, so there is nothing left to leave.
    EXPECT_FALSE(recomp_runtime_ui_leave_folder(menu.get()));
}

TEST(RuntimeUiModel, BackAtTheSectionListClosesOnce) {
    std::vector<RecompRuntimeUiItem> items = {make_item("a", "A", RECOMP_RUNTIME_UI_TOGGLE)};
    MenuTestHost host;
    MenuPtr menu = make_menu(host, items);
    // A closed menu does not take navigation keys and returns 0, so the host can use them itself.
    EXPECT_EQ(recomp_runtime_ui_handle_input(menu.get(), RECOMP_RUNTIME_UI_INPUT_DOWN, 1, 0), 0);
    EXPECT_EQ(recomp_runtime_ui_handle_input(menu.get(), RECOMP_RUNTIME_UI_INPUT_TOGGLE, 1, 1), 0)
        << "a repeat does not open";
    press(menu.get(), RECOMP_RUNTIME_UI_INPUT_TOGGLE);
    // Accept enters section A, and the first back only returns to the list. The second, with no
    // level left above, closes the menu.
    press(menu.get(), RECOMP_RUNTIME_UI_INPUT_ACCEPT);
    press(menu.get(), RECOMP_RUNTIME_UI_INPUT_BACK);
    EXPECT_TRUE(recomp_runtime_ui_is_open(menu.get()));
    EXPECT_EQ(recomp_runtime_ui_handle_input(menu.get(), RECOMP_RUNTIME_UI_INPUT_BACK, 1, 0), 1);
    EXPECT_FALSE(recomp_runtime_ui_is_open(menu.get()));
    // Moving in and out of a section adds nothing: the host hears once of opening and once of
    // closing.
    EXPECT_EQ(host.calls, (std::vector<std::string>{"opened 1", "opened 0"}));
}

// Each further component needs room for its separator. In the 10-byte buffer "System" takes 6 and
// leaves 4, fewer than five, so the title ends there instead of with a cut-off " > ".
TEST(RuntimeUiModel, PageTitleStopsWhenFewerThanFiveBytesRemain) {
    std::vector<RecompRuntimeUiItem> items = {make_item("x", "System/Tools/Deep", RECOMP_RUNTIME_UI_TOGGLE)};
    MenuTestHost host;
    MenuPtr menu = make_menu(host, items);
    recomp_runtime_ui_open_section(menu.get(), "System");
    // Each page holds just one folder row, Tools and then Deep, so index 0 is right both times.
    recomp_runtime_ui_enter_folder(menu.get(), 0);
    recomp_runtime_ui_enter_folder(menu.get(), 0);
    char title[64];
    recomp_runtime_ui_page_title(menu.get(), title, sizeof title);
    EXPECT_STREQ(title, "System > Tools > Deep");
    char small[10];
    recomp_runtime_ui_page_title(menu.get(), small, sizeof small);
    EXPECT_STREQ(small, "System");
}

TEST(RuntimeUiModel, TextEditingAndCommit) {
    std::vector<RecompRuntimeUiItem> items = {make_item("name", "S", RECOMP_RUNTIME_UI_TEXT)};
    MenuTestHost host;
    host.texts["name"] = "old";
    MenuPtr menu = make_menu(host, items);
    recomp_runtime_ui_open_section(menu.get(), "S");
    // Selecting a text row is not enough; accept starts the editing, and only then should the host
    // send typed text.
    EXPECT_FALSE(recomp_runtime_ui_wants_text_input(menu.get()));
    press(menu.get(), RECOMP_RUNTIME_UI_INPUT_ACCEPT);
    EXPECT_TRUE(recomp_runtime_ui_wants_text_input(menu.get()));
    // The text goes to the host through set_text, and 1 reports that it was taken. Without an item
    // there is nowhere to send it, so the call returns 0.
    EXPECT_EQ(recomp_runtime_ui_commit_text(menu.get(), &items[0], "new"), 1);
    EXPECT_EQ(host.texts["name"], "new");
    EXPECT_EQ(recomp_runtime_ui_commit_text(menu.get(), nullptr, "x"), 0);
    // Closing has to leave text input off, or the host would go on collecting characters for a
    // menu that is gone.
    recomp_runtime_ui_close(menu.get());
    EXPECT_FALSE(recomp_runtime_ui_wants_text_input(menu.get()));
}

TEST(RuntimeUiModel, StatusToastAndBackdropLimits) {
    std::vector<RecompRuntimeUiItem> items = {make_item("a", "A", RECOMP_RUNTIME_UI_TOGGLE)};
    MenuTestHost host;
    MenuPtr menu = make_menu(host, items);
    EXPECT_FALSE(recomp_runtime_ui_toast_visible(menu.get()));
    // A missing title does not hide the toast as long as there is a body. With an empty title and
    // a null body nothing is left to show, which is how a toast is taken down.
    recomp_runtime_ui_set_toast(menu.get(), nullptr, "body");
    EXPECT_TRUE(recomp_runtime_ui_toast_visible(menu.get()));
    recomp_runtime_ui_set_toast(menu.get(), "", nullptr);
    EXPECT_FALSE(recomp_runtime_ui_toast_visible(menu.get()));
    // Out-of-range backdrop values are clamped (drawing with them must stay defined).
    recomp_runtime_ui_set_backdrop(menu.get(), 7.0f, -1.0f);
    recomp_runtime_ui_open(menu.get());
    // White, so that the darkening can be read directly from a pixel.
    std::vector<uint32_t> pixels(240 * 160, 0xFFFFFFFFu);
    recomp_runtime_ui_render_argb8888(menu.get(), pixels.data(), 240, 160, 240 * 4);
    // 255 - 221 is 34, or 0x22, in each colour channel. The request of 7.0 thus ends at the same
    // strength as full dim and does not overflow the alpha.
    EXPECT_EQ(pixels[0], 0xFF222222u) << "full dim: alpha 221 over white";
}

}  // namespace
}  // namespace vantle::test
