// tests/gba/ppu_timing_test.cpp: the picture unit's dot and line timing, the affine reference
// latches, the frame latch, margins and the presentation observer (src/gba/ppu.cpp).
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "gba/ppu.h"

namespace {

using gba::GbaPpu;

// Event bits: one call to tick can return several at once, which is why expected values below are
// joined with |.
constexpr u32 kV = GbaPpu::kEventVBlank;
constexpr u32 kH = GbaPpu::kEventHBlank;
constexpr u32 kC = GbaPpu::kEventVCount;
constexpr u32 kW = GbaPpu::kEventFrameWrap;

struct TickCase {
    const char* what;
    u32 line, dot, dot_cycles;
    u32 cycles;
    u16 target;
    u32 events;
    u32 end_line, end_dot, end_dot_cycles;
    u64 frames;
};

// Four cycles make a dot, 308 dots a line and 228 lines a frame. From dot 251, 57 dots pass both
// HBlank at 252 and the line end at 308, so one call returns both events. 2 pending plus 43 cycles
// are 45: 11 dots and 1 left over. Target 0xFF matches no line, since the last is 227.
constexpr TickCase kTicks[] = {
    {"3 cycles make no dot", 0, 0, 0, 3, 0xFF, 0, 0, 0, 3, 0},
    {"the 4th cycle completes a dot", 0, 0, 3, 1, 0xFF, 0, 0, 1, 0, 0},
    {"dot 251 to 252 starts HBlank", 10, 251, 0, 4, 0xFF, kH, 10, 252, 0, 0},
    {"dots inside HBlank raise nothing", 10, 252, 0, 4 * 55, 0xFF, 0, 10, 307, 0, 0},
    {"line 159 HBlank and VBlank merge", 159, 251, 0, 4 * 57, 0xFF, kH | kV, 160, 0, 0, 0},
    {"line end without HBlank: VBlank only", 159, 307, 0, 4, 0xFF, kV, 160, 0, 0, 0},
    {"VCount match on entering the target line", 99, 307, 0, 4, 100, kC, 100, 0, 0, 0},
    {"VCount target 0 on a line that is not 0", 99, 307, 0, 4, 0, 0, 100, 0, 0, 0},
    {"frame wrap with target 0", 227, 307, 0, 4, 0, kW | kC, 0, 0, 0, 1},
    {"line 160 start is no VBlank a second time", 160, 307, 0, 4, 0xFF, 0, 161, 0, 0, 0},
    {"a whole frame merges every event", 0, 0, 0, GbaPpu::kCyclesPerFrame, 5, kH | kV | kC | kW, 0, 0, 0, 1},
    {"remainder cycles stay pending", 0, 0, 2, 4 * 10 + 3, 0xFF, 0, 0, 11, 1, 0},
};

TEST(GbaPpuTiming, TickAdvancesDotsLinesAndReportsEvents) {
    for (const TickCase& c : kTicks) {
        SCOPED_TRACE(c.what);
        auto ppu = std::make_unique<GbaPpu>();
        ppu->line = c.line;
        // vcount mirrors line, so both are set together to start from a consistent state.
        ppu->vcount = static_cast<u16>(c.line);
        ppu->dot = c.dot;
        ppu->dot_cycles = c.dot_cycles;
        EXPECT_EQ(ppu->tick(c.cycles, c.target), c.events);
        EXPECT_EQ(ppu->line, c.end_line);
        EXPECT_EQ(ppu->vcount, c.end_line);
        EXPECT_EQ(ppu->dot, c.end_dot);
        EXPECT_EQ(ppu->dot_cycles, c.end_dot_cycles);
        EXPECT_EQ(ppu->frame_counter, c.frames);
    }
}

struct DistanceCase {
    const char* what;
    u32 dot, dot_cycles, expect;
};

// The next event is HBlank at dot 252 or the line end at dot 308, less the cycles already pending:
// 252 * 4 = 1008, (308 - 252) * 4 = 224, and (252 - 251) * 4 - 2 = 2.
constexpr DistanceCase kDistances[] = {
    {"dot 0: to HBlank", 0, 0, 1008},
    {"dot 252: to the line end", 252, 0, 224},
    {"pending cycles count", 251, 2, 2},
    {"dot 307 with 3 pending", 307, 3, 1},
    {"never 0", 251, 3, 1},
};

TEST(GbaPpuTiming, CyclesUntilNextEvent) {
    for (const DistanceCase& c : kDistances) {
        SCOPED_TRACE(c.what);
        auto ppu = std::make_unique<GbaPpu>();
        ppu->dot = c.dot;
        ppu->dot_cycles = c.dot_cycles;
        EXPECT_EQ(ppu->cycles_until_next_event(), c.expect);
    }
}

// Stepping by the distance to the next event lands exactly on every event: two per line, and
// each step reports exactly what its boundary is.
TEST(GbaPpuTiming, EventDistancesWalkAFrameEventByEvent) {
    auto ppu = std::make_unique<GbaPpu>();
    u32 steps = 0, hblanks = 0, vblanks = 0, wraps = 0;
    u64 cycles = 0;
    // A line takes two steps, 1008 and 224 cycles, so the frame is 2 * 228 = 456 steps and 228 *
    // 1232 = 280,896 cycles. A distance of 0 would keep this loop from ending.
    while (ppu->frame_counter == 0) {
        const u32 step = ppu->cycles_until_next_event();
        const u32 events = ppu->tick(step, 0xFF);
        cycles += step;
        ++steps;
        if (events & kH) {
            ++hblanks;
            EXPECT_EQ(ppu->dot, GbaPpu::kHBlankDot);
        } else {
            EXPECT_EQ(ppu->dot, 0u);
        }
        if (events & kV) {
            ++vblanks;
            EXPECT_EQ(ppu->line, 160u);
        }
        if (events & kW) ++wraps;
    }
    EXPECT_EQ(steps, 2 * GbaPpu::kLinesPerFrame);
    EXPECT_EQ(hblanks, GbaPpu::kLinesPerFrame);
    EXPECT_EQ(vblanks, 1u);
    EXPECT_EQ(wraps, 1u);
    EXPECT_EQ(cycles, GbaPpu::kCyclesPerFrame);
}

// ---- lines, latches and frames ----

// The register file, VRAM, OAM and palette of one picture.
struct Picture {
    std::vector<u8> io = std::vector<u8>(0x400, 0);
    std::vector<u8> vram = std::vector<u8>(0x18000, 0);
    std::vector<u8> oam = std::vector<u8>(0x400, 0);
    std::vector<u8> palette = std::vector<u8>(0x400, 0);

