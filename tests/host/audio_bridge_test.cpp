#include "host/audio_bridge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace {

// The host window's settings: 60 ms target, 250 ms prime.
rab_config host_settings(double input_rate, double output_rate) {
    rab_config c;
    rab_config_defaults(&c);
    c.input_rate = input_rate;
    c.output_rate = output_rate;
    c.target_fill_ms = 60.0;
    c.prime_fill_ms = 250.0;
    return c;
}

struct Bridge {
    rab_bridge b{};
    explicit Bridge(const rab_config& c) { EXPECT_EQ(rab_init(&b, &c), 0); }
    ~Bridge() { rab_free(&b); }
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    void push_constant(std::int16_t value, int frames) {
        std::vector<std::int16_t> s(static_cast<std::size_t>(frames) * 2, value);
        rab_push(&b, s.data(), frames);
    }
    // A 1 kHz-ish sine at the input rate, continuing from frame `phase`.
    void push_sine(int frames, std::uint64_t& phase) {
        std::vector<std::int16_t> s(static_cast<std::size_t>(frames) * 2);
        for (int i = 0; i < frames; ++i) {
            const double t = static_cast<double>(phase++) / b.cfg.input_rate;
            const auto v = static_cast<std::int16_t>(std::lround(12000.0 * std::sin(2.0 * 3.141592653589793 * 997.0 * t)));
            s[2 * static_cast<std::size_t>(i)] = v;
            s[2 * static_cast<std::size_t>(i) + 1] = v;
        }
        rab_push(&b, s.data(), frames);
    }
    std::vector<std::int16_t> pull(int frames) {
        std::vector<std::int16_t> out(static_cast<std::size_t>(frames) * 2, 12345);
        rab_pull(&b, out.data(), frames);
        return out;
    }
    rab_stats stats() const {
        rab_stats s{};
        rab_get_stats(&b, &s);
        return s;
    }
};

TEST(AudioBridgeInit, RefusesBadSettingsWithTheirCodes) {
    struct Case {
        const char* what;
        void (*change)(rab_config&);
        int expect;
    };
    const Case cases[] = {
        {"defaults", [](rab_config&) {}, 0},
        {"odd taps", [](rab_config& c) { c.taps = 31; }, 3},
        {"two taps", [](rab_config& c) { c.taps = 2; }, 3},
        {"three channels", [](rab_config& c) { c.channels = 3; }, 2},
        {"eight phases", [](rab_config& c) { c.phases = 8; }, 4},
        {"output rate 0", [](rab_config& c) { c.output_rate = 0.0; }, 5},
        {"negative input rate", [](rab_config& c) { c.input_rate = -1.0; }, 5},
        {"mono", [](rab_config& c) { c.channels = 1; }, 0},
    };
    for (const Case& row : cases) {
        rab_config c;
        rab_config_defaults(&c);
        row.change(c);
        rab_bridge b{};
        EXPECT_EQ(rab_init(&b, &c), row.expect) << row.what;
        rab_free(&b);
    }
    rab_config c;
    rab_config_defaults(&c);
    EXPECT_EQ(rab_init(nullptr, &c), 1);
    rab_bridge b{};
    EXPECT_EQ(rab_init(&b, nullptr), 1);
    rab_free(nullptr);
}

TEST(AudioBridgeInit, RingHoldsThePrimeFillPlusHeadroom) {
    Bridge at_65536(host_settings(65536, 48000));
    EXPECT_EQ(at_65536.b.capacity, 19039);
    Bridge at_32768(host_settings(32768, 48000));
    EXPECT_EQ(at_32768.b.capacity, 9536);
    EXPECT_DOUBLE_EQ(rab_fill_ms(&at_65536.b), 0.0);
    EXPECT_EQ(at_65536.b.read_pos, 15.0);
}

TEST(AudioBridgeInit, FilterRowsHaveUnityGain) {
    Bridge bridge(host_settings(65536, 48000));
    for (int p = 0; p < bridge.b.cfg.phases; p += 37) {
        double sum = 0.0;
        for (int k = 0; k < bridge.b.cfg.taps; ++k) sum += static_cast<double>(bridge.b.filter[p * bridge.b.cfg.taps + k]);
        EXPECT_NEAR(sum, 1.0, 1e-5) << "phase " << p;
    }
}

