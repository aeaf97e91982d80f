#include <gtest/gtest.h>

#include <string>

#include "audio_fixture.h"
#include "gba/bus.h"

namespace {

constexpr u32 kIo = 0x04000000;

// The channel registers take writes only while the unit is on (SOUNDCNT_X bit 7).
struct SwitchedOnUnit : AudioFixture {
    SwitchedOnUnit() { w8(0x84, 0x80); }
};

// ---- register block ----

TEST(GbaAudioRegisters, FifoDataTakesWholeWordsOnly) {
    SwitchedOnUnit f;
    for (u32 o = 0xA0; o <= 0xA7; ++o) f.w8(o, 0x5A);
    f.w16(0xA0, 0x1234);
    f.w16(0xA4, 0x1234);
    EXPECT_EQ(f.audio.debug_fifo_state(0).count, 0);
    EXPECT_EQ(f.audio.debug_fifo_state(1).count, 0);
    f.audio.write_io32(0xA4, 0xCAFEF00D);
    EXPECT_EQ(f.audio.debug_fifo_state(1).count, 1);
    EXPECT_EQ(f.audio.fifo[1].words[0], 0xCAFEF00Du);

    // The same through the console bus: byte and halfword stores to the FIFO go nowhere.
    gba::GbaBus bus;
    bus.write8(kIo + 0xA0, 1);
    bus.write16(kIo + 0xA2, 1);
    bus.write32(kIo + 0xA0, 7);
    EXPECT_EQ(bus.audio.debug_fifo_state(0).count, 1);
}

TEST(GbaAudioRegisters, FieldsFollowTheirBits) {
    SwitchedOnUnit f;
    f.w16(0x60, 0x007D);  // sweep time 7, decrease, shift 5
    f.w16(0x62, 0xA7C5);  // envelope 10, increase, step 7; duty 3; length 5
    f.w16(0x64, 0x4321);  // frequency 0x321, length enable, no trigger
    EXPECT_EQ(f.audio.ch1.sweep_time, 7);
    EXPECT_EQ(f.audio.ch1.sweep_decrease, 1);
    EXPECT_EQ(f.audio.ch1.sweep_shift, 5);
    EXPECT_EQ(f.audio.ch1.length, 64 - 5);
    EXPECT_EQ(f.audio.ch1.duty, 3);
    EXPECT_EQ(f.audio.ch1.env_initial, 10);
    EXPECT_EQ(f.audio.ch1.env_increase, 0);
    EXPECT_EQ(f.audio.ch1.env_step, 7);
    EXPECT_EQ(f.audio.ch1.frequency, 0x321);
    EXPECT_EQ(f.audio.ch1.length_enable, 1);
    EXPECT_EQ(f.audio.ch1.active, 0);

    f.w16(0x80, 0x9A35);  // right vol 5, left vol 3; routing right 1010, left 1001
    EXPECT_EQ(f.audio.right_volume, 5);
    EXPECT_EQ(f.audio.left_volume, 3);
    const bool routes[8] = {true, false, false, true, false, false, true, true};
    for (int k = 0; k < 8; ++k) EXPECT_EQ(f.audio.route[k], routes[k]) << "flag " << k;

    f.w16(0x82, 0x560D);  // PSG 1, A and B full; A left, A timer 1; B right, B timer 1
    EXPECT_EQ(f.audio.psg_volume, 1);
    EXPECT_TRUE(f.audio.a_full);
    EXPECT_TRUE(f.audio.b_full);
    EXPECT_TRUE(f.audio.a_left && !f.audio.a_right && f.audio.a_timer);
    EXPECT_TRUE(!f.audio.b_left && f.audio.b_right && f.audio.b_timer);

    f.w16(0x88, 0x8201);
    EXPECT_EQ(f.audio.soundbias, 0x8201);
    EXPECT_EQ(f.audio.sample_period, 128u);
}

TEST(GbaAudioRegisters, FifoResetBitsEmptyOnlyTheQueue) {
    SwitchedOnUnit f;
    f.audio.fifo_push_word(0, 0x04030201);
    f.audio.fifo_push_word(0, 0x08070605);
    f.audio.fifo_push_word(1, 0x11111111);
    f.audio.timer_overflow(0);  // A and B pop a word each
    f.w8(0x83, 0x08);           // reset A only
    const auto a = f.audio.debug_fifo_state(0);
    EXPECT_EQ(a.count, 0);
    EXPECT_EQ(a.read_index, 0);
    EXPECT_EQ(a.write_index, 0);
    EXPECT_EQ(a.bytes_left, 3) << "the word being played stays";
    EXPECT_EQ(a.current, 0x00040302u);
    EXPECT_EQ(a.slots[1], 1) << "a full event: only its last slot";
    EXPECT_EQ(f.audio.debug_fifo_state(1).bytes_left, 3);
}

TEST(GbaAudioRegisters, WaveRamWritesFillTheBankThatIsNotPlaying) {
    SwitchedOnUnit f;
    f.w8(0x70, 0x00);  // bank 0 plays
    f.w8(0x90, 0xAB);
    f.w8(0x9F, 0xCD);
    EXPECT_EQ(f.audio.wave_ram[16], 0xAB);
    EXPECT_EQ(f.audio.wave_ram[31], 0xCD);
    EXPECT_EQ(f.audio.wave_ram[0], 0);
    f.w8(0x70, 0x40);  // bank 1 plays
    f.w8(0x90, 0x12);
    EXPECT_EQ(f.audio.wave_ram[0], 0x12);
    EXPECT_EQ(f.audio.wave_ram[16], 0xAB);
}

TEST(GbaAudioRegisters, MasterOffStopsTheChannelsAndResetsTheirRegisters) {
    SwitchedOnUnit f;
    f.power_on();
    f.w16(0x62, 0xF080);
    f.w16(0x64, 0x8400);
    f.w16(0x68, 0xF080);
    f.w16(0x6C, 0x8400);
    f.start_flat_wave();
    f.w16(0x78, 0xF000);
    f.w16(0x7C, 0x8000);
    f.w8(0x81, 0xFF);
    ASSERT_TRUE(f.audio.ch1.active && f.audio.ch2.active && f.audio.ch3.active && f.audio.ch4.active);
    f.w8(0x84, 0x00);
    EXPECT_FALSE(f.audio.ch1.active || f.audio.ch2.active || f.audio.ch3.active || f.audio.ch4.active);
    EXPECT_EQ(f.audio.ch1.frequency, 0);
    EXPECT_EQ(f.audio.ch1.env_initial, 0);
    EXPECT_EQ(f.audio.ch1.duty, 0);
    EXPECT_EQ(f.audio.ch3.dac_enable, 0);
    EXPECT_EQ(f.audio.ch4.env_initial, 0);
    EXPECT_FALSE(f.audio.route[0] || f.audio.route[7]);
    EXPECT_EQ(f.audio.left_volume, 0);
    EXPECT_EQ(f.audio.psg_volume, 2) << "SOUNDCNT_H is outside the reset";
    EXPECT_EQ(f.audio.wave_ram[0], 0xFF) << "so is wave RAM";
    f.w16(0x62, 0xF080);
    f.w8(0x65, 0x84);
    EXPECT_EQ(f.audio.ch1.env_initial, 0) << "writes are ignored while the unit is off";
    EXPECT_FALSE(f.audio.ch1.active) << "so are triggers";
    f.w8(0x84, 0x80);
    f.w16(0x62, 0xF080);
    f.w8(0x65, 0x84);  // trigger channel 1 again
    EXPECT_TRUE(f.audio.ch1.active);
    EXPECT_EQ(f.audio.ch1.volume, 15);
}

// A trigger brings the channel up only when its DAC is on: a square or noise channel with
// initial volume 0 and a falling envelope, or a wave channel without its DAC, stays off.
struct TriggerCase {
    const char* what;
    u32 control;  // envelope (tone, noise) or SOUND3CNT_L byte
    u32 offset;   // register byte carrying the trigger bit
    bool active;
};

TEST(GbaAudioTriggers, SilentDacLeavesTheChannelOff) {
    const TriggerCase cases[] = {
        {"channel 1, volume 0, decrease", 0x00, 0x65, false},
        {"channel 1, volume 0, increase", 0x08, 0x65, true},
        {"channel 1, volume 1, decrease", 0x10, 0x65, true},
        {"channel 2, volume 0, decrease", 0x00, 0x6D, false},
        {"channel 4, volume 0, decrease", 0x00, 0x7D, false},
        {"channel 4, volume 3, decrease", 0x30, 0x7D, true},
        {"channel 3, DAC off", 0x00, 0x75, false},
        {"channel 3, DAC on", 0x80, 0x75, true},
    };
    for (const TriggerCase& c : cases) {
        SCOPED_TRACE(c.what);
        SwitchedOnUnit f;
        const u32 control_offset = c.offset == 0x65 ? 0x63 : c.offset == 0x6D ? 0x69 : c.offset == 0x7D ? 0x79 : 0x70;
        f.w8(control_offset, static_cast<u8>(c.control));
        f.w8(c.offset, 0x80);
        const u8 active = c.offset == 0x65 ? f.audio.ch1.active
                          : c.offset == 0x6D ? f.audio.ch2.active
                          : c.offset == 0x7D ? f.audio.ch4.active
                                             : f.audio.ch3.active;
        EXPECT_EQ(active != 0, c.active);
    }
}

TEST(GbaAudioTriggers, RestartReloadsAnEmptyLengthAndTheNoiseRegister) {
    SwitchedOnUnit f;
    f.audio.ch1.length = 0;
    f.audio.ch3.length = 0;
    f.audio.ch4.length = 0;
    f.audio.ch4.lfsr = 0x1234;
    f.w8(0x63, 0xF0);
    f.w8(0x65, 0x80);
    f.w8(0x70, 0x80);
    f.w8(0x75, 0x80);
    f.w8(0x79, 0xF0);
    f.w8(0x7D, 0x80);
    EXPECT_EQ(f.audio.ch1.length, 64);
    EXPECT_EQ(f.audio.ch3.length, 256);
    EXPECT_EQ(f.audio.ch4.length, 64);
    EXPECT_EQ(f.audio.ch4.lfsr, 0x7FFF);
}

// ---- channel steps (32,768 Hz: P = 512, R = 32,768) ----

TEST(GbaAudioChannels, SquareFollowsItsDutyPattern) {
    // Frequency 2016: one duty step is (2048 - 2016) x 16 = 512 cycles, one per sample.
    const struct {
        u8 duty;
        const char* pattern;  // signs of the 8 samples after the trigger
    } cases[] = {{0, "------+-"}, {1, "------++"}, {2, "----++++"}, {3, "++++++--"}};
    for (const auto& c : cases) {
        SCOPED_TRACE("duty " + std::to_string(c.duty));
        SwitchedOnUnit f;
        f.w8(0x62, static_cast<u8>(c.duty << 6));
        f.w8(0x63, 0x50);  // volume 5
        f.w16(0x64, 0x8000 | 2016);
        std::string signs;
        for (int i = 0; i < 8; ++i) {
            const s32 out = f.audio.ch1_step();
            ASSERT_EQ(out < 0 ? -out : out, 5);
            signs += out > 0 ? '+' : '-';
        }
        // The first step already moves to position 1, so the pattern is read one on.
        EXPECT_EQ(signs, c.pattern);
    }
}

TEST(GbaAudioChannels, LengthOf64SilencesAfterAQuarterSecond) {
    SwitchedOnUnit f;
    f.w8(0x62, 0x00);  // length 64
    f.w8(0x63, 0xF0);
    f.w16(0x64, 0xC000 | 0x400);  // length enable, trigger
    int samples = 0;
    while (f.audio.ch1.active != 0 && samples < 100'000) {
        f.audio.ch1_step();
        ++samples;
    }
    EXPECT_EQ(samples, 64 * 128) << "64 length ticks of R / 256 samples";
    EXPECT_EQ(f.audio.ch1_step(), 0);
}

TEST(GbaAudioChannels, SweepIncreaseWithShiftZeroStopsAboveHalfRange) {
    const struct {
        u16 frequency;
        bool active;
        u16 after;
    } cases[] = {{1023, true, 2046}, {1024, false, 1024}, {1, true, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frequency);
        SwitchedOnUnit f;
        f.w8(0x60, 0x10);  // sweep time 1, increase, shift 0
        f.w8(0x63, 0xF0);
        f.w16(0x64, static_cast<u16>(0x8000 | c.frequency));
        // One sweep unit is R / 128 = 256 samples.
        for (int i = 0; i < 255; ++i) f.audio.ch1_step();
        EXPECT_EQ(f.audio.ch1.frequency, c.frequency) << "no sweep before its time";
        const s32 out = f.audio.ch1_step();
        EXPECT_EQ(f.audio.ch1.active != 0, c.active);
        EXPECT_EQ(f.audio.ch1.frequency, c.after);
        if (!c.active) {
            EXPECT_EQ(out, 0);
        }
    }
}

TEST(GbaAudioChannels, SweepDecreaseWithShiftZeroZeroesTheFrequency) {
    SwitchedOnUnit f;
    f.w8(0x60, 0x18);  // sweep time 1, decrease, shift 0
    f.w8(0x63, 0xF0);
    f.w16(0x64, 0x8000 | 700);
    for (int i = 0; i < 256; ++i) f.audio.ch1_step();
    EXPECT_EQ(f.audio.ch1.frequency, 0);
    EXPECT_TRUE(f.audio.ch1.active);
}

TEST(GbaAudioChannels, EnvelopeStepsEveryStepTimeSixtyFourths) {
    SwitchedOnUnit f;
    f.w8(0x69, 0x32);  // initial 3, decrease, step 2: one step per 2 x 512 samples
    f.w16(0x6C, 0x8000);
    int samples = 0;
    int volume_two_at = 0;
    while (f.audio.ch2.volume != 0 && samples < 10'000) {
        f.audio.ch2_step();
        ++samples;
        if (f.audio.ch2.volume == 2 && volume_two_at == 0) volume_two_at = samples;
    }
    EXPECT_EQ(volume_two_at, 1024);
    EXPECT_EQ(samples, 3 * 1024);
    EXPECT_TRUE(f.audio.ch2.active) << "an envelope at 0 keeps the channel running, silent";
}

TEST(GbaAudioChannels, WaveVolumeCodesTruncateTowardZero) {
    const struct {
        const char* what;
        u8 nibble;
        u8 volume_byte;  // SOUND3CNT_H high
        s32 expect;
    } cases[] = {
        {"code 1, +15", 0xF, 0x20, 15},  {"code 2, +15", 0xF, 0x40, 7},  {"code 3, +15", 0xF, 0x60, 3},
        {"code 0 mutes", 0xF, 0x00, 0},  {"force 75 %, +15", 0xF, 0x80, 11}, {"force 75 % over code 2", 0xF, 0xC0, 11},
        {"code 2, -15", 0x0, 0x40, -7},  {"code 3, -13", 0x1, 0x60, -3},  {"force 75 %, -15", 0x0, 0x80, -11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SwitchedOnUnit f;
        f.w8(0x70, 0x40);
        for (u32 o = 0x90; o <= 0x9F; ++o) f.w8(o, static_cast<u8>(c.nibble * 0x11));
        f.w8(0x70, 0x80);
        f.w8(0x73, c.volume_byte);
        f.w16(0x74, 0x8000);
        EXPECT_EQ(f.audio.ch3_step(), c.expect);
    }
}

TEST(GbaAudioChannels, WavePositionRunsThroughOneOrBothBanks) {
    for (const bool two_banks : {false, true}) {
        SCOPED_TRACE(two_banks ? "two banks" : "one bank");
        SwitchedOnUnit f;
        for (u32 i = 0; i < 32; ++i) f.audio.wave_ram[i] = static_cast<u8>(i < 16 ? 0x0F : 0xF0);
        f.w8(0x70, static_cast<u8>(0x80 | (two_banks ? 0x20 : 0)));
        f.w8(0x73, 0x20);
        f.w16(0x74, 0x8000 | 1984);  // (2048 - 1984) x 8 = 512 cycles: one position per sample
        // Bank 0 alternates -15 (high nibble 0) and +15; bank 1 the other way round.
        int bank1_samples = 0;
        for (int i = 0; i < 64; ++i) {
            const s32 out = f.audio.ch3_step();
            const u32 pos = (i + 1) % (two_banks ? 64 : 32);
            const bool in_bank1 = pos >= 32;
            const bool odd = (pos & 1) != 0;
            bank1_samples += in_bank1 ? 1 : 0;
            EXPECT_EQ(out, (odd != in_bank1) ? 15 : -15) << "sample " << i;
        }
        EXPECT_EQ(bank1_samples, two_banks ? 32 : 0);
    }
}

TEST(GbaAudioChannels, NoiseShiftsItsRegisterOncePerPeriod) {
    // r = 0, s = 0: one shift per 32 cycles, 16 per sample at P = 512.
    for (const bool seven_bit : {false, true}) {
        SCOPED_TRACE(seven_bit ? "7-bit" : "15-bit");
        SwitchedOnUnit f;
        f.w8(0x79, 0xF0);
        f.w8(0x7C, seven_bit ? 0x08 : 0x00);
        f.w8(0x7D, 0x80);
        u32 reg = 0x7FFF;
        for (int sample = 0; sample < 50; ++sample) {
            for (int k = 0; k < 16; ++k) {
                const u32 out = (reg ^ (reg >> 1)) & 1;
                reg = (reg >> 1) | (out << 14);
                if (seven_bit) reg = (reg & ~0x40u) | (out << 6);
            }
            const s32 expect = (reg & 1) != 0 ? -15 : 15;
            ASSERT_EQ(f.audio.ch4_step(), expect) << "sample " << sample;
        }
        EXPECT_EQ(f.audio.ch4.lfsr, reg);
    }
}

}  // namespace
