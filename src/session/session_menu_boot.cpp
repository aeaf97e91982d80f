// The session's side of building its menu: what the menu reaches in the session, and the saved
// values read once the menu stands.
#include "session/session.h"
#include "session/session_menu.h"

namespace vantle::session {

void attach_session_menu(Session& s) {
    const Args& a = s.args;
    const RunOptions& o = s.options;
    SessionMenuLinks links;
    links.sound = &s.bus->audio;
    // The host service reads its copy of the sensitivity each call, so the menu changes that one.
    links.gyro_sensitivity = &s.host_links.gyro_sensitivity;
    links.resolution_scale = &s.args.internal_resolution;
    links.requests = &s.host_menu;
    links.view_mode = s.view.mode;
    if (!s.menu.attach(s.window, o, links)) return;
    s.menu.load_saved((s.base_directory / "config.ini").string(), a.given_flags);
}

}  // namespace vantle::session
