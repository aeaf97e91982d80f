// What the session calls of units that later work adds. Each seam is the one place the
// session reaches that unit; until the unit lands the seam does nothing, or refuses the
// request with one line where going on silently would ignore something the player asked for.
#pragma once

#include <string>

#include "common/types.h"

namespace gba {
class GbaBios;
}

namespace vantle {
struct RunOptions;
}

namespace vantle::session_seams {

// Self-heal compiler and its reports (issues 25 and 26).
void overlay_loader_init(const char* cache_directory, const std::string& rom_sha1, const gba::GbaBios& bios);
void overlay_loader_shutdown();
// Installs finished compilations; called at the start of every guest step.
void overlay_drain_ready();
void overlay_set_adoption_mode(int mode);
void self_heal_set_persist_paths(const std::string& miss_fragment, const std::string& coverage);
// Prints the self-heal summary and writes the miss fragment and coverage reports once the run
// ended.
void self_heal_write_exit_reports(const std::string& miss_fragment, const std::string& coverage);

// Session diagnostics, when VANTLE_SESSION_DIAGNOSTICS is on.
void write_session_diagnostics(const RunOptions& options, const char* reason, u64 frame);


// Widescreen probes (issue 41), armed only by their environment switches: boot arms them, the
// per-frame call fills the sidecar once per new `frame` for a view `view_width` wide (further
// calls in the same frame return at once), exit writes their reports with `extra_px`, the
// wider side margin.
void widescreen_probes_boot();
void widescreen_probes_frame(u64 frame, unsigned view_width);
void widescreen_probes_exit(int extra_px);

}  // namespace vantle::session_seams
