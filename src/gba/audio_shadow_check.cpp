// The shadow mixer's self-check. Four smoothed level envelopes (the real FIFO samples and the
// shadow's copy of what the driver writes) are decimated by 64 into one-second windows; a
// window compares the mean levels and the best correlation over a range of lags, because
// the hardware output trails the shadow by up to a few thousand samples. The verifier turns
// windows into the live / reverted decision and calibrates a gain once.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "gba/mp2k.h"

namespace gba {

namespace {

constexpr float kEnvelopeRate = 0.0075f;
constexpr double kSilence = 0.002;
constexpr double kFlat = 1e-10;
constexpr double kNoVariance = 1e-12;
constexpr u32 kMaxLag = 56;
constexpr u32 kCompared = ShadowSelfCheck::kWindowValues - kMaxLag;  // 968
constexpr u32 kMaxWindowsNeeded = 16;
constexpr u32 kMessageCapacity = 160;

double mean_of(const std::vector<float>& v) {
    double sum = 0;
    for (float x : v) sum += static_cast<double>(x);
    return sum / static_cast<double>(v.size());
}

// Pearson correlation of x[kMaxLag + k] with y[lag + k]; false when either side is flat.
bool correlate(const std::vector<float>& x, const std::vector<float>& y, u32 lag, double& out) {
    double mx = 0;
    double my = 0;
    for (u32 k = 0; k < kCompared; ++k) {
        mx += static_cast<double>(x[kMaxLag + k]);
        my += static_cast<double>(y[lag + k]);
    }
    mx /= kCompared;
    my /= kCompared;
    double sxx = 0;
    double syy = 0;
    double sxy = 0;
    for (u32 k = 0; k < kCompared; ++k) {
        const double dx = static_cast<double>(x[kMaxLag + k]) - mx;
        const double dy = static_cast<double>(y[lag + k]) - my;
        sxx += dx * dx;
        syy += dy * dy;
        sxy += dx * dy;
    }
    if (sxx <= kNoVariance || syy <= kNoVariance) return false;
    out = sxy / std::sqrt(sxx * syy);
    return true;
}

}  // namespace

ShadowSelfCheck::ShadowSelfCheck() {
    // Reserved once: the per-sample path then appends without allocating.
    for (std::vector<float>& s : series) s.reserve(kWindowValues);
}

bool ShadowSelfCheck::push(float a, float b, float c, float d, float& correlation, float& ratio) {
    const float in[4] = {a, b, c, d};
    for (int i = 0; i < 4; ++i) envelope[i] += (std::fabs(in[i]) - envelope[i]) * kEnvelopeRate;
    if (++decimation < kDecimation) return false;
    decimation = 0;
    for (int i = 0; i < 4; ++i) series[i].push_back(envelope[i]);
    if (series[0].size() < kWindowValues) return false;

    double m[4];
    for (int i = 0; i < 4; ++i) m[i] = mean_of(series[i]);
    const double level = (m[0] + m[1]) * 0.5;
    bool result = false;
    if (level >= kSilence) {
        ratio = static_cast<float>(((m[2] + m[3]) * 0.5) / level);
        double v = 0;
        for (u32 k = 0; k < kWindowValues; ++k) {
            const double d0 = static_cast<double>(series[0][k]) - m[0];
            const double d1 = static_cast<double>(series[1][k]) - m[1];
            v += d0 * d0 + d1 * d1;
        }
        v /= kWindowValues;
        correlation = v <= kFlat ? 1.0f : best_lag_correlation();
        result = true;
    }
    for (std::vector<float>& s : series) s.clear();  // windows never overlap
    return result;
}

float ShadowSelfCheck::best_lag_correlation() const {
    bool scored = false;
    float best = 0.0f;
    for (int lag = static_cast<int>(kMaxLag); lag >= 0; lag -= 2) {
        double sum = 0;
        int pairs = 0;
        for (int side = 0; side < 2; ++side) {
            double r = 0;
            if (correlate(series[side], series[side + 2], static_cast<u32>(lag), r)) {
                sum += r;
                ++pairs;
            }
        }
        if (pairs == 0) continue;
        const auto score = static_cast<float>(sum / pairs);
        if (!scored || score > best) best = score;
        scored = true;
    }
    return best;
}

ShadowVerifier::ShadowVerifier() { pending_message.reserve(kMessageCapacity); }

int ShadowVerifier::judge(float a, float b, float c, float d) {
    float corr = 0;
    float ratio = 0;
    if (!check.push(a, b, c, d, corr, ratio)) return 0;
    return verdict(corr, ratio);
}

int ShadowVerifier::verdict(float corr, float ratio) {
    last_correlation = corr;
    last_ratio = ratio;
    const bool fair_level = ratio >= 0.55f && ratio <= 1.6f;
    bool good = false;
    if (!calibrated && corr >= 0.7f) {
        const bool off_level = (ratio > 1.15f && ratio <= 5.0f) || (ratio >= 0.2f && ratio < 0.85f);
        if (ratio >= 0.85f && ratio <= 1.15f) {
            good = true;
        } else if (off_level) {
            // A steady level offset is a gain the driver applies that the shadow lacks:
            // measure it a few times before judging on it.
            if (calibration_samples < 6) {
                calibrate(ratio);
                return 0;
            }
            good = (ratio > 1.15f && ratio <= 1.6f) || (ratio >= 0.55f && ratio < 0.85f);
        }
    } else {
        good = fair_level && corr >= 0.5f;
    }
    if (good) {
        if (live) {
            if (strikes > 0) --strikes;
        } else if (++good_windows >= windows_needed) {
            live = true;
            strikes = 0;
        }
        level_match = false;
        return 1;
    }
    if (live) {
        if (++strikes > 2) {
            char text[kMessageCapacity];
            std::snprintf(text, sizeof text,
                          "shadow/canon correlation %.2f, level ratio %.2f (driver variant or unsupported feature)",
                          static_cast<double>(corr), static_cast<double>(ratio));
            pause(text);
        }
    } else {
        good_windows = 0;
    }
    level_match = fair_level && corr < 0.5f;
    return 2;
}

void ShadowVerifier::pause(const char* message) {
    windows_needed = std::min(windows_needed * 2, kMaxWindowsNeeded);
    live = false;
    strikes = 0;
    good_windows = 0;
    ++reverts;
    pending_message.assign(message);
}

void ShadowVerifier::calibrate(float ratio) {
    calibration[calibration_samples % 3] = ratio;
    ++calibration_samples;
    if (calibration_samples < 3) return;
    const float mean = (calibration[0] + calibration[1] + calibration[2]) / 3.0f;
    for (float slot : calibration) {
        if (!(std::fabs(slot / mean - 1.0f) < 0.1f)) return;
    }
    gain = std::clamp(gain / mean, 0.25f, 4.0f);
    calibrated = true;
    strikes = 0;
}

}  // namespace gba
