// One console's mod audio mixer: the clips, voices and stream behind the plain-C mod API in
// gba/mod_audio.h, and the converter that carries a partly used overlay block across console
// blocks. A member of the sound unit; the runtime binds the active console's mixer as the one
// the C API reaches. Emulation thread only; no locks.
#pragma once

#include <vector>

#include "common/types.h"
#include "gba/mod_audio.h"

namespace gba {

class GbaModMixer {
public:
    static constexpr u32 kClips = 64;
    static constexpr u32 kVoices = 8;
    static constexpr u32 kRetired = 64;
    static constexpr u32 kBlock = 1024;
    static constexpr u32 kClipRate = 65'536;

    GbaModMixer() = default;
    ~GbaModMixer();
    GbaModMixer(const GbaModMixer&) = delete;
    GbaModMixer& operator=(const GbaModMixer&) = delete;

    // The C API's calls, with its results (1 success, 0 refusal, or a handle / capability).
    u32 register_pcm_s16_mono(const s16* samples, u32 count, u32 rate);
    int set_enabled(u32 handle, int enabled);
    int play(u32 handle, int volume_percent, int loop);
    void stop(u32 handle);
    void stop_all();
    void on_savestate_load();
    void reset();
    u64 stream_register_s16_mono(gba_mod_audio_stream_fn callback, void* user);
    int stream_set_enabled(u64 capability, int enabled);
    int stream_play(u64 capability, int volume_percent);
    int stream_stop(u64 capability);
    int stream_set_native_gain_percent(u64 capability, u32 percent);
    // Mixes the overlay into `count` frames of `channels` interleaved samples at `rate`.
    void mix_at(s16* samples, u32 count, u32 rate, u32 channels);

    // The window in which a mod may register its stream (nested calls count once).
    void begin_stream_activation();
    void end_stream_activation();

private:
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

    void advance_generation();
    Clip* clip_of(u32 handle);
    void clear_playback();
    bool retired(u64 value) const;
    u64 make_capability() const;
    bool stream_ok(u64 capability) const;
    void render_overlay(s32* out, u32 n);
    void mix_into(s16* samples, u32 channels, s32 overlay) const;
    void mix_direct(s16* samples, u32 count, u32 channels);
    s32 take_overlay(u64 wanted);
    void mix_stepped(s16* samples, u32 count, u32 channels, u32 step);
    void mix_held(s16* samples, u32 count, u32 channels, u32 repeat);

    MixerState state_;
    Converter converter_;
};

// Makes `mixer` (null: none) the one the C API reaches; a mixer unbinds itself when destroyed.
// While none is bound, every call is refused and mixing leaves the samples as they are.
void bind_mod_audio(GbaModMixer* mixer);
GbaModMixer* bound_mod_audio();

}  // namespace gba
