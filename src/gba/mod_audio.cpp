// The mod audio mixer. The overlay is rendered in blocks of at most 1,024 samples at the
// clip rate of 65,536 Hz; console blocks at 32,768 Hz average two overlay samples per output,
// blocks at 131,072 and 262,144 Hz repeat each overlay sample, and the converter carries a
// partly used sample or block across calls. Nothing here allocates except registering a clip.
#include "gba/mod_audio.h"

#include <algorithm>
#include <new>
#include <random>
#include <vector>

#include "common/types.h"

namespace {

constexpr u32 kClips = 64;
constexpr u32 kVoices = 8;
constexpr u32 kRetired = 64;
constexpr u32 kBlock = 1024;
constexpr u32 kClipRate = 65'536;

struct Clip {
    std::vector<s16> samples;  // empty = free slot
    bool enabled = false;
};

struct Voice {
    u32 clip = 0;  // handle, 0 = idle
    u32 position = 0;
    s32 volume_percent = 100;
    bool loop = false;
};

struct MixerState {
    Clip clips[kClips];
    Voice voices[kVoices];
    u32 next_steal = 0;
    u64 capability = 0;
    gba_mod_audio_stream_fn callback = nullptr;
    void* user = nullptr;
    u32 registered_generation = 0;
    s32 stream_volume_percent = 100;
    bool stream_enabled = false;
    bool stream_playing = false;
    u32 activation_depth = 0;
    u32 generation = 0;
    u64 retired_capabilities[kRetired] = {};
    u32 retired_next = 0;
    s32 native_gain_percent = 100;
};

struct Converter {
    s32 buffer[kBlock] = {};
    u64 count = 0;
    u64 read_pos = 0;
    s32 held_sample = 0;
    u32 hold_remaining = 0;

