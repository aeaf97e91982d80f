/*
 * Prints two lines of high-resolution rendering counters, reading the picture unit without
 * changing it.
 */
#include "session/presentation_summary.h"

#include "gba/ppu_high_resolution.h"

namespace vantle::session {

void print_presentation_summary(std::FILE* out, const gba::GbaPpu& ppu, u64 hd_presented) {
    // Without a high-resolution frame nothing is printed at all.
    if (!ppu.high_resolution) return;
    const gba::GbaHighResolutionFrame& high = *ppu.high_resolution;
    // The size shown: the view at the frame's scale while it holds a picture, else the view.
    const u32 factor = high.frame_valid ? high.scale : 1;
    // `scale` is the frame's own scale even when `effective` falls back to the plain view: a
    // 240x160 view at scale 4 shows 960x640 with a valid frame and 240x160 without one.
    std::fprintf(out, "presentation scale=%u effective=%ux%u complete_frames=%llu affine_lines=%llu samples=%llu "
                      "hd_presented=%llu\n",
                 high.scale, ppu.frame_width() * factor, ppu.frame_height() * factor,
                 static_cast<unsigned long long>(high.complete_frames),
                 static_cast<unsigned long long>(high.affine_lines), static_cast<unsigned long long>(high.samples),
                 static_cast<unsigned long long>(hd_presented));
    // The casts to unsigned long long match %llu whatever type u64 stands for.
    std::fprintf(out, "presentation_jobs deferred=%u captured_lines=%llu cpu_materializations=%llu "
                      "canonical_shared_lines=%llu\n",
                 high.deferred ? 1u : 0u, static_cast<unsigned long long>(high.captured_lines),
                 static_cast<unsigned long long>(high.cpu_materializations),
                 static_cast<unsigned long long>(high.canonical_shared_lines));
}

}  // namespace vantle::session