    void set16(u32 offset, u16 v) {
        io[offset] = static_cast<u8>(v);
        io[offset + 1] = static_cast<u8>(v >> 8);
    }
    void set32(u32 offset, u32 v) {
        set16(offset, static_cast<u16>(v));
        set16(offset + 2, static_cast<u16>(v >> 16));
    }
    // Hands out bare pointers into the vectors, and render leaves them in the unit, so the Picture
    // has to outlive any rendering from it and its vectors must not be resized in between.
    gba::PictureMemory memory() const { return {io.data(), vram.data(), oam.data(), palette.data()}; }
    void render(GbaPpu& ppu, unsigned line, u16 dispcnt) {
        ppu.picture_memory = memory();
        ppu.render_scanline(line, dispcnt);
    }
};

// Records what the unit reports to its observer.
class RecordingObserver final : public GbaPpu::PresentationObserver {
public:
    std::vector<std::string> calls;
    void scanline(const GbaPpu& ppu, unsigned line, unsigned short dispcnt, const gba::PictureMemory&) override {
        (void)ppu;
        calls.push_back("scanline " + std::to_string(line) + " dispcnt " + std::to_string(dispcnt));
    }
    void frame_ready() override { calls.push_back("frame_ready"); }
    void restored() override { calls.push_back("restored"); }
};

// Bitmap mode 3 with an identity affine walk: line n shows VRAM row Y(n) >> 8. Row r is filled
// with its own colour so a drawn line tells which row it came from.
constexpr u16 kMode3Bg2 = 0x0403;

Picture mode3_rows() {
    Picture p;
    for (u32 row = 0; row < 160; ++row) {
        for (u32 x = 0; x < 240; ++x) {
            // Row 0 gives 1 and row 159 gives 478, so rows differ from one another and none has
            // colour 0.
            const u16 colour = static_cast<u16>(row * 3 + 1);
            p.vram[(row * 240 + x) * 2] = static_cast<u8>(colour);
            p.vram[(row * 240 + x) * 2 + 1] = static_cast<u8>(colour >> 8);
        }
    }
    p.set16(0x20, 0x100);  // PA
    p.set16(0x26, 0x100);  // PD
    return p;
}

std::vector<u8> frame_row(GbaPpu& ppu, u32 row) {
    ppu.settle_working_frame();
    const u8* start = ppu.working_frame.data() + row * ppu.frame_width() * 3 + ppu.margin_left * 3;
    return {start, start + 240 * 3};
}

std::vector<u8> rendered_row_of(u32 vram_row) {
    auto ppu = std::make_unique<GbaPpu>();
    Picture p = mode3_rows();
    p.set32(0x2C, vram_row << 8);
    p.render(*ppu, 0, kMode3Bg2);
    return frame_row(*ppu, 0);
}

TEST(GbaPpuTimingAffine, LinesStartFromTheLatchedReferencePoint) {
    auto ppu = std::make_unique<GbaPpu>();
    Picture p = mode3_rows();
    p.set32(0x2C, 10 << 8);  // BG2Y: start at row 10
    p.render(*ppu, 0, kMode3Bg2);
    p.render(*ppu, 1, kMode3Bg2);
    EXPECT_EQ(frame_row(*ppu, 1), rendered_row_of(11)) << "line 1 continues from the latch";

    // The game moves BG2Y mid-frame: the next line starts there instead of at register + line.
    p.set32(0x2C, 50 << 8);
    // The second argument picks the coordinate, true for Y and false for X. The call marks it for
    // reload, and the next rendered line starts from the register.
    ppu->note_affine_reference_write(2, true);
    p.render(*ppu, 2, kMode3Bg2);
    EXPECT_EQ(frame_row(*ppu, 2), rendered_row_of(50));
    p.render(*ppu, 3, kMode3Bg2);
    EXPECT_EQ(frame_row(*ppu, 3), rendered_row_of(51));

    // An unannounced register change is not seen until line 0 reloads both points.
    p.set32(0x2C, 100 << 8);
    p.render(*ppu, 4, kMode3Bg2);
    EXPECT_EQ(frame_row(*ppu, 4), rendered_row_of(52));
    p.render(*ppu, 0, kMode3Bg2);
    EXPECT_EQ(frame_row(*ppu, 0), rendered_row_of(100));
}

TEST(GbaPpuTimingAffine, XReloadLeavesYCounting) {
    auto ppu = std::make_unique<GbaPpu>();
    // VRAM stays empty and DISPCNT 0 shows no background; the latches advance all the same, by PB
    // for x and PD for y after each line.
    Picture p;
    p.set32(0x28, 0x1000);  // BG2X
    p.set32(0x2C, 0x2000);  // BG2Y
    p.set16(0x22, 0x0100);  // PB
    p.set16(0x26, 0xFFF0);  // PD = -16
    p.set32(0x38, 0x0FFFFF00);  // BG3X: -256 as a 28-bit value
    p.set16(0x32, 0x0002);      // BG3 PB
    p.render(*ppu, 0, 0);
    p.render(*ppu, 1, 0);
    // Entry 0 belongs to BG2 and entry 1 to BG3. After two lines BG2's x has gained 2 * 0x100 and
    // its y has lost 2 * 16. BG3X 0x0FFFFF00 sign-extends from bit 27 to -256 and ends at -252.
    EXPECT_EQ(ppu->affine_latch[0].x, 0x1000 + 2 * 0x100);
    EXPECT_EQ(ppu->affine_latch[0].y, 0x2000 - 2 * 16);
    EXPECT_EQ(ppu->affine_latch[1].x, -256 + 2 * 2) << "the register is a 28-bit signed value";

    p.set32(0x28, 0x4000);
    ppu->note_affine_reference_write(2, false);
    EXPECT_EQ(ppu->affine_latch[0].x_reload_pending, 1);
    p.render(*ppu, 2, 0);
    EXPECT_EQ(ppu->affine_latch[0].x, 0x4000 + 0x100);
    EXPECT_EQ(ppu->affine_latch[0].y, 0x2000 - 3 * 16);
    EXPECT_EQ(ppu->affine_latch[0].x_reload_pending, 0);

    ppu->note_affine_reference_write(1, false);  // not an affine background
    ppu->note_affine_reference_write(4, true);
    EXPECT_EQ(ppu->affine_latch[0].x_reload_pending + ppu->affine_latch[1].y_reload_pending, 0);
}

TEST(GbaPpuTimingFrames, LatchCopiesTheWorkingFrameAndTellsTheObserver) {
    auto ppu = std::make_unique<GbaPpu>();
    RecordingObserver observer;
    ppu->presentation_observer = &observer;
    Picture p = mode3_rows();
    for (unsigned line = 0; line < 160; ++line) p.render(*ppu, line, kMode3Bg2);
    EXPECT_FALSE(ppu->frame_latched);
    // Before the latch the presented frame does not yet show what was drawn; 720 is one row, 240
    // pixels of 3 bytes.
    EXPECT_NE(std::vector<u8>(ppu->latched_framebuffer(), ppu->latched_framebuffer() + 720), frame_row(*ppu, 0));
    ppu->mark_framebuffer_latched();
    EXPECT_TRUE(ppu->frame_latched);
    for (u32 row : {0u, 80u, 159u}) {
        SCOPED_TRACE(row);
        const u8* latched = ppu->latched_framebuffer() + row * 720;
        EXPECT_EQ(std::vector<u8>(latched, latched + 720), frame_row(*ppu, row));
    }
    // 160 lines, then one frame_ready from the latch. The 1027 in the texts is 0x0403, the DISPCNT
    // passed to render.
    ASSERT_EQ(observer.calls.size(), 161u);
    EXPECT_EQ(observer.calls.front(), "scanline 0 dispcnt 1027");
    EXPECT_EQ(observer.calls[159], "scanline 159 dispcnt 1027");
    EXPECT_EQ(observer.calls.back(), "frame_ready");
}

TEST(GbaPpuTimingFrames, RasterizationOffKeepsTimeAndLatchesButDrawsNothing) {
    auto ppu = std::make_unique<GbaPpu>();
    RecordingObserver observer;
    ppu->presentation_observer = &observer;
    Picture p = mode3_rows();
    // A drawn and latched picture comes first, so the zeros below come from the switch and not
    // from frames that were never filled.
    p.render(*ppu, 0, kMode3Bg2);
    ppu->mark_framebuffer_latched();
    ppu->set_rasterization_enabled(false);
    EXPECT_EQ(ppu->working_frame[0] | ppu->latched_frame[0], 0) << "turning it off blanks both frames";
    p.set16(0x26, 0x200);
    p.render(*ppu, 0, kMode3Bg2);
    p.render(*ppu, 1, kMode3Bg2);
    EXPECT_EQ(frame_row(*ppu, 1), std::vector<u8>(720, 0));
    EXPECT_EQ(ppu->affine_latch[0].y, 2 * 0x200) << "the latches still advance";
    ppu->mark_framebuffer_latched();
    EXPECT_TRUE(ppu->frame_latched);
    EXPECT_EQ(observer.calls.back(), "frame_ready");
    // One line and one latch before the switch, two lines and one latch after it: 1 + 1 + 2 + 1 =
    // 5.
    EXPECT_EQ(observer.calls.size(), 5u) << "the observer sees lines with rasterization off too";
}

TEST(GbaPpuTimingFrames, MarginsClampAndInvalidateTheLatchedFrame) {
    auto ppu = std::make_unique<GbaPpu>();
    ppu->mark_framebuffer_latched();
    ppu->set_view_margins(0, 0, 0, 0);
    EXPECT_TRUE(ppu->frame_latched) << "unchanged margins keep the frame";
    // Left stops at 520 and top at 352, giving 240 + 520 = 760 by 160 + 352 = 512. The latched
    // picture has the old size, so the latch flag drops.
    ppu->set_view_margins(600, 0, 400, 0);
    EXPECT_EQ(ppu->margin_left, 520u);
    EXPECT_EQ(ppu->margin_right, 0u);
    EXPECT_EQ(ppu->margin_top, 352u);
    EXPECT_EQ(ppu->margin_bottom, 0u);
    EXPECT_FALSE(ppu->frame_latched);
    EXPECT_EQ(ppu->frame_width(), 760u);
    EXPECT_EQ(ppu->frame_height(), 512u);
    ppu->set_view_margins(520, 600, 352, 900);
    EXPECT_EQ(ppu->frame_bytes(), GbaPpu::kMaxFrameBytes);
}

// The extended view's size in the unit's record follows the margins as applied, a previous
// view's values included.
TEST(GbaPpuTimingFrames, WideViewSizeFollowsTheMargins) {
    struct ViewCase {
        const char* what;
        unsigned left, right, top, bottom;
        int width, extra, active;
    };
    constexpr ViewCase kViewCases[] = {
        {"wide, uneven sides", 21, 22, 0, 0, 283, 22, 1},
        {"taller only: active, no side margins", 0, 0, 10, 11, 240, 0, 1},
        {"faithful view after a wide one", 0, 0, 0, 0, 240, 0, 0},
        {"clamped sides", 600, 0, 0, 0, 760, 520, 1},
    };
    // One unit runs through the cases in order, so the third shows that a faithful view clears
    // what the wide ones left.
    auto ppu = std::make_unique<GbaPpu>();
    for (const ViewCase& c : kViewCases) {
        SCOPED_TRACE(c.what);
        ppu->set_view_margins(c.left, c.right, c.top, c.bottom);
        const gba::WideView& view = ppu->wide_view;
        // The width counts side margins alone: 240 + 21 + 22 = 283. extra is the larger side, here
        // 22, while active is also set by a margin above or below.
        EXPECT_EQ(view.view_width, c.width);
        EXPECT_EQ(view.extra_left, static_cast<int>(ppu->margin_left));
        EXPECT_EQ(view.extra_right, static_cast<int>(ppu->margin_right));
        EXPECT_EQ(view.extra, c.extra);
        EXPECT_EQ(view.active, c.active);
    }
}

TEST(GbaPpuTimingFrames, WithMarginsTheScreenLandsInsideThem) {
    auto ppu = std::make_unique<GbaPpu>();
    ppu->set_view_margins(8, 4, 2, 6);
    Picture p = mode3_rows();
    for (unsigned line = 0; line < 160; ++line) p.render(*ppu, line, kMode3Bg2);
    EXPECT_EQ(frame_row(*ppu, 2 + 7), rendered_row_of(7));
    ppu->mark_framebuffer_latched();
    const u32 stride = ppu->frame_width() * 3;
    const u8* latched = ppu->latched_framebuffer() + (2 + 159) * stride + 8 * 3;
    EXPECT_EQ(std::vector<u8>(latched, latched + 720), rendered_row_of(159));
    EXPECT_EQ(ppu->latched_frame[0], 0) << "the margin rows are not drawn over";
}

TEST(GbaPpuTimingFrames, ResetWhitensFramesAndClearsCounters) {
    auto ppu = std::make_unique<GbaPpu>();
    // One frame, 300 dots and 2 cycles on, so the frame count, dot and pending cycles are non-zero
    // before the reset.
    ppu->tick(GbaPpu::kCyclesPerFrame + 4 * 300 + 2, 0);
    ppu->affine_latch[1].x = 77;
    ppu->mark_framebuffer_latched();
    ppu->reset();
    EXPECT_EQ(ppu->line + ppu->dot + ppu->dot_cycles + ppu->vcount, 0u);
    EXPECT_EQ(ppu->frame_counter, 0u);
    EXPECT_FALSE(ppu->frame_latched);
    EXPECT_EQ(ppu->affine_latch[1].x, 0);
    EXPECT_EQ(ppu->working_frame.back(), 0xFF);
    EXPECT_EQ(ppu->latched_frame.front(), 0xFF);
}

TEST(GbaPpuTimingFrames, PresentationScanlineTakesTheSourceLatches) {
    auto source = std::make_unique<GbaPpu>();
    auto view = std::make_unique<GbaPpu>();
    Picture p = mode3_rows();
    p.set32(0x2C, 30 << 8);
    p.render(*source, 0, kMode3Bg2);
    p.render(*source, 1, kMode3Bg2);
    // The source's game moved BG2Y without telling the view; the view follows the source.
    p.set32(0x2C, 90 << 8);
    view->render_presentation_scanline(*source, 2, kMode3Bg2, p.memory());
    EXPECT_EQ(frame_row(*view, 2), rendered_row_of(32));
    EXPECT_EQ(source->affine_latch[0].y, 32 << 8) << "the source is left unchanged";
}

}  // namespace
