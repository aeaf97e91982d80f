/*
 * Thin forwarding layer between the session and the overlay, self-heal, diagnostics and widescreen
 * probe units. Most calls pass straight through, with strings turned into C pointers where the
 * unit takes them. The decisions made here are whether the overlay loader starts at all and which
 * widescreen probe work runs. The probes are armed from the environment at boot, fed once per
 * frame and dumped at exit, so boot has to come before the other two.
 */
#include "session/session_seams.h"

#include <cstdio>
#include <cstdlib>

#include "common/env.h"
#include "debug/ws_probes.h"
#include "session/session_diagnostics.h"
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

void overlay_loader_shutdown() { vantle::overlay_loader_shutdown(); }

void overlay_drain_ready() { vantle::overlay_drain_ready(); }

// The cast checks no range, so the caller must pass a number that OverlayAdoptionMode defines.
void overlay_set_adoption_mode(int mode) { vantle::overlay_set_adoption_mode(static_cast<OverlayAdoptionMode>(mode)); }

void self_heal_set_persist_paths(const std::string& miss_fragment, const std::string& coverage) {
    vantle::self_heal_set_persist_paths(miss_fragment.c_str(), coverage.c_str());
}

void self_heal_write_exit_reports(const std::string& miss_fragment, const std::string& coverage) {
    vantle::self_heal_write_report(miss_fragment.c_str());
    vantle::self_heal_write_coverage_json(coverage.c_str());
}

void write_session_diagnostics(const RunOptions& options, const char* reason, u64 frame) {
    session::write_session_diagnostics(options, reason, frame);
}

void widescreen_probes_boot() {
    vantle::ws_provenance_init_from_env();
    // The sidecar needs this switch before its own environment is even looked at; provenance
    // set-up above runs regardless.
    if (env_switch_on("VANTLE_WS_WIP")) vantle::ws_sidecar_init_from_env();
}

void widescreen_probes_frame(u64 frame, unsigned view_width) {
    // The frame last handled: both the step loop and the present hook report frames.
    static u64 handled = ~u64{0};
    if (!vantle::ws_sidecar_enabled() || frame == handled) return;
    handled = frame;
    // A view of 240 or less in active mode does nothing, yet the frame is already marked handled,
    // so a wider report of that same frame is ignored too.
    if (!vantle::ws_sidecar_active_mode()) {
        vantle::ws_sidecar_sync_frame();
    } else if (view_width > 240) {
        vantle::ws_sidecar_active_fill();
    }
}

void widescreen_probes_exit(int extra_px) {
    const char* probe_path = std::getenv("VANTLE_WS_PROBE_DUMP");
    // An unset and an empty path both mean no dump; the sidecar test below follows the same rule.
    if (vantle::ws_provenance_armed() && probe_path != nullptr && probe_path[0] != '\0')
        vantle::ws_provenance_dump(probe_path, extra_px);
    const char* sidecar_path = std::getenv("VANTLE_WS_SC_DUMP");
    if (vantle::ws_sidecar_enabled() && sidecar_path != nullptr && sidecar_path[0] != '\0')
        vantle::ws_sidecar_dump(sidecar_path, extra_px);
}

}  // namespace vantle::session_seams
