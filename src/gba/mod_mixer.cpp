// The mod audio mixer. The overlay is rendered in blocks of at most 1,024 samples at the
// clip rate of 65,536 Hz; console blocks at 32,768 Hz average two overlay samples per output,
// blocks at 131,072 and 262,144 Hz repeat each overlay sample, and the converter carries a
// partly used sample or block across calls. Nothing here allocates except registering a clip.
#include "gba/mod_mixer.h"

#include <algorithm>
#include <iterator>
#include <new>
#include <random>

namespace gba {

namespace {

// Volumes out of range are pulled in rather than refused: 250 becomes 200 and -5 becomes 0.
s32 clamp_percent(int percent) { return std::clamp(percent, 0, 200); }

// The division truncates toward zero, so -5 at 50 percent gives -2. A 16-bit sample at 200 percent
// has an intermediate product of about 6.5 million, well inside 32 bits.
s32 scale(s32 sample, s32 percent) { return sample * percent / 100; }

}  // namespace

GbaModMixer::~GbaModMixer() {
    if (bound_mod_audio() == this) bind_mod_audio(nullptr);
}

// Skips 0 when the counter wraps, because a registered generation of 0 stands for no registration.
void GbaModMixer::advance_generation() {
    if (++state_.generation == 0) state_.generation = 1;
}

// Handles are slot numbers plus one. A slot without samples counts as unregistered, so callers get
// null both for a number out of range and for an unused one.
GbaModMixer::Clip* GbaModMixer::clip_of(u32 handle) {
    if (handle < 1 || handle > kClips) return nullptr;
    Clip& c = state_.clips[handle - 1];
    return c.samples.empty() ? nullptr : &c;
}

// Drops the converter's content along with the voices, so no leftover overlay sample sounds
// afterwards. Clips, their enabled flags and the stream's registration stay.
void GbaModMixer::clear_playback() {
    for (Voice& v : state_.voices) v = Voice{};
    converter_ = Converter{};
    state_.stream_playing = false;
    state_.next_steal = 0;
}

bool GbaModMixer::retired(u64 value) const {
    return std::find(std::begin(state_.retired_capabilities), std::end(state_.retired_capabilities), value) !=
           std::end(state_.retired_capabilities);
}

// A capability is unguessable, never 0 or small, and never one handed out recently.
u64 GbaModMixer::make_capability() const {
    // Both opening the random source and drawing from it can throw. Either failure ends in the 0
    // that registration passes on as a refusal.
    try {
        std::random_device device("default");
        for (int attempt = 0; attempt < 32; ++attempt) {
            const u64 high = device();
            const u64 value = (high << 32) | u64{device()};
            if (value > 0xFFFF && value != state_.capability && !retired(value)) return value;
        }
    } catch (...) {
        // No random source: no stream.
    }
    return 0;
}

// The test against 0 matters because the stored capability is itself 0 while no stream is
// registered.
bool GbaModMixer::stream_ok(u64 capability) const {
    return capability != 0 && capability == state_.capability && state_.callback != nullptr;
}

// Renders n <= kBlock overlay samples into out.
void GbaModMixer::render_overlay(s32* out, u32 n) {
    s16 stream[kBlock];
    u32 k = 0;
    if (state_.stream_playing && state_.stream_enabled && state_.callback != nullptr) {
        // Zeroed first, so a callback that reports more samples than it really wrote adds silence
        // instead of stale stack contents.
        std::fill(stream, stream + n, s16{0});
        // The callback runs before the voices are rendered, so a clip it starts on this mixer is
        // already heard in this block.
        const u32 r = state_.callback(state_.user, stream, n);
        // A callback that writes more than it was asked for, or runs dry, ends the stream.
        if (r > n) {
            // The count k stays 0 here, so nothing from this callback run reaches the overlay.
            state_.stream_playing = false;
        } else {
            k = r;
            // A short answer is still mixed: 700 samples out of 1,024 are heard, then the stream
            // counts as stopped until it is played again.
            if (r < n) state_.stream_playing = false;
        }
    }
    std::fill(out, out + n, 0);
    for (Voice& v : state_.voices) {
        if (v.clip == 0) continue;
        const Clip* c = clip_of(v.clip);
        if (c == nullptr || !c->enabled || v.position >= c->samples.size()) {
            v = Voice{};
            continue;
        }
        const auto length = static_cast<u32>(c->samples.size());
        for (u32 j = 0; j < n; ++j) {
            // Sums stay unclamped in 32 bits. Eight voices and the stream at 200 percent reach at
            // most 589,824 in size, and clipping waits until the console's sample is added.
            out[j] += scale(c->samples[v.position], v.volume_percent);
            // The end of a clip can fall inside a block. A looping clip of 3 samples fills 8
            // outputs as 0 1 2 0 1 2 0 1; a one-shot clip frees its voice and leaves the rest of
            // the block to the others.
            if (++v.position == length) {
                if (!v.loop) {
                    v = Voice{};
                    break;
                }
                v.position = 0;
            }
        }
    }
    for (u32 j = 0; j < k; ++j) out[j] += scale(stream[j], state_.stream_volume_percent);
}

// The native gain turns down the console's sample, not the overlay. With a gain of 50, a sample of
// 10,000 becomes 5,000; added to an overlay of 30,000 it makes 35,000, which is clamped to 32,767.
void GbaModMixer::mix_into(s16* samples, u32 channels, s32 overlay) const {
    for (u32 c = 0; c < channels; ++c) {
        const s32 value = overlay + scale(samples[c], state_.native_gain_percent);
        samples[c] = static_cast<s16>(std::clamp(value, -32'768, 32'767));
    }
}

// One overlay sample per output, straight from freshly rendered blocks.
void GbaModMixer::mix_direct(s16* samples, u32 count, u32 channels) {
    s32 block[kBlock];
    for (u32 done = 0; done < count;) {
        // A call for 2,500 outputs is rendered as blocks of 1,024, 1,024 and 452.
        const u32 n = std::min(kBlock, count - done);
        render_overlay(block, n);
        for (u32 j = 0; j < n; ++j) mix_into(samples + u64{done + j} * channels, channels, block[j]);
        done += n;
    }
}

// The next overlay sample from the converter; a new block holds `wanted` samples (1-1,024).
s32 GbaModMixer::take_overlay(u64 wanted) {
    // Refills only when the buffer is used up. Callers pass what the current call still needs, so
    // voices and the stream callback are not run ahead of the console's output.
    if (converter_.read_pos == converter_.count) {
        const auto n = static_cast<u32>(std::clamp<u64>(wanted, 1, kBlock));
        render_overlay(converter_.buffer, n);
        converter_.count = n;
        converter_.read_pos = 0;
    }
    return converter_.buffer[converter_.read_pos++];
}

// Each output averages `step` overlay samples (1 or 2).
void GbaModMixer::mix_stepped(s16* samples, u32 count, u32 channels, u32 step) {
    // Drops an overlay sample still held from a faster rate. This also lets the converter become
    // idle, so the next call at the clip rate can take the direct path.
    converter_.hold_remaining = 0;
    for (u32 i = 0; i < count; ++i) {
        // Counts the overlay samples left for this call: 548 outputs with a step of 2 need 1,096,
        // rendered as 1,024 and later 72.
        const u64 needed = u64{count - i} * step;
        s32 sum = take_overlay(needed);
        if (step == 2) sum += take_overlay(needed - 1);
        mix_into(samples + u64{i} * channels, channels, sum / static_cast<s32>(step));
    }
}

// Each overlay sample fills `repeat` outputs (2 or 4); a partly used one waits for the next call.
void GbaModMixer::mix_held(s16* samples, u32 count, u32 channels, u32 repeat) {
    for (u32 i = 0; i < count; ++i) {
        if (converter_.hold_remaining == 0) {
            // Rounds up, since a last group of outputs may be incomplete: 5 outputs with a repeat
            // of 4 need 2 overlay samples, and the second keeps 3 uses for the next call.
            converter_.held_sample = take_overlay((u64{count - i} + repeat - 1) / repeat);
            converter_.hold_remaining = repeat;
        }
        --converter_.hold_remaining;
        mix_into(samples + u64{i} * channels, channels, converter_.held_sample);
    }
}

void GbaModMixer::mix_at(s16* samples, u32 count, u32 rate, u32 channels) {
    if (samples == nullptr || count == 0) return;
    // The direct path ignores the converter, so it is taken at this rate only when nothing is
    // waiting there.
    if (rate == kClipRate && converter_.idle()) {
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

u32 GbaModMixer::register_pcm_s16_mono(const s16* samples, u32 count, u32 rate) {
    // Clips are not resampled, hence the refusal of other rates.
    if (samples == nullptr || count == 0 || rate != kClipRate) return 0;
    // Takes the first empty slot. Stopping or resetting does not clear samples, so a slot stays
    // taken for the mixer's lifetime and a 65th clip is refused.
    for (u32 slot = 0; slot < kClips; ++slot) {
        Clip& c = state_.clips[slot];
        if (!c.samples.empty()) continue;
        try {
            // The samples are copied, so the caller may release its buffer after the call.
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

int GbaModMixer::set_enabled(u32 handle, int enabled) {
    Clip* c = clip_of(handle);
    if (c == nullptr) return 0;
    c->enabled = enabled != 0;
    // Playing voices are freed at once, so enabling the clip again does not resume them.
    if (!c->enabled) stop(handle);
    return 1;
}

int GbaModMixer::play(u32 handle, int volume_percent, int loop) {
    const Clip* c = clip_of(handle);
    if (c == nullptr || !c->enabled) return 0;
    Voice* voice = nullptr;
    // Takes the first idle voice without looking for the same clip, so playing one clip twice
    // makes it overlap itself.
    for (Voice& v : state_.voices) {
        if (v.clip == 0) {
            voice = &v;
            break;
        }
    }
    if (voice == nullptr) {
        // With all eight voices busy, they are replaced in turn from voice 0, whatever their age
        // or remaining length.
        voice = &state_.voices[state_.next_steal];
        state_.next_steal = (state_.next_steal + 1) % kVoices;
    }
    *voice = Voice{handle, 0, clamp_percent(volume_percent), loop != 0};
    return 1;
}

void GbaModMixer::stop(u32 handle) {
    for (Voice& v : state_.voices) {
        if (v.clip == handle) v = Voice{};
    }
}

// The stream stops too, but it stays registered and enabled, so it can be played again with the
// same capability.
void GbaModMixer::stop_all() { clear_playback(); }

void GbaModMixer::on_savestate_load() {
    clear_playback();
    state_.native_gain_percent = 100;
}

void GbaModMixer::reset() {
    clear_playback();
    state_.stream_enabled = false;
    for (Clip& c : state_.clips) c.enabled = false;
    // The old capability goes into a ring of 64, so a new one cannot repeat it until 64 later ones
    // have been retired.
    if (state_.capability != 0) {
        state_.retired_capabilities[state_.retired_next] = state_.capability;
        state_.retired_next = (state_.retired_next + 1) % kRetired;
    }
    state_.capability = 0;
    state_.registered_generation = 0;
    state_.stream_volume_percent = 100;
    state_.callback = nullptr;
    state_.user = nullptr;
    state_.native_gain_percent = 100;
    // Closes any open activation window; the matching end call then finds a depth of 0 and does
    // nothing.
    state_.activation_depth = 0;
    advance_generation();
}

u64 GbaModMixer::stream_register_s16_mono(gba_mod_audio_stream_fn callback, void* user) {
    if (callback == nullptr || state_.activation_depth == 0) return 0;
    if (state_.capability != 0) {
        // Only the activation that registered the stream may register it again.
        if (state_.registered_generation != state_.generation) return 0;
    } else {
        state_.callback = nullptr;
        state_.user = nullptr;
        state_.stream_volume_percent = 100;
        state_.registered_generation = 0;
        state_.stream_enabled = state_.stream_playing = false;
        state_.native_gain_percent = 100;
        const u64 capability = make_capability();
        // A failure here leaves no stream registered, so a later attempt in an open window starts
        // afresh.
        if (capability == 0) return 0;
        state_.capability = capability;
        state_.registered_generation = state_.generation;
    }
    // Registering again within the same window swaps the callback but keeps the capability. Either
    // way the stream must be enabled and then played before it is heard.
    state_.callback = callback;
    state_.user = user;
    state_.stream_enabled = state_.stream_playing = false;
    state_.stream_volume_percent = 100;
    return state_.capability;
}

int GbaModMixer::stream_set_enabled(u64 capability, int enabled) {
    if (!stream_ok(capability)) return 0;
    state_.stream_enabled = enabled != 0;
    if (!state_.stream_enabled) state_.stream_playing = false;
    return 1;
}

int GbaModMixer::stream_play(u64 capability, int volume_percent) {
    if (!stream_ok(capability) || !state_.stream_enabled) return 0;
    state_.stream_volume_percent = clamp_percent(volume_percent);
    state_.stream_playing = true;
    return 1;
}

int GbaModMixer::stream_stop(u64 capability) {
    if (!stream_ok(capability)) return 0;
    state_.stream_playing = false;
    return 1;
}

int GbaModMixer::stream_set_native_gain_percent(u64 capability, u32 percent) {
    // A gain above 100 is refused and the old one kept, unlike volumes, which are clamped.
    if (!stream_ok(capability) || percent > 100) return 0;
    state_.native_gain_percent = static_cast<s32>(percent);
    return 1;
}

void GbaModMixer::begin_stream_activation() {
    // Only the outermost begin starts a new generation. A stream registered in an earlier window
    // therefore cannot be replaced until a reset clears it.
    if (state_.activation_depth++ == 0) advance_generation();
}

void GbaModMixer::end_stream_activation() {
    if (state_.activation_depth != 0) --state_.activation_depth;
}

}  // namespace gba
