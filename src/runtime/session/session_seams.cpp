#include "runtime/session/session_seams.h"

#include <cstdio>
#include <cstdlib>


namespace vantle::session_seams {

void overlay_loader_init(const char*, const std::string&, const gba::GbaBios&) {}

void overlay_loader_shutdown() {}

void overlay_drain_ready() {}

void overlay_set_adoption_mode(int) {}

void self_heal_set_persist_paths(const std::string&, const std::string&) {}

void self_heal_write_exit_reports() {}

bool run_debug_server(int port) {
    std::fprintf(stderr, "[vantle:runtime] cannot serve debug TCP on port %d: not available in this build\n", port);
    return false;
}

bool start_replay_playback(const std::string&) { return false; }

void write_session_diagnostics(const char*, u64) {}

bool set_up_scripted_input() {
    for (const char* name : {"VANTLE_INPUT_RECORD", "VANTLE_INPUT_REPLAY", "VANTLE_ASSIST_SCRIPT"}) {
        const char* value = std::getenv(name);
        if (value == nullptr || value[0] == '\0') continue;
        std::fprintf(stderr, "[vantle:runtime] %s is not available in this build\n", name);
        return false;
    }
    return true;
}

}  // namespace vantle::session_seams
