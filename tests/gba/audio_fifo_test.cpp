/*
 * Checks the audio unit's timing and buffers: how an event of 1,024 cycles is cut into frame
 * slots, how timer overflows move FIFO bytes into those slots, and how finished frames leave
 * through the output ring or are looked up in the capture store. Tests write registers, advance
 * the clock with tick and read back through drains, queries or debug state. A fresh unit stands at
 * the end of an event, so one tick completes that event and leaves the position at 1; the cycle
 * counts in many tests start from there. Draining at that point removes the first event's frames
 * from the ring.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "audio_fixture.h"

namespace {

using Frame = gba::GbaAudio::StereoFrame;

// ---- sample events ----

TEST(GbaAudioTiming, EachEventYieldsOneFrameSlotPerSamplePeriod) {
    // The top two bits of SOUNDBIAS choose a slot of 512, 256, 128 or 64 cycles. Frames per event
    // are 1024 divided by that, and slot length times rate is 16,777,216 cycles a second in every
    // row: 64 x 262,144 for 0xC200.
    const struct {
        u16 soundbias;
        u32 frames;
        u32 rate;
    } cases[] = {{0x0200, 2, 32'768}, {0x4200, 4, 65'536}, {0x8200, 8, 131'072}, {0xC200, 16, 262'144}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.soundbias);
        AudioFixture f;
        f.audio.tick(1);  // completes the event a reset leaves full: position 1
        f.drain_all();
        f.w16(0x88, c.soundbias);
        // 1 + 1022 = 1023, one cycle short of the event's end.
        f.audio.tick(1022);
        EXPECT_EQ(f.audio.unread_frames(), 0u) << "no frame before the event ends";
        f.audio.tick(1);
        EXPECT_EQ(f.audio.unread_frames(), c.frames);
        f.audio.tick(1024);
        EXPECT_EQ(f.audio.unread_frames(), 2 * c.frames);
        std::vector<Frame> out(64);
        u32 rate = 0;
        EXPECT_EQ(f.audio.drain_stereo_sample_block(out.data(), 64, rate), 2 * c.frames);
        EXPECT_EQ(rate, c.rate);
        // The clock now stands exactly on an event boundary, so a whole event lies ahead.
        EXPECT_EQ(f.audio.cycles_until_next_shared_event(), 1024u);
    }
}

TEST(GbaAudioTiming, RegisterWriteMixesThePassedSlotsWithTheOldState) {
    AudioFixture f;
    f.w16(0x88, 0x4200);  // P = 256
    f.power_on();
    f.start_flat_wave();
    f.w8(0x81, 0x40);  // channel 3 left
    f.audio.tick(1);   // the first event completes at once
    f.drain_all();
    // 1 + 699 = 700. Slots 0 and 1 cover 0 to 511; slot 2 runs from 512 to 767 and is unfinished,
    // so it is mixed with the state after the write.
    f.audio.tick(699);
    f.w8(0x81, 0x00);  // at position 700: slots 0 and 1 are over
    f.audio.tick(324);
    const auto frames = f.drain_all();
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0].left, 9000);
    EXPECT_EQ(frames[1].left, 9000);
    EXPECT_EQ(frames[2].left, 0);
    EXPECT_EQ(frames[3].left, 0);
}

TEST(GbaAudioTiming, SoundcntHWritesDoNotMixThePassedSlots) {
    AudioFixture f;
    f.power_on();
    f.start_flat_wave();
    f.w8(0x81, 0x44);  // channel 3 both sides
    f.audio.tick(1);
    f.drain_all();
    f.audio.tick(700);  // slot 0 (0-511) is over
    f.w8(0x82, 0x03);   // PSG muted: takes effect for slot 0 as well
    f.w8(0x83, 0x00);
    // This write mixes slot 0, with the mute already in force, so frame 0 is silent. Had the write
    // to 0x82 mixed the passed slot first, as the one to 0x81 does in the test above, frame 0
    // would still carry the wave.
    f.w8(0x80, 0x77);   // catch-up from here on
    f.audio.tick(323);
    const auto frames = f.drain_all();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].left, 0);
    EXPECT_EQ(frames[1].right, 0);
}

// ---- FIFOs ----

TEST(GbaAudioFifo, OverflowFillsTheSlotsFromThePresentOne) {
    AudioFixture f;
    f.w16(0x88, 0x4200);  // P = 256, four slots
    f.audio.tick(1);      // completes the first event: position 1
    // Bytes leave a word from its low end: 0x11 first, then three zeros.
    f.audio.fifo_push_word(0, 0x00000011);
    f.audio.timer_overflow(0);  // inside slot 0: all four slots
    f.audio.fifo_push_word(0, 0x00000022);
    f.audio.tick(299);
    f.audio.timer_overflow(0);  // position 300: the word's next byte (0) from slot 1 on
    f.audio.tick(100);
    f.audio.timer_overflow(0);  // position 400
    // Three overflows have played 0x11, 0 and 0. Positions 300 and 400 both lie in slot 1 (256 to
    // 511), so the later bytes replaced slots 1 to 3 only.
    const auto s = f.audio.debug_fifo_state(0);
    EXPECT_EQ(s.slots[0], 0x11) << "slot 0 was over";
    EXPECT_EQ(s.slots[1], 0);
    EXPECT_EQ(s.slots[3], 0);
    // The first word's last byte, then the second word's first byte.
    f.audio.timer_overflow(0);
    f.audio.timer_overflow(0);
    EXPECT_EQ(f.audio.debug_fifo_state(0).slots[1], 0x22);
    EXPECT_EQ(f.audio.debug_fifo_state(0).slots[0], 0x11);
}

TEST(GbaAudioFifo, LastSlotHoldsIntoTheNextEvent) {
    AudioFixture f;
    f.w16(0x88, 0x4200);
    f.audio.tick(1);
    f.audio.fifo_push_word(1, 0x0000007F);
    // Position 801 is in slot 3, which covers 768 to 1023.
    f.audio.tick(800);
    f.audio.timer_overflow(0);  // slot 3 only
    f.audio.tick(224);          // event ends
    const auto s = f.audio.debug_fifo_state(1);
    // The end of the event copies the last slot's value over all sixteen entries, the number the
    // shortest slot length needs, although only four are in use here. A later overflow then
    // overwrites from its own slot on.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(s.slots[i], 0x7F) << "slot " << i;
}

TEST(GbaAudioFifo, NinthWordReplacesTheOldest) {
    AudioFixture f;
    // The queue holds eight words. The ninth push drops word 1, so the count stays at 8 and the
    // read index moves from 0 to 1.
    for (u32 i = 1; i <= 9; ++i) f.audio.fifo_push_word(0, i);
    const auto s = f.audio.debug_fifo_state(0);
    EXPECT_EQ(s.count, 8);
    EXPECT_EQ(s.read_index, 1);
    EXPECT_FALSE(f.audio.fifo_needs_dma(0));
    // No tick has run, so the position is still at the end of the event left by the reset, and the
    // byte reaches only slot 1, the last of two.
    f.audio.timer_overflow(0);
    EXPECT_EQ(f.audio.debug_fifo_state(0).current, 0u) << "word 2 (bytes 02 00 00 00) shifted once";
    EXPECT_EQ(f.audio.debug_fifo_state(0).slots[1], 2) << "a full event: only its last slot";
}

TEST(GbaAudioFifo, TimerSelectPicksTheSteppedFifo) {
    const struct {
        const char* what;
        u8 control;  // SOUNDCNT_H high byte
        int timer;
        bool a_steps;
        bool b_steps;
    } cases[] = {
        {"both on timer 0, timer 0", 0x00, 0, true, true},
        {"both on timer 0, timer 1", 0x00, 1, false, false},
        {"A on timer 1, timer 1", 0x04, 1, true, false},
        {"B on timer 1, timer 1", 0x40, 1, false, true},
        {"timer 2 steps nothing", 0x44, 2, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AudioFixture f;
        f.w8(0x83, c.control);
        f.audio.fifo_push_word(0, 1);
        f.audio.fifo_push_word(1, 1);
        f.audio.timer_overflow(c.timer);
        // The first overflow takes the only queued word out for playing, so a count of 0 shows
        // that this FIFO was stepped.
        EXPECT_EQ(f.audio.debug_fifo_state(0).count == 0, c.a_steps);
        EXPECT_EQ(f.audio.debug_fifo_state(1).count == 0, c.b_steps);
    }
}

TEST(GbaAudioFifoTraceDeathTest, TraceSwitchRecordsEachStep) {
    // The block runs in a process of its own, so the environment variable does not reach other
    // tests, and its stderr is matched against the text below. The overflow comes at 1 + 299 =
    // 300: 1024 - 300 = 724 cycles are left and 300 / 256 gives slot 1. The byte 0xAA is -86 as a
    // signed sample, and the event completed by the first tick accounts for frame 4.
    EXPECT_EXIT(
        {
            setenv("VANTLE_AUDIO_FIFO_TRACE", "1", 1);
            AudioFixture f;
            const bool off_before = f.audio.debug_trace_entry(0).slots == 0;
            f.w16(0x88, 0x4200);
            f.audio.tick(1);
            f.audio.fifo_push_word(1, 0x0000F0AA);
            f.w8(0x83, 0x40);  // B on timer 1
            f.audio.tick(299);
            f.audio.timer_overflow(1);
            const auto e = f.audio.debug_trace_entry(0);
            std::fprintf(stderr,
                         "on=%d empty_before=%d fifo=%u left=%u first=%u slots=%u count=%u bytes=%u sample=%d "
                         "frame=%llu none=%u\n",
                         f.audio.debug_fifo_trace_enabled() ? 1 : 0, off_before ? 1 : 0, e.fifo, e.cycles_left,
                         e.first_slot, e.slots, e.count, e.bytes_left, e.sample,
                         static_cast<unsigned long long>(e.frame), f.audio.debug_trace_entry(1).slots);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        "on=1 empty_before=1 fifo=1 left=724 first=1 slots=4 count=0 bytes=4 sample=-86 frame=4 none=0");
}

// ---- output ring and drains ----

TEST(GbaAudioRing, FullRingDropsItsOldestFrame) {
    AudioFixture f;
    for (u32 i = 0; i < gba::GbaAudio::kRingFrames; ++i) {
        f.audio.push_frame_for_test({static_cast<s16>(i), static_cast<s16>(-static_cast<s32>(i))}, 1);
    }
    // One of the 16,384 entries stays free, so the last push has to drop a frame. The frame
    // counter counts pushes and is not lowered by the drop.
    EXPECT_EQ(f.audio.unread_frames(), 16'383u);
    EXPECT_EQ(f.audio.frame_counter(), 16'384u);
    const auto frames = f.drain_all();
    ASSERT_EQ(frames.size(), 16'383u);
    EXPECT_EQ(frames.front().left, 1) << "frame 0 was dropped by the last push";
    EXPECT_EQ(frames.back().left, 16'383);
}

// Block drains: frames come out one rate at a time; frames without a rate (tag 0, restored
// from a state) and tags above 4 are consumed and skipped.
struct BlockCase {
    const char* what;
    std::vector<u8> tags;                  // one pushed frame per tag, frame value = its index
    std::vector<std::vector<s16>> blocks;  // the left values of successive block drains
    // One rate per block; 0 where the drain returns nothing and leaves the caller's 0 in place.
    std::vector<u32> rates;
};

TEST(GbaAudioRing, BlockDrainsReturnOneRateAndSkipFramesWithoutOne) {
    // Tags 1 to 4 stand for 32,768 doubled each time, up to 262,144. A frame without a rate also
    // ends the block before it: tags 3, 0, 3 give two blocks of 131,072 and not one.
    const BlockCase cases[] = {
        {"two rates make two blocks", {1, 1, 1, 2, 2}, {{0, 1, 2}, {3, 4}}, {32'768, 65'536}},
        {"restored frames are discarded", {0, 0, 0}, {{}}, {0}},
        {"restored frames before new ones", {0, 0, 4, 4}, {{2, 3}}, {262'144}},
        {"restored frames between rates", {3, 0, 3, 0, 1}, {{0}, {2}, {4}}, {131'072, 131'072, 32'768}},
        {"tags above 4 have no rate either", {9, 5, 2}, {{2}}, {65'536}},
        {"back to the first rate is a new block", {1, 2, 1}, {{0}, {1}, {2}}, {32'768, 65'536, 32'768}},
    };
    for (const BlockCase& c : cases) {
        SCOPED_TRACE(c.what);
        AudioFixture f;
        for (std::size_t i = 0; i < c.tags.size(); ++i) {
            // The right value is the left plus 100, so swapped or mismatched channels would show.
            f.audio.push_frame_for_test({static_cast<s16>(i), static_cast<s16>(100 + i)}, c.tags[i]);
        }
        for (std::size_t b = 0; b < c.blocks.size(); ++b) {
            Frame out[16];
            u32 rate = 0;
            const u32 n = f.audio.drain_stereo_sample_block(out, 16, rate);
            ASSERT_EQ(n, c.blocks[b].size()) << "block " << b;
            EXPECT_EQ(rate, c.rates[b]) << "block " << b;
            for (u32 k = 0; k < n; ++k) {
                EXPECT_EQ(out[k].left, c.blocks[b][k]);
                EXPECT_EQ(out[k].right, 100 + c.blocks[b][k]);
            }
        }
        // The skipped frames must be gone too, not only the returned ones.
        EXPECT_EQ(f.audio.unread_frames(), 0u);
        u32 rate = 7;
        Frame out[4];
        EXPECT_EQ(f.audio.drain_stereo_sample_block(out, 4, rate), 0u);
        EXPECT_EQ(rate, 7u) << "an empty ring leaves the rate untouched";
    }
}

TEST(GbaAudioRing, DrainsStopAtMaxAndRefuseNoDestination) {
    AudioFixture f;
    for (int i = 0; i < 5; ++i) f.audio.push_frame_for_test({static_cast<s16>(i), 0}, 1);
    u32 rate = 0;
    EXPECT_EQ(f.audio.drain_stereo_sample_block(nullptr, 4, rate), 0u);
    Frame out[8];
    EXPECT_EQ(f.audio.drain_stereo_sample_block(out, 0, rate), 0u);
    EXPECT_EQ(f.audio.unread_frames(), 5u) << "nothing consumed";
    EXPECT_EQ(f.audio.drain_stereo_sample_block(out, 3, rate), 3u);
    // Both kinds of drain share one read position, so this one goes on at frame 3 and finds two
    // left.
    EXPECT_EQ(f.audio.drain_stereo_samples(out, 8), 2u);
    EXPECT_EQ(out[0].left, 3);
}

TEST(GbaAudioRing, PlainDrainsTakeEveryTagAndMonoTruncatesTowardZero) {
    AudioFixture f;
    f.audio.push_frame_for_test({-3, 0}, 0);
    f.audio.push_frame_for_test({3, 0}, 2);
    f.audio.push_frame_for_test({-32'767, -32'767}, 1);
    s16 mono[4] = {};
    EXPECT_EQ(f.audio.drain_samples(mono, 4), 3u);
    // -3 / 2 truncates to -1, where an arithmetic shift would give -2.
    EXPECT_EQ(mono[0], -1);
    EXPECT_EQ(mono[1], 1);
    // The sum, -65,534, does not fit in 16 bits, so it has to be formed in a wider type before
    // halving.
    EXPECT_EQ(mono[2], -32'767);

    f.audio.push_frame_for_test({-5, 0}, 0);
    f.audio.push_frame_for_test({-5, 2}, 4);
    u32 rate = 0;
    // The frame with tag 0 is skipped. The result -1 comes from (-5 + 2) / 2; the skipped frame
    // would have given -2.
    EXPECT_EQ(f.audio.drain_sample_block(mono, 4, rate), 1u);
    EXPECT_EQ(mono[0], -1);
    EXPECT_EQ(rate, 262'144u);
    void* dst = mono;
    f.audio.push_frame_for_test({8, 2}, 1);
    // With false the destination receives mono samples: (8 + 2) / 2 = 5.
    EXPECT_EQ(f.audio.drain_output(dst, 4, false), 1u);
    EXPECT_EQ(mono[0], 5);
}

TEST(GbaAudioRing, RateChangeMidEventTagsEachSlotAsMixed) {
    AudioFixture f;
    f.audio.tick(1);
    f.drain_all();
    f.audio.tick(700);           // slot 0 of 512 is over
    f.w16(0x88, 0x4200);         // now P = 256: slot 0 keeps tag 1
    f.audio.tick(324);
    Frame out[8];
    u32 rate = 0;
    EXPECT_EQ(f.audio.drain_stereo_sample_block(out, 8, rate), 1u);
    EXPECT_EQ(rate, 32'768u);
    // Slot 0 was already mixed at the old length. Counting goes on with slots 1 to 3 of the new
    // division, so the event still gives four frames, one at the old rate and three at the new.
    EXPECT_EQ(f.audio.drain_stereo_sample_block(out, 8, rate), 3u);
    EXPECT_EQ(rate, 65'536u);
}

// ---- capture ----

TEST(GbaAudioCapture, QueryReturnsTheFramesStillHeld) {
    AudioFixture f;
    f.power_on();
    f.start_flat_wave();
    f.w8(0x81, 0x04);  // channel 3 right only: mono = 9000 / 2
    f.w16(0x88, 0xC200);
    // 0x5000 events of 16 frames make 0x50000, more than the 0x40000 frames the capture keeps.
    for (int i = 0; i < 0x50000 / 16; ++i) f.audio.tick(1024);
    f.audio.tick(1);
    ASSERT_GE(f.audio.frame_counter(), 0x50000u);
    const u64 total = f.audio.frame_counter();
    std::vector<gba::GbaAudio::CapSample> out(8);
    u64 first = 99;
    EXPECT_EQ(f.audio.query_capture(0, 8, out.data(), first), 8u);
    // Frame 0 is no longer held, so the query starts at the oldest frame that is and reports its
    // number.
    EXPECT_EQ(first, total - 0x40000);
    EXPECT_EQ(out[0].mono, 4500);
    EXPECT_EQ(out[0].channel[2], 15);
    EXPECT_EQ(out[0].channel[0], 0);
    EXPECT_EQ(f.audio.query_capture(total - 2, 8, out.data(), first), 2u);
    EXPECT_EQ(f.audio.query_capture(total, 8, out.data(), first), 0u);
    EXPECT_EQ(first, total);
    // A count of 0 hands the requested start back unchanged, even though frame 5 is no longer
    // held.
    EXPECT_EQ(f.audio.query_capture(5, 0, out.data(), first), 0u);
    EXPECT_EQ(first, 5u);
}

TEST(GbaAudioCapture, ExactlyTheCountFromTheLaterFrames) {
    AudioFixture f;
    // 0x28000 events of two frames each, the first completed at once.
    f.audio.tick(1);
    // One call spans all the remaining events: 0x28000 x 2 = 0x50000 frames, of which the last
    // 0x40000 are kept, so the oldest is 0x10000.
    f.audio.tick(1024u * (0x28000 - 1));
    const u64 total = f.audio.frame_counter();
    ASSERT_EQ(total, 0x50000u);
    std::vector<gba::GbaAudio::CapSample> out(4);
    u64 first = 0;
    EXPECT_EQ(f.audio.query_capture(0, 4, out.data(), first), 4u);
    EXPECT_EQ(first, 0x10000u);
}

// A unit built on the rings another gave up starts as a fresh one: the old unit's frames and
// captured samples are never returned, and what it then plays is what a fresh unit plays.
TEST(GbaAudioCapture, AUnitOnGivenUpStorageStartsFresh) {
    // Both units must go through exactly these steps for their output to be comparable. About a
    // thousand frames result, few enough for the ring and the capture to keep them all.
    const auto play = [](AudioFixture& f) {
        f.power_on();
        f.start_flat_wave();
        f.w8(0x81, 0x04);
        f.w16(0x88, 0xC200);
        for (int i = 0; i < 64; ++i) f.audio.tick(1024);
    };
    AudioFixture old;
    play(old);
    ASSERT_GT(old.audio.frame_counter(), 0u);
    auto owned = std::make_unique<gba::GbaAudio>(old.audio.give_up_storage());
    gba::GbaAudio& unit = *owned;
    // The fixture takes over ownership. The reference stays valid because only the pointer moves,
    // not the unit.
    AudioFixture on_reused{std::move(owned), unit};
    AudioFixture fresh;
    std::vector<gba::GbaAudio::CapSample> out(8);
    u64 first = 0;
    EXPECT_EQ(unit.frame_counter(), 0u);
    // The old unit's samples may still lie in the storage, but a frame counter of 0 means there is
    // nothing to return.
    EXPECT_EQ(unit.query_capture(0, 8, out.data(), first), 0u);
    EXPECT_TRUE(on_reused.drain_all().empty());

    play(on_reused);
    play(fresh);
    // Checked first because n sizes both buffers and both queries.
    ASSERT_EQ(unit.frame_counter(), fresh.audio.frame_counter());
    const u32 n = static_cast<u32>(unit.frame_counter());
    std::vector<gba::GbaAudio::CapSample> a(n), b(n);
    ASSERT_EQ(unit.query_capture(0, n, a.data(), first), n);
    ASSERT_EQ(fresh.audio.query_capture(0, n, b.data(), first), n);
    // Compared byte for byte, so anything carried over from the old unit would show.
    EXPECT_EQ(std::memcmp(a.data(), b.data(), n * sizeof(gba::GbaAudio::CapSample)), 0);
    const auto frames_a = on_reused.drain_all();
    const auto frames_b = fresh.drain_all();
    ASSERT_EQ(frames_a.size(), frames_b.size());
    EXPECT_EQ(std::memcmp(frames_a.data(), frames_b.data(), frames_a.size() * sizeof frames_a[0]), 0);
}

}  // namespace
