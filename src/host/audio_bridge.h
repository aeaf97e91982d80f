// Resampling audio bridge between the console's sound blocks and the audio device: a polyphase
// windowed-sinc resampler over a ring of input frames, a slow rate control that holds the ring's
// fill near a target by nudging the resampling ratio, concealment of short input gaps by looping
// the most similar stretch of recent audio, and a fade to silence on longer gaps.
//
// Plain functions over two records and no global state, so the bridge can be driven without a
// window. The bridge takes no lock: its owner serialises pushes and pulls.
#pragma once

#include <cstdint>

extern "C" {

struct rab_config {
    int channels;                 // 1 or 2, interleaved
    double input_rate;            // Hz of pushed frames
    double output_rate;           // Hz of pulled frames
    int taps;                     // filter length, even, at least 4
    int phases;                   // fractional positions of the filter table, at least 16
    double target_fill_ms;        // buffered audio the rate control aims for
    double max_fill_ms;           // sizes the ring
    double gain;                  // proportional gain of the rate control
    double max_correction;        // largest relative ratio correction
    double smoothing_ms;          // time constant of the fill-error smoother
    double slew_pct_per_s;        // how fast the correction may change
    double dead_band_ms;          // fill error treated as zero within target +- this
    double prime_fill_ms;         // output starts once max(prime, target) is buffered
    int stretch_enable;           // conceal input gaps by looping recent audio
    double stretch_min_loop_ms;   // shortest loop searched; also the comparison window
    double stretch_max_loop_ms;   // longest loop searched
    double stretch_crossfade_ms;  // crossfade at the loop seam
    double stretch_limit_ms;      // longest concealment per gap; 0 or less: unlimited
};

struct rab_stats {
    std::uint64_t frames_pushed;
    std::uint64_t frames_pulled;
    std::uint64_t underrun_frames;  // output frames held or faded for want of input while primed
    std::uint64_t overflow_drops;   // input frames lost because the ring was full
    std::uint64_t stretch_frames;   // output frames produced by looping
    std::uint64_t stretch_events;   // loops set up
    double last_fill_ms;
    double last_correction;
};

struct rab_bridge {
    rab_config cfg;
    int half_taps;
    float* filter;       // phases x taps; row p is the kernel for fractional offset p / phases
    float* ring;         // capacity x channels, slot = frame index mod capacity
    std::int64_t capacity;
    std::uint64_t write_pos;  // input frames pushed since rab_init
    double read_pos;          // fractional input frame of the next output frame
    double step;              // input frames per output frame
    double smoothed_error;
    double correction;
    double fade;          // output level 0..1
    int primed;           // set once the prime threshold was reached; only rab_init clears it
    double prime_threshold_ms;
    float last_value[2];  // last interpolated value per channel, before the fade
    int stretch_active;
    double loop_start;
    double loop_length;
    double loop_pos;
    std::uint64_t episode_frames;  // output frames concealed in the current gap
    rab_stats stats;
};

void rab_config_defaults(rab_config* config);
// 0 success; 1 null argument; 2 channels; 3 taps below 4 or odd; 4 phases below 16; 5 a rate of
// 0 or less; 6 filter table allocation; 7 ring allocation. Overwrites the whole bridge: the caller
// releases an earlier table and ring with rab_free first.
int rab_init(rab_bridge* bridge, const rab_config* config);
void rab_free(rab_bridge* bridge);
double rab_fill_ms(const rab_bridge* bridge);
// Appends frames; when the ring is full the oldest unread frames are dropped and counted.
void rab_push(rab_bridge* bridge, const std::int16_t* samples, int frames);
// Produces exactly `frames` output frames.
void rab_pull(rab_bridge* bridge, std::int16_t* out, int frames);
void rab_get_stats(const rab_bridge* bridge, rab_stats* stats);
// The interpolation kernel: row `coefficients` over input frames first..first + taps - 1.
void rab__filter_window(const rab_bridge* bridge, std::int64_t first, const float* coefficients, float out[2]);

}  // extern "C"