    bool idle() const { return read_pos == count && hold_remaining == 0; }
};

MixerState state;
Converter converter;

s32 clamp_percent(int percent) { return std::clamp(percent, 0, 200); }

void advance_generation() {
    if (++state.generation == 0) state.generation = 1;
}

Clip* clip_of(u32 handle) {
    if (handle < 1 || handle > kClips) return nullptr;
    Clip& c = state.clips[handle - 1];
    return c.samples.empty() ? nullptr : &c;
}

void idle(Voice& v) { v = Voice{}; }

void clear_playback() {
    for (Voice& v : state.voices) idle(v);
    converter = Converter{};
    state.stream_playing = false;
    state.next_steal = 0;
}

bool retired(u64 value) {
    return std::find(std::begin(state.retired_capabilities), std::end(state.retired_capabilities), value) !=
           std::end(state.retired_capabilities);
}

// A capability is unguessable, never 0 or small, and never one handed out recently.
u64 make_capability() {
    try {
        std::random_device device("default");
        for (int attempt = 0; attempt < 32; ++attempt) {
            const u64 high = device();
            const u64 value = (high << 32) | u64{device()};
            if (value > 0xFFFF && value != state.capability && !retired(value)) return value;
        }
    } catch (...) {
        // No random source: no stream.
    }
    return 0;
}

bool stream_ok(u64 capability) {
    return capability != 0 && capability == state.capability && state.callback != nullptr;
}

s32 scale(s32 sample, s32 percent) { return sample * percent / 100; }

// Renders n <= kBlock overlay samples into out.
void render_overlay(s32* out, u32 n) {
    s16 stream[kBlock];
    u32 k = 0;
    if (state.stream_playing && state.stream_enabled && state.callback != nullptr) {
        std::fill(stream, stream + n, s16{0});
        const u32 r = state.callback(state.user, stream, n);
        // A callback that writes more than it was asked for, or runs dry, ends the stream.
        if (r > n) {
            state.stream_playing = false;
        } else {
            k = r;
            if (r < n) state.stream_playing = false;
        }
    }
    std::fill(out, out + n, 0);
    for (Voice& v : state.voices) {
        if (v.clip == 0) continue;
        const Clip* c = clip_of(v.clip);
        if (c == nullptr || !c->enabled || v.position >= c->samples.size()) {
            idle(v);
            continue;
        }
        const auto length = static_cast<u32>(c->samples.size());
        for (u32 j = 0; j < n; ++j) {
            out[j] += scale(c->samples[v.position], v.volume_percent);
            if (++v.position == length) {
                if (!v.loop) {
                    idle(v);
                    break;
                }
                v.position = 0;
            }
        }
    }
    for (u32 j = 0; j < k; ++j) out[j] += scale(stream[j], state.stream_volume_percent);
}

void mix_into(s16* samples, u32 channels, s32 overlay) {
    for (u32 c = 0; c < channels; ++c) {
        const s32 value = overlay + scale(samples[c], state.native_gain_percent);
        samples[c] = static_cast<s16>(std::clamp(value, -32'768, 32'767));
    }
}

// One overlay sample per output, straight from freshly rendered blocks.
void mix_direct(s16* samples, u32 count, u32 channels) {
    s32 block[kBlock];
    for (u32 done = 0; done < count;) {
        const u32 n = std::min(kBlock, count - done);
        render_overlay(block, n);
        for (u32 j = 0; j < n; ++j) mix_into(samples + u64{done + j} * channels, channels, block[j]);
        done += n;
    }
}

// The next overlay sample from the converter; a new block holds `wanted` samples (1-1,024).
s32 take_overlay(u64 wanted) {
    if (converter.read_pos == converter.count) {
        const auto n = static_cast<u32>(std::clamp<u64>(wanted, 1, kBlock));
        render_overlay(converter.buffer, n);
        converter.count = n;
        converter.read_pos = 0;
    }
    return converter.buffer[converter.read_pos++];
}

// Each output averages `step` overlay samples (1 or 2).
void mix_stepped(s16* samples, u32 count, u32 channels, u32 step) {
    converter.hold_remaining = 0;
    for (u32 i = 0; i < count; ++i) {
        const u64 needed = u64{count - i} * step;
        s32 sum = take_overlay(needed);
        if (step == 2) sum += take_overlay(needed - 1);
        mix_into(samples + u64{i} * channels, channels, sum / static_cast<s32>(step));
    }
}

// Each overlay sample fills `repeat` outputs (2 or 4); a partly used one waits for the next call.
void mix_held(s16* samples, u32 count, u32 channels, u32 repeat) {
    for (u32 i = 0; i < count; ++i) {
        if (converter.hold_remaining == 0) {
            converter.held_sample = take_overlay((u64{count - i} + repeat - 1) / repeat);
            converter.hold_remaining = repeat;
        }
        --converter.hold_remaining;
        mix_into(samples + u64{i} * channels, channels, converter.held_sample);
    }
}

void mix_at(s16* samples, u32 count, u32 rate, u32 channels) {
    if (samples == nullptr || count == 0) return;
    if (rate == kClipRate && converter.idle()) {
        mix_direct(samples, count, channels);
    } else if (rate == 32'768 || rate == kClipRate) {
        mix_stepped(samples, count, channels, rate == 32'768 ? 2 : 1);
    } else if (rate == 131'072 || rate == 262'144) {
        mix_held(samples, count, channels, rate == 131'072 ? 2 : 4);
    } else {
        // Not a rate the console produces: the overlay plays at rate / 65,536 of its speed.
        mix_direct(samples, count, channels);
    }
}

}  // namespace

extern "C" {

uint32_t gba_mod_audio_register_pcm_s16_mono(const int16_t* samples, uint32_t count, uint32_t rate) {
    if (samples == nullptr || count == 0 || rate != kClipRate) return 0;
    for (u32 slot = 0; slot < kClips; ++slot) {
        Clip& c = state.clips[slot];
        if (!c.samples.empty()) continue;
        try {
            c.samples.assign(samples, samples + count);
        } catch (const std::bad_alloc&) {
            c.samples = {};
            return 0;
        }
        c.enabled = false;
        return slot + 1;
    }
    return 0;
}

int gba_mod_audio_set_enabled(uint32_t handle, int enabled) {
    Clip* c = clip_of(handle);
    if (c == nullptr) return 0;
    c->enabled = enabled != 0;
    if (!c->enabled) gba_mod_audio_stop(handle);
    return 1;
}

int gba_mod_audio_play(uint32_t handle, int volume_percent, int loop) {
    const Clip* c = clip_of(handle);
    if (c == nullptr || !c->enabled) return 0;
    Voice* voice = nullptr;
    for (Voice& v : state.voices) {
        if (v.clip == 0) {
            voice = &v;
            break;
        }
    }
    if (voice == nullptr) {
        voice = &state.voices[state.next_steal];
        state.next_steal = (state.next_steal + 1) % kVoices;
    }
    *voice = Voice{handle, 0, clamp_percent(volume_percent), loop != 0};
    return 1;
}

void gba_mod_audio_stop(uint32_t handle) {
    for (Voice& v : state.voices) {
        if (v.clip == handle) idle(v);
    }
}

void gba_mod_audio_stop_all(void) { clear_playback(); }

void gba_mod_audio_on_savestate_load(void) {
    clear_playback();
    state.native_gain_percent = 100;
}

void gba_mod_audio_reset(void) {
    clear_playback();
    state.stream_enabled = false;
    for (Clip& c : state.clips) c.enabled = false;
    if (state.capability != 0) {
        state.retired_capabilities[state.retired_next] = state.capability;
        state.retired_next = (state.retired_next + 1) % kRetired;
    }
    state.capability = 0;
    state.registered_generation = 0;
    state.stream_volume_percent = 100;
    state.callback = nullptr;
    state.user = nullptr;
    state.native_gain_percent = 100;
    state.activation_depth = 0;
    advance_generation();
}

uint64_t gba_mod_audio_stream_register_s16_mono(gba_mod_audio_stream_fn callback, void* user) {
    if (callback == nullptr || state.activation_depth == 0) return 0;
    if (state.capability != 0) {
        // Only the activation that registered the stream may register it again.
        if (state.registered_generation != state.generation) return 0;
    } else {
        state.callback = nullptr;
        state.user = nullptr;
        state.stream_volume_percent = 100;
        state.registered_generation = 0;
        state.stream_enabled = state.stream_playing = false;
        state.native_gain_percent = 100;
        const u64 capability = make_capability();
        if (capability == 0) return 0;
        state.capability = capability;
        state.registered_generation = state.generation;
    }
    state.callback = callback;
    state.user = user;
    state.stream_enabled = state.stream_playing = false;
    state.stream_volume_percent = 100;
    return state.capability;
}

int gba_mod_audio_stream_set_enabled(uint64_t capability, int enabled) {
    if (!stream_ok(capability)) return 0;
    state.stream_enabled = enabled != 0;
    if (!state.stream_enabled) state.stream_playing = false;
    return 1;
}

int gba_mod_audio_stream_play(uint64_t capability, int volume_percent) {
    if (!stream_ok(capability) || !state.stream_enabled) return 0;
    state.stream_volume_percent = clamp_percent(volume_percent);
    state.stream_playing = true;
    return 1;
}

int gba_mod_audio_stream_stop(uint64_t capability) {
    if (!stream_ok(capability)) return 0;
    state.stream_playing = false;
    return 1;
}

int gba_mod_audio_stream_set_native_gain_percent(uint64_t capability, uint32_t percent) {
    if (!stream_ok(capability) || percent > 100) return 0;
    state.native_gain_percent = static_cast<s32>(percent);
    return 1;
}

void gba_mod_audio_mix(int16_t* samples, uint32_t count) { mix_at(samples, count, kClipRate, 1); }

void gba_mod_audio_mix_at_rate(int16_t* samples, uint32_t count, uint32_t rate) { mix_at(samples, count, rate, 1); }

void gba_mod_audio_mix_stereo_at_rate(int16_t* frames, uint32_t frame_count, uint32_t rate) {
    mix_at(frames, frame_count, rate, 2);
}

}  // extern "C"

namespace vantle::mod_audio_engine_private {

void begin_stream_activation() {
    if (state.activation_depth++ == 0) advance_generation();
}

void end_stream_activation() {
    if (state.activation_depth != 0) --state.activation_depth;
}

}  // namespace vantle::mod_audio_engine_private
