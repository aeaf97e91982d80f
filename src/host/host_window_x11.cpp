/*
 * Tells whether a window manager serves an X11 window by looking for the check window it names on
 * the root; a null window, another platform or a failed SDL query counts as present.
 */
#include "host/host_window_x11.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace vantle {

bool x11_window_manager_present(SDL_Window* window) {
    SDL_SysWMinfo info;
    // SDL compares this version with its own, so it must be filled in before the query.
    SDL_VERSION(&info.version);
    if (window == nullptr || SDL_GetWindowWMInfo(window, &info) != SDL_TRUE || info.subsystem != SDL_SYSWM_X11)
        return true;
    Display* display = info.info.x11.display;
    // A window manager that follows the common hints names its check window on the root.
    const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", True);
    if (check == None) return false;
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    const int status = XGetWindowProperty(display, XDefaultRootWindow(display), check, 0, 1, False, XA_WINDOW, &type,
                                          &format, &items, &after, &data);
    const bool present = status == Success && type == XA_WINDOW && items == 1;
    if (data != nullptr) XFree(data);
    return present;
}

}  // namespace vantle
