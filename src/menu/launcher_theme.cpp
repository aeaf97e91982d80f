// The eleven palettes and the name rule that picks one. "gba" and the default palette are given
// whole; the others are built from their key colours: the background shades lift colour 0 the
// way the "gba" shades lift its own, keeping the theme's hue, and the pressed colour darkens the
// signature hue.
#include "menu/launcher_theme.h"

#include <array>

namespace {

using Rgb = std::array<float, 3>;

struct KeyColours {
    Rgb c0, c7, c10, c11, c12;
    bool dark_contrast;  // colour 9 near black instead of white
    int32_t flag1, flag2;
};

enum ThemeIndex { kGb, kGbc, kGba, kGenesis, kNds, kN64, kNes, kPsx, kPs2, kCdi, kDefault, kThemeCount };

constexpr KeyColours kKeys[kThemeCount] = {
    {{0.043f, 0.055f, 0.031f}, {0.545f, 0.675f, 0.059f}, {0.604f, 0.361f, 1.0f}, {0.914f, 0.929f, 0.878f},
     {0.545f, 0.573f, 0.475f}, true, 0, 0},
    {{0.055f, 0.039f, 0.063f}, {0.859f, 0.239f, 0.616f}, {0.604f, 0.361f, 1.0f}, {0.937f, 0.918f, 0.945f},
     {0.596f, 0.541f, 0.62f}, false, 0, 0},
    {{0.047f, 0.043f, 0.09f}, {0.463f, 0.427f, 0.945f}, {0.463f, 0.427f, 0.945f}, {0.922f, 0.918f, 0.957f},
     {0.525f, 0.51f, 0.647f}, false, 0, 0},
    {{0.035f, 0.047f, 0.075f}, {0.09f, 0.635f, 0.902f}, {0.09f, 0.635f, 0.902f}, {0.914f, 0.929f, 0.961f},
     {0.498f, 0.545f, 0.643f}, false, 0, 1},
    {{0.035f, 0.043f, 0.055f}, {0.078f, 0.788f, 0.886f}, {0.329f, 0.573f, 0.929f}, {0.925f, 0.941f, 0.957f},
     {0.557f, 0.596f, 0.639f}, true, 0, 0},
    {{0.075f, 0.078f, 0.086f}, {0.878f, 0.227f, 0.184f}, {0.204f, 0.451f, 0.878f}, {0.929f, 0.933f, 0.945f},
     {0.541f, 0.557f, 0.596f}, false, 0, 0},
    {{0.051f, 0.055f, 0.063f}, {0.898f, 0.196f, 0.153f}, {0.898f, 0.196f, 0.153f}, {0.925f, 0.925f, 0.933f},
     {0.541f, 0.557f, 0.588f}, false, 0, 1},
    {{0.039f, 0.047f, 0.078f}, {0.18f, 0.49f, 1.0f}, {0.18f, 0.49f, 1.0f}, {0.91f, 0.925f, 0.961f},
     {0.494f, 0.541f, 0.639f}, false, 0, 0},
    {{0.012f, 0.028f, 0.075f}, {0.26f, 0.58f, 1.0f}, {0.18f, 0.49f, 1.0f}, {0.94f, 0.96f, 1.0f},
     {0.66f, 0.76f, 0.9f}, false, 1, 0},
    {{0.025f, 0.043f, 0.059f}, {0.29f, 0.855f, 0.784f}, {0.941f, 0.757f, 0.388f}, {0.937f, 0.957f, 0.949f},
     {0.58f, 0.694f, 0.706f}, true, 0, 0},
    {{0.039f, 0.051f, 0.086f}, {0.604f, 0.361f, 1.0f}, {0.604f, 0.361f, 1.0f}, {0.925f, 0.933f, 0.965f},
     {0.529f, 0.565f, 0.659f}, false, 0, 1},
};

// Colours 1 to 6 and 8 of the two palettes given whole.
constexpr Rgb kGbaShades[7] = {{0.082f, 0.075f, 0.145f}, {0.094f, 0.086f, 0.165f}, {0.145f, 0.133f, 0.247f},
                               {0.118f, 0.11f, 0.2f},    {0.161f, 0.149f, 0.271f}, {0.204f, 0.188f, 0.325f},
                               {0.325f, 0.29f, 0.741f}};
constexpr Rgb kDefaultShades[7] = {{0.071f, 0.09f, 0.145f},  {0.078f, 0.102f, 0.157f}, {0.125f, 0.165f, 0.243f},
                                   {0.106f, 0.137f, 0.208f}, {0.145f, 0.188f, 0.278f}, {0.169f, 0.208f, 0.314f},
                                   {0.431f, 0.247f, 0.812f}};

constexpr Rgb kGreen = {0.275f, 0.89f, 0.608f};
constexpr Rgb kOrange = {0.961f, 0.698f, 0.235f};
constexpr Rgb kCyan = {0.22f, 0.882f, 0.902f};

LauncherColor opaque(const Rgb& c) { return LauncherColor{c[0], c[1], c[2], 1.0f}; }

// Background shade k (1..6) lifted from c0 as "gba" lifts its own background, per channel in
// proportion to the channel, so the hue stays the theme's.
Rgb lifted_shade(const Rgb& c0, int k) {
    const Rgb& base = kKeys[kGba].c0;
    const Rgb& shade = kGbaShades[k - 1];
    Rgb out{};
    for (int i = 0; i < 3; ++i) out[i] = c0[i] + (shade[i] - base[i]) * (c0[i] + 0.05f) / (base[i] + 0.05f);
    return out;
}

void build(LauncherTheme& t, int index) {
    const KeyColours& k = kKeys[index];
    const Rgb* whole = index == kGba ? kGbaShades : index == kDefault ? kDefaultShades : nullptr;
    t.color[0] = opaque(k.c0);
    for (int c = 1; c <= 6; ++c) t.color[c] = opaque(whole ? whole[c - 1] : lifted_shade(k.c0, c));
    t.color[7] = opaque(k.c7);
    t.color[8] = opaque(whole ? whole[6] : Rgb{k.c7[0] * 0.7f, k.c7[1] * 0.7f, k.c7[2] * 0.7f});
    t.color[9] = opaque(k.dark_contrast ? k.c0 : Rgb{1.0f, 1.0f, 1.0f});
    t.color[10] = opaque(k.c10);
    t.color[11] = opaque(k.c11);
    t.color[12] = opaque(k.c12);
    t.color[13] = opaque(kGreen);
    t.color[14] = opaque(kOrange);
    t.color[15] = opaque(index == kCdi ? k.c10 : kCyan);
    t.color[16] = LauncherColor{0.0f, 0.0f, 0.0f, 0.18f};
    if (index == kPs2) {
        t.color[2].a = 0.94f;
        t.color[3].a = 0.97f;
        t.color[6].a = 0.72f;
    }
    t.spacing[0] = 4;
    t.spacing[1] = 8;
    t.spacing[2] = 16;
    t.spacing[3] = 24;
    t.corner_radius_small = 6;
    t.corner_radius_large = 14;
    t.row_height = 44;
    t.metric[0] = 18;
    t.metric[1] = 34;
    t.metric[2] = 13;
    t.metric[3] = 2.5f;
    t.flag1 = k.flag1;
    t.flag2 = k.flag2;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only the first three characters count (and the terminator after them for "ps2" and "cdi").
int theme_index(const char* name) {
    if (!name || !name[0]) return kDefault;
    const char c0 = name[0], c1 = name[1], c2 = c1 ? name[2] : 0, c3 = c2 ? name[3] : 0;
    const char l0 = lower(c0), l1 = lower(c1), l2 = lower(c2);
    if (l0 == 'g' && l1 == 'b') return l2 == 'a' ? kGba : l2 == 'c' ? kGbc : kGb;
    if (l0 == 'g' && l1 == 'e') return kGenesis;
    if (l0 == 'n' && l1 == 'd' && l2 == 's') return kNds;
    if (l0 == 'n' && c1 == '6' && c2 == '4') return kN64;
    if (l0 == 'n' && l1 == 'e' && l2 == 's') return kNes;
    if (c0 == 'p' && c1 == 's' && c2 == '2' && c3 == 0) return kPs2;
    if (l0 == 'p' && l1 == 's') return kPsx;
    if (l0 == 'c' && l1 == 'd' && l2 == 'i' && c3 == 0) return kCdi;
    return kDefault;
}

}  // namespace

extern "C" void launcher_theme_by_name(LauncherTheme* out, const char* name) {
    if (!out) return;
    *out = LauncherTheme{};
    build(*out, theme_index(name));
}
