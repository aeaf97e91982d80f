/*
 * Carries 16-bit audio from a producer to a consumer whose clocks drift apart. Pushed frames go as
 * floats into a ring addressed by running frame numbers, and each pull reads them back through a
 * windowed-sinc filter at a fractional position. Every pull first measures the buffered time and
 * nudges the reading step to steer it towards the target. When input runs short, a pull repeats a
 * well-matching loop of recent audio for a while, then fades to silence. rab_init must succeed
 * before frames are pushed or pulled, and both directions can move the read position.
 */
#include "host/audio_bridge.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>

namespace {

constexpr double kPi = std::numbers::pi;
// The rate control runs once per pull and assumes pulls about 12 ms apart.
constexpr double kNominalPullMs = 12.0;
// The same interval as kNominalPullMs, in seconds; the two must change together.
constexpr double kNominalPullS = 0.012;
constexpr double kFadeSeconds = 0.003;

// Builds one row of coefficients per fractional position, so that reading needs a table lookup
// instead of sines. When downsampling, the cutoff shrinks with the rate ratio: 96000 to 48000
// gives 0.92 x 0.5 = 0.46.
void build_filter(rab_bridge& b) {
    const int taps = b.cfg.taps;
    const int phases = b.cfg.phases;
    const int half = b.half_taps;
    // Below the input rate's Nyquist, or the output's when downsampling, with some headroom.
    const double cutoff =
        b.cfg.input_rate > b.cfg.output_rate ? 0.92 * b.cfg.output_rate / b.cfg.input_rate : 0.92;
    for (int p = 0; p < phases; ++p) {
        float* row = b.filter + static_cast<std::size_t>(p) * static_cast<std::size_t>(taps);
        double sum = 0.0;
        for (int k = 0; k < taps; ++k) {
            // Distance in input frames from the wanted position to tap k. With 32 taps, tap 15 is
            // the frame at or just before that position, so it has distance 0 in phase 0.
            const double x = static_cast<double>(k + 1 - half) - static_cast<double>(p) / phases;
            const double u = x / half;
            double window = 0.0;
            if (u > -1.0 && u < 1.0) {
                // A Blackman window: 0.42 + 0.5 + 0.08 = 1 at the centre, falling to 0 at both
                // ends.
                window = 0.42 - 0.5 * std::cos(kPi * (u + 1.0)) + 0.08 * std::cos(2.0 * kPi * (u + 1.0));
            }
            const double y = x * cutoff;
            // Near zero the quotient would become 0/0, so its limit is used.
            const double sinc = (y > -1e-9 && y < 1e-9) ? cutoff : cutoff * std::sin(kPi * y) / (kPi * y);
            row[k] = static_cast<float>(window * sinc);
            sum += window * sinc;
        }
        if (sum > 1e-12) {
            // Each row is scaled to sum to 1. Without this the volume would ripple as the position
            // moves from phase to phase.
            const float scale = static_cast<float>(1.0 / sum);
            for (int k = 0; k < taps; ++k) row[k] *= scale;
        }
    }
}

const float* filter_row(const rab_bridge& b, double position, std::int64_t base) {
    // A fraction of 0.25 with 512 phases picks row 128. The clamp keeps a rounded product inside
    // the table.
    int phase = static_cast<int>((position - static_cast<double>(base)) * b.cfg.phases);
    phase = std::clamp(phase, 0, b.cfg.phases - 1);
    return b.filter + static_cast<std::size_t>(phase) * static_cast<std::size_t>(b.cfg.taps);
}

void interpolate(const rab_bridge& b, double position, float out[2]) {
    const auto base = static_cast<std::int64_t>(std::floor(position));
    // With 32 taps, position 100.25 reads frames 85 to 116. The caller has to see to it that the
    // last of them has been written.
    rab__filter_window(&b, base - b.half_taps + 1, filter_row(b, position, base), out);
}

// Chooses the loop for a new gap: the lag whose preceding stretch best matches the newest audio.
void start_loop(rab_bridge& b) {
    const double rate = b.cfg.input_rate;
    const std::int64_t half = b.half_taps;
    const auto written = static_cast<std::int64_t>(b.write_pos);
    // At 48000 Hz the default 5 and 25 ms give lags from 240 to 1200 frames. The lower bound of 1
    // rules out a loop of no length.
    const std::int64_t shortest = std::max<std::int64_t>(1, static_cast<std::int64_t>(b.cfg.stretch_min_loop_ms * rate / 1000.0));
    const std::int64_t longest =
        std::max(shortest, static_cast<std::int64_t>(b.cfg.stretch_max_loop_ms * rate / 1000.0));
    // The newest position whose filter window ends on a written frame: its last tap falls on
    // written - 1.
    const std::int64_t newest = (half + 1 >= written - half - 1) ? half + 2 : written - half - 1;
    const std::int64_t oldest = std::max(half, written - b.capacity + half + 2);

    std::int64_t chosen = shortest;
    // The comparison needs a stretch of the shortest length plus at least that much lag before it.
    // With less history the shortest lag is taken unexamined.
    if (newest - shortest - shortest >= oldest) {
        const std::int64_t last_lag = std::min(longest, newest - shortest - oldest);
        const int channels = b.cfg.channels;
        auto sample = [&](std::int64_t frame) {
            const std::int64_t slot = frame < 0 ? 0 : frame % b.capacity;
            return static_cast<double>(b.ring[slot * channels]);
        };
        // Lower than a normalised correlation can get, so the first lag is accepted as a start.
        double best = -2.0;
        for (std::int64_t lag = shortest; lag <= last_lag; ++lag) {
            double ab = 0.0, aa = 0.0, bb = 0.0;
            for (std::int64_t n = newest - shortest + 1; n <= newest; ++n) {
                const double x = sample(n);
                const double y = sample(n - lag);
                ab += x * y;
                aa += x * x;
                bb += y * y;
            }
            // Dividing by the energies stops loud passages from winning on volume alone. In
            // silence every score is 0, and the strict comparison keeps the shortest lag.
            const double score = ab / (std::sqrt(aa * bb) + 1e-9);
            if (score > best) {
                best = score;
                chosen = lag;
            }
        }
    }
    b.stats.stretch_events += 1;
    b.loop_length = static_cast<double>(chosen);
    b.loop_start = static_cast<double>(std::max(half, newest - chosen));
    b.loop_pos = b.loop_start;
    b.stretch_active = 1;
}

void looped_value(rab_bridge& b, float value[2]) {
    const double crossfade = std::max(1.0, b.cfg.stretch_crossfade_ms * b.cfg.input_rate / 1000.0);
    const double end = b.loop_start + b.loop_length;
    interpolate(b, b.loop_pos, value);
    // Over the last frames of the loop the sound blends into the audio one loop length earlier,
    // which runs straight into the loop's start, so the jump back is not heard as a click. For a
    // loop from 5000 to 5480 and a 192-frame crossfade, position 5384 is mixed half and half with
    // 4904.
    const double into_seam = b.loop_pos - (end - crossfade);
    if (into_seam > 0.0 && b.loop_length > crossfade) {
        float earlier[2];
        interpolate(b, b.loop_pos - b.loop_length, earlier);
        const float weight = static_cast<float>(std::min(1.0, into_seam / crossfade));
        for (int c = 0; c < 2; ++c) value[c] = value[c] * (1.0f - weight) + earlier[c] * weight;
    }
    b.loop_pos += b.step;
    // Subtracting the length, rather than returning to loop_start, keeps the fractional overshoot
    // and so the pitch.
    if (b.loop_pos >= end) b.loop_pos -= b.loop_length;
    b.stats.stretch_frames += 1;
    // Counts output frames since real audio last played; rab_pull compares it with the stretch
    // limit and sets it back to 0.
    b.episode_frames += 1;
}

void update_rate_control(rab_bridge& b, double fill) {
    const rab_config& c = b.cfg;
    double error = 0.0;
    if (!(fill > c.target_fill_ms - c.dead_band_ms && fill < c.target_fill_ms + c.dead_band_ms)) {
        error = (fill - c.target_fill_ms) / c.target_fill_ms;
    }
    b.smoothed_error += kNominalPullMs / (c.smoothing_ms + kNominalPullMs) * (error - b.smoothed_error);
    const double wanted = std::clamp(c.gain * b.smoothed_error, -c.max_correction, c.max_correction);
    // By default 0.0075 x 0.012 = 0.00009 per pull, so a correction of 0.004 takes at least 45
    // pulls and the pitch glides instead of jumping.
    const double max_change = c.slew_pct_per_s / 100.0 * kNominalPullS;
    b.correction += std::clamp(wanted - b.correction, -max_change, max_change);
    b.stats.last_correction = b.correction;
    b.step = c.input_rate / c.output_rate * (1.0 + b.correction);
}

std::int16_t to_sample(float value) {
    const long rounded = std::lround(static_cast<double>(value) * 32768.0);
    // Full scale 1.0 rounds to 32768, one more than fits, and the filter can overshoot as well;
    // without the clamp such peaks would wrap to the opposite sign.
    return static_cast<std::int16_t>(std::clamp<long>(rounded, -32768, 32767));
}

}  // namespace

