/*
 * Checks which theme a platform name selects and spot-checks some colours and sizes. theme_of()
 * turns a filled LauncherTheme back into a name by two of its colours, so NameRules can compare
 * plain strings.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "menu/launcher_theme.h"

namespace {

// Tells the themes apart by their signature hue and highlight (colours 7 and 10).
const char* theme_of(const char* name) {
    LauncherTheme t;
    launcher_theme_by_name(&t, name);
    struct Known {
        const char* name;
        float c7r, c10r;
    };
    static const Known kKnown[] = {{"gb", 0.545f, 0.604f},  {"gbc", 0.859f, 0.604f}, {"gba", 0.463f, 0.463f},
                                   {"genesis", 0.09f, 0.09f}, {"nds", 0.078f, 0.329f}, {"n64", 0.878f, 0.204f},
                                   {"nes", 0.898f, 0.898f}, {"ps2", 0.26f, 0.18f},    {"psx", 0.18f, 0.18f},
                                   {"cdi", 0.29f, 0.941f},  {"default", 0.604f, 0.604f}};
    // Both colours are needed: gb, gbc and default share 0.604 in colour 10. The comparison is
    // exact, so a retuned hue gives "?" until the table above is changed too.
    for (const Known& k : kKnown)
        if (t.color[7].r == k.c7r && t.color[10].r == k.c10r)
            return k.name;
    return "?";
}

// Most names match by their beginning in any letter case, so "gbx" is gb, and gba and gbc must be
// tried before gb. Two are stricter: ps2 needs exactly "ps2", with "PS2" and "ps2x" falling to
// psx, and cdi must be the whole word.
TEST(LauncherTheme, NameRules) {
    struct Case {
        const char* name;
        const char* theme;
    };
    const Case cases[] = {
        {"gba", "gba"},     {"GbAdvance", "gba"}, {"gbc", "gbc"},     {"GB", "gb"},       {"gbx", "gb"},
        {"Genesis", "genesis"}, {"NDS", "nds"},   {"n64", "n64"},     {"N64x", "n64"},    {"nes", "nes"},
        {"ps2", "ps2"},     {"ps2x", "psx"},      {"PS2", "psx"},     {"pS1", "psx"},     {"Ps", "psx"},
        {"cdi", "cdi"},     {"CDI", "cdi"},       {"cdix", "default"}, {"cd", "default"}, {"n6", "default"},
        {"snes", "default"}, {"", "default"},     {nullptr, "default"},
    };
    for (const Case& c : cases) EXPECT_STREQ(theme_of(c.name), c.theme) << (c.name ? c.name : "(null)");
}

TEST(LauncherTheme, GbaPaletteAndMetrics) {
    LauncherTheme t;
    launcher_theme_by_name(&t, "gba");
    EXPECT_FLOAT_EQ(t.color[10].r, 0.463f);
    EXPECT_FLOAT_EQ(t.color[10].g, 0.427f);
    EXPECT_FLOAT_EQ(t.color[10].b, 0.945f);
    EXPECT_FLOAT_EQ(t.color[8].b, 0.741f);
    EXPECT_FLOAT_EQ(t.color[16].a, 0.18f);
    EXPECT_FLOAT_EQ(t.row_height, 44.0f);
    EXPECT_FLOAT_EQ(t.spacing[3], 24.0f);
    EXPECT_FLOAT_EQ(t.corner_radius_large, 14.0f);
    EXPECT_EQ(t.flag2, 0);
    // The same struct is filled again, so each call must overwrite the previous theme.
    launcher_theme_by_name(&t, "ps2");
    EXPECT_FLOAT_EQ(t.color[2].a, 0.94f);
    EXPECT_EQ(t.flag1, 1);
    launcher_theme_by_name(&t, "cdi");
    EXPECT_FLOAT_EQ(t.color[15].r, t.color[10].r);
    // Derived shades stay lighter than the background.
    for (int c = 1; c <= 6; ++c) EXPECT_GT(t.color[c].r + t.color[c].g + t.color[c].b, t.color[0].r + t.color[0].g + t.color[0].b);
}

}  // namespace
