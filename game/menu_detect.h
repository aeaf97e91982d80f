// Finds the game's menu on the screen from the display registers, palette and video memory:
// the lines of warm-coloured text in the top text background and which of them is highlighted.
#pragma once

#include <vector>

#include "common/types.h"

namespace gba {
class GbaBus;
}

namespace qel {

struct MenuLine {
    s32 top = 0, bottom = 0, left = 0, right = 0, brightness = 0;
};

struct MenuScreen {
    bool screen = false;  // a screen the menu mouse works on (not the city view, not blanked)
    std::vector<MenuLine> lines;
    int selected = -1;
};

// Detects again only when a byte it reads changed since the last detection.
MenuScreen detect_menu(gba::GbaBus& bus);
// The screen rule alone: all the menu mouse needs while no pointer is over the picture.
bool menu_screen(u16 dispcnt);

// The two rules after the lines are found: the longest evenly spaced run, and the line that
// outshines every other by more than 4 (-1 when none does).
std::vector<MenuLine> menu_run(const std::vector<MenuLine>& candidates);
int selected_line(const std::vector<MenuLine>& lines);

// The weights of the last detection's background, 160 rows of 240.
const u8* menu_weights();

}  // namespace qel
