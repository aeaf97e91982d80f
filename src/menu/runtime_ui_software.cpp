// The software menu renderer: the open menu (or only its toast) drawn with the canvas
// primitives into a caller's 32-bit buffer, for hosts without a user-interface library. It takes
// no pointer input and offers no text entry; it counts the status line down one tick per call.
#include <cstring>

#include "menu/launcher_theme.h"
#include "menu/menu_canvas.h"
#include "menu/runtime_ui_internal.h"

namespace vantle::menu {
namespace {

// Paints one frame from the menu object's current state. A whole-number scale taken from the
// canvas height multiplies the layout's distances. The backdrop and panel go first, then the
// title, whose returned shift decides where the rows begin, then the footer and status line. The
// toast comes last so that it lies over an open menu. No scroll position is stored: the rows work
// it out from the selection.
constexpr const char* kDefaultHint = "UP/DOWN SELECT  LEFT/RIGHT CHANGE  ENTER ACCEPT";
constexpr const char* kFolderHint = "ENTER OPEN  ESC BACK";
constexpr int kMaxToastLines = 8;

// Testing for "not greater than zero" also sends NaN to 0, which a plain v <= 0 test would let
// through to the cast. Fractions are cut, so 0.5 gives 127.
uint8_t byte_of(float v) {
    if (!(v > 0.0f)) return 0;
    return v >= 1.0f ? 255 : static_cast<uint8_t>(v * 255.0f);
}

Rgba8 colour(const LauncherTheme& t, int index, int alpha = 255) {
    const LauncherColor& c = t.color[index];
    return Rgba8{byte_of(c.r), byte_of(c.g), byte_of(c.b), static_cast<uint8_t>(alpha)};
}

int scaled_alpha(int alpha, float factor) { return static_cast<int>(static_cast<float>(alpha) * factor); }

struct Panel {
    int32_t x, y, w, h;
    int32_t left, right;  // inner margins
};

void draw_right(const Canvas& c, int32_t right, int32_t y, const char* text, Rgba8 col) {
    draw_text(c, right - text_width(c, text), y, text, col, right);
}

// Heading and second text; returns how far the rest moves down when they do not share a line.
int32_t draw_title(const Canvas& c, const RecompRuntimeUi& menu, const LauncherTheme& t, const Panel& p) {
    const int32_t s = c.scale;
    const char* heading = menu.config.heading ? menu.config.heading : "Settings";
    char page[256];
    const char* second = menu.config.subtitle ? menu.config.subtitle : "";
    if (menu.in_section && menu.folder_depth > 0) {
        recomp_runtime_ui_page_title(&menu, page, sizeof page);
        second = page;
    }
    draw_text(c, p.left, 14 * s, heading, colour(t, 10), p.right);
    int32_t shift = 0;
    if (second[0]) {
        // The two texts share a line if they fit with a gap of 4 units. At scale 1 with a 228
        // pixel text area, widths 100 and 130 need 234, so the second text, the rule and the rows
        // move down by 10.
        if (text_width(c, heading) + 4 * s + text_width(c, second) > p.right - p.left) shift = 10 * s;
        draw_right(c, p.right, 14 * s + shift, second, colour(t, 12));
    }
    rect(c, p.left, 30 * s + shift, p.right - p.left, s, colour(t, 6));
    return shift;
}

void draw_rows(const Canvas& c, RecompRuntimeUi& menu, const LauncherTheme& t, const Panel& p, int32_t first_y) {
    const int32_t s = c.scale, pitch = 15 * s;
    int32_t visible = (c.height - 34 * s - first_y) / pitch;
    // A short canvas can make the division give zero or less; a negative count would turn into a
    // huge unsigned value in the scroll calculation below.
    if (visible < 1) visible = 1;
    const uint64_t count = recomp_runtime_ui_view_row_count(&menu);
    const uint64_t selected = recomp_runtime_ui_view_selected_row(&menu);
    // Scrolls just far enough to put the selection on the last visible line: with 10 lines, row 9
    // gives top 0 and row 12 gives top 3.
    const uint64_t top = selected >= static_cast<uint64_t>(visible) ? selected - static_cast<uint64_t>(visible) + 1 : 0;
    for (int32_t line = 0; line < visible && top + static_cast<uint64_t>(line) < count; ++line) {
        const uint64_t index = top + static_cast<uint64_t>(line);
        RecompRuntimeUiRow row;
        if (!recomp_runtime_ui_view_row(&menu, index, &row)) break;
        const int32_t y = first_y + line * pitch;
        const bool is_selected = index == selected;
        if (is_selected) rect(c, p.x + 4 * s, y - 3 * s, p.w - 8 * s, 15 * s, colour(t, 5));
        if (!row.item) {
            draw_text(c, p.left, y, row.label, colour(t, is_selected ? 11 : 12), p.right - 5 * s);
            draw_text(c, p.right - 5 * s, y, ">", colour(t, is_selected ? 10 : 12), p.right);
            continue;
        }
        // A disabled row still gets the selection bar but keeps the dim text colours.
        const bool lit = is_selected && row.enabled;
        const int32_t value_x = p.right - text_width(c, row.value);
        draw_text(c, p.left, y, row.label, colour(t, lit ? 11 : 12), value_x - 8 * s);
        draw_text(c, value_x, y, row.value, colour(t, lit ? 10 : 12), p.right);
    }
}

// An empty page has no entry at the selection and gets the default hint, as does an item whose
// help is null or empty.
const char* footer_hint(const RecompRuntimeUi& menu) {
    if (!menu.in_section) return kDefaultHint;
    PageEntry e;
    if (!page_entry_at(menu, menu.selected_entry, e)) return kDefaultHint;
    if (!e.item) return kFolderHint;
    return e.item->help && e.item->help[0] ? e.item->help : kDefaultHint;
}

void draw_menu(const Canvas& c, RecompRuntimeUi& menu, const LauncherTheme& t) {
    const int32_t s = c.scale;
    // A backdrop_dim of 150/255 maps to alpha 130, and 1.0 to 221; the added half rounds. The cap
    // keeps the conversion to a byte in range, since values above about 1.15 would pass 255.
    float dim_alpha = 130.0f * menu.backdrop_dim / (150.0f / 255.0f) + 0.5f;
    if (dim_alpha > 255.0f) dim_alpha = 255.0f;
    rect(c, 0, 0, c.width, c.height, Rgba8{0, 0, 0, static_cast<uint8_t>(dim_alpha)});

    Panel p{};
    p.w = 244 * s < c.width - 12 * s ? 244 * s : c.width - 12 * s;
    p.x = (c.width - p.w) / 2;
    p.y = 6 * s;
    p.h = c.height - 12 * s;
    p.left = p.x + 8 * s;
    p.right = p.x + p.w - 8 * s;
    rect(c, p.x, p.y, p.w, p.h, colour(t, 2, scaled_alpha(238, menu.panel_opacity)));
    outline(c, p.x, p.y, p.w, p.h, s, colour(t, 10));

    const int32_t shift = draw_title(c, menu, t, p);
    draw_rows(c, menu, t, p, 38 * s + shift);

    rect(c, p.left, c.height - 38 * s, p.right - p.left, s, colour(t, 6));
    draw_text(c, p.left, c.height - 31 * s, footer_hint(menu), colour(t, 12), p.right);
    // Reached only with the menu open, so frames that show just a toast leave the countdown where
    // it is.
    if (menu.status_ticks != 0) {
        draw_right(c, p.right, c.height - 18 * s, menu.status_text, colour(t, 10));
        --menu.status_ticks;
    }
}

// Title, then the body's lines (a final empty part adds none), at most eight in all.
int split_toast(const RecompRuntimeUi& menu, const char* (&starts)[kMaxToastLines], int (&lengths)[kMaxToastLines]) {
    int n = 0;
    if (menu.toast_title[0]) {
        starts[n] = menu.toast_title;
        lengths[n++] = static_cast<int>(std::strlen(menu.toast_title));
    }
    // Lines point into the menu's own buffer and end without a terminator, hence the separate
    // lengths. "a\n\nb" gives three lines, the middle one empty, while "a\n" gives one.
    const char* p = menu.toast_body;
    while (*p && n < kMaxToastLines) {
        const char* end = std::strchr(p, '\n');
        const int len = end ? static_cast<int>(end - p) : static_cast<int>(std::strlen(p));
        starts[n] = p;
        lengths[n++] = len;
        if (!end) break;
        p = end + 1;
    }
    return n;
}

void draw_toast(const Canvas& c, const RecompRuntimeUi& menu, const LauncherTheme& t) {
    const char* starts[kMaxToastLines];
    int lengths[kMaxToastLines];
    const int lines = split_toast(menu, starts, lengths);
    if (lines == 0) return;
    const int32_t s = c.scale;
    // As large as toast_body, so a line of 319 characters and its terminator fit.
    char line[320];
    int32_t widest = 0;
    for (int i = 0; i < lines; ++i) {
        std::memcpy(line, starts[i], static_cast<size_t>(lengths[i]));
        line[lengths[i]] = 0;
        const int32_t w = text_width(c, line);
        if (w > widest) widest = w;
    }
    const int32_t w = widest + 8 * s < c.width - 2 * s ? widest + 8 * s : c.width - 2 * s;
    const int32_t x = (c.width - w) / 2, y = 4 * s, h = lines * 9 * s + 6 * s;
    rect(c, x, y, w, h, colour(t, 2, scaled_alpha(230, menu.panel_opacity)));
    outline(c, x, y, w, h, s / 2 > 1 ? s / 2 : 1, colour(t, 10));
    const bool titled = menu.toast_title[0] != 0;
    for (int i = 0; i < lines; ++i) {
        std::memcpy(line, starts[i], static_cast<size_t>(lengths[i]));
        line[lengths[i]] = 0;
        draw_text(c, x + 4 * s, 8 * s + 9 * s * i, line, colour(t, titled && i == 0 ? 10 : 11), x + w - 4 * s);
    }
}

}  // namespace
}  // namespace vantle::menu

using namespace vantle::menu;

extern "C" void recomp_runtime_ui_render_argb8888(RecompRuntimeUi* menu, uint32_t* pixels, int32_t width,
                                                  int32_t height, int32_t stride) {
    // The stride is in bytes; the 64-bit product keeps width * 4 from overflowing for huge widths.
    if (!menu || !pixels || width < 1 || height < 1 || int64_t{stride} < int64_t{width} * 4) return;
    if (!menu->open && !recomp_runtime_ui_toast_visible(menu)) return;
    // A height of 448 gives scale 2, 720 gives 3, and anything below 224 stays at 1 rather than 0.
    const Canvas canvas{pixels, width, height, stride, height >= 224 ? height / 224 : 1};
    LauncherTheme theme;
    launcher_theme_by_name(&theme, menu->config.theme);
    if (menu->open) draw_menu(canvas, *menu, theme);
    draw_toast(canvas, *menu, theme);
}
