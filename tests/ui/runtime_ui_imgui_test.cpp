/*
 * Tests the ImGui drawing of the settings menu without a window on screen, from the layout numbers
 * and row texts up to whole pictures and pointer input. Menu actions go straight to
 * recomp_runtime_ui_handle_input, while pointer, keys and typed text go through ImguiTestFrame and
 * take effect when the next frame is run. Results are read from the menu's own fields, from the
 * calls recorded by the host, or from the frame's pixels. The pointer tests find rows and widgets
 * by sweeping the pointer and watching hover, so they hold few fixed coordinates.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/imgui_test_frame.h"
#include "menu/menu_test_host.h"
#include "support/golden_png.h"
#include "menu/launcher_theme.h"
#include "menu/runtime_ui_internal.h"
#include "ui/menu_imgui_layout.h"
#include "ui/runtime_ui_imgui.h"
#include "ui/runtime_ui_imgui_internal.h"

namespace vantle::test {
namespace {

using MenuPtr = std::unique_ptr<RecompRuntimeUi, decltype(&recomp_runtime_ui_destroy)>;

TEST(RuntimeUiImguiLayout, DisplaySizes) {
    LauncherTheme theme;
    // The expected sizes below belong to this theme.
    launcher_theme_by_name(&theme, "gba");
    struct Case {
        const char* what;
        float w, h;
        bool touch;
        float s, window_w, window_h, row;
        bool two_columns;
        float sections_w;
    };
    // The normal rows fit a base window of 780x680, rows of 44 and sections of 190, all times s,
    // with the window kept 48 * s smaller than the display. At 1920x1080, s is 1.5: the width is
    // 780 * 1.5 = 1170, and the height is 1080 - 72 = 1008 because 680 * 1.5 = 1020 would not fit.
    // The touch rows keep s at 1 and leave a margin of 54 at width 1080, but 40 at width 600.
    const Case cases[] = {
        {"1920x1080 normal", 1920, 1080, false, 1.5f, 1170, 1008, 66, true, 285},
        {"640x480 normal: s below 1 stays 1", 640, 480, false, 1, 592, 432, 44, false, 190},
        {"4K normal: s at most 3", 7680, 4320, false, 3, 2340, 2040, 132, true, 570},
        {"touch 1080x2400", 1080, 2400, true, 1, 1026, 2346, 92, true, 280},
        {"touch 600x800: margin 40", 600, 800, true, 1, 560, 760, 92, false, 280},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const MenuImguiLayout l = menu_imgui_layout(theme, c.w, c.h, c.touch);
        EXPECT_FLOAT_EQ(l.s, c.s);
        EXPECT_FLOAT_EQ(l.window_w, c.window_w);
        EXPECT_FLOAT_EQ(l.window_h, c.window_h);
        EXPECT_FLOAT_EQ(l.row_height, c.row);
        EXPECT_EQ(l.two_columns(), c.two_columns);
        EXPECT_FLOAT_EQ(l.sections_width, c.sections_w);
    }
}

TEST(RuntimeUiImgui, RowValueTexts) {
    static const char* const kLabels[] = {"Low", "High"};
    RecompRuntimeUiItem choice = make_item("choice", "S", RECOMP_RUNTIME_UI_CHOICE, 0, 1);
    choice.option_labels = kLabels;
    choice.option_count = 2;
    // The vector copies choice, so its labels have to be set before this line.
    const std::vector<RecompRuntimeUiItem> items = {
        make_item("act", "S", RECOMP_RUNTIME_UI_ACTION), make_item("txt", "S", RECOMP_RUNTIME_UI_TEXT),
        make_item("missing", "S", RECOMP_RUNTIME_UI_RANGE), choice,
        make_item("input.gyro_sensitivity", "S", RECOMP_RUNTIME_UI_RANGE, 0, 500), make_item("n", "S", RECOMP_RUNTIME_UI_RANGE)};
    MenuTestHost host;
    // The value 5 lies outside the two choice labels and "missing" has no value at all; both must
    // read "Unavailable". The sensitivity is shown in hundredths, so 125 becomes "1.25x".
    host.values = {{"choice", 5}, {"input.gyro_sensitivity", 125}, {"n", 42}};
    RecompRuntimeUiConfig c = host.config(items.data(), items.size());
    // Declared after items and host, the menu is destroyed before the data its config was made
    // from.
    MenuPtr menu(recomp_runtime_ui_create(&c), recomp_runtime_ui_destroy);
    const std::vector<std::string> expect = {"OPEN", "(not set)", "Unavailable", "Unavailable", "1.25x", "42"};
    for (size_t i = 0; i < items.size(); ++i) {
        char value[128];
        menu_imgui::imgui_item_value(*menu, items[i], value, sizeof value);
        EXPECT_EQ(value, expect[i]) << items[i].key;
    }
}

// A menu as the session shows it, with the pointer tests' input helper.
struct ImguiMenu : SessionMenu {
    using SessionMenu::SessionMenu;
    void input(std::initializer_list<uint32_t> actions) {
        for (uint32_t a : actions) recomp_runtime_ui_handle_input(menu.get(), a, 1, 0);
    }
};

// kOpen is a toggle, so it opens a menu only when sent to a closed one.
constexpr uint32_t kDown = RECOMP_RUNTIME_UI_INPUT_DOWN, kAccept = RECOMP_RUNTIME_UI_INPUT_ACCEPT,
                   kOpen = RECOMP_RUNTIME_UI_INPUT_TOGGLE, kRight = RECOMP_RUNTIME_UI_INPUT_RIGHT;

// Exact pixels depend on both libraries. The ImGui version is the one compiled in, while
// SDL_GetVersion reports the SDL that is linked at run time.
bool goldens_apply() {
    SDL_version v;
    SDL_GetVersion(&v);
    return IMGUI_VERSION_NUM == 18600 && v.major == 2 && v.minor == 26 && v.patch == 5;
}

TEST(RuntimeUiImgui, FixedStatesMatchGoldens) {
    struct Case {
        const char* golden;
        int w, h;
        uint32_t layout;
        std::vector<uint32_t> inputs;
    };
    // The inputs walk from the section list: two kDown and kAccept enter Audio, the next kDown
    // selects the volume and kRight raises it.
    const Case cases[] = {
        {"imgui_sections_1920x1080", 1920, 1080, 0, {kOpen}},
        {"imgui_audio_volume_1920x1080", 1920, 1080, 0, {kOpen, kDown, kDown, kAccept, kDown, kRight}},
        {"imgui_graphics_640x480", 640, 480, 0, {kOpen, kDown, kAccept}},
        {"imgui_system_touch_720x1280", 720, 1280, RECOMP_RUNTIME_UI_LAYOUT_TOUCH, {kOpen, kDown, kDown, kDown, kAccept}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.golden);
        ImguiTestFrame frame(c.w, c.h);
        ASSERT_TRUE(frame.ok()) << SDL_GetError();
        ImguiMenu m(c.layout);
        for (uint32_t a : c.inputs) recomp_runtime_ui_handle_input(m.menu.get(), a, 1, 0);
        // ImGui needs earlier frames to settle window sizes, so the third picture is the one
        // compared.
        for (int i = 0; i < 3; ++i) frame.run([&] { recomp_runtime_ui_render_imgui(m.menu.get()); }, i == 2);
        // The check stands after the drawing, so other library versions still exercise the
        // renderer before the skip.
        if (!goldens_apply()) GTEST_SKIP() << "goldens belong to Dear ImGui 1.86 and SDL 2.26.5";
        expect_matches_golden_argb("ui", c.golden, frame.pixels(), static_cast<u32>(c.w), static_cast<u32>(c.h),
                                   frame.stride_words());
    }
}

TEST(RuntimeUiImgui, TouchLayoutIsTheSameEveryFrame) {
    ImguiTestFrame frame(720, 1280);
    ImguiMenu m(RECOMP_RUNTIME_UI_LAYOUT_TOUCH);
    m.input({kOpen});
    std::vector<std::vector<u32>> pictures;
    for (int i = 0; i < 3; ++i) {
        frame.run([&] { recomp_runtime_ui_render_imgui(m.menu.get()); }, true);
        // Each picture is copied out, since the next run draws over the frame's pixels. The stride
        // may exceed the width, so the size counts stride words.
        pictures.emplace_back(frame.pixels(), frame.pixels() + frame.stride_words() * 1280);
    }
    // The first picture is left out because ImGui may still be settling sizes in it.
    EXPECT_TRUE(pictures[1] == pictures[2]) << "the font scale must not feed back into the next frame";
}

TEST(RuntimeUiImgui, NothingWithoutAFrameOrDisplay) {
    // The menu is made before the frame on purpose: the first render call has to run while no
    // ImGui context exists.
    ImguiMenu m;
    m.input({kOpen});
    recomp_runtime_ui_render_imgui(m.menu.get());  // no context at all
    ImguiTestFrame frame(320, 240);
    recomp_runtime_ui_render_imgui(m.menu.get());  // context, but outside a frame
    frame.run([&] {
        // With an empty display the menu must return before it begins its window. No earlier call
        // in this context created one, so the lookup by name has to find nothing.
        ImGui::GetIO().DisplaySize = ImVec2(0, 0);
        recomp_runtime_ui_render_imgui(m.menu.get());
        EXPECT_EQ(ImGui::FindWindowByName("##recomp-runtime-ui"), nullptr);
    });
}

TEST(RuntimeUiImgui, StatusCountsDownByFrameTimeOnlyWhileDrawn) {
    ImguiMenu m;
    ImguiTestFrame frame(640, 480);
    recomp_runtime_ui_set_status(m.menu.get(), "Done");
    for (int i = 0; i < 10; ++i) frame.run([&] { recomp_runtime_ui_render_imgui(m.menu.get()); });
    // A new status holds 180 ticks, and ten frames with the menu closed must leave them all.
    EXPECT_EQ(m.menu->status_ticks, 180u) << "a closed menu does not count down";
    m.input({kOpen});
    ImGui::GetIO().DeltaTime = 1.0f / 120.0f;  // half a tick per frame: the fraction carries
    for (int i = 0; i < 10; ++i) frame.run([&] { recomp_runtime_ui_render_imgui(m.menu.get()); });
    // A tick is a sixtieth of a second, so ten frames of 1/120 take 5 ticks: 180 - 5 = 175.
    // Rounding each frame on its own would give 180 or 170.
    EXPECT_EQ(m.menu->status_ticks, 175u);
    ImGui::GetIO().DeltaTime = 10.0f;
    frame.run([&] { recomp_runtime_ui_render_imgui(m.menu.get()); });
    // Ten seconds are 600 ticks, far more than the 175 left; the unsigned count must stop at 0 and
    // not wrap around.
    EXPECT_EQ(m.menu->status_ticks, 0u);
}

// Pointer helpers over the one-column 640x480 layout.
struct PointerMenu : ImguiMenu {
    ImguiTestFrame frame{640, 480};

    void step() { frame.run([&] { recomp_runtime_ui_render_imgui(menu.get()); }); }
    // The pointer position reaches ImGui in the frame that follows, so hover may be read only
    // after step().
    void move_to(float x, float y) {
        frame.pointer(x, y);
        step();
    }
    void click(float x, float y) {
        move_to(x, y);
        // Press and release need a frame each for ImGui to see a click.
        frame.button(true);
        step();
        frame.button(false);
        step();
    }
    // The middle of the row showing entry index: the pointer sweeps down and hover selects it.
    float row_y(uint64_t index) {
        constexpr uint64_t kNone = ~uint64_t{0};
        float first = -1, last = -1;
        for (float y = 0; y < 480; y += 2) {
            // Clearing the selection before each move makes a match mean that hover chose the
            // entry in this very frame, not that it was selected earlier.
            menu->selected_entry = kNone;
            move_to(100, y);
            const bool over = menu->in_section && menu->selected_entry == index;
            if (over && first < 0) first = y;
            if (over) last = y;
            // The sweep ends at the first miss below the row. If hits run from y 120 to 158, the
            // result is 139.
            if (!over && first >= 0) break;
        }
        // Puts a real entry back in place of kNone; HoverDoesNotUndoKeyMoves counts on starting
        // from entry 0.
        menu->selected_entry = 0;
        if (first < 0) ADD_FAILURE() << "no row for entry " << index;
        return (first + last) / 2;
    }
    // The right end of the row at y: the last x, from the right, where the row itself is hovered.
    float row_right(float y) {
        move_to(100, y);
        const ImGuiID row = frame.hovered_id();
        // Going one pixel at a time gives the exact edge, which the edit field test needs for its
        // arithmetic. A widget lying over the row has its own id and is passed by.
        for (float x = 639; x > 100; x -= 1) {
            move_to(x, y);
            if (frame.hovered_id() == row) return x;
        }
        ADD_FAILURE() << "no row at y " << y;
        return 0;
    }
    // The x of the first widget, from the right, over the row at y that is not the row itself.
    float widget_x(float y) {
        move_to(100, y);
        const ImGuiID row = frame.hovered_id();
        for (float x = 620; x > 100; x -= 2) {
            move_to(x, y);
            const ImGuiID id = frame.hovered_id();
            // The id is 0 where nothing is hovered. Moving 4 pixels further left puts the click
            // inside the widget instead of on its edge.
            if (id != 0 && id != row) return x - 4;
        }
        ADD_FAILURE() << "no widget over the row at y " << y;
        return 0;
    }
};

TEST(RuntimeUiImguiPointer, HoverDoesNotUndoKeyMoves) {
    PointerMenu m;
    m.input({kOpen, kDown, kDown, kAccept});  // Audio: Audio, Volume
    const float y0 = m.row_y(0);
    m.move_to(100, y0);
    m.input({kDown});
    // Several frames with a still pointer would show hover taking the selection back to entry 0.
    for (int i = 0; i < 5; ++i) m.step();
    EXPECT_EQ(m.menu->selected_entry, 1u) << "the resting pointer leaves the key move alone";
    // One pixel within the same row is enough to count as a move.
    m.move_to(101, y0);
    EXPECT_EQ(m.menu->selected_entry, 0u) << "moving the pointer selects what it is over";
}

TEST(RuntimeUiImguiPointer, PlusStepsOnceAndToggleRowFlipsOnce) {
    PointerMenu m;
    m.input({kOpen, kDown, kDown, kAccept});
    const float volume_y = m.row_y(1);
    const float plus_x = m.widget_x(volume_y);
    // Drops what opening the menu and the scans reported, leaving just the click's calls.
    m.host.calls.clear();
    m.click(plus_x, volume_y);
    EXPECT_EQ(m.host.calls, (std::vector<std::string>{"set audio.volume 85", "changed"}));
    m.host.calls.clear();
    // The argument row_y(0) is evaluated first, so its sweep is over before the click moves the
    // pointer back to the row.
    m.click(100, m.row_y(0));
    EXPECT_EQ(m.host.calls, (std::vector<std::string>{"set audio.enabled 0", "changed"}));
}

TEST(RuntimeUiImguiPointer, EditFieldKeepsTypedTextAndEscapeCancels) {
    PointerMenu m;
    m.input({kOpen, kDown, kDown, kDown, kAccept});  // System
    // The row and its right end are measured before editing starts, because the field would then
    // cover part of the row and take the hover. With a right end of 600, the field spans 384 to
    // 584 and is clicked at 484.
    const float name_y = m.row_y(3);
    // The field covers 200 pixels ending 16 before the row's right end.
    const float field_x = m.row_right(name_y) - 16 - 100;
    m.click(100, name_y);
    ASSERT_TRUE(m.menu->editing_text);
    for (int i = 0; i < 3; ++i) m.step();  // the field takes the keyboard focus
    // A single Backspace has to empty the field, which works because the old text starts out
    // selected; the exact comparison below relies on it.
    m.frame.key(SDL_SCANCODE_BACKSPACE, true);
    m.step();
    m.frame.key(SDL_SCANCODE_BACKSPACE, false);
    m.frame.type("Bob");
    m.step();
    EXPECT_STREQ(m.menu->text_buffer, "Bob");
    m.click(field_x, name_y);
    EXPECT_TRUE(m.menu->editing_text) << "a click into the field keeps editing";
    // Clicking the field must neither restart the edit from the stored value nor drop what was
    // typed.
    EXPECT_STREQ(m.menu->text_buffer, "Bob");
    m.frame.key(SDL_SCANCODE_ESCAPE, true);
    m.step();
    m.frame.key(SDL_SCANCODE_ESCAPE, false);
    m.step();
    EXPECT_FALSE(m.menu->editing_text);
    // The host still holds the name from before the edit, so the typed text stayed in the menu's
    // buffer.
    EXPECT_EQ(m.host.texts["host.name"], "Ada") << "Escape commits nothing";
}

// The clicks climb from y 456 in steps of 4 and stop once the menu has closed, so the test does
// not depend on the button's exact height.
TEST(RuntimeUiImguiPointer, ResumeClosesTheMenu) {
    PointerMenu m;
    m.input({kOpen});
    // The Resume button sits at the footer's right end, inside the window's bottom padding.
    for (float y = 456; y > 300 && recomp_runtime_ui_is_open(m.menu.get()); y -= 4) m.click(590, y);
    EXPECT_FALSE(recomp_runtime_ui_is_open(m.menu.get()));
    // The last call must be the closing notice, so nothing may be reported to the host after it.
    EXPECT_EQ(m.host.calls.back(), "opened 0");
}

}  // namespace
}  // namespace vantle::test
