// The MP2K shadow mixer on synthetic driver states: bounded memory views, wave playback with
// loops, interpolation and compressed blocks, reading the driver state per tick, the envelope
// phases, fades and the frame ramp.
#include <gtest/gtest.h>

#include <cmath>

#include "gba/mp2k.h"
#include "mp2k_fixture.h"

namespace {

using gba::Mp2kShadow;

// The wave header takes 16 bytes, so the sample data starts at kRomWave + 16, offset 0x110 in the
// ROM.
constexpr u32 kRomWave = 0x0800'0100;
constexpr u32 kEntry = 0x0300'1001;

// A shadow that was not initialised ignores its ticks, so tests that expect a tick to count start
// from this one. The kEntry given to init is the value they later pass to frame_hook.
Mp2kShadow armed_shadow() {
    Mp2kShadow s;
    s.init({{0, kEntry}});
    return s;
}

TEST(Mp2kMemView, ReadsStayInsideTheirView) {
    OwnedDriverMemory m;
    m.put32(0x0300'7FFC, 0xA1B2C3D4);
    m.rom_bytes[0x10] = 0x77;
    const gba::MemView v = m.view();
    struct Case {
        const char* what;
        u32 address;
        u64 length;
        bool readable;
    };
    // The ROM has 0x10000 bytes, EWRAM 0x40000 and IWRAM 0x8000, and several rows sit right at
    // those limits: 0x7FFD + 4 ends one byte past IWRAM, 0x40001 is one byte more than EWRAM, and
    // 0x0801'0000 is the first address after the ROM. Mirrors fold back into the view, so
    // 0x0301'7FFC reads offset 0x7FFC.
    const Case cases[] = {
        {"last word of IWRAM", 0x0300'7FFC, 4, true},
        {"word crossing the end of IWRAM", 0x0300'7FFD, 4, false},
        {"IWRAM mirror", 0x0301'7FFC, 4, true},
        {"last byte of EWRAM", 0x0203'FFFF, 1, true},
        {"I/O is no view", 0x0400'0000, 1, false},
        {"ROM mirror in the third wait-state area", 0x0A00'0010, 1, true},
        {"past the end of a short ROM", 0x0801'0000, 1, false},
        {"top of the cartridge space", 0x0E00'0000, 1, false},
        {"length larger than the view", 0x0200'0000, 0x40001, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(v.slice(c.address, c.length) != nullptr, c.readable);
    }
    u32 word = 0;
    EXPECT_TRUE(v.u32_at(0x0300'7FFC, word));
    EXPECT_EQ(word, 0xA1B2C3D4u);
    u8 byte = 0;
    EXPECT_TRUE(v.u8_at(0x0A00'0010, byte));
    EXPECT_EQ(byte, 0x77);
    // Both addresses lie past the 0x10000-byte ROM, where the scalar readers report failure
    // through their return value.
    EXPECT_FALSE(v.u8_at(0x0801'0000, byte));
    EXPECT_FALSE(v.u32_at(0x0801'FFFE, word));
}

// A voice over a ROM ramp whose sample n is n (as s8).
Mp2kShadow::Voice ramp_voice(OwnedDriverMemory& m, u32 size, bool loop, u32 loop_start) {
    // Writes size + 1 bytes: the extra one, with the value size, lies just past the wave. A mixer
    // that blended it in would give 99.5 instead of 99 at position 99.5 of a one-shot of 100
    // samples.
    for (u32 n = 0; n < size + 1; ++n) m.rom_bytes[(kRomWave & 0xFFFF) + 16 + n] = static_cast<u8>(n);
    Mp2kShadow::Voice v;
    v.active = true;
    v.data = kRomWave + 16;
    v.size = size;
    v.loop = loop;
    v.loop_start = loop_start;
    // One wave sample per output sample, so a call that plays moves the position by exactly 1.
    v.step = 1.0;
    return v;
}

TEST(Mp2kShadowVoice, PositionsPastTheEnd) {
    struct Case {
        const char* what;
        bool loop;
        u32 loop_start;
        double position;
        float expect;  // times 128
        double position_after;
    };
    // The wave has 100 samples. With a loop from 40 the loop part is 60 long, so position 130
    // becomes 70. Between samples the value is linear: 10.25 gives 10 x 0.75 + 11 x 0.25. At 99.5
    // a loop blends samples 99 and 40 into 69.5, and the position is left at 100.5, to be wrapped
    // by a later call. Silent voices keep their position.
    const Case cases[] = {
        {"a loop wraps into its loop part", true, 40, 130.0, 70.0f, 71.0},
        {"a non-looping wave is silent past its end", false, 0, 100.0, 0.0f, 100.0},
        {"a loop starting at the end is silent", true, 100, 100.0, 0.0f, 100.0},
        {"between two samples", false, 0, 10.25, 10.25f, 11.25},
        {"the last sample of a one-shot holds", false, 0, 99.5, 99.0f, 100.5},
        {"the last sample of a loop leans on the loop start", true, 40, 99.5, 69.5f, 100.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OwnedDriverMemory m;
        Mp2kShadow s;
        Mp2kShadow::Voice v = ramp_voice(m, 100, c.loop, c.loop_start);
        v.position = c.position;
        // The result is scaled by 1/128, so multiplying by 128 gives back the sample number. The
        // call also advances the position checked below.
        EXPECT_FLOAT_EQ(s.sample_voice(v, m.view()) * 128.0f, c.expect);
        EXPECT_DOUBLE_EQ(v.position, c.position_after);
    }
}

TEST(Mp2kShadowVoice, CompressedBlocksDecodeOncePerBlock) {
    OwnedDriverMemory m;
    Mp2kShadow s;
    Mp2kShadow::Voice v;
    v.compressed = true;
    v.data = kRomWave + 16;
    v.size = 128;
    u8* block = m.at(v.data);
    // The first byte is sample 0 itself, 16. Each later sample adds a step chosen by a nibble: the
    // low 2 of 0x32 adds 4 (20), then the high 1 of 0x1F adds 1 (21) and its low F subtracts 1
    // (20). The high nibble of 0x32 does not affect the samples.
    block[0] = 0x10;
    block[1] = 0x32;
    block[2] = 0x1F;
    const float expect[4] = {16, 20, 21, 20};
    // fetch returns the plain sample value, without the 1/128 scale of sample_voice.
    for (u32 i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(s.fetch(v, m.view(), i), expect[i]);
    EXPECT_EQ(v.block_index, 0u);
    // 8-bit wrap-around: 127 + 1 gives -128.
    block[33] = 0x7F;
    // A block takes 33 bytes and holds 64 samples, so byte 33 opens block 1 and sample 65 is its
    // second one.
    block[34] = 0x01;
    EXPECT_FLOAT_EQ(s.fetch(v, m.view(), 65), -128.0f);
    EXPECT_EQ(v.block_index, 1u);
    // A block that cannot be read plays silence.
    v.data = 0x0800'FFF0;
    // Sample 70 lies in block 1, which the voice already holds decoded. Without this reset fetch
    // could answer from that copy and not notice that the block now starts at ROM offset 0x10011,
    // past the end.
    v.block_index = Mp2kShadow::kNoBlock;
    EXPECT_FLOAT_EQ(s.fetch(v, m.view(), 70), 0.0f);
}

TEST(Mp2kShadowTick, UnreadableDriverStatesCountStale) {
    struct Case {
        const char* what;
        void (*spoil)(OwnedDriverMemory&);
    };
    // Each entry breaks one property of an otherwise live driver, so a failure points at the check
    // that let it through.
    const Case cases[] = {
        {"ident still \"Smsh\" (driver not live)", [](OwnedDriverMemory& m) { m.put32(DriverMemory::kInfo, 0x68736D53); }},
        {"SoundInfo pointer outside RAM", [](OwnedDriverMemory& m) { m.put32(0x0300'7FF0, 0x0800'0000); }},
        {"SoundInfo cut by the end of IWRAM", [](OwnedDriverMemory& m) {
             // The record's fixed part is 80 bytes, up to the first channel, but only 64 remain
             // from 0x7FC0. The valid ident written there leaves the length as the reason to
             // reject it.
             m.put32(0x0300'7FF0, 0x0300'7FC0);
             m.put32(0x0300'7FC0, 0x6873'6D54);
         }},
        {"no samples per frame", [](OwnedDriverMemory& m) { m.put32(DriverMemory::kInfo + 16, 0); }},
        {"no PCM rate", [](OwnedDriverMemory& m) { m.put32(DriverMemory::kInfo + 20, 0); }},
        {"no IWRAM", [](OwnedDriverMemory& m) { m.iwram = nullptr; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OwnedDriverMemory m;
        m.live_driver();
        // Spoiling has to follow live_driver, which would overwrite the broken fields and which
        // writes through the iwram pointer that one case sets to null.
        c.spoil(m);
        Mp2kShadow s = armed_shadow();
        s.frame_hook(m.view(), 2000, kEntry);
        // A tick with an unreadable state is still counted as a driver tick; the stale count and
        // the clear synced flag tell it apart.
        EXPECT_EQ(s.driver_ticks, 1u);
        EXPECT_EQ(s.stale_ticks, 1u);
        EXPECT_FALSE(s.synced);
    }
}

TEST(Mp2kShadowTick, ReadsRateReverbAndChannelCount) {
    OwnedDriverMemory m;
    m.live_driver(10'512);
    m.put8(DriverMemory::kInfo + 11, 40);  // delay beyond 16 frames
    m.wave_header(kRomWave, 0, 0, 100);
    m.play(0, 0x03, 0, kRomWave, 0);
    m.play(1, 0x03, 0, kRomWave, 0);  // beyond the channel count of 1
    Mp2kShadow s = armed_shadow();
    // Set by hand so that the check below proves the tick switched the voice off, not merely that
    // it was never started.
    s.voices[1].active = true;
    s.frame_hook(m.view(), 2000, kEntry);
    EXPECT_TRUE(s.synced);
    EXPECT_EQ(s.stale_ticks, 0u);
    // The record's reverb byte is 0x85, so the top bit is not part of the amount.
    EXPECT_EQ(s.reverb_amount, 5);
    EXPECT_EQ(s.reverb_delay, 16);
    EXPECT_DOUBLE_EQ(s.step_ratio, 65'536.0 / 10'512.0);
    EXPECT_TRUE(s.voices[0].active);
    EXPECT_FALSE(s.voices[1].active);

    Mp2kShadow idle;  // never initialised: ticks are ignored
    idle.frame_hook(m.view(), 2000, kEntry);
    EXPECT_EQ(idle.driver_ticks, 0u);
}

// Volume of one side for envelope level `level` with master code 12 (+1) and channel volume.
float side_volume(u32 level, u32 volume) { return static_cast<float>((((level * 13) >> 4) * volume) >> 8) / 256.0f; }

TEST(Mp2kShadowTick, EnvelopePhases) {
    struct Case {
        const char* what;
        // Status values used here: 0x80 starts the channel, 0x40 releases it, 0x04 is the echo,
        // and the low two bits are 3 for attack, 2 for decay and 1 for sustain.
        u8 status, attack, decay, sustain, release, level, echo_volume, echo_length;
        bool fades;
        // The level for this tick and the one expected at the following tick; the voice ramps from
        // the first to the second.
        u32 now, next;
    };
    // Attack adds and stops at 255: 250 + 10 gives 255. Decay and release multiply by rate / 256,
    // rounding down: 255 x 128 / 256 is 127, 200 gives 100 and then 50. The result is held at the
    // sustain or echo level if it falls to or below it, so a release from 200 with echo 150 stays
    // at 150. An echo length of 1 runs out in this tick, while 2 lasts through it.
    const Case cases[] = {
        {"start with instant attack", 0x80, 255, 128, 100, 0, 0, 0, 0, false, 255, 127},
        {"start with instant attack, sustain above decay", 0x80, 255, 128, 200, 0, 0, 0, 0, false, 255, 200},
        {"start with a slow attack", 0x80, 40, 0, 0, 0, 0, 0, 0, false, 40, 80},
        {"start together with release", 0xC0, 40, 0, 0, 0, 0, 0, 0, true, 0, 0},
        {"echo too short", 0x04, 0, 0, 0, 0, 60, 0, 1, true, 0, 0},
        {"echo holds the level", 0x04, 0, 0, 0, 0, 60, 0, 2, false, 60, 60},
        {"release above the echo", 0x40, 0, 0, 0, 128, 200, 20, 0, false, 100, 50},
        {"release reaches the echo", 0x40, 0, 0, 0, 128, 200, 150, 0, false, 150, 150},
        {"release to nothing", 0x40, 0, 0, 0, 128, 0, 0, 0, true, 0, 0},
        {"attack reaching the top", 0x03, 10, 128, 100, 0, 250, 0, 0, false, 255, 127},
        {"attack climbing", 0x03, 20, 0, 0, 0, 100, 0, 0, false, 120, 140},
        {"decay above sustain", 0x02, 0, 128, 50, 0, 200, 0, 0, false, 100, 50},
        {"decay reaches sustain", 0x02, 0, 128, 150, 0, 200, 0, 0, false, 150, 150},
        {"decay to the echo", 0x02, 0, 128, 0, 0, 0, 30, 0, false, 30, 30},
        {"decay to nothing", 0x02, 0, 128, 0, 0, 0, 0, 0, true, 0, 0},
        {"sustain", 0x01, 0, 0, 0, 0, 90, 0, 0, false, 90, 90},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OwnedDriverMemory m;
        m.live_driver();
        m.wave_header(kRomWave, 0, 0, 100);
        m.play(0, c.status, 0, kRomWave, 0);
        const u32 ch = DriverMemory::channel(0);
        const u8 fields[] = {c.attack, c.decay, c.sustain, c.release};
        for (u32 i = 0; i < 4; ++i) m.put8(ch + 4 + i, fields[i]);
        m.put8(ch + 2, 255);  // right: A side
        m.put8(ch + 3, 128);  // left: B side
        m.put8(ch + 9, c.level);
        m.put8(ch + 12, c.echo_volume);
        m.put8(ch + 13, c.echo_length);
        // The channel frequency; against 65,536 output samples per second it gives the step of 0.5
        // checked below.
        m.put32(ch + 32, 32'768);
        Mp2kShadow s = armed_shadow();
        s.frame_hook(m.view(), 2000, kEntry);
        const Mp2kShadow::Voice& v = s.voices[0];
        EXPECT_EQ(v.releasing, c.fades);
        if (c.fades) {
            // Volumes are not negative, so the sum is zero only when both ends of the ramp are
            // silent on both sides.
            EXPECT_EQ(v.from[0] + v.to[0] + v.from[1] + v.to[1], 0.0f);
            continue;
        }
        EXPECT_TRUE(v.active);
        // For level 100 and volume 255: 100 x 13 >> 4 is 81, 81 x 255 >> 8 is 80, and 80 / 256 is
        // 0.3125. Each shift rounds down, so the order of the steps matters.
        EXPECT_FLOAT_EQ(v.from[0], side_volume(c.now, 255));
        EXPECT_FLOAT_EQ(v.from[1], side_volume(c.now, 128));
        EXPECT_FLOAT_EQ(v.to[0], side_volume(c.next, 255));
        EXPECT_FLOAT_EQ(v.to[1], side_volume(c.next, 128));
        EXPECT_DOUBLE_EQ(v.step, 0.5);
    }
}

TEST(Mp2kShadowTick, ChannelsTheShadowDoesNotPlay) {
    struct Case {
        const char* what;
        u8 type;
        u32 wave;
        bool unsupported;
    };
    // A tone channel is left out without being counted, while a wave the shadow cannot play raises
    // unsupported_waves.
    const Case cases[] = {
        {"tone channel", 0x01, kRomWave, false},
        {"reverse playback", 0x10, kRomWave, true},
        {"wave header outside memory", 0x00, 0x0500'0000, true},
        {"wave data cut by the end of the image", 0x00, 0x0800'FFE0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OwnedDriverMemory m;
        m.live_driver();
        m.wave_header(kRomWave, 0, 0, 100);
        // This header is readable and ends at offset 0xFFF0, but only 16 bytes of ROM follow it
        // for a wave of 100 samples.
        m.wave_header(0x0800'FFE0, 0, 0, 100);
        m.play(0, 0x80, c.type, c.wave, 0);
        Mp2kShadow s = armed_shadow();
        s.frame_hook(m.view(), 2000, kEntry);
        EXPECT_FALSE(s.voices[0].active);
        EXPECT_EQ(s.unsupported_waves, c.unsupported ? 1u : 0u);
    }
}

TEST(Mp2kShadowTick, StartPositionFollowsTheVariant) {
    OwnedDriverMemory m;
    m.live_driver();
    m.wave_header(kRomWave, 0xC000, 10, 100);
    m.play(0, 0x80, 0, kRomWave, 250);
    Mp2kShadow s = armed_shadow();
    s.frame_hook(m.view(), 2000, kEntry);
    EXPECT_EQ(s.voices[0].position, 0.0);
    EXPECT_TRUE(s.voices[0].loop);
    EXPECT_EQ(s.voices[0].loop_start, 10u);
    // The status byte still holds 0x80, so the next tick starts the channel again, now under the
    // other variant.
    s.start_variant = 1;
    s.frame_hook(m.view(), 4000, kEntry);
    EXPECT_EQ(s.voices[0].position, 100.0);  // the count, at most the size
}

TEST(Mp2kShadowRender, EndedChannelFadesOutThenStopsAndRestartsFromItsVolume) {
    OwnedDriverMemory m;
    m.live_driver();
    m.put8(DriverMemory::kInfo + 5, 0);  // no reverb
    // Master code 15 counts as 16, which leaves the level unchanged: 255 x 16 >> 4 is 255, and
    // with volume 255 the side gets 254 / 256.
    m.put8(DriverMemory::kInfo + 7, 0x0F);
    m.wave_header(kRomWave, 0xC000, 0, 64);
    // A constant wave looped over its full length makes the output depend on the volume alone.
    for (u32 n = 0; n < 64; ++n) *m.at(kRomWave + 16 + n) = 100;
    m.play(0, 0x80, 0, kRomWave, 0);
    const u32 ch = DriverMemory::channel(0);
    m.put8(ch + 2, 255);
    m.put8(ch + 3, 255);
    m.put8(ch + 4, 255);
    m.put8(ch + 6, 255);
    m.put32(ch + 32, 65'536);
    Mp2kShadow s = armed_shadow();
    std::string message;
    float b = 0;
    float a = 0;
    s.frame_hook(m.view(), 2000, kEntry);
    // The first tick sets a ramp of 2000 samples, so this many renders bring the volume to its
    // target.
    for (int i = 0; i < 2000; ++i) s.render(m.view(), 0, 0, b, a, message);
    EXPECT_NEAR(s.voices[0].current[0], 254.0f / 256.0f, 1e-3);
    EXPECT_NEAR(a, 100.0f / 128.0f * 254.0f / 256.0f * 0.25f, 1e-3);

    m.put8(ch, 0);  // the channel ended
    s.frame_hook(m.view(), 4000, kEntry);
    EXPECT_TRUE(s.voices[0].releasing);
    int samples = 0;
    // The limit of 1000 ends the test with a failure, not a hang, if the voice does not stop.
    while (s.voices[0].active && samples < 1000) {
        s.render(m.view(), 0, 0, b, a, message);
        ++samples;
    }
    // The fade has its own length of a little over 200 samples and does not stretch over the 2000
    // samples between the ticks.
    EXPECT_GE(samples, 200);
    EXPECT_LE(samples, 230);
    EXPECT_EQ(s.voices[0].current[0], 0.0f);

    // A start in the middle of a fade picks up the volume where the fade left it.
    m.put8(ch, 0x80);
    s.frame_hook(m.view(), 6000, kEntry);
    for (int i = 0; i < 2000; ++i) s.render(m.view(), 0, 0, b, a, message);
    m.put8(ch, 0);
    s.frame_hook(m.view(), 8000, kEntry);
    // Fifty samples are well short of the full fade, so the volume is still between its start and
    // zero.
    for (int i = 0; i < 50; ++i) s.render(m.view(), 0, 0, b, a, message);
    const float mid_fade = s.voices[0].current[0];
    m.put8(ch, 0x80);
    s.frame_hook(m.view(), 8100, kEntry);
    // No sample is rendered after the tick, so a tick that reset the volume, which would be heard
    // as a jump, shows up here.
    EXPECT_FLOAT_EQ(s.voices[0].current[0], mid_fade);
    EXPECT_FALSE(s.voices[0].releasing);
}

TEST(Mp2kShadowTick, RampLengthFollowsTheTickSpacing) {
    OwnedDriverMemory m;
    m.live_driver();
    struct Step {
        u64 now;
        u32 ramp_length;
        u64 last_tick;
    };
    const Step steps[] = {
        {2000, 2000, 2000},   // first tick: the whole gap
        {2040, 2000, 2000},   // 40 samples later: the running ramp stays
        {2140, 256, 2140},    // short gaps are clamped up
        {30000, 8192, 30000}, // long ones down
    };
    // One shadow runs through the steps in order, as each depends on the last_tick left before it.
    // The tick at 2040 does not move it, so the one at 2140 sees a gap of 140, raised to 256; the
    // last gap is 27,860, cut to 8192.
    Mp2kShadow s = armed_shadow();
    for (const Step& st : steps) {
        s.frame_hook(m.view(), st.now, kEntry);
        EXPECT_EQ(s.ramp_length, st.ramp_length) << st.now;
        EXPECT_EQ(s.last_tick, st.last_tick) << st.now;
    }
}

}  // namespace
