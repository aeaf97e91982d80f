// The shadow self-check: window statistics from sample streams, and the verifier's verdicts,
// live state, reverts and one-time gain calibration from given window results.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "gba/mp2k.h"

namespace {

using gba::ShadowSelfCheck;
using gba::ShadowVerifier;

constexpr u32 kWindow = 65'536;

struct Window {
    bool done = false;
    // -9 can be neither a correlation nor a level ratio, so a window that never finished cannot be
    // mistaken for a result.
    float correlation = -9;
    float ratio = -9;
};

// Pushes one window of samples; canonical (a, b) and shadow (c, d) come from the functions
// of the running sample number.
Window push_window(ShadowSelfCheck& check, u64& t, const std::function<float(u64)>& canonical,
                   const std::function<float(u64)>& shadow) {
    Window w;
    // The caller owns t and it keeps running, so a second call continues the same signal instead
    // of starting it again.
    for (u32 i = 0; i < kWindow; ++i, ++t) {
        const float x = canonical(t);
        const float y = shadow(t);
        float c = 0;
        float r = 0;
        if (check.push(x, x, y, y, c, r)) {
            w = {true, c, r};
            // A result may arrive only with the last of the 65,536 samples; an earlier one fails
            // here.
            EXPECT_EQ(i, kWindow - 1);
        }
    }
    return w;
}

// A tone whose loudness steps between two levels every 8,192 samples, delayed by `delay`.
std::function<float(u64)> stepped_tone(float scale, u64 delay) {
    // Captures by value, because the returned function outlives both parameters.
    return [scale, delay](u64 t) {
        // Besides giving silence before the start, this keeps the unsigned subtraction below from
        // wrapping.
        if (t < delay) return 0.0f;
        const u64 u = t - delay;
        // Loud and quiet stretches of 8,192 samples make a cycle of 16,384, so one window holds
        // four cycles. The level changes are what gives the correlation something to follow.
        const float loud = ((u / 8192) % 2 == 0) ? 0.6f : 0.2f;
        return scale * loud * ((u % 64) < 32 ? 1.0f : -1.0f);
    };
}

// The canonical side decides: at 0.001 it counts as silent and no window completes, although the
// shadow plays at 0.5. The collected series must end up empty, so nothing from a silent stretch
// enters a later window.
TEST(ShadowSelfCheck, SilenceGivesNoWindowAndEmptiesTheSeries) {
    ShadowSelfCheck check;
    u64 t = 0;
    const Window w = push_window(check, t, [](u64) { return 0.001f; }, [](u64) { return 0.5f; });
    EXPECT_FALSE(w.done);
    for (const auto& s : check.series) EXPECT_TRUE(s.empty());
}

// Constant levels have no variation, and a plain correlation formula would divide zero by zero.
// Two flat series are expected to count as a perfect match. The ratio is shadow over canonical:
// 0.25 / 0.5 = 0.5.
TEST(ShadowSelfCheck, FlatLevelsCorrelatePerfectlyAndRatioIsTheLevelQuotient) {
    ShadowSelfCheck check;
    u64 t = 0;
    const auto canonical = [](u64) { return 0.5f; };
    const auto half = [](u64) { return 0.25f; };
    // The first window holds the envelopes' rise; the second is flat.
    EXPECT_TRUE(push_window(check, t, canonical, half).done);
    const Window w = push_window(check, t, canonical, half);
    ASSERT_TRUE(w.done);
    EXPECT_FLOAT_EQ(w.correlation, 1.0f);
    EXPECT_NEAR(w.ratio, 0.5f, 1e-4);
}

// The comparison tolerates a canonical signal that lags by 2,048 samples. A lag of 8,192 is half
// the loudness cycle, so loud meets quiet and the correlation must stay low, while the average
// level and thus the ratio remain near 1.
TEST(ShadowSelfCheck, HardwareTrailingTheShadowStillCorrelates) {
    struct Case {
        const char* what;
        u64 canonical_delay;
        u64 shadow_delay;
        float min_corr;
        float max_corr;
    };
    const Case cases[] = {
        {"in step", 0, 0, 0.99f, 1.01f},
        {"hardware 2,048 samples late", 2048, 0, 0.95f, 1.01f},
        {"hardware in opposite phase", 8192, 0, -1.01f, 0.3f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ShadowSelfCheck check;
        u64 t = 0;
        // The first window holds the silent start of the delayed tone, so its result is ignored
        // and only the second is judged.
        push_window(check, t, stepped_tone(1.0f, c.canonical_delay), stepped_tone(1.0f, c.shadow_delay));
        const Window w = push_window(check, t, stepped_tone(1.0f, c.canonical_delay), stepped_tone(1.0f, c.shadow_delay));
        ASSERT_TRUE(w.done);
        EXPECT_GE(w.correlation, c.min_corr);
        EXPECT_LE(w.correlation, c.max_corr);
        EXPECT_NEAR(w.ratio, 1.0f, 0.05f);
    }
}

// verdict() returns 1 for a good window, 2 for a bad one and 0 for one used for calibration. One
// good window is enough at first, since windows_needed starts at 1.
TEST(ShadowVerifier, FirstGoodWindowGoesLive) {
    ShadowVerifier v;
    EXPECT_EQ(v.verdict(0.9f, 1.0f), 1);
    EXPECT_TRUE(v.live);
    EXPECT_FLOAT_EQ(v.last_correlation, 0.9f);
    EXPECT_FLOAT_EQ(v.last_ratio, 1.0f);
}

// level_match is set only when the level fits and the correlation alone fails. Calibration changes
// the limits: a ratio of 1.6 passes afterwards, while 0.19 or 5.1 beforehand is too far off to be
// tried as a gain and is bad at once.
TEST(ShadowVerifier, WindowClassification) {
    struct Case {
        const char* what;
        bool calibrated;
        float correlation;
        float ratio;
        int expect;
        bool level_match;
    };
    const Case cases[] = {
        {"uncalibrated, close level", false, 0.7f, 1.15f, 1, false},
        {"uncalibrated, level far below", false, 0.9f, 0.19f, 2, false},
        {"uncalibrated, level far above", false, 0.9f, 5.1f, 2, false},
        {"poor correlation, fair level", false, 0.4f, 1.0f, 2, true},
        {"calibrated, fair correlation and level", true, 0.5f, 1.6f, 1, false},
        {"calibrated, level too low", true, 0.95f, 0.5f, 2, false},
        {"calibrated, poor correlation", true, 0.49f, 0.55f, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ShadowVerifier v;
        // Set directly, so that a single call is judged by the calibrated limits without the
        // windows that calibration takes.
        v.calibrated = c.calibrated;
        EXPECT_EQ(v.verdict(c.correlation, c.ratio), c.expect);
        EXPECT_EQ(v.level_match, c.level_match);
        EXPECT_EQ(v.live, c.expect == 1);
    }
}

TEST(ShadowVerifier, SteadyLevelOffsetCalibratesTheGainOnce) {
    ShadowVerifier v;
    EXPECT_EQ(v.verdict(0.9f, 2.0f), 0);
    EXPECT_EQ(v.verdict(0.9f, 2.05f), 0);
    EXPECT_FALSE(v.calibrated);
    EXPECT_EQ(v.verdict(0.9f, 1.95f), 0);
    EXPECT_TRUE(v.calibrated);
    // The three ratios centre on 2.0, so the gain becomes 1 / 2.0 = 0.5. These windows only
    // measure the offset, which is why the verifier is not live yet.
    EXPECT_FLOAT_EQ(v.gain, 0.5f);
    EXPECT_FALSE(v.live);
}

// Ratios that jump between 2 and 4 never agree on one gain. After six such windows calibration is
// given up, the gain stays 1, and the seventh is judged as it stands.
TEST(ShadowVerifier, UnsteadyOffsetsStopCalibratingAfterSixAndAreJudged) {
    ShadowVerifier v;
    const float ratios[6] = {2.0f, 3.0f, 4.0f, 2.0f, 3.0f, 4.0f};
    for (float r : ratios) EXPECT_EQ(v.verdict(0.9f, r), 0);
    EXPECT_FALSE(v.calibrated);
    EXPECT_FLOAT_EQ(v.gain, 1.0f);
    EXPECT_EQ(v.verdict(0.9f, 3.0f), 2);
    EXPECT_EQ(v.verdict(0.9f, 1.4f), 1);
    EXPECT_TRUE(v.live);
}

TEST(ShadowVerifier, ThirdNetBadWindowRevertsAndDoublesTheWindowsNeeded) {
    ShadowVerifier v;
    ASSERT_EQ(v.verdict(0.9f, 1.0f), 1);
    EXPECT_EQ(v.verdict(0.3f, 1.0f), 2);
    EXPECT_EQ(v.verdict(0.3f, 1.0f), 2);
    EXPECT_TRUE(v.live);
    EXPECT_TRUE(v.pending_message.empty());
    // The third strike reverts. The values also show the rounding in the message: 0.256 is printed
    // as 0.26 and 1.004 as 1.00.
    EXPECT_EQ(v.verdict(0.256f, 1.004f), 2);
    EXPECT_FALSE(v.live);
    EXPECT_EQ(v.windows_needed, 2u);
    EXPECT_EQ(v.reverts, 1u);
    EXPECT_EQ(v.pending_message,
              "shadow/canon correlation 0.26, level ratio 1.00 (driver variant or unsupported feature)");

    // Now two good windows in a row are needed; a bad one in between starts the count again.
    EXPECT_EQ(v.verdict(0.9f, 1.0f), 1);
    // The verdict for a good window is 1 even while not live, so it does not show the state. This
    // bad window resets the run, and the good one after it counts as the first of two.
    EXPECT_EQ(v.verdict(0.1f, 1.0f), 2);
    EXPECT_EQ(v.verdict(0.9f, 1.0f), 1);
    EXPECT_FALSE(v.live);
    EXPECT_EQ(v.verdict(0.9f, 1.0f), 1);
    EXPECT_TRUE(v.live);
}

// A good window takes one strike away, so the three bad windows here leave two strikes and no
// revert.
TEST(ShadowVerifier, GoodWindowsPayStrikesBack) {
    ShadowVerifier v;
    ASSERT_EQ(v.verdict(0.9f, 1.0f), 1);
    const struct {
        float correlation;
        u32 strikes;
    } steps[] = {{0.3f, 1}, {0.9f, 0}, {0.3f, 1}, {0.3f, 2}};
    for (const auto& s : steps) {
        v.verdict(s.correlation, 1.0f);
        EXPECT_EQ(v.strikes, s.strikes);
    }
    EXPECT_TRUE(v.live);
    EXPECT_EQ(v.reverts, 0u);
}

// Each pause doubles the number: 2, 4, 8, 16, and then it stays at 16 for the last two. The revert
// count has no such limit and reaches 6.
TEST(ShadowVerifier, WindowsNeededStopsAtSixteen) {
    ShadowVerifier v;
    for (int k = 0; k < 6; ++k) v.pause("x");
    EXPECT_EQ(v.windows_needed, 16u);
    EXPECT_EQ(v.reverts, 6u);
}

}  // namespace
