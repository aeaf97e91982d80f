// tests/gba/ppu_snapshot_test.cpp: the picture unit's state record (src/gba/ppu_snapshot.cpp).
#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "gba/ppu.h"
#include "gba/ppu_foreign.h"
#include "gba/ppu_wide.h"
#include "gba/snapshot_support.h"

namespace {

using namespace snapshot_test;

// A unit part-way through a frame with a latched picture whose pixel (x, y) is known.
std::unique_ptr<gba::GbaPpu> running_unit(unsigned left, unsigned top) {
    // Margins come first because they fix the frame's width and height, which the fill loop below
    // reads.
    auto ppu = std::make_unique<gba::GbaPpu>();
    ppu->set_view_margins(left, 0, top, 0);
    ppu->tick(gba::GbaPpu::kCyclesPerFrame * 3 + gba::GbaPpu::kCyclesPerLine * 70 + 4 * 13 + 2, 0);
    const u32 stride = ppu->frame_width() * 3;
    // Sets the first byte of each 3-byte pixel. In the margins x - left wraps below zero, which
    // the cast to u8 turns into an ordinary modulo-256 value.
    for (u32 y = 0; y < ppu->frame_height(); ++y)
        for (u32 x = 0; x < ppu->frame_width(); ++x)
            ppu->working_frame[y * stride + x * 3] = static_cast<u8>((x - left) * 5 + (y - top) * 11);
    ppu->mark_framebuffer_latched();
    // 77 marks the latch: the round trip expects 0 in the target, so a record that carried latches
    // along would fail there.
    ppu->affine_latch[0].x = 77;
    return ppu;
}

// Takes screen coordinates, (0, 0) being the top-left of the 240 x 160 console picture, and adds
// the unit's own margins, so frames of units with different margins can be compared pixel by
// pixel.
u8 red_at(const gba::GbaPpu& ppu, const std::vector<u8>& frame, u32 x, u32 y) {
    return frame[(y + ppu.margin_top) * ppu.frame_width() * 3 + (x + ppu.margin_left) * 3];
}

TEST(PpuRecord, RoundTripWithoutMargins) {
    auto source = running_unit(0, 0);
    const Bytes record = record_of(*source);
    // 23 bytes ahead of the picture, then 240 * 160 * 3 = 115,200 bytes of picture.
    ASSERT_EQ(record.size(), 115'223u);
    gba::GbaPpu target;
    ASSERT_TRUE(load(target, record));
    EXPECT_EQ(target.line, 70u);
    EXPECT_EQ(target.dot, 13u);
    EXPECT_EQ(target.dot_cycles, 2u);
    EXPECT_EQ(target.vcount, 70);
    EXPECT_EQ(target.frame_counter, 3u);
    EXPECT_TRUE(target.frame_latched);
    EXPECT_EQ(target.affine_latch[0].x, 0) << "latches reload from the registers";
    EXPECT_EQ(target.latched_frame, source->latched_frame);
    // The record has room for one picture, and a restore fills both frames of the target from it.
    // The value here is (17 * 5 + 90 * 11) mod 256 = 51.
    EXPECT_EQ(red_at(target, target.working_frame, 17, 90), red_at(*source, source->latched_frame, 17, 90));
    EXPECT_EQ(record_of(target), record);
}

TEST(PpuRecord, RestoreDropsTheHighResolutionPicture) {
    auto source = running_unit(0, 0);
    const Bytes record = record_of(*source);
    gba::GbaPpu target;
    target.set_internal_resolution(2, nullptr);
    ASSERT_NE(target.high_resolution, nullptr);
    // All rows are written and latched so that pixels() is non-null before the load; the null
    // afterwards then comes from the restore.
    for (unsigned row = 0; row < target.high_resolution->height; ++row) target.high_resolution->wrote_line(row);
    target.high_resolution->latch();
    ASSERT_NE(target.high_resolution->pixels(), nullptr);
    ASSERT_TRUE(load(target, record));
    EXPECT_EQ(target.high_resolution->pixels(), nullptr) << "the picture showed the moment that was left";
}

TEST(PpuRecord, MarginsStoreAndRestoreOnlyTheScreenArea) {
    auto source = running_unit(40, 16);
    const Bytes record = record_of(*source);
    ASSERT_EQ(record.size(), 115'223u) << "whatever the margins";
    // Row 0 starts right after the 23 leading bytes, without the source's 40 columns of left
    // margin: pixel 5 holds 5 * 5 = 25.
    EXPECT_EQ(record[23 + 3 * 5], red_at(*source, source->latched_frame, 5, 0));

    // These margins differ from the source's 40 and 16, so the stored screen area has to be placed
    // by the target's own stride and offsets.
    auto target = running_unit(8, 4);
    target->working_frame[0] = 0xAB;  // a margin pixel
    ASSERT_TRUE(load(*target, record));
    EXPECT_FALSE(target->frame_latched) << "with margins the picture waits for the next VBlank";
    EXPECT_EQ(target->working_frame[0], 0xAB) << "margin areas keep their content";
    for (u32 y : {0u, 100u, 159u})
        for (u32 x : {0u, 120u, 239u})
            EXPECT_EQ(red_at(*target, target->working_frame, x, y), red_at(*source, source->latched_frame, x, y));
}

// The restore takes off pictures laid over the console and, with margins, decides the pillarbox.
TEST(PpuRecord, RestoreClearsForeignHooksAndSetsThePillarbox) {
    auto source = running_unit(0, 0);
    const Bytes record = record_of(*source);
    std::vector<u16> picture(240 * 160);
    struct Case {
        unsigned margin;
        int authored;
        int pillarbox;  // expected pillarbox switch; -1: left as it was
    };
    for (const Case c : {Case{0, 0, -1}, Case{24, 0, 1}, Case{24, 1, 0}}) {
        SCOPED_TRACE(c.margin + c.authored);
        auto target = running_unit(c.margin, 0);
        gba::WideView& view = target->wide_view;
        view.foreign.background = picture.data();
        view.authored_margin_layers = c.authored;
        // 5 is neither of the values a restore writes here, 0 or 1, so a switch left alone can be
        // told from one that was set.
        view.pillarbox = 5;
        view.pillarbox_left = 1;
        view.pillarbox_right = 1;
        Bytes bad = record;
        bad[0] = 0xE4;  // line 228: refused, nothing changes
        EXPECT_FALSE(load(*target, bad));
        EXPECT_NE(view.foreign.background, nullptr);
        ASSERT_TRUE(load(*target, record));
        EXPECT_FALSE(view.foreign.any_installed());
        EXPECT_EQ(view.pillarbox, c.pillarbox < 0 ? 5 : c.pillarbox);
        EXPECT_EQ(view.pillarbox_left, c.pillarbox < 0 ? 1 : 0);
        EXPECT_EQ(view.pillarbox_right, c.pillarbox < 0 ? 1 : 0);
    }
}

struct PpuRefusal {
    const char* what;
    std::size_t at;
    u32 value;
    int width;
};

TEST(PpuRecord, CountersOutsideTheFrameAreRefusedUntouched) {
    const PpuRefusal cases[] = {
        {"line 228", 0, 228, 4},       {"dot 308", 4, 308, 4},         {"4 pending cycles", 8, 4, 4},
        {"VCOUNT copy differs", 12, 71, 2}, {"line 2^32 - 1", 0, 0xFFFFFFFF, 4},
    };
    auto source = running_unit(0, 0);
    const Bytes good = record_of(*source);
    for (const PpuRefusal& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes record = good;
        // Little-endian, lowest byte first: 308 = 0x134 becomes 34 01 00 00 at offset 4.
        for (int k = 0; k < c.width; ++k)
            record[c.at + static_cast<std::size_t>(k)] = static_cast<u8>(c.value >> (8 * k));
        gba::GbaPpu target;
        EXPECT_FALSE(load(target, record));
        EXPECT_EQ(target.line, 0u);
        EXPECT_EQ(target.frame_counter, 0u);
        EXPECT_FALSE(target.frame_latched);
    }
    for (std::size_t length : {std::size_t{0}, std::size_t{22}, std::size_t{23}, good.size() - 1}) {
        SCOPED_TRACE(length);
        gba::GbaPpu target;
        EXPECT_FALSE(load(target, cut(good, length)));
        EXPECT_EQ(target.line, 0u);
        EXPECT_EQ(target.latched_frame[0], 0);
    }
}

TEST(PpuRecordFuzz, DamagedRecordsAreTakenWholeOrNotAtAll) {
    auto source = running_unit(0, 0);
    const Bytes good = record_of(*source);
    std::mt19937_64 random(3101);
    // One unit lives through all rounds, so a refused record is measured against whatever state
    // the last accepted one left, not just against a fresh unit.
    gba::GbaPpu scratch;
    for (int round = 0; round < 200; ++round) {
        const Bytes before = record_of(scratch);
        const Bytes bad = damaged(good, random, 0, 23);
        vantle::debug::SnapshotReader r(bad.data(), bad.size());
        scratch.deserialize(r);
        if (!r.ok) {
            EXPECT_EQ(record_of(scratch), before);
        }
        ASSERT_LE(scratch.line, 227u);
        ASSERT_LE(scratch.dot, 307u);
        // A frame from anywhere the record allows ends within one frame's cycles.
        const u64 frames = scratch.frame_counter;
        scratch.tick(gba::GbaPpu::kCyclesPerFrame, 0);
        EXPECT_EQ(scratch.frame_counter, frames + 1);
    }
}

}  // namespace