TEST(AudioBridgePull, SilentUntilPrimedThenFadesInOverThreeMilliseconds) {
    Bridge bridge(host_settings(48000, 48000));
    bridge.push_constant(16384, 48 * 249);  // 249 ms: below the prime threshold
    for (std::int16_t s : bridge.pull(480)) EXPECT_EQ(s, 0);
    EXPECT_EQ(bridge.b.primed, 0);
    EXPECT_EQ(bridge.stats().underrun_frames, 0u);

    bridge.push_constant(16384, 48 * 20);
    const auto out = bridge.pull(300);
    EXPECT_EQ(bridge.b.primed, 1);
    // 144 frames (3 ms at 48 kHz) from silence to full level, rising all the way.
    EXPECT_GT(out[0], 0);
    EXPECT_LT(out[0], 16384 / 100);
    for (int i = 1; i < 144; ++i) EXPECT_GE(out[2 * i], out[2 * (i - 1)]);
    EXPECT_LT(out[2 * 142], 16384);
    EXPECT_NEAR(out[2 * 143], 16384, 1);
    EXPECT_NEAR(out[2 * 299], 16384, 1);
}

TEST(AudioBridgePull, FullScaleInputLeavesAtTheFullScaleCodes) {
    for (const std::int16_t level : {std::int16_t{32767}, std::int16_t{-32768}}) {
        Bridge bridge(host_settings(48000, 48000));
        bridge.push_constant(level, 48 * 300);
        const auto out = bridge.pull(480);
        EXPECT_EQ(out[2 * 479], level);
        EXPECT_EQ(out[2 * 479 + 1], level);
    }
}

TEST(AudioBridgeRateControl, DeadBandAndCorrectionLimits) {
    rab_config c = host_settings(48000, 48000);
    c.prime_fill_ms = 0.0;
    {
        Bridge bridge(c);
        bridge.push_constant(0, 15 + 48 * 595 / 10);  // 59.5 ms ahead of the read position
        bridge.pull(1);
        EXPECT_DOUBLE_EQ(bridge.stats().last_fill_ms, 59.5);
        EXPECT_EQ(bridge.stats().last_correction, 0.0);
    }
    // A ring held full drives the correction to its limit, never faster than the slew allows.
    Bridge bridge(c);
    double previous = 0.0;
    for (int i = 0; i < 2000; ++i) {
        bridge.push_constant(0, 2000);
        bridge.pull(480);
        const double now = bridge.stats().last_correction;
        EXPECT_LE(std::fabs(now - previous), 0.00009 + 1e-12) << "pull " << i;
        EXPECT_LE(now, 0.005);
        previous = now;
    }
    EXPECT_DOUBLE_EQ(previous, 0.005);
    EXPECT_NEAR(bridge.b.step, 1.005, 1e-12);
}

TEST(AudioBridgePush, FullRingDropsExactlyTheOldestExcess) {
    Bridge bridge(host_settings(65536, 48000));
    const auto capacity = static_cast<int>(bridge.b.capacity);
    // The read position starts at 15, so capacity - 1 frames ahead of it is frame capacity + 14.
    bridge.push_constant(100, capacity + 14);
    EXPECT_EQ(bridge.stats().overflow_drops, 0u);
    bridge.push_constant(200, 300);
    EXPECT_EQ(bridge.stats().overflow_drops, 300u);
    EXPECT_DOUBLE_EQ(bridge.b.read_pos, 315.0);
    EXPECT_DOUBLE_EQ(rab_fill_ms(&bridge.b), (capacity - 1) * 1000.0 / 65536.0);
    EXPECT_EQ(bridge.stats().frames_pushed, static_cast<std::uint64_t>(capacity + 314));
}

// Primes a bridge with a sine, pulls it dry, then pulls `gap_ms` more with no input.
struct GapRun {
    rab_stats before_gap{};
    rab_stats after_gap{};
    std::vector<std::int16_t> tail;
};

GapRun run_gap(double gap_ms) {
    rab_config c;
    rab_config_defaults(&c);
    c.target_fill_ms = 10.0;
    Bridge bridge(c);
    std::uint64_t phase = 0;
    bridge.push_sine(4800, phase);
    // Drain until the next frame can no longer be interpolated.
    while (std::floor(bridge.b.read_pos) + bridge.b.half_taps < static_cast<double>(bridge.b.write_pos)) bridge.pull(1);
    GapRun run;
    run.before_gap = bridge.stats();
    const int gap_frames = static_cast<int>(gap_ms * 48);
    for (int i = 0; i < gap_frames / 48; ++i) run.tail = bridge.pull(48);
    run.after_gap = bridge.stats();
    return run;
}

