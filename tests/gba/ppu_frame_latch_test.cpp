// tests/gba/ppu_frame_latch_test.cpp: the VBlank latch swaps the working and latched frames;
// every reader must still see what copying the working frame would have left
// (src/gba/ppu.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "gba/ppu.h"

namespace {

using gba::GbaPpu;

// The plain layout is 240 x 160 pixels of three bytes, so a row is 720 bytes and kPlainBytes is
// 115,200. Bytes from that offset on are the tail the tests below write to and compare.
constexpr std::size_t kRowBytes = 240 * 3;
constexpr std::size_t kPlainBytes = kRowBytes * 160;

// Registers, memories and a one-colour backdrop: with DISPCNT 0 every line is the backdrop.
struct Scene {
    std::vector<u8> io = std::vector<u8>(1024, 0);
    std::vector<u8> vram = std::vector<u8>(96 * 1024, 0);
    std::vector<u8> oam = std::vector<u8>(1024, 0);
    std::vector<u8> palette = std::vector<u8>(1024, 0);

    // Palette entry 0 is the backdrop, stored low byte first: 0x7FFF becomes 0xFF, 0x7F.
    void colour(u16 bgr555) {
        palette[0] = static_cast<u8>(bgr555);
        palette[1] = static_cast<u8>(bgr555 >> 8);
    }
    // These are raw pointers into the scene's vectors, so they hold only while the scene lives and
    // no vector is reallocated.
    gba::PictureMemory memory() const { return {io.data(), vram.data(), oam.data(), palette.data()}; }
    void draw(GbaPpu& ppu, unsigned line) {
        ppu.picture_memory = memory();
        ppu.render_scanline(line, 0);
    }
    // Draws a whole frame into a buffer of its own, apart from the unit's two frames. With a
    // one-colour picture every row is alike, so the first one stands for whichever line was drawn.
    std::vector<u8> expected_row(const GbaPpu& ppu) const {
        std::vector<u8> frame(kPlainBytes);
        ppu.render(frame.data(), 0, memory());
        return std::vector<u8>(frame.begin(), frame.begin() + kRowBytes);
    }
};

// The buffers as the copying latch kept them.
struct CopyModel {
    // Both buffers have the full maximum size, because the readers are compared as whole vectors,
    // tail included. They start at zero like those of a new unit.
    std::vector<u8> working = std::vector<u8>(GbaPpu::kMaxFrameBytes, 0);
    std::vector<u8> latched = std::vector<u8>(GbaPpu::kMaxFrameBytes, 0);
};

// The ASSERT macros leave only this helper, not the test, so the caller must look at
// HasFatalFailure() itself.
void expect_readers_see(GbaPpu& ppu, const CopyModel& model, int step) {
    ASSERT_TRUE(ppu.latched_frame == model.latched) << "latched frame differs after step " << step;
    // The model stores rows 720 bytes apart, which fits the unit's rows only while there is no
    // left margin.
    if (ppu.margin_left == 0) {
        for (unsigned row = 0; row < 160; ++row) {
            ASSERT_EQ(std::memcmp(ppu.working_row(row), model.working.data() + row * kRowBytes, kRowBytes), 0)
                << "working row " << row << " as streamed, step " << step;
        }
    }
    // The rows are read through working_row() before this call and the vector directly after it,
    // so both ways of reading the working frame are checked. Settling first would leave the
    // streamed state untested.
    ppu.settle_working_frame();
    ASSERT_TRUE(ppu.working_frame == model.working) << "working frame differs after step " << step;
}

TEST(GbaPpuFrameLatch, SwappingLatchLeavesWhatACopyWould) {
    auto ppu = std::make_unique<GbaPpu>();
    CopyModel model;
    Scene scene;
    // The fixed seed gives the same sequence of steps on every run, so a step number in a failure
    // message can be reached again.
    std::mt19937 random(2026);
    const auto draw = [&](unsigned line) {
        scene.draw(*ppu, line);
        if (ppu->margin_left == 0 && ppu->rasterization_enabled) {
            const std::vector<u8> row = scene.expected_row(*ppu);
            std::copy(row.begin(), row.end(), model.working.begin() + line * kRowBytes);
        }
    };
    for (int step = 0; step < 3000; ++step) {
        // A new colour each step makes a row left over from an older frame stand out from a
        // freshly drawn one.
        scene.colour(static_cast<u16>(random() & 0x7FFF));
        // Out of 16 values, 0-4 draw one line, 5-7 a frame, 8-10 latch, 11 checks, 12 writes a
        // byte and 13 toggles margins. 14 and 15 act only one time in eight, since they wipe both
        // frames and with them the history under test.
        const unsigned op = random() % 16;
        if (op < 5) {
            if (ppu->margin_left == 0) draw(random() % 160);
        } else if (op < 8) {
            // A whole frame, sometimes missing one line.
            const unsigned skipped = random() % 2 == 0 ? random() % 160 : 160;
            if (ppu->margin_left == 0)
                for (unsigned line = 0; line < 160; ++line)
                    if (line != skipped) draw(line);
        } else if (op < 11) {
            // A copy covers frame_bytes(), not the whole buffer, so bytes beyond it may go on
            // differing between the frames. A swap has to keep that difference too.
            ppu->mark_framebuffer_latched();
            if (ppu->rasterization_enabled)
                std::copy_n(model.working.begin(), ppu->frame_bytes(), model.latched.begin());
        } else if (op == 11) {
            expect_readers_see(*ppu, model, step);
        } else if (op == 12) {
            // Outside code writes a byte of either frame, inside the plain layout or past it.
            ppu->settle_working_frame();
            const bool latched = random() % 2 == 0;
            // Half of the writes land in the tail, at offsets from 115,200 up to 119,295. Such
            // bytes are what a swap would carry to the wrong frame if it ignored them.
            const std::size_t at = random() % 2 == 0 ? random() % kPlainBytes : kPlainBytes + random() % 4096;
            const u8 value = static_cast<u8>(random());
            (latched ? ppu->latched_frame : ppu->working_frame)[at] = value;
            (latched ? model.latched : model.working)[at] = value;
        } else if (op == 13) {
            // The model is left alone here: changing margins must not alter a byte of either
            // frame. While the margin is set the drawing steps do nothing, but latches, writes and
            // checks go on.
            ppu->set_view_margins(ppu->margin_left == 0 ? 2 : 0, 0, 0, 0);
        } else if (op == 14 && random() % 8 == 0) {
            // Switching off and on again must leave both frames zero over their full length, which
            // is what the model is set to.
            ppu->set_rasterization_enabled(false);
            ppu->set_rasterization_enabled(true);
            std::fill(model.working.begin(), model.working.end(), u8{0});
            std::fill(model.latched.begin(), model.latched.end(), u8{0});
        } else if (op == 15 && random() % 8 == 0) {
            ppu->reset();
            std::fill(model.working.begin(), model.working.end(), u8{0xFF});
            std::fill(model.latched.begin(), model.latched.end(), u8{0xFF});
        }
        if (HasFatalFailure()) return;
    }
    // Covers the steps taken since the last random check.
    expect_readers_see(*ppu, model, 3000);
}

// What a unit knows of the bytes past the plain layout, which decides whether its first latch
// compares them and whether turning rasterization off clears them; a unit built on another's
// frames takes what the giver knew, or knows nothing.
TEST(GbaPpuFrameLatch, TailKnowledgeFollowsTheBuffers) {
    using Tails = GbaPpu::FrameTails;
    GbaPpu fresh;
    EXPECT_EQ(fresh.frame_tails(), Tails::blank);
    fresh.set_view_margins(8, 8, 0, 0);
    EXPECT_EQ(fresh.frame_tails(), Tails::unknown) << "margins";
    fresh.set_view_margins(0, 0, 0, 0);
    EXPECT_EQ(fresh.frame_tails(), Tails::unknown) << "margins gone, tails not compared yet";
    // The comparison shows only that the two tails match, not that they are zero, so the result is
    // equal and not blank.
    fresh.mark_framebuffer_latched();
    EXPECT_EQ(fresh.frame_tails(), Tails::equal) << "compared at the latch";
    GbaPpu white;
    // A reset fills both frames with 0xFF: the tails match but are not zero.
    white.reset();
    EXPECT_EQ(white.frame_tails(), Tails::equal);

    const struct {
        const char* name;
        bool dirty;  // a byte past the plain layout written into the working frame
        // Passed to the constructor as what the giver knew. The row with one frame short expects
        // unknown although blank was claimed, so a claim does not count when a tail is absent.
        Tails claimed;
        bool shorten;
        Tails before_latch, after_latch;
    } cases[] = {
        {"blank, claimed", false, Tails::blank, false, Tails::blank, Tails::blank},
        {"blank, claimed equal", false, Tails::equal, false, Tails::equal, Tails::equal},
        {"blank, not claimed", false, Tails::unknown, false, Tails::unknown, Tails::equal},
        {"blank, claimed, one frame short", false, Tails::blank, true, Tails::unknown, Tails::equal},
        {"differing, not claimed", true, Tails::unknown, false, Tails::unknown, Tails::unknown},
    };
    for (const auto& c : cases) {
        GbaPpu giver;
        // Only the working frame gets the odd byte, so the comparison at the latch fails and the
        // knowledge stays unknown.
        if (c.dirty) {
            giver.settle_working_frame();
            giver.working_frame[kPlainBytes + 5] = 1;
            giver.mark_framebuffer_latched();
            ASSERT_EQ(giver.frame_tails(), Tails::unknown) << c.name;
        }
        std::vector<u8> working = std::move(giver.working_frame);
        std::vector<u8> latched = std::move(giver.latched_frame);
        // Cuts the latched frame to 115,200 bytes, which leaves it no tail at all.
        if (c.shorten) latched.resize(kPlainBytes);
        GbaPpu unit(std::move(working), std::move(latched), c.claimed);
        EXPECT_EQ(unit.frame_tails(), c.before_latch) << c.name;
        EXPECT_EQ(std::vector<u8>(unit.latched_framebuffer(), unit.latched_framebuffer() + kPlainBytes),
                  std::vector<u8>(kPlainBytes, 0))
            << c.name << ": the plain layout is cleared";
        unit.mark_framebuffer_latched();
        EXPECT_EQ(unit.frame_tails(), c.after_latch) << c.name;
    }
}

// Turning rasterization off leaves both whole frames zero, whatever lay past the plain layout.
TEST(GbaPpuFrameLatch, RasterizationOffBlanksBothWholeFrames) {
    const auto blank = [](const GbaPpu& ppu) {
        const auto zero = [](const std::vector<u8>& f) {
            return std::all_of(f.begin(), f.end(), [](u8 b) { return b == 0; });
        };
        return zero(ppu.working_frame) && zero(ppu.latched_frame);
    };
    GbaPpu white;
    // After a reset the tails are equal but hold 0xFF, so clearing the plain layout alone would
    // not be enough.
    white.reset();
    white.set_rasterization_enabled(false);
    EXPECT_TRUE(blank(white)) << "after reset";

    GbaPpu dirty;
    dirty.settle_working_frame();
    // One byte just past the plain layout and one at the very end of the other frame: both must be
    // cleared though no claim is passed on.
    dirty.working_frame[kPlainBytes + 7] = 9;
    dirty.latched_frame[dirty.latched_frame.size() - 1] = 9;
    GbaPpu on_dirty(std::move(dirty.working_frame), std::move(dirty.latched_frame));
    on_dirty.set_rasterization_enabled(false);
    EXPECT_TRUE(blank(on_dirty)) << "frames given up with bytes past the plain layout";

    GbaPpu margins;
    margins.set_view_margins(8, 8, 8, 8);
    margins.working_frame[kPlainBytes + 3] = 4;
    margins.set_view_margins(0, 0, 0, 0);
    margins.set_rasterization_enabled(false);
    EXPECT_TRUE(blank(margins)) << "after margins";

    Scene scene;
    scene.colour(0x7FFF);
    GbaPpu drawn;
    // Off and on again starts from two zero frames. The 160 white lines then fill only the plain
    // layout, so the tails are still blank at the latch and that claim can be handed on
    // truthfully.
    drawn.set_rasterization_enabled(false);
    drawn.set_rasterization_enabled(true);
    for (unsigned line = 0; line < 160; ++line) scene.draw(drawn, line);
    drawn.mark_framebuffer_latched();
    ASSERT_EQ(drawn.frame_tails(), GbaPpu::FrameTails::blank);
    GbaPpu on_blank(std::move(drawn.working_frame), std::move(drawn.latched_frame), GbaPpu::FrameTails::blank);
    on_blank.set_rasterization_enabled(false);
    EXPECT_TRUE(blank(on_blank)) << "drawn frames whose tails stayed blank";
}

}  // namespace
