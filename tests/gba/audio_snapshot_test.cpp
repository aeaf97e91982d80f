// tests/gba/audio_snapshot_test.cpp: the sound state record (src/gba/audio_snapshot.cpp).
#include <gtest/gtest.h>

#include <random>

#include "gba/audio_fixture.h"
#include "gba/snapshot_support.h"

namespace {

using namespace snapshot_test;

// A unit that has played a while: channels, FIFOs and the ring hold non-zero state.
struct PlayedAudio : AudioFixture {
    // Power comes first so that the register writes land on a running unit.
    PlayedAudio() {
        power_on();
        start_flat_wave();
        w8(0x62, 0x80);
        w8(0x63, 0xF0);  // channel 1 duty 2, volume 15
        w16(0x64, 0x8400);
        w16(0x82, 0x0B0E);  // PSG 100 %, FIFO A full volume to both sides
        w8(0x81, 0xFF);
        // The pushes follow the write to 0x82 because bit 11 of 0x0B0E resets FIFO A. Each word
        // differs, so a lost or swapped one changes the record.
        for (u32 k = 0; k < 5; ++k) audio.fifo_push_word(0, 0x10203040u * (k + 1));
        for (int k = 0; k < 40; ++k) {
            audio.tick(300);
            // Overflows happen at k = 0, 3, ... 39, 14 in all. At one byte each they leave part of
            // the 20 pushed bytes unplayed, so the record holds a half-used FIFO.
            if (k % 3 == 0) audio.timer_overflow(0);
        }
    }
};

// Byte offsets into the record. The ring's frames start at 294 + 4 = 298 and take 16,384 x 4 =
// 65,536 bytes, which puts the write index at 65,834. The pending count is the last field: 65,922
// + 4 = 65,926, the full size. A change of layout must update these and the plain numbers in the
// table below.
constexpr std::size_t kSoundbiasAt = 284;
constexpr std::size_t kRingLengthAt = 294;
constexpr std::size_t kWriteIndexAt = 65834;
constexpr std::size_t kPendingCountAt = 65922;

// Writes the value lowest byte first: 0x4200 with width 2 becomes 00 42. Nothing checks the range,
// so at + width must lie within the record.
void put(Bytes& b, std::size_t at, u64 value, int width) {
    for (int k = 0; k < width; ++k) b[at + static_cast<std::size_t>(k)] = static_cast<u8>(value >> (8 * k));
}

TEST(AudioRecord, RoundTripKeepsEveryFieldButTagsNoFrame) {
    PlayedAudio source;
    const Bytes record = record_of(source.audio);
    ASSERT_EQ(record.size(), 65'926u);
    // Without unread frames in the source, the empty drain at the end would prove nothing about
    // tags.
    ASSERT_GT(source.audio.unread_frames(), 0u);

    AudioFixture target;
    ASSERT_TRUE(load(target.audio, record));
    // Saving the restored unit again and comparing bytes covers every recorded field without
    // naming each one.
    EXPECT_EQ(record_of(target.audio), record);
    EXPECT_EQ(target.audio.unread_frames(), source.audio.unread_frames());
    EXPECT_EQ(target.audio.frame_counter(), source.audio.frame_counter());
    gba::GbaAudio::StereoFrame out[64];
    u32 rate = 99;
    EXPECT_EQ(target.audio.drain_stereo_sample_block(out, 64, rate), 0u) << "restored frames carry tag 0";
}

// One edit to a good record and whether the result must load. The edit is a plain function
// pointer, so its lambda cannot capture anything.
struct AudioRefusal {
    const char* what;
    void (*edit)(Bytes&);
    bool accepted;
};

// Limits are tested from both sides where both matter, such as cycle position 1024 and 1025.
// SOUNDBIAS and the sample period must agree: 0x4200 means 65,536 Hz, and 16,777,216 / 65,536 =
// 256 cycles.
const AudioRefusal kAudioCases[] = {
    {"65,925 bytes", [](Bytes& b) { b.pop_back(); }, false},
    {"ring length 16,383", [](Bytes& b) { put(b, kRingLengthAt, 16383, 4); }, false},
    {"SOUNDBIAS 0x4200 with period 512", [](Bytes& b) { put(b, kSoundbiasAt, 0x4200, 2); }, false},
    {"SOUNDBIAS 0x4200 with period 256",
     [](Bytes& b) {
         put(b, kSoundbiasAt, 0x4200, 2);
         put(b, kSoundbiasAt + 2, 256, 4);
     },
     true},
    {"cycle position 1024", [](Bytes& b) { put(b, 290, 1024, 4); }, true},
    {"cycle position 1025", [](Bytes& b) { put(b, 290, 1025, 4); }, false},
    {"write index 0x4000", [](Bytes& b) { put(b, kWriteIndexAt, 0x4000, 8); }, false},
    {"read index 0x3FFF", [](Bytes& b) { put(b, kWriteIndexAt + 8, 0x3FFF, 8); }, true},
    {"pending count 17", [](Bytes& b) { put(b, kPendingCountAt, 17, 4); }, false},
    {"left master volume 8", [](Bytes& b) { b[145] = 8; }, false},
    {"PSG volume code 4", [](Bytes& b) { b[155] = 4; }, false},
    {"duty code 4", [](Bytes& b) { b[1] = 4; }, false},
    {"duty position 8", [](Bytes& b) { b[16] = 8; }, false},
    {"sweep shift 8", [](Bytes& b) { b[28] = 8; }, false},
    {"wave position 64", [](Bytes& b) { b[64 + 16] = 64; }, false},
    {"noise divide ratio 8", [](Bytes& b) { b[88 + 7] = 8; }, false},
    {"noise shift clock 16", [](Bytes& b) { b[88 + 9] = 16; }, false},
    {"FIFO A word count 9", [](Bytes& b) { b[156 + 34] = 9; }, false},
    {"FIFO B read index 8", [](Bytes& b) { b[216 + 33] = 8; }, false},
    {"FIFO A bytes left 5", [](Bytes& b) { b[156 + 40] = 5; }, false},
    {"pad bytes are ignored", [](Bytes& b) { b[10] = 0xEE; }, true},
};

TEST(AudioRecord, ConsistencyAndRangeChecks) {
    PlayedAudio source;
    const Bytes good = record_of(source.audio);
    for (const AudioRefusal& c : kAudioCases) {
        SCOPED_TRACE(c.what);
        Bytes record = good;
        c.edit(record);
        AudioFixture target;
        target.power_on();
        // Taken after power-on and compared after a refusal, so a loader that applies fields
        // before it has checked them all is caught.
        const Bytes before = record_of(target.audio);
        EXPECT_EQ(load(target.audio, record), c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(record_of(target.audio), before) << "nothing applied";
        }
    }
}

TEST(AudioRecord, RecordsCutShortAreRefusedUntouched) {
    PlayedAudio source;
    const Bytes good = record_of(source.audio);
    // The cuts fall inside the channel state, halfway through the ring length, within the ring,
    // just before the write index, halfway through the pending count and one byte short of the
    // end.
    for (std::size_t length : {std::size_t{0}, std::size_t{100}, kRingLengthAt + 2, std::size_t{298 + 1000},
                               kWriteIndexAt, kPendingCountAt + 2, good.size() - 1}) {
        SCOPED_TRACE(length);
        AudioFixture target;
        target.power_on();
        const Bytes before = record_of(target.audio);
        EXPECT_FALSE(load(target.audio, cut(good, length)));
        EXPECT_EQ(record_of(target.audio), before);
    }
}

TEST(AudioRecordFuzz, DamagedRecordsAreTakenWholeOrNotAtAll) {
    PlayedAudio source;
    const Bytes good = record_of(source.audio);
    // The fixed seed repeats the same 200 records on each run, so a failure can be reproduced.
    std::mt19937_64 random(4104);
    // Shared by all rounds, so an accepted damaged record becomes the state the next one is loaded
    // over.
    AudioFixture scratch;
    for (int round = 0; round < 200; ++round) {
        const Bytes before = record_of(scratch.audio);
        // Picks the 298 bytes before the ring or the 92 bytes after it. These hold the checked
        // fields, which damage spread evenly over 64 KiB of samples would seldom reach.
        const std::size_t hot = random() % 2 == 0 ? 0 : kWriteIndexAt;
        const Bytes bad = damaged(good, random, hot, hot == 0 ? kRingLengthAt + 4 : good.size() - hot);
        vantle::debug::SnapshotReader r(bad.data(), bad.size());
        scratch.audio.deserialize(r);
        if (!r.ok) {
            EXPECT_EQ(record_of(scratch.audio), before);
        }
        // Whatever was taken plays and drains safely.
        scratch.audio.tick(700);
        scratch.audio.timer_overflow(0);
        scratch.audio.timer_overflow(1);
        (void)scratch.drain_all();
    }
}

}  // namespace
