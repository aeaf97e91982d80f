// The cost per console frame (1,096 samples at 65,536 Hz, 274 sample events) of the sound
// unit's slot mix with the MP2K shadow mixer re-mixing all 12 driver channels live (half of
// them compressed, with reverb), against the plain hardware mix; and of the mod audio mixer
// with its eight voices and the stream mixed over one frame of console output.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "gba/audio.h"
#include "gba/mod_audio.h"
#include "gba/mod_mixer.h"

namespace {

constexpr u32 kInfo = 0x0300'1000;
constexpr u32 kEntry = 0x0300'1001;
constexpr u32 kEventsPerFrame = 274;
constexpr u32 kWaveSamples = 4096;

struct DriverImage {
    std::vector<u8> rom = std::vector<u8>(0x4'0000, 0);
    std::vector<u8> ewram = std::vector<u8>(0x4'0000, 0);
    std::vector<u8> iwram = std::vector<u8>(0x8000, 0);

    u8* at(u32 address) {
        if ((address >> 24) == 3) return iwram.data() + (address & 0x7FFF);
        if ((address >> 24) == 2) return ewram.data() + (address & 0x3FFFF);
        return rom.data() + (address & 0x1FF'FFFF);
    }
    void put32(u32 address, u32 value) { std::memcpy(at(address), &value, 4); }

    // Twelve playing channels: even ones plain 8-bit waves, odd ones compressed.
    DriverImage() {
        put32(0x0300'7FF0, kInfo);
        put32(kInfo, 0x6873'6D54);
        u8* info = at(kInfo);
        info[5] = 40;  // reverb
        info[6] = 12;
        info[7] = 0x0F;
        info[11] = 7;
        put32(kInfo + 16, 224);
        put32(kInfo + 20, 13'379);
        for (u32 k = 0; k < 12; ++k) {
            const u32 wave = 0x0800'0000 + 0x2000 * k;
            put32(wave, 0xC000'0000);  // loop flag in the halfword at +2
            put32(wave + 8, 100);
            put32(wave + 12, kWaveSamples);
            for (u32 n = 0; n < kWaveSamples; ++n) *at(wave + 16 + n) = static_cast<u8>(n * (k + 3));
            const u32 ch = kInfo + 80 + 64 * k;
            u8* c = at(ch);
            c[0] = 0x80;
            c[1] = (k % 2 == 1) ? 0x20 : 0x00;
            c[2] = c[3] = 200;
            c[4] = 20;  // attack
            c[5] = 200;
            c[6] = 180;
            c[7] = 160;
            c[9] = 120;
            put32(ch + 32, 20'000 + 3'000 * k);
            put32(ch + 36, wave);
        }
    }
    // After the start frame the channels run through attack.
    void running() {
        for (u32 k = 0; k < 12; ++k) *at(kInfo + 80 + 64 * k) = 0x03;
    }
};

struct ShadowUnit {
    DriverImage image;
    std::unique_ptr<gba::GbaAudio> audio = std::make_unique<gba::GbaAudio>();

    explicit ShadowUnit(bool shadow) {
        audio->write_io16(0x84, 0x80);
        audio->write_io16(0x80, 0xFF77);
        audio->write_io16(0x82, 0x330E);
        audio->write_io16(0x88, 0x4200);
        audio->run_sample_event();
        audio->cycle_position = 0;
        const std::vector<gba::Mp2kSig> sigs = {{0, kEntry}};
        audio->configure_shadow(shadow ? sigs : std::vector<gba::Mp2kSig>{}, image.rom.data(), image.rom.size(),
                                image.ewram.data(), image.ewram.size(), image.iwram.data(), image.iwram.size(), true);
        run_frame();
        image.running();
    }

    void run_frame() {
        audio->shadow_driver_tick(kEntry & ~1u, true);
        // Keep the live path whatever the check says (the FIFO input here is arbitrary).
        audio->shadow.verifier.live = true;
        audio->shadow.verifier.strikes = 0;
        gba::GbaAudio::StereoFrame out[64];
        for (u32 e = 0; e < kEventsPerFrame; ++e) {
            for (u32 s = 0; s < 4; ++s) {
                audio->fifo[0].slots[s] = static_cast<s8>(e * 3 + s);
                audio->fifo[1].slots[s] = static_cast<s8>(e * 5 - s);
            }
            audio->run_sample_event();
            u32 rate = 0;
            while (audio->drain_stereo_sample_block(out, 64, rate) != 0) {
            }
        }
    }
};

void BM_SlotMixPerFrame(benchmark::State& state, bool shadow) {
    ShadowUnit unit(shadow);
    for (auto _ : state) unit.run_frame();
    if (shadow && unit.audio->shadow_live_samples == 0) state.SkipWithError("the shadow never played");
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(BM_SlotMixPerFrame, hardware_mix, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SlotMixPerFrame, shadow_12_channels_live, true)->Unit(benchmark::kMicrosecond);

uint32_t stream_source(void* user, int16_t* samples, uint32_t count) {
    auto* phase = static_cast<u32*>(user);
    for (u32 i = 0; i < count; ++i) samples[i] = static_cast<s16>((*phase)++ * 37);
    return count;
}

// Eight looping clips and the stream over one frame of stereo console output at `rate`.
void BM_ModMixPerFrame(benchmark::State& state, u32 rate) {
    static gba::GbaModMixer mixer;  // clip slots are never freed: register once per process
    gba::bind_mod_audio(&mixer);
    gba_mod_audio_reset();
    static std::vector<u32> handles;
    if (handles.empty()) {
        for (u32 k = 0; k < 8; ++k) {
            std::vector<s16> clip(5000 + 111 * k);
            for (u32 n = 0; n < clip.size(); ++n) clip[n] = static_cast<s16>(n * (k + 1) * 13);
            handles.push_back(gba_mod_audio_register_pcm_s16_mono(clip.data(), static_cast<u32>(clip.size()), 65'536));
        }
    }
    for (u32 h : handles) {
        gba_mod_audio_set_enabled(h, 1);
        gba_mod_audio_play(h, 80, 1);
    }
    u32 phase = 0;
    vantle::mod_audio_engine_private::begin_stream_activation();
    const u64 cap = gba_mod_audio_stream_register_s16_mono(&stream_source, &phase);
    vantle::mod_audio_engine_private::end_stream_activation();
    gba_mod_audio_stream_set_enabled(cap, 1);
    gba_mod_audio_stream_play(cap, 100);
    const u32 frames = static_cast<u32>(1097ull * rate / 65'536);
    std::vector<s16> block(2 * frames, 1000);
    for (auto _ : state) {
        gba_mod_audio_mix_stereo_at_rate(block.data(), frames, rate);
        benchmark::DoNotOptimize(block.data());
    }
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    gba_mod_audio_reset();
}
BENCHMARK_CAPTURE(BM_ModMixPerFrame, rate_32768, 32'768u)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ModMixPerFrame, rate_65536, 65'536u)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ModMixPerFrame, rate_131072, 131'072u)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
