// The picture unit of one console: dot and line timing with the HBlank, VBlank, VCount and
// frame-wrap events the runtime's device scheduler asks for, the internal reference points of
// the affine backgrounds, the working frame each visible line is drawn into, and the latched
// frame the host presents. The I/O block reads `line`, `dot` and `vcount` directly. Runs on
// the thread that runs the console.
#pragma once

#include <cassert>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/snapshot_stream.h"
#include "common/types.h"
#include "gba/picture_memory.h"
#include "gba/ppu_high_resolution.h"
#include "gba/wide_view.h"

namespace gba {

class PictureLineCache;

class GbaPpu {
public:
    // Console timing: 4 cycles a dot, 308 dots a line, 228 lines a frame.
    static constexpr u32 kCyclesPerDot = 4;
    static constexpr u32 kDotsPerLine = 308;
    static constexpr u32 kHBlankDot = 252;
    static constexpr u32 kLinesPerFrame = 228;
    static constexpr u32 kVBlankLine = 160;
    static constexpr u32 kCyclesPerLine = kCyclesPerDot * kDotsPerLine;
    static constexpr u32 kCyclesPerFrame = kCyclesPerLine * kLinesPerFrame;

    // The event word of `tick`: one byte each, 0 or 1.
    static constexpr u32 kEventVBlank = 1u << 0;
    static constexpr u32 kEventHBlank = 1u << 8;
    static constexpr u32 kEventVCount = 1u << 16;
    static constexpr u32 kEventFrameWrap = 1u << 24;

    // Extended-view margins are limited so the largest frame is 1280 x 864.
    static constexpr u32 kMaxMarginLeft = 520;
    static constexpr u32 kMaxMarginRight = 520;
    static constexpr u32 kMaxMarginTop = 352;
    static constexpr u32 kMaxMarginBottom = 352;
    static constexpr u32 kMaxFrameWidth = 240 + kMaxMarginLeft + kMaxMarginRight;
    static constexpr u32 kMaxFrameHeight = 160 + kMaxMarginTop + kMaxMarginBottom;
    static constexpr u32 kMaxFrameBytes = kMaxFrameWidth * kMaxFrameHeight * 3;

    // Watches every drawn line and every latched frame from outside the console (the
    // netplay view draws its own picture from them). The unit never calls `restored`; whoever
    // restores a state into an observed unit does.
    class PresentationObserver {
    public:
        virtual ~PresentationObserver() = default;
        virtual void scanline(const GbaPpu& ppu, unsigned line, unsigned short dispcnt,
                              const PictureMemory& memory) = 0;
        virtual void frame_ready() = 0;
        virtual void restored() = 0;
    };

    // Internal reference point of one affine background (20.8 fixed point, 28 bits used).
    struct AffineLatch {
        s32 x = 0;
        s32 y = 0;
        u8 x_loaded = 0;
        u8 y_loaded = 0;
        u8 x_reload_pending = 0;
        u8 y_reload_pending = 0;
    };

    // The picture at the internal resolution; null while that is 1. The host reads its pixels.
    std::unique_ptr<GbaHighResolutionFrame> high_resolution;
    bool deferred_rendering = false;  // handed to every high-resolution frame made here
    // The host's permission for the high-resolution line path; may be null.
    bool (*hd_predicate)(int background, int line) = nullptr;
    // The pictures of a high-resolution frame (GbaHighResolutionFrame::picture_bytes) may take
    // at most this much.
    u64 high_resolution_budget = GbaHighResolutionFrame::kDefaultMemoryBudget;
    PresentationObserver* presentation_observer = nullptr;  // not owned
    // The console memories the unit draws from, set when the console is wired (wire_console).
    PictureMemory picture_memory;
    // This unit's extended-view providers and switches and its foreign presentation hooks.
    WideView wide_view;
    bool rasterization_enabled = true;
    u32 line = 0;        // current line, 0..227
    u32 dot = 0;         // current dot within the line, 0..307
    u32 dot_cycles = 0;  // cycles not yet consumed by a whole dot, 0..3 between calls
    u16 vcount = 0;      // the line as VCOUNT reads it
    u64 frame_counter = 0;
    // RGB888, rows top-down, screen line 0 at row margin_top and column 0 at margin_left.
    // Both are allocated at the largest size; only frame_bytes() of them are meaningful.
    // The VBlank latch swaps the two instead of copying: after a swap `working_mirrors_latched`
    // says that every working row not drawn since then holds, by rights, the latched frame's row
    // (only in the plain 240 x 160 layout). Code outside the unit that touches working_frame's
    // bytes calls settle_working_frame() first.
    std::vector<u8> working_frame;
    std::vector<u8> latched_frame;
    bool working_mirrors_latched = false;
    bool frame_latched = false;  // a whole frame was latched since the last margin change or reset
    AffineLatch affine_latch[2];  // BG2, BG3
    u32 margin_left = 0;
    u32 margin_right = 0;
    u32 margin_top = 0;
    u32 margin_bottom = 0;

