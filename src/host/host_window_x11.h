// What the X window system says about a window, where SDL can only repeat what it asked for.
#pragma once

struct SDL_Window;

namespace vantle {

// False only for a window on an X display that runs no window manager (a bare X server such as
// Xvfb): nobody there carries out a fullscreen request, so the window must size itself.
bool x11_window_manager_present(SDL_Window* window);

}  // namespace vantle