TEST(AudioBridgeGap, ShortGapIsLoopedWithoutUnderrun) {
    const GapRun run = run_gap(50);
    EXPECT_EQ(run.after_gap.underrun_frames, 0u);
    EXPECT_EQ(run.after_gap.stretch_events, run.before_gap.stretch_events + 1);
    EXPECT_EQ(run.after_gap.stretch_frames - run.before_gap.stretch_frames, 50u * 48);
    int loud = 0;
    for (std::size_t i = 0; i < run.tail.size(); i += 2) loud += std::abs(run.tail[i]) > 4000 ? 1 : 0;
    EXPECT_GT(loud, 10) << "the looped audio keeps its level";
}

TEST(AudioBridgeGap, LongGapLoopsEightyMillisecondsThenFadesAndCountsUnderruns) {
    const GapRun run = run_gap(120);
    EXPECT_EQ(run.after_gap.stretch_frames - run.before_gap.stretch_frames, 80u * 48);
    EXPECT_EQ(run.after_gap.underrun_frames, 40u * 48);
    for (std::int16_t s : run.tail) EXPECT_EQ(s, 0);
}

// 300 s of 65,536 Hz frame-sized blocks against 1,024-frame pulls at 48,000 Hz, with the
// console's clock off by `drift` against the device's.
struct SoakResult {
    std::uint64_t underruns_after_priming = 0;
    double min_fill = 1e9;
    double max_fill = 0.0;
    double mean_fill = 0.0;
};

SoakResult soak(double drift) {
    Bridge bridge(host_settings(65536, 48000));
    const double frame_period = 280896.0 / 16777216.0 / (1.0 + drift);
    const double frames_per_block = 65536.0 * 280896.0 / 16777216.0;
    const double pull_period = 1024.0 / 48000.0;
    std::vector<std::int16_t> block(2200 * 2, 0);
    std::vector<std::int16_t> out(1024 * 2);
    double next_push = 0.0, next_pull = 0.0, owed = 0.0;
    std::uint64_t phase = 0;
    SoakResult result;
    double fill_sum = 0.0;
    std::uint64_t fills = 0;
    std::uint64_t underruns_at_prime = 0;
    bool primed = false;
    while (next_pull < 300.0) {
        if (next_push <= next_pull) {
            owed += frames_per_block;
            const int frames = static_cast<int>(owed);
            owed -= frames;
            for (int i = 0; i < frames; ++i) {
                const auto v = static_cast<std::int16_t>((phase++ % 200) * 100);
                block[2 * static_cast<std::size_t>(i)] = v;
                block[2 * static_cast<std::size_t>(i) + 1] = v;
            }
            rab_push(&bridge.b, block.data(), frames);
            next_push += frame_period;
            continue;
        }
        rab_pull(&bridge.b, out.data(), 1024);
        if (!primed && bridge.b.primed) {
            primed = true;
            underruns_at_prime = bridge.stats().underrun_frames;
        }
        if (next_pull >= 150.0) {
            const double fill = bridge.stats().last_fill_ms;
            result.min_fill = std::min(result.min_fill, fill);
            result.max_fill = std::max(result.max_fill, fill);
            fill_sum += fill;
            fills += 1;
        }
        next_pull += pull_period;
    }
    result.underruns_after_priming = bridge.stats().underrun_frames - underruns_at_prime;
    result.mean_fill = fill_sum / static_cast<double>(fills);
    return result;
}

void expect_settled(double drift) {
    const SoakResult r = soak(drift);
    EXPECT_EQ(r.underruns_after_priming, 0u);
    // The fill settles at 60 ms x (1 + drift / gain), 51 to 69 ms; the reading at each pull
    // swings by about half a pushed block (8.4 ms of input) around that: 10 ms of margin.
    EXPECT_GE(r.mean_fill, 51.0 - 1.0);
    EXPECT_LE(r.mean_fill, 69.0 + 1.0);
    EXPECT_GE(r.min_fill, 51.0 - 10.0);
    EXPECT_LE(r.max_fill, 69.0 + 10.0);
    std::printf("drift %+.3f: fill mean %.1f ms, range %.1f..%.1f ms\n", drift, r.mean_fill, r.min_fill, r.max_fill);
}

TEST(AudioBridgeSoak, FastConsoleClockSettlesWithoutUnderrun) { expect_settled(0.003); }

TEST(AudioBridgeSoak, SlowConsoleClockSettlesWithoutUnderrun) { expect_settled(-0.003); }

}  // namespace
