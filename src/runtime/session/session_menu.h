// The windowed session's settings menu: the standard catalogue's window items (display, graphics,
// audio, resume), answered by the session's window, with every other key going to the game's own
// menu callbacks. Built right after the window opens; the window holds it while it lives.
#pragma once

#include <memory>

#include "host/host_window.h"
#include "runtime/session/run_options.h"

struct RecompRuntimeUi;

namespace vantle::session {

class SessionMenu {
public:
    SessionMenu() = default;
    ~SessionMenu();
    SessionMenu(const SessionMenu&) = delete;
    SessionMenu& operator=(const SessionMenu&) = delete;

    // Creates the menu and attaches it to the open window; false (and no menu) when it cannot be made.
    bool attach(HostWindow& window, const RunOptions& options);
    // Detaches the menu from the window and destroys it.
    void release();
    RecompRuntimeUi* menu() const { return menu_; }

private:
    HostWindow* window_ = nullptr;
    const RunOptions* options_ = nullptr;
    RecompRuntimeUi* menu_ = nullptr;

    friend struct SessionMenuCallbacks;
};

}  // namespace vantle::session
