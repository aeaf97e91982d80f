/* Colour themes of the settings menu, chosen by console name. Both menu renderers colour the
 * menu with one of these palettes; the metrics are the same in every theme. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct LauncherColor {
    float r, g, b, a;
} LauncherColor;

typedef struct LauncherTheme {
    /* 0 window background, 2 panel, 3 hovered row, 4 button, 5 selected row, 6 borders,
     * 7 signature hue, 8 pressed, 10 highlight, 11 text, 12 dim text; 1, 9, 13-16 unused here */
    LauncherColor color[17];
    float spacing[4]; /* 4, 8, 16, 24 */
    float corner_radius_small;
    float corner_radius_large;
    float row_height;
    float metric[4]; /* metrics 7 to 10 */
    int32_t flag1;
    int32_t flag2;
} LauncherTheme;

/* Fills the whole record; a null or unknown name gives the default palette. */
void launcher_theme_by_name(LauncherTheme* out, const char* name);

#ifdef __cplusplus
}
#endif
