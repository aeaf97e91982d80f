// tests/gba/ppu_frame_latch_test.cpp: the VBlank latch swaps the working and latched frames;
// every reader must still see what copying the working frame would have left
// (src/gba/ppu.cpp).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "gba/ppu.h"

namespace {

using gba::GbaPpu;

constexpr std::size_t kRowBytes = 240 * 3;
constexpr std::size_t kPlainBytes = kRowBytes * 160;

// Registers, memories and a one-colour backdrop: with DISPCNT 0 every line is the backdrop.
struct Scene {
    std::vector<u8> io = std::vector<u8>(1024, 0);
    std::vector<u8> vram = std::vector<u8>(96 * 1024, 0);
    std::vector<u8> oam = std::vector<u8>(1024, 0);
    std::vector<u8> palette = std::vector<u8>(1024, 0);

    void colour(u16 bgr555) {
        palette[0] = static_cast<u8>(bgr555);
        palette[1] = static_cast<u8>(bgr555 >> 8);
    }
    gba::PictureMemory memory() const { return {io.data(), vram.data(), oam.data(), palette.data()}; }
    void draw(GbaPpu& ppu, unsigned line) {
        ppu.picture_memory = memory();
        ppu.render_scanline(line, 0);
    }
    std::vector<u8> expected_row(const GbaPpu& ppu) const {
        std::vector<u8> frame(kPlainBytes);
        ppu.render(frame.data(), 0, memory());
        return std::vector<u8>(frame.begin(), frame.begin() + kRowBytes);
    }
};

// The buffers as the copying latch kept them.
struct CopyModel {
    std::vector<u8> working = std::vector<u8>(GbaPpu::kMaxFrameBytes, 0);
    std::vector<u8> latched = std::vector<u8>(GbaPpu::kMaxFrameBytes, 0);
};

void expect_readers_see(GbaPpu& ppu, const CopyModel& model, int step) {
    ASSERT_TRUE(ppu.latched_frame == model.latched) << "latched frame differs after step " << step;
    if (ppu.margin_left == 0) {
        for (unsigned row = 0; row < 160; ++row) {
            ASSERT_EQ(std::memcmp(ppu.working_row(row), model.working.data() + row * kRowBytes, kRowBytes), 0)
                << "working row " << row << " as streamed, step " << step;
        }
    }
    ppu.settle_working_frame();
    ASSERT_TRUE(ppu.working_frame == model.working) << "working frame differs after step " << step;
}

TEST(GbaPpuFrameLatch, SwappingLatchLeavesWhatACopyWould) {
    auto ppu = std::make_unique<GbaPpu>();
    CopyModel model;
    Scene scene;
    std::mt19937 random(2026);
    const auto draw = [&](unsigned line) {
        scene.draw(*ppu, line);
        if (ppu->margin_left == 0 && ppu->rasterization_enabled) {
            const std::vector<u8> row = scene.expected_row(*ppu);
            std::copy(row.begin(), row.end(), model.working.begin() + line * kRowBytes);
        }
    };
    for (int step = 0; step < 3000; ++step) {
        scene.colour(static_cast<u16>(random() & 0x7FFF));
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
            ppu->mark_framebuffer_latched();
            if (ppu->rasterization_enabled)
                std::copy_n(model.working.begin(), ppu->frame_bytes(), model.latched.begin());
        } else if (op == 11) {
            expect_readers_see(*ppu, model, step);
        } else if (op == 12) {
            // Outside code writes a byte of either frame, inside the plain layout or past it.
            ppu->settle_working_frame();
            const bool latched = random() % 2 == 0;
            const std::size_t at = random() % 2 == 0 ? random() % kPlainBytes : kPlainBytes + random() % 4096;
            const u8 value = static_cast<u8>(random());
            (latched ? ppu->latched_frame : ppu->working_frame)[at] = value;
            (latched ? model.latched : model.working)[at] = value;
        } else if (op == 13) {
            ppu->set_view_margins(ppu->margin_left == 0 ? 2 : 0, 0, 0, 0);
        } else if (op == 14 && random() % 8 == 0) {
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
    expect_readers_see(*ppu, model, 3000);
}

}  // namespace
