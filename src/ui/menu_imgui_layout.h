// Where the ImGui menu goes and how big it is, from the display size and the layout flag: the
// scale, the scaled theme metrics, the window size and whether sections get their own column.
// Pure arithmetic, so the numbers can be checked without a frame.
#pragma once

#include "menu/launcher_theme.h"

namespace vantle {

struct MenuImguiLayout {
    bool touch = false;
    float m = 0;  // the shorter display side
    float s = 1;  // scale of the normal layout (1 in the touch layout)
    float spacing1 = 8, spacing2 = 16, spacing3 = 24;
    float radius_small = 6, radius_large = 14;
    float row_height = 44;
    float window_w = 0, window_h = 0;
    float two_column_threshold = 0;
    float sections_width = 0;  // left column in the two-column view

    bool two_columns() const { return window_w >= two_column_threshold; }
};

MenuImguiLayout menu_imgui_layout(const LauncherTheme& theme, float display_w, float display_h, bool touch);

}  // namespace vantle