extern "C" {

void rab_config_defaults(rab_config* config) {
    if (!config) return;
    *config = rab_config{};
    config->channels = 2;
    config->input_rate = 48000.0;
    config->output_rate = 48000.0;
    config->taps = 32;
    config->phases = 512;
    config->target_fill_ms = 50.0;
    config->max_fill_ms = 150.0;
    config->gain = 0.02;
    config->max_correction = 0.005;
    config->smoothing_ms = 75.0;
    config->slew_pct_per_s = 0.75;
    config->dead_band_ms = 1.0;
    // Zero leaves the choice to rab_init, which primes at the larger of this and the target fill.
    config->prime_fill_ms = 0.0;
    config->stretch_enable = 1;
    config->stretch_min_loop_ms = 5.0;
    config->stretch_max_loop_ms = 25.0;
    config->stretch_crossfade_ms = 4.0;
    config->stretch_limit_ms = 80.0;
}

// Returns 0 on success and a different code for each refusal. Arguments are checked before the
// bridge is touched. The memset then overwrites its pointers, so a bridge in use must go through
// rab_free before it is initialised again.
int rab_init(rab_bridge* bridge, const rab_config* config) {
    if (!bridge || !config) return 1;
    if (config->channels != 1 && config->channels != 2) return 2;
    if (config->taps < 4 || config->taps % 2 != 0) return 3;
    if (config->phases < 16) return 4;
    // Written as negated comparisons so that NaN is refused too.
    if (!(config->input_rate > 0.0) || !(config->output_rate > 0.0)) return 5;

    std::memset(bridge, 0, sizeof(*bridge));
    rab_bridge& b = *bridge;
    b.cfg = *config;
    b.half_taps = config->taps / 2;
    const std::size_t table = static_cast<std::size_t>(config->phases) * static_cast<std::size_t>(config->taps);
    b.filter = static_cast<float*>(std::calloc(table, sizeof(float)));
    if (!b.filter) return 6;
    build_filter(b);

    const double span_ms = std::max(config->prime_fill_ms + 40.0,
                                    std::max(config->max_fill_ms, config->target_fill_ms + 40.0));
    // The defaults give 150 ms, or 7200 frames at 48000 Hz, plus 32 taps and 2 spare: 7234 frames.
    b.capacity = static_cast<std::int64_t>(span_ms * config->input_rate / 1000.0) + config->taps + 2;
    b.ring = static_cast<float*>(
        std::calloc(static_cast<std::size_t>(b.capacity) * static_cast<std::size_t>(config->channels), sizeof(float)));
    if (!b.ring) {
        std::free(b.filter);
        b.filter = nullptr;
        return 7;
    }
    b.prime_threshold_ms = std::max(config->prime_fill_ms, config->target_fill_ms);
    // The first position whose window starts at frame 0. These leading frames don't count as fill,
    // so with the defaults 15 + 2400 = 2415 frames must be pushed before playback starts.
    b.read_pos = static_cast<double>(b.half_taps - 1);
    b.step = config->input_rate / config->output_rate;
    return 0;
}

void rab_free(rab_bridge* bridge) {
    if (!bridge) return;
    std::free(bridge->filter);
    std::free(bridge->ring);
    bridge->filter = nullptr;
    bridge->ring = nullptr;
}

double rab_fill_ms(const rab_bridge* bridge) {
    // Before the first pushes read_pos lies ahead of write_pos, and the difference is held at 0.
    const double buffered = std::max(0.0, static_cast<double>(bridge->write_pos) - bridge->read_pos);
    return buffered * 1000.0 / bridge->cfg.input_rate;
}

void rab__filter_window(const rab_bridge* bridge, std::int64_t first, const float* coefficients, float out[2]) {
    const rab_bridge& b = *bridge;
    const int channels = b.cfg.channels;
    float left = 0.0f;
    float right = 0.0f;
    for (int k = 0; k < b.cfg.taps; ++k) {
        const std::int64_t frame = first + k;
        // Frame numbers keep growing and wrap into the ring here; a number before the start of the
        // stream reads slot 0.
        const std::int64_t slot = frame < 0 ? 0 : frame % b.capacity;
        const float* s = b.ring + slot * channels;
        left += coefficients[k] * s[0];
        if (channels == 2) right += coefficients[k] * s[1];
    }
    out[0] = left;
    out[1] = right;
}

void rab_push(rab_bridge* bridge, const std::int16_t* samples, int frames) {
    rab_bridge& b = *bridge;
    if (!samples || frames <= 0) return;
    const int channels = b.cfg.channels;
    for (int i = 0; i < frames; ++i) {
        const std::uint64_t w = b.write_pos + static_cast<std::uint64_t>(i);
        // When the ring is full the oldest unplayed frame gives way: the read position moves on by
        // one for each new frame, and the drop is counted.
        if (static_cast<double>(w) - b.read_pos >= static_cast<double>(b.capacity - 1)) {
            b.stats.overflow_drops += 1;
            b.read_pos += 1.0;
        }
        float* slot = b.ring + static_cast<std::int64_t>(w % static_cast<std::uint64_t>(b.capacity)) * channels;
        for (int c = 0; c < channels; ++c) slot[c] = static_cast<float>(samples[i * channels + c]) / 32768.0f;
    }
    b.write_pos += static_cast<std::uint64_t>(frames);
    b.stats.frames_pushed += static_cast<std::uint64_t>(frames);
}

void rab_pull(rab_bridge* bridge, std::int16_t* out, int frames) {
    rab_bridge& b = *bridge;
    if (!out || frames <= 0) return;
    const auto written = static_cast<std::int64_t>(b.write_pos);
    const double fill = rab_fill_ms(&b);
    b.stats.last_fill_ms = fill;
    // Once set, primed stays set through later gaps, so those are handled by looping and fading
    // rather than by waiting for the threshold again.
    if (!b.primed && fill >= b.prime_threshold_ms) b.primed = 1;
    update_rate_control(b, fill);

    const int channels = b.cfg.channels;
    const std::int64_t half = b.half_taps;
    const double fade_step = 1.0 / (kFadeSeconds * b.cfg.output_rate);
    const double limit_frames = b.cfg.stretch_limit_ms * b.cfg.output_rate / 1000.0;
    for (int i = 0; i < frames; ++i) {
        // Starting from the last value played lets a gap fade out from that level instead of
        // dropping to zero at once.
        float value[2] = {b.last_value[0], b.last_value[1]};
        double level = 0.0;
        const auto base = static_cast<std::int64_t>(std::floor(b.read_pos));
        if (!b.primed) {
            // Silence until the prime threshold is buffered.
        } else if (base + half < written && base - half >= -1) {
            // Real audio is back, so the next gap picks a new loop and gets its full time
            // allowance.
            b.stretch_active = 0;
            b.episode_frames = 0;
            interpolate(b, b.read_pos, value);
            b.read_pos += b.step;
            b.last_value[0] = value[0];
            b.last_value[1] = value[1];
            level = 1.0;
        } else if (b.cfg.stretch_enable &&
                   (b.cfg.stretch_limit_ms <= 0.0 || static_cast<double>(b.episode_frames) < limit_frames) &&
                   written > 2 * half + 4) {
            if (!b.stretch_active) start_loop(b);
            looped_value(b, value);
            b.last_value[0] = value[0];
            b.last_value[1] = value[1];
            level = 1.0;
        } else if (written <= base + half) {
            b.stats.underrun_frames += 1;
        }

        if (b.fade < level) {
            // The gain moves towards its goal by a fixed amount per frame: 0.003 s at 48000 Hz
            // makes 144 frames from silence to full level, and as many back.
            b.fade = std::min(level, b.fade + fade_step);
        } else if (b.fade > level) {
            b.fade = std::max(level, b.fade - fade_step);
        }
        const auto fade = static_cast<float>(b.fade);
        out[i * channels] = to_sample(value[0] * fade);
        if (channels == 2) out[i * channels + 1] = to_sample(value[1] * fade);
    }
    b.stats.frames_pulled += static_cast<std::uint64_t>(frames);
}

void rab_get_stats(const rab_bridge* bridge, rab_stats* stats) {
    if (bridge && stats) *stats = bridge->stats;
}

}  // extern "C"
