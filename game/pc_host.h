// What the PC controls and the menu mouse ask of the host (SDL in the program); tests replace
// the entries.
#pragma once

#include "common/types.h"

namespace qel {

struct PcPointer {
    bool focus = false;  // some window has the mouse focus
    int x = 0, y = 0;    // in the window
    int width = 0, height = 0;
    bool left = false, right = false;
};

struct PcHost {
    bool (*video_running)();
    // The flags of the window with keyboard focus; false when no window has it.
    bool (*keyboard_focus)(u32* window_flags);
    bool (*key_down)(int scancode);
    void (*pointer)(PcPointer* out);
    void (*show_cursor)(bool shown);
    // Installs the host's mouse-wheel event watch.
    void (*watch_wheel)();
};

// The console pixel under the pointer: the window shows the 240 x 160 picture at the largest
// scale that fits, centred; positions in the bars lie outside 0..239 and 0..159.
bool console_position(const PcPointer& pointer, int* x, int* y);

PcHost& pc_host();
PcHost sdl_pc_host();

// The window flags the display-mode rule reads.
inline constexpr u32 kWindowFullscreen = 0x00000001u;
inline constexpr u32 kWindowDesktopFullscreen = 0x00001000u | 0x00000001u;

}  // namespace qel
