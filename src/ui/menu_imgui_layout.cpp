/*
 * Derives one scale factor from the display and multiplies the theme's metrics by it. Touch takes
 * the factor from a finger-sized row and leaves s at 1; the normal layout uses the short side over
 * 720.
 */
#include "ui/menu_imgui_layout.h"

#include <algorithm>

namespace vantle {

MenuImguiLayout menu_imgui_layout(const LauncherTheme& theme, float display_w, float display_h, bool touch) {
    MenuImguiLayout l;
    l.touch = touch;
    l.m = std::min(display_w, display_h);
    float factor = 1;
    if (touch) {
        // Rows a finger can hit: 8.5 % of the short side, within 92..124 pixels.
        const float row = std::clamp(0.085f * l.m, 92.0f, 124.0f);
        factor = row / theme.row_height;
        // The margin is 5 % of the short side but at least 40 pixels: 1080 gives 54, 720 gives 40.
        const float margin = 0.025f * l.m > 20.0f ? 0.05f * l.m : 40.0f;
        l.window_w = display_w - margin;
        l.window_h = display_h - margin;
        l.two_column_threshold = 900;
    } else {
        // Kept within 1 to 3: a short side of 600 gives 1, 1440 gives 2.
        l.s = l.m / 720.0f;
        if (l.s <= 1.0f) l.s = 1.0f;
        l.s = std::min(l.s, 3.0f);
        factor = l.s;
        l.window_w = std::min(display_w - 48 * l.s, 780 * l.s);
        l.window_h = std::min(display_h - 48 * l.s, 680 * l.s);
        l.two_column_threshold = 640 * l.s;
    }
    l.spacing1 = theme.spacing[1] * factor;
    l.spacing2 = theme.spacing[2] * factor;
    l.spacing3 = theme.spacing[3] * factor;
    l.radius_small = theme.corner_radius_small * factor;
    l.radius_large = theme.corner_radius_large * factor;
    l.row_height = theme.row_height * factor;
    l.sections_width = touch ? std::clamp(0.2f * l.window_w, 280.0f, 520.0f) : 190 * l.s;
    return l;
}

}  // namespace vantle
