/*
 * Answers questions about window, keyboard and mouse through a table of function pointers filled
 * from SDL. pc_host hands out one shared table by reference, so a replaced entry is used from the
 * next call through it. console_position works only on the pointer record it is given and asks SDL
 * nothing.
 */
#include "pc_host.h"

#include <SDL.h>

#include <algorithm>

namespace qel {

// The wheel watch forwards vertical notches to the menu mouse.
int wheel_watch(void*, SDL_Event* event);

namespace {

bool video_running() { return SDL_WasInit(SDL_INIT_VIDEO) != 0; }

bool keyboard_focus(u32* flags) {
    SDL_Window* window = SDL_GetKeyboardFocus();
    if (window == nullptr) return false;
    *flags = SDL_GetWindowFlags(window);
    return true;
}

bool key_down(int scancode) {
    int count = 0;
    const Uint8* state = SDL_GetKeyboardState(&count);
    return state != nullptr && scancode >= 0 && scancode < count && state[scancode] != 0;
}

void pointer(PcPointer* out) {
    *out = PcPointer{};
    const Uint32 buttons = SDL_GetMouseState(&out->x, &out->y);
    out->left = (buttons & SDL_BUTTON(SDL_BUTTON_LEFT)) != 0;
    out->right = (buttons & SDL_BUTTON(SDL_BUTTON_RIGHT)) != 0;
    SDL_Window* window = SDL_GetMouseFocus();
    // Without mouse focus the size stays 0 x 0 and `focus` false, so console_position rejects the
    // record.
    if (window == nullptr) return;
    out->focus = true;
    SDL_GetWindowSize(window, &out->width, &out->height);
}

void show_cursor(bool shown) { SDL_ShowCursor(shown ? SDL_ENABLE : SDL_DISABLE); }

void watch_wheel() { SDL_AddEventWatch(wheel_watch, nullptr); }

}  // namespace

bool console_position(const PcPointer& p, int* x, int* y) {
    if (!p.focus || p.width <= 0 || p.height <= 0) return false;
    // The smaller ratio makes the whole picture fit. In a 960 x 540 window it is min(3.375, 4) =
    // 3.375, the picture is 810 wide with bars of 75, and x = 480 maps to (480 - 75) / 3.375 =
    // 120.
    const double scale = std::min(p.height / 160.0, p.width / 240.0);
    *x = static_cast<int>((p.x - (p.width - 240 * scale) / 2) / scale);
    *y = static_cast<int>((p.y - (p.height - 160 * scale) / 2) / scale);
    return true;
}

PcHost sdl_pc_host() { return PcHost{video_running, keyboard_focus, key_down, pointer, show_cursor, watch_wheel}; }

PcHost& pc_host() {
    static PcHost host = sdl_pc_host();
    return host;
}

}  // namespace qel
