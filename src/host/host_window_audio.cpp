// Sound output: the device, the volume, the resampling bridge in callback mode and the SDL
// audio stream with the start and stop rule of queue mode.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/host_window.h"
#include "host/host_window_internal.h"

namespace vantle {

namespace {

// Game audio enters as mono or stereo blocks; mono is doubled to stereo, volume is applied, and
// the block then takes one of two paths chosen when the device opens. In queue mode an SDL stream
// converts it to the device rate and the pushing thread queues the result, pausing the device
// whenever the queue runs dry. In callback mode the block goes into the bridge, from which SDL's
// audio thread pulls. Bridge and callback share one mutex, so pushes, rebuilds and statistics take
// it. Teardown needs the device stopped first, since the callback locks that mutex.
constexpr u64 kMaxBlockFrames = 536'870'911;
constexpr int kDeviceBufferFrames = 1024;
constexpr int kBridgeInputRate = 65536;
constexpr u64 kProbeEvery = 120;

// Blocks at other rates are dropped without a message by the stereo push, so a new source rate
// must be added here first.
bool supported_rate(u32 rate) { return rate == 32768 || rate == 65536 || rate == 131072 || rate == 262144; }

// The environment is read on the first call only; changing the variable later has no effect on the
// running process.
bool probe_on() {
    static const bool on = env_switch_on("VANTLE_AUDIO_PROBE");
    return on;
}

// Starting from the library defaults keeps every field not named here at a value the library
// chose.
rab_config bridge_settings(double input_rate, double output_rate) {
    rab_config c;
    rab_config_defaults(&c);
    c.channels = 2;
    c.input_rate = input_rate;
    c.output_rate = output_rate;
    c.target_fill_ms = 60.0;
    c.prime_fill_ms = 250.0;
    return c;
}

// Holds the mutex for one scope, so early returns also unlock it. The audio callback waits on the
// same mutex, so keep these scopes short and do no printing inside them.
class AudioLock {
public:
    explicit AudioLock(SDL_mutex* mutex) : mutex_(mutex) { SDL_LockMutex(mutex_); }
    ~AudioLock() { SDL_UnlockMutex(mutex_); }
    AudioLock(const AudioLock&) = delete;
    AudioLock& operator=(const AudioLock&) = delete;

private:
    SDL_mutex* mutex_;
};

// Rebuilds the bridge from a copy of its own settings with a new input rate; the bridge stays
// ready exactly when that succeeds. Called under the audio mutex.
void reinit_bridge(HostWindow::Backend& b, double input_rate) {
    // The settings are copied by value before the free, because they live inside the bridge that
    // is being torn down.
    rab_config settings = b.bridge.cfg;
    settings.input_rate = input_rate;
    rab_free(&b.bridge);
    // On failure the flag stays false: pushes and resets then return early and the callback plays
    // silence, with nothing here trying again until a device is opened anew.
    b.bridge_ready = rab_init(&b.bridge, &settings) == 0;
}

// Queues the remainder of a stream made for another rate, cut to what its input still owes.
bool flush_old_stream(HostWindow::Backend& b) {
    StereoAudioStream& s = b.stream;
    const u8 silence[4] = {0, 0, 0, 0};
    const u64 drained_before = s.frames_drained;
    const std::size_t start = b.queue_out.size();
    if (SDL_AudioStreamPut(s.stream, silence, 4) != 0 || SDL_AudioStreamFlush(s.stream) != 0 || !s.drain(b.queue_out)) {
        return false;
    }
    // Output frames due for all input so far, rounded up. For 1000 frames from 32768 Hz to 48000
    // Hz that is 1464.8, so 1465; with 1400 already drained, 65 are owed. The silent frame added
    // above is not in frames_put, so what it yields beyond that is cut off.
    const u64 owed_total = (static_cast<u64>(s.output_rate) * s.frames_put + static_cast<u64>(s.input_rate) - 1) /
                           static_cast<u64>(s.input_rate);
    const u64 owed = owed_total > drained_before ? owed_total - drained_before : 0;
    const u64 produced = (b.queue_out.size() - start) / 2;
    const u64 kept = produced > owed ? owed : produced;
    // Only the tail added by this flush is trimmed; samples that were in the buffer before it stay
    // as they were.
    b.queue_out.resize(start + kept * 2);
    s.frames_drained = drained_before + kept;
    s.flushed = true;
    s.release();
    return true;
}

// Gathers level figures from the source block, before rate conversion, and prints them on every
// 120th counted push. Level sums and queue extremes then start afresh, while pushes, seconds and
// underruns keep running totals.
void probe_queue(HostWindow::Backend& b, const s16* samples, u64 frames, u32 queued) {
    QueueProbe& p = b.queue_probe;
    for (u64 i = 0; i < frames * 2; ++i) {
        p.total += 1;
        if (samples[i] == 0) continue;
        p.nonzero += 1;
        p.sum_squares += static_cast<double>(samples[i]) * samples[i];
        p.peak = std::max(p.peak, std::abs(static_cast<int>(samples[i])));
    }
    if (p.pushes % kProbeEvery != 0) return;
    // A stereo 16-bit frame is 4 bytes, so 48000 Hz gives 192 bytes per millisecond; dividing
    // queued bytes by this yields the printed times.
    const double bytes_per_ms = static_cast<double>(b.device_rate) * 4.0 / 1000.0;
    const double rms = p.total == 0 ? 0.0 : std::sqrt(p.sum_squares / static_cast<double>(p.total));
    std::fprintf(stderr,
                 "[gba-audio-probe] direct pushes=%llu audio=%.1fs queue=%.1fms min=%.1fms max=%.1fms underrun=%llu "
                 "block_nonzero=%zu/%zu rms=%.1f peak=%d\n",
                 static_cast<unsigned long long>(p.pushes), p.seconds, queued / bytes_per_ms,
                 p.min_queued / bytes_per_ms, p.max_queued / bytes_per_ms,
                 static_cast<unsigned long long>(p.underruns), p.nonzero, p.total, rms, p.peak);
    std::fflush(stderr);
    p.nonzero = 0;
    p.total = 0;
    p.sum_squares = 0.0;
    p.peak = 0;
    p.min_queued = queued;
    p.max_queued = queued;
}

void push_queue(HostWindow::Backend& b, const s16* samples, u64 frames, u32 rate) {
    u32 queued = SDL_GetQueuedAudioSize(b.audio_device);
    // An empty queue after playback began is an underrun. Pausing lets a reserve build up again;
    // otherwise each small block would play at once and run dry, giving a string of gaps.
    if (b.queue_started && queued == 0) {
        b.queue_probe.underruns += 1;
        b.queue_started = false;
        SDL_PauseAudioDevice(b.audio_device, 1);
    }
    // The low mark is taken before this block is added and the high mark after it, so the two span
    // the queue's real swing.
    b.queue_probe.min_queued = std::min(b.queue_probe.min_queued, queued);
    b.queue_out.clear();
    if (b.device_rate <= 0) return;

    StereoAudioStream& s = b.stream;
    if (s.stream && s.flushed) s.release();
    // A stream has fixed rates, so a change needs a new one. The old stream's tail goes into
    // queue_out first and the new stream appends behind it, which keeps the sound in order.
    if (s.stream && (s.input_rate != static_cast<s32>(rate) || s.output_rate != b.device_rate)) {
        if (!flush_old_stream(b)) return;
    }
    if (!s.stream) {
        s.stream = SDL_NewAudioStream(AUDIO_S16LSB, 2, static_cast<int>(rate), AUDIO_S16LSB, 2, b.device_rate);
        if (!s.stream) return;
        s.input_rate = static_cast<s32>(rate);
        s.output_rate = b.device_rate;
        s.frames_put = 0;
        s.frames_drained = 0;
        s.flushed = false;
    }
    s.frames_put += frames;
    if (SDL_AudioStreamPut(s.stream, samples, static_cast<int>(frames * 4)) != 0 || !s.drain(b.queue_out)) return;
    if (!b.queue_out.empty()) {
        if (SDL_QueueAudio(b.audio_device, b.queue_out.data(), static_cast<u32>(b.queue_out.size() * 2)) != 0) {
            // A failing device would fail on every push, so the message is printed once per
            // process.
            static bool reported = false;
            if (!reported) {
                reported = true;
                std::fprintf(stderr, "host_window: SDL_QueueAudio failed: %s\n", SDL_GetError());
            }
            return;
        }
    }
    queued = SDL_GetQueuedAudioSize(b.audio_device);
    QueueProbe& p = b.queue_probe;
    p.max_queued = std::max(p.max_queued, queued);
    p.pushes += 1;
    p.frames += frames;
    p.seconds += static_cast<double>(frames) / rate;
    // The threshold is in bytes: half the rate at 4 bytes a frame is an eighth of a second. At
    // 48000 Hz that is 24000 bytes, or 6000 frames, so playback starts with about 125 ms in
    // reserve.
    if (queued >= static_cast<u32>(b.device_rate / 2) && !b.queue_started) {
        b.queue_started = true;
        SDL_PauseAudioDevice(b.audio_device, 0);
    }
    if (probe_on()) probe_queue(b, samples, frames, queued);
}

void probe_bridge(HostWindow::Backend& b, u64 frames, u32 rate) {
    static u64 pushes = 0;
    static double seconds = 0.0;
    static double last_compile_ms = 0.0;
    pushes += 1;
    seconds += static_cast<double>(frames) / rate;
    if (pushes % kProbeEvery != 0) return;
    rab_stats stats{};
    double fill = 0.0;
    {
        // The figures are copied under the lock and printed after it is released, so slow stderr
        // output cannot hold up the audio callback.
        AudioLock lock(b.audio_mutex);
        rab_get_stats(&b.bridge, &stats);
        fill = rab_fill_ms(&b.bridge);
    }
    // The self-heal overlay compiler keeps no game-thread compile time yet.
    const double compile_ms = 0.0;
    const double per_second = seconds > 0.0 ? static_cast<double>(stats.underrun_frames) / seconds : 0.0;
    std::fprintf(stderr,
                 "[gba-audio-probe] pushes=%llu audio=%.1fs bridge_underrun=%llu(%.2f/s) stretch=%.0fms(ev=%llu) "
                 "overflow_drops=%llu fill_ms=%.1f corr=%+.3f%% gt_compile=%.1fms(+%.1fms)\n",
                 static_cast<unsigned long long>(pushes), seconds, static_cast<unsigned long long>(stats.underrun_frames),
                 per_second, static_cast<double>(stats.stretch_frames) * 1000.0 / b.bridge.cfg.output_rate,
                 static_cast<unsigned long long>(stats.stretch_events),
                 static_cast<unsigned long long>(stats.overflow_drops), fill, stats.last_correction * 100.0,
                 compile_ms, compile_ms - last_compile_ms);
    std::fflush(stderr);
    last_compile_ms = compile_ms;
}

void push_bridge(HostWindow::Backend& b, const s16* samples, u64 frames, u32 rate) {
    if (!b.bridge_ready) return;
    const auto old_rate = static_cast<s64>(b.bridge.cfg.input_rate);
    if (static_cast<s64>(rate) != old_rate) {
        AudioLock lock(b.audio_mutex);
        const auto output = static_cast<s64>(b.bridge.cfg.output_rate);
        // With a 48000 Hz device, going from 32768 to 65536 rebuilds the bridge because one rate
        // lies above the output. With a 96000 Hz device both lie below it, so changing the stored
        // rate is enough.
        if (old_rate > output || static_cast<s64>(rate) > output) {
            // The anti-alias cutoff depends on the input rate: rebuild the filter.
            reinit_bridge(b, rate);
            if (!b.bridge_ready) return;
        } else {
            b.bridge.cfg.input_rate = rate;
        }
    }
    {
        AudioLock lock(b.audio_mutex);
        rab_push(&b.bridge, samples, static_cast<int>(frames));
    }
    if (probe_on()) probe_bridge(b, frames, rate);
}

}  // namespace

// Appends whatever the stream has ready and leaves earlier samples in place. Having nothing ready
// counts as success, since a converter may hold back input; a byte count that is not whole stereo
// frames counts as failure.
bool StereoAudioStream::drain(std::vector<s16>& samples) {
    const int available = SDL_AudioStreamAvailable(stream);
    if (available < 0 || available % 4 != 0) return false;
    if (available == 0) return true;
    const std::size_t start = samples.size();
    samples.resize(start + static_cast<std::size_t>(available) / 2);
    if (SDL_AudioStreamGet(stream, samples.data() + start, available) != available) {
        // Shrinking back removes the unfilled space, so the caller never queues it as sound.
        samples.resize(start);
        return false;
    }
    frames_drained += static_cast<u64>(available) / 4;
    return true;
}

// Works on an empty stream too. Resetting the whole record also clears rates and frame counts,
// which must start from zero with the next stream.
void StereoAudioStream::release() {
    if (stream) SDL_FreeAudioStream(stream);
    *this = StereoAudioStream{};
}

void open_audio_device(HostWindow::Backend& b, int audio_rate) {
    if (!SDL_WasInit(SDL_INIT_AUDIO)) return;
    b.queue_mode = env_switch_on("VANTLE_AUDIO_DIRECT");
    SDL_AudioSpec want{};
    // A request outside 8000 to 96000 Hz falls back to 65536. The device may still answer with
    // another rate, so later code converts to have.freq and not to this value.
    want.freq = audio_rate >= 8000 && audio_rate <= 96000 ? audio_rate : 65536;
    want.format = AUDIO_S16LSB;
    want.channels = 2;
    want.samples = kDeviceBufferFrames;
    // SDL accepts queued audio only on a device opened without a callback, so the callback is left
    // unset in queue mode.
    if (!b.queue_mode) {
        want.callback = gba_audio_callback;
        want.userdata = &b;
    }
    const char* device = std::getenv("VANTLE_AUDIO_DEVICE");
    // An empty variable counts as unset; null makes SDL pick the default device.
    if (device && device[0] == '\0') device = nullptr;
    SDL_AudioSpec have{};
    b.audio_device = SDL_OpenAudioDevice(device, 0, &want, &have, SDL_AUDIO_ALLOW_FREQUENCY_CHANGE);
    if (b.audio_device == 0) {
        std::fprintf(stderr, "host_window: sound device %s cannot open (SDL: %s); running without sound\n",
                     device != nullptr ? device : "(default)", SDL_GetError());
        return;
    }
    if (have.format != AUDIO_S16LSB || have.channels != 2 || have.freq <= 0) {
        SDL_CloseAudioDevice(b.audio_device);
        b.audio_device = 0;
        std::fprintf(stderr, "host_window: sound device %s gives no 16-bit stereo output; running without sound\n",
                     device != nullptr ? device : "(default)");
        return;
    }
    std::fprintf(stderr, "host_window: audio requested=%dHz output=%dHz stereo S16\n", want.freq, have.freq);
    if (b.queue_mode) {
        b.device_rate = have.freq;
        const char* driver = SDL_GetCurrentAudioDriver();
        std::fprintf(stderr, "host_window: audio=direct-queue driver=%s device=%s format=%dHz stereo S16 quantum=%u\n",
                     driver ? driver : "(unknown)", device ? device : "(default)", have.freq, have.size);
        // The listed names are the ones SDL accepts when opening a device, so they can be used as
        // VANTLE_AUDIO_DEVICE.
        if (probe_on()) {
            for (int i = 0; i < SDL_GetNumAudioDevices(0); ++i) {
                const char* name = SDL_GetAudioDeviceName(i, 0);
                std::fprintf(stderr, "host_window: audio_device[%d]=%s\n", i, name ? name : "");
            }
        }
        // SDL opens devices paused, and queue mode leaves it so until push_queue has built its
        // reserve.
        return;
    }
    // The mutex and bridge are set up before the device is unpaused, so the callback does not run
    // against a half-built bridge. The input rate is only a starting value; push_bridge changes it
    // when a block arrives at another rate.
    b.audio_mutex = SDL_CreateMutex();
    const rab_config settings = bridge_settings(kBridgeInputRate, have.freq);
    b.bridge_ready = b.audio_mutex && rab_init(&b.bridge, &settings) == 0;
    SDL_PauseAudioDevice(b.audio_device, 0);
}

// Does not close the device itself: the caller must do that first, because a callback still
// running would lock a destroyed mutex.
void close_audio(HostWindow::Backend& b) {
    if (b.bridge_ready) rab_free(&b.bridge);
    b.bridge_ready = false;
    if (b.audio_mutex) SDL_DestroyMutex(b.audio_mutex);
    b.audio_mutex = nullptr;
    b.stream.release();
}

void HostWindow::push_audio_stereo_block(const s16* samples, u64 frames, u32 rate) {
    // The frame limit keeps the byte count within a signed int: 536870911 frames times 4 is
    // 2147483644, and one more frame would overflow the casts made further on.
    if (!is_open() || frames == 0 || frames > kMaxBlockFrames || !samples || !supported_rate(rate)) return;
    Backend& b = *backend_;
    if (b.audio_device == 0) return;
    if (b.volume != 100) {
        b.volume_staging.resize(frames * 2);
        // The product is computed as int and the division rounds toward zero: at volume 50 a
        // sample of -32768 becomes -16384 and 3 becomes 1.
        for (u64 i = 0; i < frames * 2; ++i) b.volume_staging[i] = static_cast<s16>(samples[i] * b.volume / 100);
        samples = b.volume_staging.data();
    }
    if (b.queue_mode) {
        push_queue(b, samples, frames, rate);
    } else {
        push_bridge(b, samples, frames, rate);
    }
}

void HostWindow::push_audio_block(const s16* samples, u64 count, u32 rate) {
    // Size is checked here as well as in the stereo push, because the staging buffer is enlarged
    // before that call.
    if (!is_open() || !samples || count == 0 || count > kMaxBlockFrames) return;
    Backend& b = *backend_;
    // This buffer must stay separate from volume_staging: the stereo push reads from it while
    // writing the scaled samples there.
    b.mono_staging.resize(count * 2);
    for (u64 i = 0; i < count; ++i) {
        b.mono_staging[2 * i] = samples[i];
        b.mono_staging[2 * i + 1] = samples[i];
    }
    push_audio_stereo_block(b.mono_staging.data(), count, rate);
}

void HostWindow::push_audio_samples(const s16* samples, u64 count) { push_audio_block(samples, count, 65536); }

// Takes mono samples at a fixed 65536 Hz.
void HostWindow::reset_audio() {
    if (!backend_) return;
    Backend& b = *backend_;
    if (b.queue_mode) {
        if (b.audio_device != 0) {
            SDL_PauseAudioDevice(b.audio_device, 1);
            SDL_ClearQueuedAudio(b.audio_device);
        }
        b.stream.release();
        // Clearing the flag keeps the emptied queue from being counted as an underrun and makes
        // the next pushes build the full reserve before playback resumes.
        b.queue_started = false;
        return;
    }
    if (!b.bridge_ready) return;
    AudioLock lock(b.audio_mutex);
    // Rebuilding at the unchanged rate discards the buffered sound along with the old bridge.
    reinit_bridge(b, b.bridge.cfg.input_rate);
}

void note_present_for_health(HostWindow::Backend& b) {
    const u64 now = SDL_GetPerformanceCounter();
    if (b.queue_mode || !b.bridge_ready || !b.audio_mutex) {
        // A null reading tells the health record that there are no bridge counters, which differs
        // from counters that read zero.
        b.health.note_present(now, SDL_GetPerformanceFrequency(), nullptr);
        return;
    }
    BridgeLossReading reading;
    {
        AudioLock lock(b.audio_mutex);
        reading.underrun_frames = b.bridge.stats.underrun_frames;
        reading.overflow_drops = b.bridge.stats.overflow_drops;
    }
    b.health.note_present(now, SDL_GetPerformanceFrequency(), &reading);
}

void log_session_health(HostWindow::Backend& b, const char* reason) {
    // Rates are logged as 0.0 in queue mode or without a working bridge, where the bridge settings
    // describe nothing in use.
    const bool callback_mode = !b.queue_mode && b.bridge_ready;
    b.health.log(reason, callback_mode ? b.bridge.cfg.output_rate : 0.0, callback_mode ? b.bridge.cfg.input_rate : 0.0);
}

}  // namespace vantle

extern "C" void gba_audio_callback(void* userdata, Uint8* stream, int length) {
    // Silence is written first, so a missing mutex, an unready bridge or a pull that leaves part
    // of the buffer untouched gives quiet output instead of stale memory.
    std::memset(stream, 0, static_cast<std::size_t>(length));
    auto* b = static_cast<vantle::HostWindow::Backend*>(userdata);
    if (!b || !b->audio_mutex) return;
    SDL_LockMutex(b->audio_mutex);
    // SDL gives the length in bytes; at 4 bytes per stereo frame, 4096 bytes ask for 1024 frames.
    // The ready flag is read under the lock because a rebuild on the pushing side changes it
    // there.
    if (b->bridge_ready) rab_pull(&b->bridge, reinterpret_cast<s16*>(stream), length / 4);
    SDL_UnlockMutex(b->audio_mutex);
}
