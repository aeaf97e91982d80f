// The plain-C mod audio API: each call goes to the mixer of the console the runtime bound,
// and is refused (or, for the mixes, leaves the samples untouched) while none is bound.
#include "gba/mod_audio.h"

#include "gba/mod_mixer.h"

namespace gba {

namespace {
GbaModMixer* g_mod_audio_mixer = nullptr;  // the active console's: mods call the plain-C API without naming one
}  // namespace

// The pointer is borrowed, not owned. Rebinding neither stops nor resets the earlier mixer, whose
// voices and stream keep their state.
void bind_mod_audio(GbaModMixer* mixer) { g_mod_audio_mixer = mixer; }

// Null while nothing is bound. The mixer's destructor compares this with itself, so destroying
// another console's mixer leaves the binding alone.
GbaModMixer* bound_mod_audio() { return g_mod_audio_mixer; }

}  // namespace gba

using gba::g_mod_audio_mixer;

extern "C" {

// The 0 returned without a mixer cannot be mistaken for a clip, because the mixer numbers its
// handles from 1.
uint32_t gba_mod_audio_register_pcm_s16_mono(const int16_t* samples, uint32_t count, uint32_t rate) {
    return g_mod_audio_mixer != nullptr ? g_mod_audio_mixer->register_pcm_s16_mono(samples, count, rate) : 0;
}

int gba_mod_audio_set_enabled(uint32_t handle, int enabled) {
    return g_mod_audio_mixer != nullptr ? g_mod_audio_mixer->set_enabled(handle, enabled) : 0;
}

int gba_mod_audio_play(uint32_t handle, int volume_percent, int loop) {
    return g_mod_audio_mixer != nullptr ? g_mod_audio_mixer->play(handle, volume_percent, loop) : 0;
}

void gba_mod_audio_stop(uint32_t handle) {
    if (g_mod_audio_mixer != nullptr) g_mod_audio_mixer->stop(handle);
}

void gba_mod_audio_stop_all(void) {
    if (g_mod_audio_mixer != nullptr) g_mod_audio_mixer->stop_all();
}

void gba_mod_audio_on_savestate_load(void) {
    if (g_mod_audio_mixer != nullptr) g_mod_audio_mixer->on_savestate_load();
}

void gba_mod_audio_reset(void) {
    if (g_mod_audio_mixer != nullptr) g_mod_audio_mixer->reset();
}

// A capability of 0 means refusal here as well: the mixer hands out no value up to 0xFFFF, and its
// other stream calls reject 0.
uint64_t gba_mod_audio_stream_register_s16_mono(gba_mod_audio_stream_fn callback, void* user) {
    return g_mod_audio_mixer != nullptr ? g_mod_audio_mixer->stream_register_s16_mono(callback, user) : 0;
}

int gba_mod_audio_stream_set_enabled(uint64_t capability, int enabled) {
    return g_mod_audio_mixer != nullptr ? g_mod_audio_mixer->stream_set_enabled(capability, enabled) : 0;
}

int gba_mod_audio_stream_play(uint64_t capability, int volume_percent) {
    return g_mod_audio_mixer != nullptr ? g_mod_audio_mixer->stream_play(capability, volume_percent) : 0;
}

int gba_mod_audio_stream_stop(uint64_t capability) {
    return g_mod_audio_mixer != nullptr ? g_mod_audio_mixer->stream_stop(capability) : 0;
}

int gba_mod_audio_stream_set_native_gain_percent(uint64_t capability, uint32_t percent) {
    return g_mod_audio_mixer != nullptr ? g_mod_audio_mixer->stream_set_native_gain_percent(capability, percent) : 0;
}

// Uses the clip rate with one channel, so one overlay sample goes into one console sample.
void gba_mod_audio_mix(int16_t* samples, uint32_t count) {
    if (g_mod_audio_mixer != nullptr) g_mod_audio_mixer->mix_at(samples, count, gba::GbaModMixer::kClipRate, 1);
}

void gba_mod_audio_mix_at_rate(int16_t* samples, uint32_t count, uint32_t rate) {
    if (g_mod_audio_mixer != nullptr) g_mod_audio_mixer->mix_at(samples, count, rate, 1);
}

// The count is in frames, not values: 800 frames cover 1,600 interleaved values, and both sides of
// a frame get the same overlay sample.
void gba_mod_audio_mix_stereo_at_rate(int16_t* frames, uint32_t frame_count, uint32_t rate) {
    if (g_mod_audio_mixer != nullptr) g_mod_audio_mixer->mix_at(frames, frame_count, rate, 2);
}

}  // extern "C"

namespace vantle::mod_audio_engine_private {

// Begin and end act on the mixer bound at the moment of the call, so the binding must stay the
// same between the two for its depth count to balance.
void begin_stream_activation() {
    if (g_mod_audio_mixer != nullptr) g_mod_audio_mixer->begin_stream_activation();
}

void end_stream_activation() {
    if (g_mod_audio_mixer != nullptr) g_mod_audio_mixer->end_stream_activation();
}

}  // namespace vantle::mod_audio_engine_private