    GbaPpu();
    // A unit as GbaPpu() makes it, drawing into the storage of frames a unit gave up (moved out
    // of working_frame and latched_frame): an owner that replaces units often keeps their
    // memory. Only the plain layout is cleared; what lies past it is not meaningful.
    // `tails`: what the giver knew of those bytes (frame_tails()), so that the first latch
    // need not compare them nor turning rasterization off clear them again.
    enum class FrameTails : u8 { unknown, equal, blank };
    GbaPpu(std::vector<u8> working, std::vector<u8> latched, FrameTails tails = FrameTails::unknown);
    ~GbaPpu();
    GbaPpu(const GbaPpu&) = delete;
    GbaPpu& operator=(const GbaPpu&) = delete;

    // Advances time by `cycles`; `target` is the VCount setting (DISPSTAT bits 8-15). Returns
    // the events crossed, merged when several lines were crossed.
    unsigned tick(unsigned cycles, unsigned short target);
    // tick() for a span shorter than cycles_until_next_event(): it reaches neither the line's
    // HBlank nor its end, so only the dot moves and no event is crossed.
    void tick_inside_line(unsigned cycles) {
        assert(cycles < cycles_until_next_event());
        const u32 total = dot_cycles + cycles;
        dot += total / kCyclesPerDot;
        dot_cycles = total % kCyclesPerDot;
    }
    // Where `tick(cycles)` would leave line, dot and VCOUNT, with nothing drawn, raised or
    // counted: what a DISPSTAT or VCOUNT read shows when the devices are not caught up for it.
    struct Counters {
        u32 line = 0;
        u32 dot = 0;
        u16 vcount = 0;
    };
    Counters counters() const { return {line, dot, vcount}; }
    Counters counters_after(u64 cycles) const;
    void set_counters(const Counters& c) {
        line = c.line;
        dot = c.dot;
        vcount = c.vcount;
    }
    // Cycles to the next HBlank start or line end; never 0.
    unsigned cycles_until_next_event() const;
    // Cycles until the next line end that starts VBlank or a new frame.
    unsigned cycles_until_frame_event() const;

    // Draws `line` (0..159) from the unit's picture memory into the working frame at its
    // HBlank.
    void render_scanline(unsigned line, unsigned short dispcnt);
    // Draws a whole frame from the memory as given (affine lines start from the reference
    // registers, not the latches) into `out`, which holds frame_bytes().
    void render(uint8_t* out, unsigned short dispcnt, const PictureMemory& memory) const;
    // render() of the unit's picture memory into the working frame, then the VBlank latch.
    void latch_framebuffer(unsigned short dispcnt);
    // The VBlank step: the working frame becomes the latched frame.
    void mark_framebuffer_latched();
    const uint8_t* latched_framebuffer() const { return latched_frame.data(); }
    // Copies the rows the working frame only mirrors, so its bytes are its content again, and
    // has the next latch look again at what lies past the plain layout.
    void settle_working_frame();
    // The same for a write of the plain layout's bytes only (both frames, no margins): what
    // lies past it stays, and so does what the unit knows of it.
    void settle_working_rows() { settle_rows(); }
    // What is known of the bytes past the plain layout: equal in both frames, or all zero.
    FrameTails frame_tails() const;
    // Row `row` (0..159) of the working frame's content in the plain layout.
    const uint8_t* working_row(unsigned row) const {
        const std::size_t at = std::size_t{row} * 240 * 3;
        return working_mirrors_latched && !row_drawn(row) ? latched_frame.data() + at : working_frame.data() + at;
    }

