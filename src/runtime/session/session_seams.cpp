/*
 * Gives the session one set of functions for the self-heal layer and for optional start-up
 * features. The overlay and self-heal calls are passed on to the layer, with strings turned into C
 * strings and the BIOS into a pointer. The start-state, debug-server and replay functions answer
 * false, the first two after a message on stderr, so the caller learns that nothing was started.
 */
#include "runtime/session/session_seams.h"

#include <cstdio>
#include <cstdlib>

#include "selfheal/overlay_layer.h"
#include "selfheal/overlay_source.h"
#include "selfheal/selfheal.h"

namespace vantle::session_seams {

void overlay_loader_init(const char* cache_directory, const std::string& rom_sha1, const gba::GbaBios& bios) {
    // Without the function-body emitter no overlay can be built, and a layer that is on but
    // never heals keeps the bridge from handing control back: misses stay interpreted.
    if (!overlay_body_emitter_installed()) {
        std::printf("self_heal_recompile=DISABLED (no overlay body emitter in this build - pure Stage-1 interpreter "
                    "bridge this session)\n");
        return;
    }
    vantle::overlay_loader_init(cache_directory, rom_sha1, &bios);
}

// The vantle:: qualifier matters: without it the name would find this wrapper first, and the call
// would recurse without end.
void overlay_loader_shutdown() { vantle::overlay_loader_shutdown(); }

void overlay_drain_ready() { vantle::overlay_drain_ready(); }

void overlay_set_adoption_mode(int mode) { vantle::overlay_set_adoption_mode(static_cast<OverlayAdoptionMode>(mode)); }

void self_heal_set_persist_paths(const std::string& miss_fragment, const std::string& coverage) {
    vantle::self_heal_set_persist_paths(miss_fragment.c_str(), coverage.c_str());
}

void self_heal_write_exit_reports(const std::string& miss_fragment, const std::string& coverage) {
    vantle::self_heal_write_report(miss_fragment.c_str());
    vantle::self_heal_write_coverage_json(coverage.c_str());
}

bool load_start_state(const std::string& path) {
    std::fprintf(stderr, "[vantle:runtime] cannot load %s: loading a state at start is not available in this build\n",
                 path.c_str());
    return false;
}

void remove_suspend_marker() {}

bool run_debug_server(int port) {
    std::fprintf(stderr, "[vantle:runtime] cannot serve debug TCP on port %d: not available in this build\n", port);
    return false;
}

bool start_replay_playback(const std::string&) { return false; }

void write_session_diagnostics(const char*, u64) {}

// True means no scripted input was asked for. The first variable with a non-empty value is
// reported and ends the check, so later ones are not named.
bool set_up_scripted_input() {
    for (const char* name : {"VANTLE_INPUT_RECORD", "VANTLE_INPUT_REPLAY", "VANTLE_ASSIST_SCRIPT"}) {
        const char* value = std::getenv(name);
        // An empty value counts as unset: with VANTLE_INPUT_RECORD empty and VANTLE_INPUT_REPLAY
        // set to "a", only the second is reported.
        if (value == nullptr || value[0] == '\0') continue;
        std::fprintf(stderr, "[vantle:runtime] %s is not available in this build\n", name);
        return false;
    }
    return true;
}

}  // namespace vantle::session_seams
