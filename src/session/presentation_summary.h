// The high-resolution presentation's lines in the session's summary at shutdown: the frame's
// scale and effective size, its counters, and how many high-resolution frames the session
// presented. Session thread.
#pragma once

#include <cstdio>

#include "common/types.h"
#include "gba/ppu.h"

namespace vantle::session {

// Prints "presentation …" and "presentation_jobs …" to `out` when the picture unit renders at a
// higher internal resolution; nothing otherwise.
void print_presentation_summary(std::FILE* out, const gba::GbaPpu& ppu, u64 hd_presented);

}  // namespace vantle::session
