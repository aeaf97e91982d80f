// The MP2K sound driver as the sound unit sees it: finding the driver in a cartridge image,
// describing its live state as JSON, and the shadow mixer that re-synthesises the driver's PCM
// channels at 65,536 Hz from guest memory, guarded by a self-check against the real FIFO output.
// Detection is a pure scan any thread may call; a console's cached detection and everything
// else run on the emulation thread with the console.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/types.h"

namespace gba {

class GbaBus;

// A found MP2K driver signature: where it is in the image and the driver's entry (bit 0 set
// for THUMB code).
struct Mp2kSig {
    u64 offset = 0;
    u32 entry = 0;

    friend bool operator==(const Mp2kSig&, const Mp2kSig&) = default;
};

// The driver signatures in the image, in image order, at most 4; empty for a null image or
// when no driver is found.
std::vector<Mp2kSig> mp2k_detect(const u8* rom, u64 size);

// One console's detection: the same answer as mp2k_detect, scanned again only for another
// image. An image is named by its address, size and `digest`, a digest of its content the
// caller already has (the one it was loaded under); without one every call scans.
class Mp2kDetection {
public:
    std::vector<Mp2kSig> detect(const u8* rom, u64 size, std::string_view digest);

private:
    std::vector<Mp2kSig> cached_;
    const u8* cached_rom_ = nullptr;
    u64 cached_size_ = 0;
    std::string cached_digest_;
};

// Appends one JSON object describing the driver's live state, read through the bus. Call only
// while the guest does not run.
void mp2k_dump_live(GbaBus& bus, std::string& out);

// Read-only views of the console memories the driver state can live in. Every read is
// bounds-checked: a failed one returns false (or null) and reads nothing.
struct MemView {
    const u8* rom = nullptr;
    u64 rom_size = 0;
    const u8* ewram = nullptr;
    u64 ewram_size = 0;
    const u8* iwram = nullptr;
    u64 iwram_size = 0;

    // Inline: the shadow mixer reads every voice's samples through it, per output sample.
    const u8* slice(u32 address, u64 length) const {
        const u8* base = nullptr;
        u64 size = 0;
        u64 offset = 0;
        const u32 top = address >> 24;
        if (top == 0x03) {
            base = iwram, size = iwram_size, offset = address & 0x7FFF;
        } else if (top == 0x02) {
            base = ewram, size = ewram_size, offset = address & 0x3FFFF;
        } else if (top >= 0x08 && top <= 0x0D) {
            base = rom, size = rom_size, offset = address & 0x1FF'FFFF;
        }
        if (base == nullptr || offset > size || size - offset < length) return nullptr;
        return base + offset;
    }
    bool u8_at(u32 address, u8& out) const {
        const u8* p = slice(address, 1);
        if (p == nullptr) return false;
        out = *p;
        return true;
    }
    bool u32_at(u32 address, u32& out) const {
        const u8* p = slice(address, 4);
        if (p == nullptr) return false;
        out = static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
              static_cast<u32>(p[3]) << 24;
        return true;
    }
};

// Level envelopes of the real FIFO samples and of the shadow's driver-side output, compared
// once per window of 65,536 samples.
class ShadowSelfCheck {
public:
    static constexpr u32 kWindowValues = 1024;
    static constexpr u32 kDecimation = 64;

    float envelope[4] = {};  // canonical A, canonical B, shadow A, shadow B
    std::vector<float> series[4];
    u32 decimation = 0;

    ShadowSelfCheck();
    // One sample; true with the window's correlation and level ratio when it ends a window.
    bool push(float a, float b, float c, float d, float& correlation, float& ratio);

private:
    float best_lag_correlation() const;
};

// Turns windows into verdicts: when the shadow goes live, when it reverts, and its gain.
class ShadowVerifier {
public:
    ShadowSelfCheck check;
    u32 strikes = 0;
    float gain = 1.0f;
    bool calibrated = false;
    float calibration[3] = {};
    u32 calibration_samples = 0;
    bool live = false;
    u32 windows_needed = 1;
    u32 good_windows = 0;
    u64 reverts = 0;
    std::string pending_message;
    float last_correlation = 0.0f;
    float last_ratio = 0.0f;
    bool level_match = false;  // the last bad window had a fair level but a poor correlation

    ShadowVerifier();
    // 0 = no verdict, 1 = good window, 2 = bad window.
    int judge(float a, float b, float c, float d);
    // The verdict on one window's correlation and level ratio (judge's second half).
    int verdict(float correlation, float ratio);
    void pause(const char* message);

private:
    void calibrate(float ratio);
};

class Mp2kShadow {
public:
    static constexpr u32 kVoices = 12;
    static constexpr u32 kFrameSamples = 1097;  // one console frame at 65,536 Hz
    static constexpr u32 kDelayPairs = 16 * kFrameSamples;
    static constexpr u32 kNoBlock = 0xFFFFFFFF;

    struct Voice {
        bool active = false;
        u32 data = 0;
        u32 size = 0;
        u32 loop_start = 0;
        bool loop = false;
        bool compressed = false;
        double position = 0;
        double step = 0;
        float from[2] = {};  // A side, B side
        float to[2] = {};
        u32 block_index = kNoBlock;
        s8 block[64] = {};
        float held = 0;
        double hold_countdown = 0;
        float current[2] = {};
        bool releasing = false;
    };

    struct DelayPair {
        float a = 0;
        float b = 0;
    };

    u8 driver_count = 0;
    bool initialised = false;
    bool synced = false;
    u64 driver_ticks = 0;
    u64 stale_ticks = 0;
    u64 unsupported_waves = 0;
    Voice voices[kVoices];
    u32 ramp_position = 0;
    u32 ramp_length = kFrameSamples;
    u64 last_tick = 0;
    u8 reverb_amount = 0;
    u8 reverb_delay = 7;
    std::vector<DelayPair> delay_line;
    u64 write_position = 0;
    ShadowVerifier verifier;
    u8 start_variant = 0;
    u32 variant_counter = 0;
    double step_ratio = 65'536.0 / 13'379.0;
    // The driver-side pair of the last rendered sample (what the driver's buffers should hold).
    float last_driver[2] = {};

    Mp2kShadow();

    void init(const std::vector<Mp2kSig>& signatures);
    // One run of the driver: reads its state and sets the voices' targets for this frame.
    void frame_hook(const MemView& view, u64 now, u32 pc);
    bool note_on(Voice& voice, const MemView& view, u8 type, u32 count, u32 wave);
    float fetch(Voice& voice, const MemView& view, u32 index);
    float sample_voice(Voice& voice, const MemView& view);
    // One output sample: the listener's pair through b_out / a_out, any revert text in message.
    void render(const MemView& view, s8 fifo_a, s8 fifo_b, float& b_out, float& a_out, std::string& message);

private:
    void update_voice(Voice& voice, const MemView& view, u32 record, u32 pcm_rate, u32 master);
};

}  // namespace gba
