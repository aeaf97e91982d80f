// The picture unit's record (save-state section "PPU0"), 115,223 bytes, little-endian:
//   0  line u32 | 4 dot u32 | 8 dot_cycles u32 | 12 vcount u16 | 14 frame_counter u64
//   22 frame_latched u8
//   23 the 240 x 160 screen area of the latched frame, RGB888, rows top-down (115,200 bytes),
//      taken at column margin_left, row margin_top whatever the margins
// The affine latches, the margins and the observer are not recorded; a restore clears both
// affine latches, so the next line reloads from the registers, and takes off the three foreign
// presentation hooks. With margins it switches the pillarbox on unless margin layers are
// authored.
//
// The counters are checked before anything changes: a line above 227, a dot above 307, more
// than 3 pending cycles or a VCOUNT copy that differs from the line would leave the unit
// counting far outside its frame, so such a record clears the reader's flag and changes nothing.
#include <algorithm>
#include <cstring>

#include "common/snapshot_stream.h"
#include "gba/ppu.h"
#include "gba/ppu_wide.h"

namespace gba {

namespace {

constexpr u32 kScreenRowBytes = 240 * 3;
constexpr std::size_t kPpuRecordBytes = 23 + std::size_t{kScreenRowBytes} * 160;

}  // namespace

void GbaPpu::serialize(vantle::debug::SnapshotWriter& w) const {
    w.u32(line);
    w.u32(dot);
    w.u32(dot_cycles);
    w.u16(vcount);
    w.u64(frame_counter);
    w.u8(frame_latched ? 1 : 0);
    const u32 stride = frame_width() * 3;
    const u8* screen = latched_frame.data() + std::size_t{margin_top} * stride + std::size_t{margin_left} * 3;
    for (u32 row = 0; row < 160; ++row) w.bytes(screen + std::size_t{row} * stride, kScreenRowBytes);
}

bool GbaPpu::check_record(vantle::debug::SnapshotReader& r) {
    if (!r.ok || r.remaining() < kPpuRecordBytes) {
        r.ok = false;
        return false;
    }
    vantle::debug::SnapshotReader head(r.cur, r.end);
    const u32 next_line = head.u32();
    const u32 next_dot = head.u32();
    const u32 next_dot_cycles = head.u32();
    const u16 next_vcount = head.u16();
    if (next_line >= kLinesPerFrame || next_dot >= kDotsPerLine || next_dot_cycles >= kCyclesPerDot ||
        next_vcount != next_line) {
        r.ok = false;
        return false;
    }
    r.cur += kPpuRecordBytes;
    return true;
}

void GbaPpu::deserialize(vantle::debug::SnapshotReader& r) {
    vantle::debug::SnapshotReader check(r.cur, r.end);
    check.ok = r.ok;
    if (!check_record(check)) {
        r.ok = false;
        return;
    }
    const u32 next_line = r.u32();
    const u32 next_dot = r.u32();
    const u32 next_dot_cycles = r.u32();
    const u16 next_vcount = r.u16();
    const u64 next_frames = r.u64();
    const bool latched = r.u8() != 0;
    // Pictures that other parts of the system laid over the console belong to the state that
    // was left: they come off.
    wide_view.foreign = {};
    settle_working_frame();
    line = next_line;
    dot = next_dot;
    dot_cycles = next_dot_cycles;
    vcount = next_vcount;
    frame_counter = next_frames;
    if (!has_margins()) {
        frame_latched = latched;
        r.bytes(latched_frame.data(), kPpuRecordBytes - 23);
        std::copy_n(latched_frame.begin(), kPpuRecordBytes - 23, working_frame.begin());
    } else {
        // The margin areas keep what they show; only the screen area comes back.
        frame_latched = false;
        const u32 stride = frame_width() * 3;
        u8* screen = working_frame.data() + std::size_t{margin_top} * stride + std::size_t{margin_left} * 3;
        for (u32 row = 0; row < 160; ++row) r.bytes(screen + std::size_t{row} * stride, kScreenRowBytes);
        // Until the margins are drawn again they hold another moment's picture: black bars
        // hide them unless the margins carry authored layers.
        wide_view.pillarbox_left = 0;
        wide_view.pillarbox_right = 0;
        wide_view.pillarbox = wide_view.authored_margin_layers == 0 ? 1 : 0;
    }
    affine_latch[0] = {};
    affine_latch[1] = {};
    // The high-resolution picture shows the moment that was left.
    if (high_resolution) high_resolution->invalidate();
}

}  // namespace gba
