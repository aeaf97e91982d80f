// GbaPpu: dot and line timing, the affine reference latches, the per-line draw into the
// working frame and the VBlank latch. The line pixels come from the scanline compositor
// (ppu_render.h).
#include "gba/ppu.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

#include "gba/ppu_line_cache.h"
#include "gba/ppu_render.h"
#include "gba/ppu_wide.h"

namespace gba {

namespace {

// Reference-point registers of one affine background inside the I/O register file.
struct AffineRegisters {
    u32 x;   // BGxX, 32 bits of which 28 count
    u32 y;   // BGxY
    u32 pb;  // BGxPB: per-line step of X
    u32 pd;  // BGxPD: per-line step of Y
};
constexpr AffineRegisters kAffineRegisters[2] = {
    {0x28, 0x2C, 0x22, 0x26},  // BG2
    {0x38, 0x3C, 0x32, 0x36},  // BG3
};

// Reference registers hold 28 significant bits, so values written back are cut to that width.
constexpr u32 kReferenceMask = 0x0FFF'FFFF;

u32 load32(const u8* p, u32 offset) {
    u32 v;
    std::memcpy(&v, p + offset, 4);
    return v;
}

void store32(u8* p, u32 offset, u32 value) { std::memcpy(p + offset, &value, 4); }

// Reads a signed 16-bit little-endian step: 0xFF00 becomes -256, which is one whole pixel
// backwards with the hardware's 8 fraction bits.
s32 load_step(const u8* p, u32 offset) {
    return static_cast<s16>(static_cast<u16>(p[offset] | (p[offset + 1] << 8)));
}

// Moves bit 27 into the sign position and shifts back arithmetically: 0x0FFFFFFF becomes -1, while
// 0x07FFFFFF stays positive.
s32 sign_extend28(u32 value) { return static_cast<s32>(value << 4) >> 4; }

}  // namespace

// Both frames get the largest size at once, so changing the margins later does not reallocate
// them.
GbaPpu::GbaPpu()
    : working_frame(kMaxFrameBytes, 0),
      latched_frame(kMaxFrameBytes, 0),
      line_cache(std::make_unique<PictureLineCache>()) {}

// Takes over two existing buffers. The caller's statement about their tails, the bytes past the
// picture without margins, is kept only if both already have the full size.
GbaPpu::GbaPpu(std::vector<u8> working, std::vector<u8> latched, FrameTails tails)
    : working_frame(std::move(working)), latched_frame(std::move(latched)), line_cache(std::make_unique<PictureLineCache>()) {
    const std::size_t plain = std::size_t{kLineBytes} * kScreenHeight;
    // Growing a frame puts zeros past the old end of one buffer only.
    if (working_frame.size() != kMaxFrameBytes || latched_frame.size() != kMaxFrameBytes) tails = FrameTails::unknown;
    tails_checked = tails != FrameTails::unknown;
    tails_blank = tails == FrameTails::blank;
    for (std::vector<u8>* frame : {&working_frame, &latched_frame}) {
        frame->resize(kMaxFrameBytes);
        // Clears just the plain picture and leaves the tails as they came, which is why their
        // state has to be recorded above.
        std::fill_n(frame->begin(), plain, u8{0});
    }
}

GbaPpu::~GbaPpu() = default;

// Advances the beam and returns the events passed as a bit set. A call spanning several lines
// reports a kind of event once, without count or order, so a caller that must react to every event
// has to step no further than cycles_until_next_event.
unsigned GbaPpu::tick(unsigned cycles, unsigned short target) {
    // The sum is 64 bits wide, so a large cycle count cannot wrap. What does not fill a whole dot
    // waits in dot_cycles for the next call.
    const u64 total = u64{dot_cycles} + cycles;
    if (total < kCyclesPerDot) {
        dot_cycles = static_cast<u32>(total);
        return 0;
    }
    u64 steps = total / kCyclesPerDot;
    dot_cycles = static_cast<u32>(total % kCyclesPerDot);
    u32 events = 0;
    while (steps > 0) {
        // Whole runs of dots inside the visible part and inside HBlank, then the line end.
        if (dot < kHBlankDot) {
            const u32 run = static_cast<u32>(std::min<u64>(steps, kHBlankDot - dot));
            dot += run;
            steps -= run;
            // Raised when the beam reaches the HBlank dot, so a call that starts inside HBlank
            // does not report it again for the same line.
            if (dot == kHBlankDot) events |= kEventHBlank;
        } else if (dot + 1 < kDotsPerLine) {
            // Stops at the last dot of the line, leaving the step across the line end to the
            // branch below, where the line events are raised.
            const u32 run = static_cast<u32>(std::min<u64>(steps, kDotsPerLine - 1 - dot));
            dot += run;
            steps -= run;
        } else {
            --steps;
            dot = 0;
            const u32 old_line = line;
            ++line;
            if (line >= kLinesPerFrame) {
                ++frame_counter;
                line = 0;
                events |= kEventFrameWrap;
            } else if (old_line == kVBlankLine - 1) {
                // Raised on the step into the first VBlank line, not on the later lines of VBlank.
                events |= kEventVBlank;
            }
            vcount = static_cast<u16>(line);
            // The match is tested only as a line begins. Changing the target in the middle of a
            // line raises nothing here until the beam enters a matching line.
            if (vcount == target) events |= kEventVCount;
        }
    }
    return events;
}

// Works out where the beam will be without moving it or raising events.
GbaPpu::Counters GbaPpu::counters_after(u64 cycles) const {
    const u64 dots = dot + (dot_cycles + cycles) / kCyclesPerDot;
    const u64 lines = dots / kDotsPerLine;
    Counters after{static_cast<u32>((line + lines) % kLinesPerFrame), static_cast<u32>(dots % kDotsPerLine), vcount};
    // The stored vcount stands until a line end is crossed, as in tick, which writes it only when
    // a line begins.
    if (lines != 0) after.vcount = static_cast<u16>(after.line);
    return after;
}

// Counts to the start of HBlank or, from inside HBlank, to the end of the line, less the cycles
// already spent on the current dot. The result is at least 1, so a loop stepping by it keeps
// moving.
unsigned GbaPpu::cycles_until_next_event() const {
    const u32 limit = dot < kHBlankDot ? kCyclesPerDot * (kHBlankDot - dot) : kCyclesPerDot * (kDotsPerLine - dot);
    return dot_cycles >= limit ? 1 : limit - dot_cycles;
}

unsigned GbaPpu::cycles_until_frame_event() const {
    // The line whose end brings the next frame-level event: the last visible one before VBlank,
    // otherwise the last of the frame.
    const u32 last = line < kVBlankLine ? kVBlankLine - 1 : kLinesPerFrame - 1;
    // The rest of this line plus the whole lines after it. On the last line itself, the second
    // term is 0.
    const u32 limit = kCyclesPerDot * (kDotsPerLine - dot) + (last - line) * kCyclesPerLine;
    return dot_cycles >= limit ? 1 : limit - dot_cycles;
}

void GbaPpu::note_affine_reference_write(unsigned background, bool y) {
    if (background != 2 && background != 3) return;
    // X and Y are marked separately, so a game that rewrites just X during a frame keeps the Y
    // position accumulated so far. The mark is used up by the next line's latch update.
    AffineLatch& latch = affine_latch[background - 2];
    if (y) {
        latch.y_reload_pending = 1;
    } else {
        latch.x_reload_pending = 1;
    }
}

// The renderers start each affine line at register + line x PB (and + line x PD). Writing
// (latch - line x step) into the line's register copy makes them start at the latched point,
// which moves by PB and PD per drawn line and reloads only at line 0 or after a game write.
void GbaPpu::update_affine_latches(unsigned screen_line, u8* local_io) {
    for (u32 bg = 0; bg < 2; ++bg) {
        const AffineRegisters& reg = kAffineRegisters[bg];
        AffineLatch& latch = affine_latch[bg];
        const s32 reg_x = sign_extend28(load32(local_io, reg.x));
        const s32 reg_y = sign_extend28(load32(local_io, reg.y));
        // The first test restarts the point for a new frame, the second covers a latch that has
        // never been filled, and the third takes up a write by the game.
        if (screen_line == 0 || latch.x_loaded == 0 || latch.x_reload_pending != 0) {
            latch.x = reg_x;
            latch.x_loaded = 1;
        }
        if (screen_line == 0 || latch.y_loaded == 0 || latch.y_reload_pending != 0) {
            latch.y = reg_y;
            latch.y_loaded = 1;
        }
        latch.x_reload_pending = 0;
        latch.y_reload_pending = 0;
        const u32 pb = static_cast<u32>(load_step(local_io, reg.pb));
        const u32 pd = static_cast<u32>(load_step(local_io, reg.pd));
        // The arithmetic is unsigned so that wrapping is well defined for large coordinates.
        const u32 x = static_cast<u32>(latch.x);
        const u32 y = static_cast<u32>(latch.y);
        store32(local_io, reg.x, (x - screen_line * pb) & kReferenceMask);
        store32(local_io, reg.y, (y - screen_line * pd) & kReferenceMask);
        latch.x = static_cast<s32>(x + pb);
        latch.y = static_cast<s32>(y + pd);
    }
}

void GbaPpu::draw_native_line(u8* frame, unsigned screen_line, unsigned short dispcnt,
                              const PictureMemory& memory) const {
    render_scanline_impl<false, false, false>(frame, screen_line, dispcnt, memory, wide_view);
}

// Rows are numbered from the top of the console's screen, so -1 is the margin row just above it
// and kScreenHeight the first one below. The two null arguments mean no high-resolution frame
// takes part.
void GbaPpu::draw_wide_row(u8* frame, int row, unsigned short dispcnt, const PictureMemory& memory) const {
    render_scanline_wide_impl<false>(frame, row, dispcnt, memory, wide_view, frame_width(), margin_left, margin_top,
                                     nullptr, nullptr);
}

void GbaPpu::draw_margin_rows(u8* frame, unsigned short dispcnt, const PictureMemory& memory) const {
    for (int row = -static_cast<int>(margin_top); row < 0; ++row) draw_wide_row(frame, row, dispcnt, memory);
    for (int row = static_cast<int>(kScreenHeight); row < static_cast<int>(kScreenHeight + margin_bottom); ++row)
        draw_wide_row(frame, row, dispcnt, memory);
}

void GbaPpu::render_scanline(unsigned screen_line, unsigned short dispcnt) {
    draw_scanline(screen_line, dispcnt, picture_memory);
}

// The common path for the game's own lines and for presentation copies. Steps that must happen
// even for undrawn lines come before the early return.
void GbaPpu::draw_scanline(unsigned screen_line, unsigned short dispcnt, const PictureMemory& memory) {
    GbaHighResolutionFrame* frame = high_resolution.get();
    if (frame != nullptr) {
        // The size is checked again on every line, so a margin change is picked up without a
        // separate call.
        if (frame->configure(frame_width(), frame_height())) {
            if (screen_line == 0) frame->begin_frame();
        } else {
            // A refused size keeps the frame's previous one, which no longer fits this picture:
            // the lines go without it (and a frame that never had a size goes).
            if (frame->width == 0) high_resolution.reset();
            // Needed in both cases: the frame may just have been destroyed, or it may have a size
            // that does not match.
            frame = nullptr;
        }
    }
    // Must come before the latches move. An observer that redraws the line on another unit through
    // render_presentation_scanline copies them, and would otherwise start one line step too far.
    if (presentation_observer != nullptr) presentation_observer->scanline(*this, screen_line, dispcnt, memory);
    // Only the registers the line renderers read are copied.
    u8 local_io[kRenderIoBytes];
    // Working on a copy keeps the adjusted reference points out of the game's own registers.
    std::memcpy(local_io, memory.io, kRenderIoBytes);
    // Runs before the early return, so the affine position keeps advancing with rasterization off
    // and is right when drawing resumes.
    update_affine_latches(screen_line, local_io);
    if (!rasterization_enabled || screen_line >= kScreenHeight) return;
    // The high-resolution path does not mark rows as drawn, so rows still standing in for the
    // latched frame have to become real content first.
    if (working_mirrors_latched && frame != nullptr) settle_rows();
    PictureMemory local = memory;
    local.io = local_io;
    if (frame != nullptr) {
        // Both register views are passed: the game's own for margin rows, the adjusted copy for
        // this line.
        render_high_resolution_line(*frame, screen_line, dispcnt, memory, local);
        return;
    }
    if (!has_margins()) {
        // A native line writes its whole row.
        render_scanline_cached(working_frame.data(), screen_line, dispcnt, local, wide_view, *line_cache);
        // One bit per row across three words: row 100 is bit 36 of word 1.
        rows_drawn[screen_line >> 6] |= u64{1} << (screen_line & 63);
        return;
    }
    // The margin rows come from the registers as the game left them at line 0.
    if (screen_line == 0) draw_margin_rows(working_frame.data(), dispcnt, memory);
    draw_wide_row(working_frame.data(), static_cast<int>(screen_line), dispcnt, local);
}

// Lines that take the line path go through the extended-view renderer with the frame attached
// (it submits the candidates and resolves the line); every other line, margin rows included,
// is drawn as usual and repeated at the internal resolution.
void GbaPpu::render_high_resolution_line(GbaHighResolutionFrame& frame, unsigned screen_line, unsigned short dispcnt,
                                         const PictureMemory& memory, const PictureMemory& local) {
    const ForeignPresentation& foreign = wide_view.foreign;
    // With a foreign background or overlay in the picture, the predicate is withheld from the
    // frame for this line.
    const bool foreign_picture = foreign.background != nullptr || foreign.screen_overlay != nullptr;
    const bool taken = frame.begin_line(static_cast<int>(screen_line), margin_left, margin_top, dispcnt, local,
                                        foreign_picture ? nullptr : hd_predicate,
                                        wide_view.affine_filter_enabled != 0);
    u8* work = working_frame.data();
    if (!has_margins()) {
        u8* row = work + screen_line * kLineBytes;
        if (!taken) {
            draw_native_line(work, screen_line, dispcnt, local);
            frame.upscale_line(screen_line, row);
            return;
        }
        const int row_number = static_cast<int>(screen_line);
        u8* scratch = frame.native_scratch.data();
        // Here the row is drawn twice: into the working frame as usual, and through the
        // extended-view renderer, which feeds the high-resolution frame while its plain pixels go
        // to a scratch buffer.
        if (!frame.deferred || foreign.any_installed()) {
            draw_native_line(work, screen_line, dispcnt, local);
            render_scanline_wide_impl<false>(scratch, row_number, dispcnt, local, wide_view, kScreenWidth, 0, 0, &frame,
                                             nullptr);
            return;
        }
        bool native = false;
        render_scanline_wide_impl<false>(scratch, row_number, dispcnt, local, wide_view, kScreenWidth, 0, 0, &frame,
                                         &native);
        // In the deferred case the extended-view pass runs first. If it reports the line as native
        // and the frame can fill the working row itself, the ordinary draw is skipped; otherwise
        // the row is drawn below.
        if (native && frame.try_render_native_line(row, dispcnt)) return;
        draw_native_line(work, screen_line, dispcnt, local);
        return;
    }
    // Three bytes per pixel over the full width, margins included.
    const std::size_t pitch = std::size_t{frame_width()} * 3;
    const auto upscale = [&](int row) {
        // Turns a screen-relative row into a row of the frame: with a top margin of 16, row -16
        // becomes 0 and screen row 0 becomes 16.
        const unsigned at = static_cast<unsigned>(row + static_cast<int>(margin_top));
        frame.upscale_line(at, work + at * pitch);
    };
    if (screen_line == 0) {
        for (int row = -static_cast<int>(margin_top); row < 0; ++row) {
            draw_wide_row(work, row, dispcnt, memory);
            upscale(row);
        }
        for (int row = static_cast<int>(kScreenHeight); row < static_cast<int>(kScreenHeight + margin_bottom); ++row) {
            draw_wide_row(work, row, dispcnt, memory);
            upscale(row);
        }
    }
    const int row_number = static_cast<int>(screen_line);
    // With margins, a single pass fills the working row and feeds the high-resolution frame, so no
    // scratch buffer is needed.
    if (taken) {
        render_scanline_wide_impl<false>(work, row_number, dispcnt, local, wide_view, frame_width(), margin_left,
                                         margin_top, &frame, nullptr);
        return;
    }
    draw_wide_row(work, row_number, dispcnt, local);
    upscale(row_number);
}

// Draws the whole picture from one state of the registers, without the affine latches or per-line
// changes. The output must have room for the margins as currently set.
void GbaPpu::render(uint8_t* out, unsigned short dispcnt, const PictureMemory& memory) const {
    if (!has_margins()) {
        for (unsigned y = 0; y < kScreenHeight; ++y) draw_native_line(out, y, dispcnt, memory);
        return;
    }
    for (int row = -static_cast<int>(margin_top); row < static_cast<int>(kScreenHeight + margin_bottom); ++row)
        draw_wide_row(out, row, dispcnt, memory);
}

void GbaPpu::latch_framebuffer(unsigned short dispcnt) {
    // Has to come before the render. These rows are not marked as drawn, so with the mirror still
    // on, the latch step would copy old latched rows over the new picture.
    settle_rows();
    render(working_frame.data(), dispcnt, picture_memory);
    mark_framebuffer_latched();
}

// Gives the working frame its real content and forgets what is known about the tails, so they are
// compared again at the next latch without margins.
void GbaPpu::settle_working_frame() {
    settle_rows();
    tails_checked = false;
    tails_blank = false;
}

GbaPpu::FrameTails GbaPpu::frame_tails() const {
    // With margins set, the picture itself reaches into the tails, so nothing is promised about
    // them.
    if (has_margins()) return FrameTails::unknown;
    if (tails_blank) return FrameTails::blank;
    return tails_checked && tails_match ? FrameTails::equal : FrameTails::unknown;
}

// After a swap the working buffer physically holds an older picture. Rows not redrawn since then
// are copied from the latched frame, which makes the buffer what it stands for; without a mirror,
// just the row marks are cleared.
void GbaPpu::settle_rows() {
    if (working_mirrors_latched) {
        for (unsigned row = 0; row < kScreenHeight; ++row) {
            if (row_drawn(row)) continue;
            const std::size_t at = std::size_t{row} * kLineBytes;
            std::memcpy(working_frame.data() + at, latched_frame.data() + at, kLineBytes);
        }
    }
    working_mirrors_latched = false;
    rows_drawn[0] = rows_drawn[1] = rows_drawn[2] = 0;
}

bool GbaPpu::frame_tails_match() const {
    const std::size_t plain = std::size_t{kLineBytes} * kScreenHeight;
    return std::memcmp(working_frame.data() + plain, latched_frame.data() + plain, kMaxFrameBytes - plain) == 0;
}

void GbaPpu::mark_framebuffer_latched() {
    if (rasterization_enabled) {
        // The comparison covers several megabytes at most once: the result is remembered until a
        // margin change or settle_working_frame drops it.
        if (!has_margins() && !tails_checked) {
            tails_match = frame_tails_match();
            tails_checked = true;
        }
        // Swapping also exchanges the tails, so it is allowed only when they are equal. Otherwise
        // bytes outside the picture would differ from what a copy leaves.
        if (!has_margins() && tails_match) {
            // The latched frame becomes the working frame's content and the working frame
            // mirrors it until its rows are drawn again: what a copy would leave, without it.
            const bool whole = (rows_drawn[0] & rows_drawn[1]) == ~u64{0} && rows_drawn[2] == (u64{1} << 32) - 1;
            // A row skipped since the last swap still holds the picture from two latches ago, so
            // it is filled in before it could become part of the latched frame.
            if (working_mirrors_latched && !whole) settle_rows();
            std::swap(working_frame, latched_frame);
            working_mirrors_latched = true;
            // The buffer now used for drawing has no current rows yet.
            rows_drawn[0] = rows_drawn[1] = rows_drawn[2] = 0;
        } else {
            // This path copies just the bytes the current margins use and keeps the two buffers in
            // their roles.
            settle_rows();
            std::memcpy(latched_frame.data(), working_frame.data(), frame_bytes());
        }
    }
    frame_latched = true;
    if (high_resolution) high_resolution->latch();
    // Told last, so the observer finds both the plain and the high-resolution picture already
    // latched.
    if (presentation_observer != nullptr) presentation_observer->frame_ready();
}

void GbaPpu::render_presentation_scanline(const GbaPpu& source, unsigned screen_line, unsigned short dispcnt,
                                          const PictureMemory& memory) {
    // This unit's own latches are overwritten on every line. The position comes from the source
    // unit, as it stood before the source advanced past this line.
    affine_latch[0] = source.affine_latch[0];
    affine_latch[1] = source.affine_latch[1];
    draw_scanline(screen_line, dispcnt, memory);
}

void GbaPpu::set_rasterization_enabled(bool enabled) {
    rasterization_enabled = enabled;
    if (enabled) return;
    // Ends the mirroring first, so that clearing the buffers is not followed by old rows being
    // copied back.
    settle_rows();
    // Zeros already past the plain layout stay: that is 3 MiB a frame not written again.
    const std::size_t plain = std::size_t{kLineBytes} * kScreenHeight;
    for (std::vector<u8>* frame : {&working_frame, &latched_frame})
        std::fill_n(frame->begin(), tails_blank ? std::min(plain, frame->size()) : frame->size(), u8{0});
    // Both buffers are now zero throughout, which settles the tail comparison without reading
    // them.
    tails_match = true;
    tails_checked = true;
    tails_blank = true;
}

void GbaPpu::set_view_margins(unsigned left, unsigned right, unsigned top, unsigned bottom) {
    // Limits are applied before the comparison, so asking again for a margin that is too large
    // counts as no change and keeps the latched frame.
    left = std::min<unsigned>(left, kMaxMarginLeft);
    right = std::min<unsigned>(right, kMaxMarginRight);
    top = std::min<unsigned>(top, kMaxMarginTop);
    bottom = std::min<unsigned>(bottom, kMaxMarginBottom);
    const bool changed = left != margin_left || right != margin_right || top != margin_top || bottom != margin_bottom;
    if (changed) {
        // Done while the old margins still apply. The latched picture has the old row layout, so
        // it no longer counts as latched.
        settle_rows();
        frame_latched = false;
        if (high_resolution) high_resolution->invalidate();
    }
    margin_left = left;
    margin_right = right;
    margin_top = top;
    margin_bottom = bottom;
    if (changed) tails_checked = false;
    // Drawing with margins writes picture data into the tails, so they can no longer be taken as
    // zero.
    if (has_margins()) tails_blank = false;
    wide_view.view_width = static_cast<int>(frame_width());
    wide_view.extra_left = static_cast<int>(left);
    wide_view.extra_right = static_cast<int>(right);
    // The larger side counts: 8 on the left and 24 on the right give 24.
    wide_view.extra = static_cast<int>(std::max(left, right));
    wide_view.active = has_margins() ? 1 : 0;
}

void GbaPpu::set_internal_resolution(unsigned scale, bool (*predicate)(int background, int line)) {
    if (scale < 1 || scale > GbaHighResolutionFrame::kMaxScale)
        throw std::invalid_argument("internal resolution must be from 1 through 128");
    // Stored before the early returns, so a new predicate takes effect even when the scale stays
    // the same or is refused below.
    hd_predicate = predicate;
    if (high_resolution) {
        if (high_resolution->scale == scale) return;
        if (scale == 1) {
            // Scale 1 is represented by having no high-resolution frame at all.
            high_resolution.reset();
            return;
        }
    } else if (scale == 1) {
        return;
    }
    const u32 width = frame_width();
    const u32 height = frame_height();
    // The host asks again before every frame: a refused value is reported once.
    if (scale == refused_scale && width == refused_width && height == refused_height) return;
    // Remembers the scale and size that failed, so the same request is ignored until one of them
    // changes. A null reason means the frame has already printed its own.
    const auto refuse = [&](const char* why) {
        if (why != nullptr)
            std::fprintf(stderr, "[gba:ppu] internal resolution %u refused (%s); keeping scale %u\n", scale, why,
                         high_resolution ? high_resolution->scale : 1u);
        refused_scale = scale;
        refused_width = width;
        refused_height = height;
    };
    const u64 needed = GbaHighResolutionFrame::picture_bytes(scale, width, height, deferred_rendering);
    // Checked before anything is allocated.
    if (needed > high_resolution_budget) {
        char why[96];
        std::snprintf(why, sizeof why, "%ux%u needs %" PRIu64 " MiB, budget %" PRIu64 " MiB", width, height,
                      needed >> 20, high_resolution_budget >> 20);
        refuse(why);
        return;
    }
    try {
        // The new frame is built on the side and replaces the old one only once it has been
        // configured, so a refusal or failed allocation leaves the previous scale working.
        auto frame = std::make_unique<GbaHighResolutionFrame>(scale);
        frame->memory_budget = high_resolution_budget;
        frame->set_deferred_rendering(deferred_rendering);
        // A refusal here has been reported by the frame.
        if (!frame->configure(width, height)) {
            refuse(nullptr);
            return;
        }
        high_resolution = std::move(frame);
        // No valid scale is 0, so this clears the remembered refusal.
        refused_scale = 0;
    } catch (const std::bad_alloc&) {
        refuse("allocation failed");
    }
}

// Returns the beam and latches to the start. Margins, scale and the rasterization setting are
// kept.
void GbaPpu::reset() {
    if (high_resolution) high_resolution->invalidate();
    frame_latched = false;
    dot_cycles = 0;
    line = 0;
    dot = 0;
    vcount = 0;
    frame_counter = 0;
    affine_latch[0] = {};
    affine_latch[1] = {};
    wide_view.foreign = {};
    line_cache->invalidate();
    // Drops the mirror and row marks before the fill, so the next latch does not treat the buffers
    // as swapped halves of an earlier picture.
    settle_rows();
    std::fill(working_frame.begin(), working_frame.end(), u8{0xFF});
    std::fill(latched_frame.begin(), latched_frame.end(), u8{0xFF});
    tails_match = true;
    tails_checked = true;
    // The tails are equal after the fill but hold 0xFF, so they are not blank.
    tails_blank = false;
}

}  // namespace gba
