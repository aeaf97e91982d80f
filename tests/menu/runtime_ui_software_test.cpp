/*
 * Renders the runtime menu into plain ARGB pixel buffers, with no window, and checks the pixels.
 * One test drives a fresh menu through a list of inputs, draws it over a checker pattern and
 * compares the result with a stored golden image. Another shows which render calls must write
 * nothing, and a third checks text drawing on a bare canvas. The menu tests share a fixture that
 * owns the host, the extra items and the menu, which has to be created last and destroyed first.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "support/golden_png.h"
#include "menu/menu_test_host.h"
#include "menu/menu_canvas.h"
#include "menu/runtime_ui.h"

namespace vantle::test {
namespace {

using MenuPtr = std::unique_ptr<RecompRuntimeUi, decltype(&recomp_runtime_ui_destroy)>;

// This program's catalogue with a host text item, values set, as the session would show it.
struct SoftwareMenu {
    MenuTestHost host;
    RecompRuntimeUiItem extras[2] = {make_item("host.name", "System", RECOMP_RUNTIME_UI_TEXT),
                                     make_item("host.deep", "System/Tools", RECOMP_RUNTIME_UI_TOGGLE)};
    // Declared after the host and the extras, so it is destroyed before the data it was created
    // from. The deleter is a plain function pointer, which has to be given here; the later reset
    // keeps it.
    MenuPtr menu{nullptr, recomp_runtime_ui_destroy};

    SoftwareMenu() {
        RecompRuntimeUiStandardConfig sc{};
        sc.base = host.config(nullptr, 0);
        sc.base.heading = "Varnhollow";
        sc.base.subtitle = "v1";
        sc.catalogue_flags = 0x7C33 | 0x100 | 0x200 | 0x200000;
        sc.extra_items = extras;
        sc.extra_item_count = 2;
        // The labels are set after the config took the address of extras, which works because it
        // points at this member array and the menu is not created until the end.
        extras[0].label = "Player name";
        extras[1].label = "Deep option";
        host.values = {{"display.fullscreen", 1}, {"display.window_scale", 3}, {"graphics.integer_scale", 1},
                       {"graphics.linear_filter", 0}, {"graphics.color_correction", 1}, {"audio.enabled", 1},
                       {"audio.volume", 80}, {"system.state_slot", 2}};
        host.texts = {{"host.name", "Ada"}};
        menu.reset(recomp_runtime_ui_create_standard(&sc));
    }
};

// Squares of 8 pixels: at (8,0) the sum 1 + 0 is odd and gives the first colour, at (8,8) it is 2
// and gives the second. A patterned background makes pixels the menu covers, blends or leaves
// alone distinguishable.
std::vector<uint32_t> checker(int w, int h) {
    std::vector<uint32_t> px(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) px[static_cast<size_t>(y) * w + x] = ((x / 8 + y / 8) & 1) ? 0xFF3060A0u : 0xFF80C040u;
    return px;
}

void press(RecompRuntimeUi* m, uint32_t a) { recomp_runtime_ui_handle_input(m, a, 1, 0); }

TEST(RuntimeUiSoftware, FixedStatesMatchGoldens) {
    struct Case {
        const char* golden;
        int w, h;
        std::vector<uint32_t> inputs;
        const char* toast_title;
        const char* toast_body;
    };
    using I = std::vector<uint32_t>;
    // An empty input list leaves the menu closed, so the last case draws the toast alone. A null
    // toast title means no toast is set.
    const Case cases[] = {
        {"menu_sections_240x160", 240, 160, I{0}, nullptr, nullptr},
        // System has six rows; selecting the last (the Tools folder) scrolls the list by one.
        {"menu_system_scrolled_240x160", 240, 160, I{0, 2, 6, 2}, nullptr, nullptr},
        {"menu_graphics_saved_240x160", 240, 160, I{0, 3, 6, 2, 2, 5}, nullptr, nullptr},
        {"menu_system_folder_480x448", 480, 448, I{0, 2, 6, 2, 6}, "Saved", "Slot 2\nwritten"},
        {"menu_closed_toast_240x160", 240, 160, I{}, "Notice", "one\ntwo\nthree\nfour\nfive\nsix\nseven\neight\nnine\nten"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.golden);
        // A new menu for each case, so no selection, scroll position or toast carries over from
        // the one before.
        SoftwareMenu m;
        ASSERT_TRUE(m.menu);
        for (uint32_t a : c.inputs) press(m.menu.get(), a);
        if (c.toast_title) recomp_runtime_ui_set_toast(m.menu.get(), c.toast_title, c.toast_body);
        std::vector<uint32_t> px = checker(c.w, c.h);
        recomp_runtime_ui_render_argb8888(m.menu.get(), px.data(), c.w, c.h, c.w * 4);
        expect_matches_golden_argb("menu", c.golden, px.data(), c.w, c.h);
    }
}

TEST(RuntimeUiSoftware, LeavesTheBufferAlone) {
    SoftwareMenu m;
    const std::vector<uint32_t> before = checker(240, 160);
    std::vector<uint32_t> px = before;
    recomp_runtime_ui_render_argb8888(m.menu.get(), px.data(), 240, 160, 240 * 4);
    EXPECT_EQ(px, before) << "closed, no toast";
    recomp_runtime_ui_open(m.menu.get());
    // A row of 240 pixels needs 960 bytes and this stride gives 956, so nothing may be drawn
    // although the menu is open.
    recomp_runtime_ui_render_argb8888(m.menu.get(), px.data(), 240, 160, 239 * 4);
    EXPECT_EQ(px, before) << "stride short of the width";
    recomp_runtime_ui_render_argb8888(m.menu.get(), px.data(), 0, 160, 240 * 4);
    recomp_runtime_ui_render_argb8888(m.menu.get(), nullptr, 240, 160, 240 * 4);
    EXPECT_EQ(px, before);
    // A wider stride leaves the padding untouched.
    std::vector<uint32_t> padded(250 * 160, 0x12345678u);
    recomp_runtime_ui_render_argb8888(m.menu.get(), padded.data(), 240, 160, 250 * 4);
    for (int y = 0; y < 160; ++y)
        for (int x = 240; x < 250; ++x) ASSERT_EQ(padded[y * 250 + x], 0x12345678u);
}

TEST(RuntimeUiSoftware, FontRules) {
    std::vector<uint32_t> a(40 * 10, 0), b(40 * 10, 0);
    const menu::Canvas ca{a.data(), 40, 10, 160, 1}, cb{b.data(), 40, 10, 160, 1};
    const menu::Rgba8 white{255, 255, 255, 255};
    EXPECT_EQ(menu::draw_text(ca, 0, 0, "ab", white, 40), 12);
    // The literal is split before B because a hex escape takes in every hex digit that follows,
    // and B is one.
    menu::draw_text(cb, 0, 0, "A\x80\xff" "B", white, 40);
    EXPECT_EQ(a, b) << "lower case draws capitals; bytes of 128 and more take no space";
    EXPECT_EQ(menu::text_width(ca, "A\x90" "B"), 12);
    EXPECT_EQ(menu::glyph_bits('@'), menu::glyph_bits('~')) << "unsupported marks use the fallback";
    EXPECT_EQ(menu::glyph_bits('"'), menu::glyph_bits('\t'));
    // Each character advances 6 pixels: two end at 12, a third would pass the limit of 16. This
    // draws into the first buffer again, so it has to come after the comparison of the two.
    EXPECT_EQ(menu::draw_text(ca, 0, 0, "ABCDEFGH", white, 16), 12) << "stops before crossing the limit";
}

}  // namespace
}  // namespace vantle::test
