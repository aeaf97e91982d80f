// The mod audio mixer: clip registration and voices, the stream and its capability, and the
// overlay mixed into console blocks at each of the console's rates, all through the C API
// bound to a fresh mixer per test; and the binding itself. Clip slots are never freed, so no
// test assumes particular handle numbers.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "alloc_counter.h"
#include "common/types.h"
#include "gba/mod_audio.h"
#include "gba/mod_mixer.h"

namespace {

namespace engine = vantle::mod_audio_engine_private;

constexpr u32 kClipRate = 65'536;

// gtest builds a new fixture object for each test, so every test starts with an unused mixer and
// nothing registered in one test is visible in the next.
struct ModAudio : testing::Test {
    gba::GbaModMixer mixer;

    void SetUp() override { gba::bind_mod_audio(&mixer); }
    // Unbinds while the mixer member still exists, since it is destroyed only after TearDown
    // returns.
    void TearDown() override { gba::bind_mod_audio(nullptr); }

    // A registered, enabled clip holding `samples`.
    static u32 clip(const std::vector<s16>& samples) {
        // EXPECT is used here rather than ASSERT because ASSERT needs a function that returns
        // void. After a refused registration the test goes on with handle 0.
        const u32 handle = gba_mod_audio_register_pcm_s16_mono(samples.data(), static_cast<u32>(samples.size()), kClipRate);
        EXPECT_NE(handle, 0u);
        EXPECT_EQ(gba_mod_audio_set_enabled(handle, 1), 1);
        return handle;
    }
    // Sample i has the value first + i, so a mixed value tells which clip position was played:
    // ramp(100) runs from 1 to 100.
    static std::vector<s16> ramp(u32 n, s16 first = 1) {
        std::vector<s16> v(n);
        for (u32 i = 0; i < n; ++i) v[i] = static_cast<s16>(first + i);
        return v;
    }
    // Fills a block with one console value and mixes the overlay into it in place. Each call
    // advances the playing voices, so two calls in a row return consecutive stretches of a clip.
    static std::vector<s16> mixed(u32 count, u32 rate = kClipRate, s16 console = 0) {
        std::vector<s16> block(count, console);
        gba_mod_audio_mix_at_rate(block.data(), count, rate);
        return block;
    }
};

// A stream source: writes `give` samples of `value` whatever it is asked for.
struct Source {
    u32 give = 0;
    s16 value = 0;
    // The count passed in the latest callback. A test sets it to 0 and mixes again to see whether
    // the stream is still being called.
    u32 asked = 0;
    static uint32_t fill(void* user, int16_t* samples, uint32_t count) {
        auto* s = static_cast<Source*>(user);
        s->asked = count;
        // Writes stay within the count asked for, but the return value is the unbounded `give`.
        // With give 2000 and count 1024, it writes 1024 samples and reports 2000, which is how the
        // oversized result is produced without overrunning the buffer.
        for (u32 i = 0; i < std::min(count, s->give); ++i) samples[i] = s->value;
        return s->give;
    }
};

// Registration is accepted only between begin and end, while the returned capability is used after
// the end. The source is passed by address, so it has to outlive any mix that may call the stream.
u64 register_stream(Source& source) {
    engine::begin_stream_activation();
    const u64 cap = gba_mod_audio_stream_register_s16_mono(&Source::fill, &source);
    engine::end_stream_activation();
    return cap;
}

TEST_F(ModAudio, RegistrationRefusals) {
    const s16 one = 5;
    // Each of these three calls differs from the accepted one below in a single argument: the
    // rate, the count, then the pointer.
    EXPECT_EQ(gba_mod_audio_register_pcm_s16_mono(&one, 1, 48'000), 0u);
    EXPECT_EQ(gba_mod_audio_register_pcm_s16_mono(&one, 0, kClipRate), 0u);
    EXPECT_EQ(gba_mod_audio_register_pcm_s16_mono(nullptr, 1, kClipRate), 0u);
    const u32 handle = gba_mod_audio_register_pcm_s16_mono(&one, 1, kClipRate);
    ASSERT_NE(handle, 0u);
    EXPECT_EQ(gba_mod_audio_play(handle, 100, 0), 0);  // registered clips start disabled
    // 0 is the value a refused registration returns, so it names no clip. 65 is one past the 64
    // slots a mixer has.
    EXPECT_EQ(gba_mod_audio_set_enabled(0, 1), 0);
    EXPECT_EQ(gba_mod_audio_set_enabled(65, 1), 0);
    EXPECT_EQ(gba_mod_audio_play(65, 100, 0), 0);
    EXPECT_EQ(gba_mod_audio_set_enabled(handle, 1), 1);
    EXPECT_EQ(gba_mod_audio_play(handle, 100, 0), 1);
}

TEST_F(ModAudio, VolumeIsClampedAndDividedTowardZero) {
    struct Case {
        const char* what;
        int volume;
        s16 sample;
        s16 expect;
    };
    // The product is divided by 100: 33 * -10 = -330 gives -3, where rounding down would give -4.
    const Case cases[] = {
        {"250 plays at 200 %", 250, 1000, 2000},
        {"-5 plays at 0 %", -5, 1000, 0},
        {"33 % of 10 truncates", 33, 10, 3},
        {"33 % of -10 truncates toward zero", 33, -10, -3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each clip has two samples and only one is mixed, so the voice of the previous case would
        // still be playing and would add to this result.
        gba_mod_audio_reset();
        const u32 h = clip({c.sample, c.sample});
        ASSERT_EQ(gba_mod_audio_play(h, c.volume, 0), 1);
        EXPECT_EQ(mixed(1)[0], c.expect);
    }
}

TEST_F(ModAudio, OneShotAndLoopingClips) {
    const u32 h = clip(ramp(100));
    ASSERT_EQ(gba_mod_audio_play(h, 100, 0), 1);
    const std::vector<s16> once = mixed(300);
    for (u32 i = 0; i < 100; ++i) EXPECT_EQ(once[i], static_cast<s16>(i + 1)) << i;
    for (u32 i = 100; i < 300; ++i) EXPECT_EQ(once[i], 0) << i;
    EXPECT_EQ(mixed(10)[0], 0);  // the voice went idle

    ASSERT_EQ(gba_mod_audio_play(h, 100, 1), 1);
    const std::vector<s16> looped = mixed(250);
    EXPECT_EQ(looped[99], 100);
    EXPECT_EQ(looped[100], 1);
    // The clip has 100 samples, so output 249 is position 49 of the third pass, whose value is 50.
    EXPECT_EQ(looped[249], 50);
    EXPECT_EQ(mixed(1)[0], 51);  // playback carries on in the next block
}

TEST_F(ModAudio, AllVoicesBusyStealsInTurn) {
    std::vector<u32> handles;
    // Clip number k of the loop holds 2 to the power k, so handles[i] contributes 1 << (i + 1) and
    // the mixed sum shows exactly which clips are playing.
    for (s16 k = 1; k <= 11; ++k) handles.push_back(clip(std::vector<s16>(4, static_cast<s16>(1 << k))));
    for (u32 k = 0; k < 8; ++k) ASSERT_EQ(gba_mod_audio_play(handles[k], 100, 1), 1);
    // Voices 0, 1 and 2 now play clips 8, 9 and 10 instead of 0, 1 and 2.
    for (u32 k = 8; k < 11; ++k) ASSERT_EQ(gba_mod_audio_play(handles[k], 100, 1), 1);
    // Clips 3 to 10 add up to 16 + 32 + ... + 2048 = 4080. Stopping handles[9] takes away 1024,
    // leaving 3056, and disabling handles[10] takes away 2048, leaving 1008.
    s32 expect = 0;
    for (u32 k = 3; k < 11; ++k) expect += 1 << (k + 1);
    EXPECT_EQ(mixed(1)[0], std::min(expect, 32'767));
    gba_mod_audio_stop(handles[9]);
    EXPECT_EQ(mixed(1)[0], std::min(expect - (1 << 10), 32'767));
    // Disabling a clip stops its voices too.
    EXPECT_EQ(gba_mod_audio_set_enabled(handles[10], 0), 1);
    EXPECT_EQ(mixed(1)[0], std::min(expect - (1 << 10) - (1 << 11), 32'767));
}

TEST_F(ModAudio, ConsoleSamplesClipAndTakeTheNativeGain) {
    const u32 h = clip(std::vector<s16>(8, 10'000));
    ASSERT_EQ(gba_mod_audio_play(h, 100, 1), 1);
    // 30,000 + 10,000 = 40,000 is beyond the s16 range and saturates at 32,767. The negative case
    // below stays in range and is a plain sum.
    EXPECT_EQ(mixed(1, kClipRate, 30'000)[0], 32'767);
    EXPECT_EQ(mixed(1, kClipRate, -30'000)[0], -20'000);
    gba_mod_audio_stop_all();

    // This stream is never enabled or played. It is registered only to get a capability, which the
    // gain call needs, and the gain applies to the console samples even so.
    Source quiet;
    const u64 cap = register_stream(quiet);
    ASSERT_NE(cap, 0u);
    EXPECT_EQ(gba_mod_audio_stream_set_native_gain_percent(cap, 101), 0);
    EXPECT_EQ(mixed(1, kClipRate, -3)[0], -3);  // gain kept at 100
    EXPECT_EQ(gba_mod_audio_stream_set_native_gain_percent(cap, 50), 1);
    // -3 * 50 / 100 = -1.5, which truncates toward zero to -1.
    EXPECT_EQ(mixed(1, kClipRate, -3)[0], -1);
    // Loading a savestate puts the gain back to 100, so the console sample comes through unchanged
    // again.
    gba_mod_audio_on_savestate_load();
    EXPECT_EQ(mixed(1, kClipRate, -3)[0], -3);
}

TEST_F(ModAudio, RatesOfTheConsoleBlocks) {
    const u32 h = clip({3, 4, -3, -4, 10, 20, 30, 40});
    ASSERT_EQ(gba_mod_audio_play(h, 100, 0), 1);
    // 32,768 Hz: two overlay samples per output, averaged toward zero.
    const std::vector<s16> half = mixed(4, 32'768);
    // The pairs give 7 / 2 = 3, -7 / 2 = -3, 30 / 2 = 15 and 70 / 2 = 35. Four outputs use up all
    // eight clip samples.
    EXPECT_EQ(half, (std::vector<s16>{3, -3, 15, 35}));

    ASSERT_EQ(gba_mod_audio_play(h, 100, 0), 1);
    // 131,072 Hz: each overlay sample fills two outputs; an odd count leaves half a sample.
    EXPECT_EQ(mixed(3, 131'072), (std::vector<s16>{3, 3, 4}));
    // The second half of the 4 held over from the previous block comes first, then -3 twice. The
    // two blocks together use three clip samples.
    EXPECT_EQ(mixed(3, 131'072), (std::vector<s16>{4, -3, -3}));

    // The last run used only three of the eight clip samples, so its voice is stopped before the
    // clip is played from the start again.
    gba_mod_audio_stop_all();
    ASSERT_EQ(gba_mod_audio_play(h, 100, 0), 1);
    // At four outputs per overlay sample, 3 fills the first four and 4 has filled only one when
    // the block ends.
    EXPECT_EQ(mixed(5, 262'144), (std::vector<s16>{3, 3, 3, 3, 4}));

    gba_mod_audio_stop_all();
    ASSERT_EQ(gba_mod_audio_play(h, 100, 0), 1);
    // 44,100 Hz is no console rate: one overlay sample per output.
    EXPECT_EQ(mixed(4, 44'100), (std::vector<s16>{3, 4, -3, -4}));
}

TEST_F(ModAudio, ConverterLeftoversComeFirstAtTheClipRate) {
    const u32 h = clip({1, 2, 3, 4, 5});
    ASSERT_EQ(gba_mod_audio_play(h, 100, 0), 1);
    EXPECT_EQ(mixed(1, 131'072), (std::vector<s16>{1}));  // half of sample 1 left held
    // At 65,536 Hz the held half is dropped and the converter runs at one sample per output.
    std::vector<s16> mono(3, 0);
    // This call takes no rate and mixes at the clip rate. If the held half were kept, the block
    // would begin with another 1.
    gba_mod_audio_mix(mono.data(), 3);
    EXPECT_EQ(mono, (std::vector<s16>{2, 3, 4}));
}

TEST_F(ModAudio, StereoFramesGetTheSameOverlayOnBothSides) {
    const u32 h = clip({100, 200});
    ASSERT_EQ(gba_mod_audio_play(h, 100, 0), 1);
    std::vector<s16> frames = {1, -1, 2, -2, 3, -3};
    // The count is in frames, so 3 covers six interleaved values. The clip has only two samples,
    // so the third frame keeps its console values.
    gba_mod_audio_mix_stereo_at_rate(frames.data(), 3, kClipRate);
    EXPECT_EQ(frames, (std::vector<s16>{101, 99, 202, 198, 3, -3}));
    gba_mod_audio_mix_stereo_at_rate(nullptr, 3, kClipRate);  // refused quietly
}

TEST_F(ModAudio, StreamCallbackResults) {
    struct Case {
        const char* what;
        u32 give;
        u32 contributed;
        bool still_playing;
    };
    const Case cases[] = {
        {"a full block", 1024, 1024, true},
        {"a short block ends the stream, its samples still play", 200, 200, false},
        {"more than asked ends the stream and plays nothing", 2000, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The previous case's source has gone out of scope, so its stream must be dropped before
        // anything mixes. The reset also lets this activation register, which a capability from an
        // earlier one would prevent.
        gba_mod_audio_reset();
        Source source{c.give, 7};
        const u64 cap = register_stream(source);
        ASSERT_NE(cap, 0u);
        EXPECT_EQ(gba_mod_audio_stream_play(cap, 100), 0);  // disabled
        ASSERT_EQ(gba_mod_audio_stream_set_enabled(cap, 1), 1);
        ASSERT_EQ(gba_mod_audio_stream_play(cap, 200), 1);
        const std::vector<s16> block = mixed(1024);
        EXPECT_EQ(source.asked, 1024u);
        u32 contributed = 0;
        // At 200 % each stream sample of 7 becomes 14, and the block starts at zero, so the number
        // of 14s is the number of stream samples mixed.
        for (s16 s : block) contributed += s == 14 ? 1 : 0;
        EXPECT_EQ(contributed, c.contributed);
        // The full block used all 1024 samples supplied, so a stream that is still playing has to
        // call its source again for the next 16.
        source.asked = 0;
        mixed(16);
        EXPECT_EQ(source.asked != 0, c.still_playing);
    }
}

TEST_F(ModAudio, StreamCapabilityBelongsToItsActivation) {
    Source source;
    EXPECT_EQ(gba_mod_audio_stream_register_s16_mono(&Source::fill, &source), 0u);  // outside an activation
    engine::begin_stream_activation();
    EXPECT_EQ(gba_mod_audio_stream_register_s16_mono(nullptr, &source), 0u);
    const u64 cap = gba_mod_audio_stream_register_s16_mono(&Source::fill, &source);
    ASSERT_GT(cap, 0xFFFFu);
    // The first source supplies no samples, so the 9 mixed further down can come only from this
    // one.
    Source other{16, 9};
    EXPECT_EQ(gba_mod_audio_stream_register_s16_mono(&Source::fill, &other), cap);  // new callback, same capability
    engine::end_stream_activation();

    EXPECT_EQ(gba_mod_audio_stream_set_enabled(cap + 1, 1), 0);
    EXPECT_EQ(gba_mod_audio_stream_stop(0), 0);
    ASSERT_EQ(gba_mod_audio_stream_set_enabled(cap, 1), 1);
    ASSERT_EQ(gba_mod_audio_stream_play(cap, 100), 1);
    EXPECT_EQ(mixed(16)[0], 9);
    EXPECT_EQ(gba_mod_audio_stream_stop(cap), 1);

    engine::begin_stream_activation();
    // The capability from the first activation is still held, and stopping the stream did not give
    // it up. Only after the reset below does a new activation get one.
    EXPECT_EQ(gba_mod_audio_stream_register_s16_mono(&Source::fill, &source), 0u);  // a later activation
    engine::end_stream_activation();

    gba_mod_audio_reset();
    EXPECT_EQ(gba_mod_audio_stream_set_enabled(cap, 1), 0);  // retired
    engine::begin_stream_activation();
    const u64 fresh = gba_mod_audio_stream_register_s16_mono(&Source::fill, &source);
    engine::end_stream_activation();
    EXPECT_NE(fresh, 0u);
    // The new capability differs from the retired one, so a caller that kept the old value cannot
    // control the new stream.
    EXPECT_NE(fresh, cap);
}

TEST_F(ModAudio, MixingAllocatesNothing) {
    std::vector<u32> handles;
    // The lengths run from 3000 to 3049, so the voices end or wrap at different positions within
    // the blocks.
    for (u32 k = 0; k < 8; ++k) handles.push_back(clip(ramp(3000 + 7 * k)));
    for (u32 k = 0; k < 8; ++k) ASSERT_EQ(gba_mod_audio_play(handles[k], 50, k % 2), 1);
    Source source{4096, 3};
    const u64 cap = register_stream(source);
    ASSERT_EQ(gba_mod_audio_stream_set_enabled(cap, 1), 1);
    ASSERT_EQ(gba_mod_audio_stream_play(cap, 100), 1);
    std::vector<s16> frames(2 * 4096, 100);
    // Counting covers the mix calls alone: the buffers and clips are set up before it starts, and
    // it stops before the assertion runs.
    gba::test::g_allocations = 0;
    gba::test::g_counting = true;
    // 65,536 Hz comes up twice, so the change back from a converted rate is covered as well.
    for (const u32 rate : {32'768u, 65'536u, 131'072u, 262'144u, 65'536u}) {
        gba_mod_audio_mix_stereo_at_rate(frames.data(), 4096, rate);
        // The stereo buffer serves as a mono block here. The odd count 1097 ends part way through
        // an overlay sample at the two higher rates.
        gba_mod_audio_mix_at_rate(frames.data(), 1097, rate);
    }
    gba::test::g_counting = false;
    EXPECT_EQ(gba::test::g_allocations.load(), 0);
}

// A mixer's clip slots are never freed.
TEST_F(ModAudio, SixtyFifthRegistrationIsRefused) {
    const s16 one = 1;
    // Keeps the last handle granted: the loop ends on the refused call, whose 0 is never stored
    // here.
    u32 last = 0;
    while (const u32 h = gba_mod_audio_register_pcm_s16_mono(&one, 1, kClipRate)) last = h;
    EXPECT_EQ(last, 64u);
    EXPECT_EQ(gba_mod_audio_register_pcm_s16_mono(&one, 1, kClipRate), 0u);
}

// Two consoles: each mixer has its own clips and voices, and the C API reaches the bound one.
TEST_F(ModAudio, CallsReachOnlyTheBoundConsolesMixer) {
    const u32 handle = clip(ramp(64, 5));
    gba::GbaModMixer other;
    gba::bind_mod_audio(&other);
    EXPECT_EQ(gba_mod_audio_play(handle, 100, 0), 0);  // registered on the first console only
    EXPECT_EQ(mixed(4), std::vector<s16>(4, 0));

    gba::bind_mod_audio(&mixer);
    ASSERT_EQ(gba_mod_audio_play(handle, 100, 0), 1);
    std::vector<s16> quiet(4, 0);
    // Called directly, because the C API now reaches the first mixer. It must neither play that
    // mixer's clip nor advance it, so the next mix still starts at 5.
    other.mix_at(quiet.data(), 4, kClipRate, 1);
    EXPECT_EQ(quiet, std::vector<s16>(4, 0));
    EXPECT_EQ(mixed(2), (std::vector<s16>{5, 6}));
}

TEST_F(ModAudio, UnboundCallsAreRefusedAndMixesLeaveSamples) {
    const s16 one = 1;
    {
        gba::GbaModMixer gone;
        gba::bind_mod_audio(&gone);
    }  // a destroyed mixer unbinds itself
    EXPECT_EQ(gba::bound_mod_audio(), nullptr);
    EXPECT_EQ(gba_mod_audio_register_pcm_s16_mono(&one, 1, kClipRate), 0u);
    EXPECT_EQ(gba_mod_audio_set_enabled(1, 1), 0);
    EXPECT_EQ(gba_mod_audio_play(1, 100, 0), 0);
    Source source{16, 9};
    // The helper also begins and ends an activation, so both of those calls run with no mixer
    // bound.
    EXPECT_EQ(register_stream(source), 0u);
    gba_mod_audio_stop_all();
    std::vector<s16> block = {7, -7, 7, -7};
    gba_mod_audio_mix_stereo_at_rate(block.data(), 2, kClipRate);
    EXPECT_EQ(block, (std::vector<s16>{7, -7, 7, -7}));
}

}  // namespace
