/* Mod audio: mods play their own sounds over the game's. Short 16-bit mono clips at 65,536 Hz
 * are registered once and started on demand on eight voices; one stream is fed by a callback.
 * Their sum is an overlay mixed in place into the console's output blocks at the block's rate,
 * with the console's own samples turned down by a native gain. Each console has its own mixer;
 * the calls reach the active console's, and are refused while there is none. Emulation thread
 * only; no locks. Results: 1 success, 0 refusal (or a handle / capability, 0 = refused). Plain C
 * so that mods written in C can include it. */
#ifndef VANTLE_GBA_MOD_AUDIO_H
#define VANTLE_GBA_MOD_AUDIO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Fills up to `count` samples at `samples` (pre-zeroed) and returns how many it wrote. */
typedef uint32_t (*gba_mod_audio_stream_fn)(void* user, int16_t* samples, uint32_t count);

uint32_t gba_mod_audio_register_pcm_s16_mono(const int16_t* samples, uint32_t count, uint32_t rate); /* handle 1-64; clip starts disabled */
int gba_mod_audio_set_enabled(uint32_t handle, int enabled);                 /* disabling stops its voices */
int gba_mod_audio_play(uint32_t handle, int volume_percent, int loop);       /* volume clamped to 0-200 */
void gba_mod_audio_stop(uint32_t handle);
void gba_mod_audio_stop_all(void);
void gba_mod_audio_on_savestate_load(void);                                  /* stop_all, native gain back to 100 */
void gba_mod_audio_reset(void);

uint64_t gba_mod_audio_stream_register_s16_mono(gba_mod_audio_stream_fn callback, void* user);
int gba_mod_audio_stream_set_enabled(uint64_t capability, int enabled);
int gba_mod_audio_stream_play(uint64_t capability, int volume_percent);
int gba_mod_audio_stream_stop(uint64_t capability);
int gba_mod_audio_stream_set_native_gain_percent(uint64_t capability, uint32_t percent); /* 0-100 */

void gba_mod_audio_mix(int16_t* samples, uint32_t count);                    /* mono, 65,536 Hz */
void gba_mod_audio_mix_at_rate(int16_t* samples, uint32_t count, uint32_t rate);
void gba_mod_audio_mix_stereo_at_rate(int16_t* frames, uint32_t frame_count, uint32_t rate); /* interleaved L, R */

#ifdef __cplusplus
}

namespace vantle::mod_audio_engine_private {
// The window in which a mod may register its stream (nested calls count once).
void begin_stream_activation();
void end_stream_activation();
}  // namespace vantle::mod_audio_engine_private
#endif

#endif
