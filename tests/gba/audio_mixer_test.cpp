#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "audio_fixture.h"

namespace {

s16 left_of(u32 word) { return static_cast<s16>(word & 0xFFFF); }
s16 right_of(u32 word) { return static_cast<s16>(word >> 16); }

// Channel 1 or 2 holding +volume (duty code 1 starts high) or -volume (code 0 starts low)
// for the first 63 samples: frequency 0 makes one duty step 32,768 cycles long.
void start_square(AudioFixture& f, int channel, u8 volume, bool high) {
    const u32 base = channel == 1 ? 0x62 : 0x68;
    const u32 freq = channel == 1 ? 0x64 : 0x6C;
    f.w8(base, high ? 0x40 : 0x00);
    f.w8(base + 1, static_cast<u8>(volume << 4));
    f.w16(freq, 0x8000);
}

// Channel 4 at -15 for the first samples: the longest period never shifts the register.
void start_noise_low(AudioFixture& f) {
    f.w8(0x79, 0xF0);
    f.w8(0x7C, 0xF7);
    f.w8(0x7D, 0x80);
}

void start_wave_low(AudioFixture& f) {
    f.w8(0x70, 0x40);
    for (u32 o = 0x90; o <= 0x9F; ++o) f.w8(o, 0x00);
    f.w8(0x70, 0x80);
    f.w8(0x73, 0x20);
    f.w16(0x74, 0x8000);
}

struct MixCase {
    const char* what;
    void (*setup)(AudioFixture&);
    s8 fifo_a;
    s8 fifo_b;
    s16 left;
    s16 right;
};

TEST(GbaAudioMixer, ScalesRoutesAndClampsSymmetrically) {
    const MixCase cases[] = {
        {"channel 3 alone at +15, master 7, PSG 100 %",
         [](AudioFixture& f) { f.power_on(); f.start_flat_wave(); f.w8(0x81, 0x40); }, 0, 0, 9000, 0},
        {"left master 3, left sum 10, PSG 25 %: 10 x 3 / 7 / 4 x 600",
         [](AudioFixture& f) { f.power_on(); f.w8(0x80, 0x37); f.w8(0x82, 0x00); start_square(f, 1, 10, true);
                               f.w8(0x81, 0x11); }, 0, 0, 600, 1200},
        {"PSG 50 %: the sum halves before the scale",
         [](AudioFixture& f) { f.power_on(); f.w8(0x82, 0x01); start_square(f, 2, 15, true); f.w8(0x81, 0x22); },
         0, 0, 4200, 4200},
        {"four channels at -15: -36,000 clamps at -32,767, not -32,768",
         [](AudioFixture& f) { f.power_on(); start_square(f, 1, 15, false); start_square(f, 2, 15, false);
                               start_wave_low(f); start_noise_low(f); f.w8(0x81, 0xFF); }, 0, 0, -32'767, -32'767},
        {"four channels at +45 and -15 on the right only",
         [](AudioFixture& f) { f.power_on(); start_square(f, 1, 15, true); start_square(f, 2, 15, true);
                               f.start_flat_wave(); start_noise_low(f); f.w8(0x81, 0x0F); }, 0, 0, 0, 18'000},
        {"PSG code 3 mutes the channels, not the FIFOs",
         [](AudioFixture& f) { f.power_on(); f.start_flat_wave(); f.w8(0x81, 0xFF); f.w8(0x82, 0x07);
                               f.w8(0x83, 0x33); }, 100, -1, 100 * 4 * 48 - 2 * 48, 100 * 4 * 48 - 2 * 48},
        {"FIFO A at 50 % left, FIFO B at 100 % right",
         [](AudioFixture& f) { f.power_on(); f.w8(0x82, 0x0A); f.w8(0x83, 0x12); }, -128, -128, -12'288, -24'576},
        {"127 at full volume from both FIFOs on both sides: 48,768 clamps",
         [](AudioFixture& f) { f.power_on(); f.w8(0x82, 0x0E); f.w8(0x83, 0x33); }, 127, 127, 32'767, 32'767},
        {"-128 at full volume from both FIFOs: -49,152 clamps at -32,767",
         [](AudioFixture& f) { f.power_on(); f.w8(0x82, 0x0E); f.w8(0x83, 0x33); }, -128, -128, -32'767, -32'767},
        {"FIFO routing flags off: nothing from them",
         [](AudioFixture& f) { f.power_on(); f.w8(0x82, 0x0E); f.w8(0x83, 0x00); }, 127, 127, 0, 0},
        {"FIFO plus PSG: 9,000 + 127 x 2 x 48",
         [](AudioFixture& f) { f.power_on(); f.start_flat_wave(); f.w8(0x81, 0x40); f.w8(0x83, 0x02); }, 127, 0,
         9000 + 127 * 2 * 48, 0},
        {"master off: silence on both sides, FIFOs included",
         [](AudioFixture& f) { f.power_on(); f.start_flat_wave(); f.w8(0x81, 0xFF); f.w8(0x83, 0x33);
                               f.w8(0x84, 0x00); }, 127, 127, 0, 0},
    };
    for (const MixCase& c : cases) {
        SCOPED_TRACE(c.what);
        AudioFixture f;
        c.setup(f);
        f.audio.fifo[0].slots[0] = c.fifo_a;
        f.audio.fifo[1].slots[0] = c.fifo_b;
        const u32 word = f.audio.mix_one_sample(0, true, nullptr);
        EXPECT_EQ(left_of(word), c.left);
        EXPECT_EQ(right_of(word), c.right);
    }
}

TEST(GbaAudioMixer, MasterOffLeavesTheChannelsStandingAndTheTapUntouched) {
    AudioFixture f;
    f.power_on();
    f.start_flat_wave();
    f.w8(0x84, 0x00);
    f.audio.ch3.active = 1;  // as if running: a disabled master must not step it
    const u32 timer = f.audio.ch3.freq_timer;
    gba::GbaAudio::ChannelTap tap;
    tap.fifo_a = 55;
    EXPECT_EQ(f.audio.mix_one_sample(0, true, &tap), 0u);
    EXPECT_EQ(f.audio.ch3.freq_timer, timer);
    EXPECT_EQ(tap.fifo_a, 55);
}

TEST(GbaAudioMixer, TapReportsTheChannelOutputsAndRawFifoSamples) {
    AudioFixture f;
    f.power_on();
    start_square(f, 1, 9, false);
    f.start_flat_wave();
    f.audio.fifo[0].slots[3] = -100;
    f.audio.fifo[1].slots[3] = 20;
    gba::GbaAudio::ChannelTap tap;
    f.audio.mix_one_sample(3, true, &tap);
    EXPECT_EQ(static_cast<s16>(tap.channels & 0xFFFF), -9);
    EXPECT_EQ(static_cast<s16>((tap.channels >> 16) & 0xFFFF), 0);
    EXPECT_EQ(static_cast<s16>((tap.channels >> 32) & 0xFFFF), 15);
    EXPECT_EQ(tap.fifo_a, -100);
    EXPECT_EQ(tap.fifo_b, 20);
    gba::GbaAudio::ChannelTap without;
    f.audio.mix_one_sample(3, false, &without);
    EXPECT_EQ(without.fifo_a, 0);
    EXPECT_EQ(without.fifo_b, 0);
}

// A plain model of the mix from the channel outputs the tap reports, over random settings.
TEST(GbaAudioMixer, MatchesAPlainModelOverRandomSettings) {
    std::mt19937 rng(12);
    auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    for (int round = 0; round < 300; ++round) {
        AudioFixture f;
        f.w8(0x84, 0x80);
        start_square(f, 1, static_cast<u8>(pick(16)), pick(2) == 0);
        start_square(f, 2, static_cast<u8>(pick(16)), pick(2) == 0);
        if (pick(2) == 0) f.start_flat_wave(); else start_wave_low(f);
        start_noise_low(f);
        const u8 volumes = static_cast<u8>(pick(256));
        const u8 routing = static_cast<u8>(pick(256));
        const u8 mix = static_cast<u8>(pick(16));
        const u8 direct = static_cast<u8>(pick(256) & 0x33);
        f.w8(0x80, volumes);
        f.w8(0x81, routing);
        f.w8(0x82, mix);
        f.w8(0x83, direct);
        const s8 a = static_cast<s8>(pick(256) - 128);
        const s8 b = static_cast<s8>(pick(256) - 128);
        f.audio.fifo[0].slots[5] = a;
        f.audio.fifo[1].slots[5] = b;
        gba::GbaAudio::ChannelTap tap;
        const u32 word = f.audio.mix_one_sample(5, true, &tap);

        int sums[2] = {0, 0};  // left, right
        for (int k = 0; k < 4; ++k) {
            const int out = static_cast<s16>((tap.channels >> (16 * k)) & 0xFFFF);
            if (routing & (0x10 << k)) sums[0] += out;
            if (routing & (0x01 << k)) sums[1] += out;
        }
        const int master[2] = {(volumes >> 4) & 7, volumes & 7};
        const int code = mix & 3;
        const int fa = a * ((mix & 4) ? 4 : 2);
        const int fb = b * ((mix & 8) ? 4 : 2);
        const bool a_on[2] = {(direct & 2) != 0, (direct & 1) != 0};
        const bool b_on[2] = {(direct & 0x20) != 0, (direct & 0x10) != 0};
        int expect[2];
        for (int side = 0; side < 2; ++side) {
            const int psg = code == 3 ? 0 : sums[side] * master[side] / 7 / (code == 0 ? 4 : code == 1 ? 2 : 1) * 600;
            const int total = psg + ((a_on[side] ? fa : 0) + (b_on[side] ? fb : 0)) * 48;
            expect[side] = std::clamp(total, -32'767, 32'767);
        }
        ASSERT_EQ(left_of(word), expect[0]) << "round " << round;
        ASSERT_EQ(right_of(word), expect[1]) << "round " << round;
    }
}

// ---- PSG low-pass ----

TEST(GbaAudioLowPass, StartsFromTheInputAndRestartsOnARateChange) {
    AudioFixture f;
    f.w16(0x88, 0x4200);
    gba::GbaAudio::PsgLowPass state;
    EXPECT_EQ(f.audio.psg_low_pass(1200, state), 1200) << "first output equals the input";
    EXPECT_EQ(state.rate, 65'536);
    // A step from 1200 to 0 moves toward 0 and settles there.
    s16 out = 0;
    s16 previous = 1200;
    for (int i = 0; i < 64; ++i) {
        out = f.audio.psg_low_pass(0, state);
        if (i == 0) {
            EXPECT_LT(out, previous);
        }
        previous = out;
    }
    EXPECT_EQ(out, 0);
    f.w16(0x88, 0x8200);
    EXPECT_EQ(f.audio.psg_low_pass(-700, state), -700);
    EXPECT_EQ(state.rate, 131'072);

    // The hardware mix leaves the filter unprimed, so it restarts from its next input.
    f.audio.low_pass[0] = state;
    f.audio.mix_slot(0);
    EXPECT_FALSE(f.audio.low_pass[0].primed);
    EXPECT_EQ(f.audio.psg_low_pass(3000, f.audio.low_pass[0]), 3000);
}

TEST(GbaAudioLowPass, OutputStaysInsideTheSymmetricRange) {
    AudioFixture f;
    f.w16(0x88, 0x4200);
    gba::GbaAudio::PsgLowPass state;
    EXPECT_EQ(f.audio.psg_low_pass(32'767, state), 32'767);
    // Overshoot after a full-scale swing is clamped.
    s16 lowest = 0;
    for (int i = 0; i < 16; ++i) lowest = std::min(lowest, f.audio.psg_low_pass(-32'767, state));
    EXPECT_EQ(lowest, -32'767);
}

}  // namespace