    // A write to any byte of BG2X/BG2Y/BG3X/BG3Y makes the internal reference point reload
    // from the register before the next line is drawn.
    void note_affine_reference_write(unsigned background, bool y);
    // Draws another unit's line on this one from that unit's memory, starting from its
    // reference points.
    void render_presentation_scanline(const GbaPpu& source, unsigned line, unsigned short dispcnt,
                                      const PictureMemory& memory);

    // Off keeps time and the affine state but draws nothing; turning it off blanks both frames.
    void set_rasterization_enabled(bool enabled);
    // Clamps each margin to its limit; a change invalidates the latched frame until the next
    // VBlank.
    void set_view_margins(unsigned left, unsigned right, unsigned top, unsigned bottom);
    // Scale 1..128 (others throw); the predicate is stored whatever happens. A scale whose
    // frame would exceed the memory budget, or cannot be allocated, is refused with one line on
    // standard error (once per refused scale and size) and the previous scale stays.
    void set_internal_resolution(unsigned scale, bool (*predicate)(int background, int line));
    // Back to line 0, dot 0, no frames counted, no latches, no foreign presentation hooks;
    // both frames white. The other extended-view settings stay.
    void reset();

    // The picture unit's state record: the counters and the screen area of the latched frame.
    // A record that fails its checks clears the reader's flag and changes nothing.
    void serialize(vantle::debug::SnapshotWriter& writer) const;
    void deserialize(vantle::debug::SnapshotReader& reader);
    // The checks of deserialize alone, with no unit touched: true and the reader past the
    // record when a load would take it.
    static bool check_record(vantle::debug::SnapshotReader& reader);

    u32 frame_width() const { return 240 + margin_left + margin_right; }
    u32 frame_height() const { return 160 + margin_top + margin_bottom; }
    u32 frame_bytes() const { return frame_width() * frame_height() * 3; }

private:
    bool row_drawn(unsigned row) const { return (rows_drawn[row >> 6] >> (row & 63) & 1) != 0; }
    // Whether the bytes past the plain layout's frame are equal in both buffers, so a swap
    // leaves them as a copy would. Only drawing with margins and state loads write there.
    bool frame_tails_match() const;
    void settle_rows();

    u64 rows_drawn[3] = {};  // plain-layout rows drawn since the last swap
    bool tails_match = true;
    bool tails_checked = true;  // tails_match is still true to the buffers
    // Both frames are zero past the plain layout. Only margins, reset() and callers that
    // settle the working frame to write it put anything there.
    bool tails_blank = true;

    bool has_margins() const { return (margin_left | margin_right | margin_top | margin_bottom) != 0; }
    void update_affine_latches(unsigned line, u8* local_io);
    void draw_scanline(unsigned line, unsigned short dispcnt, const PictureMemory& memory);
    // Draws one screen line with the native renderer into a 240 x 160 `frame`.
    void draw_native_line(u8* frame, unsigned line, unsigned short dispcnt, const PictureMemory& memory) const;
    // Draws row `row` (a screen line, or a margin row above 0 or below 159) of the extended
    // view into `frame` laid out with the current margins.
    void draw_wide_row(u8* frame, int row, unsigned short dispcnt, const PictureMemory& memory) const;
    void draw_margin_rows(u8* frame, unsigned short dispcnt, const PictureMemory& memory) const;
    // The line at the internal resolution (a frame exists and rasterization is on); `local`
    // is `memory` with the line's register copy in place of the register file.
    void render_high_resolution_line(GbaHighResolutionFrame& frame, unsigned line, unsigned short dispcnt,
                                     const PictureMemory& memory, const PictureMemory& local);
    // The sprite lists and window areas the unit's own lines keep between them.
    std::unique_ptr<PictureLineCache> line_cache;
    u32 refused_scale = 0;  // the last refused scale, with the frame size it was refused at
    u32 refused_width = 0;
    u32 refused_height = 0;
};

}  // namespace gba
