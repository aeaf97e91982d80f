// The MP2K shadow mixer. Once per driver run it reads the driver's SoundInfo and channel
// records from guest memory and turns each PCM channel into a voice with this frame's and
// next frame's envelope volume; per output sample at 65,536 Hz it interpolates every voice,
// ramps the volumes across the frame and adds the driver's reverb. Beside the listener's
// mix it keeps a copy of what the driver itself writes (held samples at the driver rate,
// frame-start volumes, 8-bit clamp), which feeds the reverb line and the self-check.
#include <algorithm>
#include <cmath>

#include "common/bytes.h"
#include "gba/mp2k.h"

namespace gba {

namespace {

constexpr u32 kSoundInfoCell = 0x0300'7FF0;
constexpr u32 kLiveIdent = 0x6873'6D54;
// Upper bound note_on accepts for a wave's length in samples, so a garbage header is refused
// before its data range is looked up.
constexpr u32 kMaxWaveSamples = 0x100'0000;
constexpr float kQuiet = 1.0f / 65'536.0f;
// Share of the remaining distance to the target that glide covers per output sample; it smooths
// the jump when a new frame or note changes the volumes.
constexpr float kVolumeGlide = 0.05f;
constexpr float kDriverTop = 127.0f / 128.0f;

constexpr s8 kDpcmLut[16] = {0, 1, 4, 9, 16, 25, 36, 49, -64, -49, -36, -25, -16, -9, -4, -1};

// Tests just the top address byte; whether the range is really readable is left to MemView.
bool in_ram(u32 address) { return (address >> 24) == 2 || (address >> 24) == 3; }

u32 clamp_count(u32 value, u32 low, u32 high) { return std::clamp(value, low, high); }

// The envelope level the driver applies this frame (now) and the one it reaches next frame.
struct EnvelopeStep {
    bool fade = false;
    u32 now = 0;
    u32 next = 0;
};

// Copy of the channel record fields the mixer uses. The constructor reads up to byte 39, so the
// pointer must cover 40 bytes.
struct ChannelRecord {
    u8 status, type, right, left, attack, decay, sustain, release, level, echo_volume, echo_length;
    u32 count, frequency, wave;

    explicit ChannelRecord(const u8* c)
        : status(c[0]), type(c[1]), right(c[2]), left(c[3]), attack(c[4]), decay(c[5]), sustain(c[6]),
          release(c[7]), level(c[9]), echo_volume(c[12]), echo_length(c[13]), count(load_le<4>(c + 24)),
          frequency(load_le<4>(c + 32)), wave(load_le<4>(c + 36)) {}
};

// Peak level now, one decay step next, never below sustain: decay 128 and sustain 100 give 255,
// then 127.
EnvelopeStep full_attack(const ChannelRecord& r) {
    return {false, 255, std::max<u32>(r.decay * 255u >> 8, r.sustain)};
}

EnvelopeStep faded() { return {true, 0, 0}; }

// The envelope phases after the start frame: echo, release, attack, decay, sustain.
EnvelopeStep running_envelope(const ChannelRecord& r) {
    const u32 e = r.level;
    // The echo bit is tested first and so wins over the release bit and the phase bits. An echo
    // length of 0 or 1 ends the note on this frame.
    if ((r.status & 0x04) != 0) return r.echo_length < 2 ? faded() : EnvelopeStep{false, e, e};
    if ((r.status & 0x40) != 0) {
        // Level 200 with release 128 gives 100 now; with echo volume 60 the next level is max(50,
        // 60) = 60. Once the product is no longer above the echo volume, the note holds there, or
        // fades if that volume is 0.
        const u32 q = e * r.release >> 8;
        if (r.echo_volume < q) return {false, q, std::max<u32>(r.release * q >> 8, r.echo_volume)};
        if (r.echo_volume == 0) return faded();
        return {false, r.echo_volume, r.echo_volume};
    }
    if ((r.status & 3) == 3) {
        // Level 200 with attack 20 gives 220, then 240; with attack 60 the sum passes 254 and the
        // peak is taken at once.
        if (e + r.attack > 254) return full_attack(r);
        return {false, e + r.attack, std::min<u32>(e + 2u * r.attack, 255)};
    }
    if ((r.status & 3) == 2) {
        // Decay multiplies the level down until it would reach sustain, then holds sustain. A
        // sustain of 0 falls through to the echo volume, and to a fade if that is 0 too.
        const u32 d = e * r.decay >> 8;
        if (r.sustain < d) return {false, d, std::max<u32>(r.decay * d >> 8, r.sustain)};
        if (r.sustain != 0) return {false, r.sustain, r.sustain};
        if (r.echo_volume != 0) return {false, r.echo_volume, r.echo_volume};
        return faded();
    }
    return {false, e, e};
}

// Zeroes the ramp ends but leaves current and active alone, so the voice glides down without a
// click and render retires it once both sides are quiet.
void fade(Mp2kShadow::Voice& v) {
    v.releasing = true;
    v.from[0] = v.from[1] = v.to[0] = v.to[1] = 0.0f;
}

// The voice's volume on one side moves toward its point on this frame's ramp.
float glide(Mp2kShadow::Voice& v, int side, float ramp) {
    const float target = v.from[side] + (v.to[side] - v.from[side]) * ramp;
    v.current[side] += (target - v.current[side]) * kVolumeGlide;
    return v.current[side];
}

// Side 0 takes the right volume and side 1 the left. The shifts truncate as integers before the
// conversion: level 255, master 16 and right 128 give 255, then 127, so 127/256.
void set_volumes(float out[2], u32 level, u32 master, const ChannelRecord& r) {
    const u32 e = (level * master) >> 4;
    out[0] = static_cast<float>((e * r.right) >> 8) / 256.0f;
    out[1] = static_cast<float>((e * r.left) >> 8) / 256.0f;
}

}  // namespace

// ---- driver state ----

Mp2kShadow::Mp2kShadow() : delay_line(kDelayPairs) {}

void Mp2kShadow::init(const std::vector<Mp2kSig>& signatures) {
    driver_count = static_cast<u8>(std::min<size_t>(4, signatures.size()));
    initialised = true;
}

void Mp2kShadow::frame_hook(const MemView& view, u64 now, u32 pc) {
    (void)pc;  // every entry runs the same mixing pass
    if (!initialised || driver_count == 0) return;
    ++driver_ticks;
    // The gap since the previous tick serves as the length of the ramp now starting, since the
    // next tick's time is not yet known.
    if (now - last_tick > 63) {
        // A second tick within 64 samples keeps the running ramp.
        ramp_length = static_cast<u32>(std::clamp<u64>(now - last_tick, 256, 8192));
        last_tick = now;
        ramp_position = 0;
    }
    u32 info = 0;
    u32 ident = 0;
    const u8* head = nullptr;
    // The order matters: the pointer is read, then checked, then the ident, and only then the
    // 80-byte head. On failure the voices keep their last settings and synced stays as it was.
    if (view.iwram == nullptr || view.iwram_size < 0x7FF4 || !view.u32_at(kSoundInfoCell, info) || !in_ram(info) ||
        !view.u32_at(info, ident) || ident != kLiveIdent || (head = view.slice(info, 80)) == nullptr) {
        ++stale_ticks;
        return;
    }
    reverb_amount = head[5] & 0x7F;
    const u32 per_frame = load_le<4>(head + 16);
    const u32 pcm_rate = load_le<4>(head + 20);
    // A zero rate must not reach the step_ratio division below.
    if (per_frame == 0 || pcm_rate == 0) {
        ++stale_ticks;
        return;
    }
    synced = true;
    const u32 channels = clamp_count(head[6], 1, kVoices);
    reverb_delay = static_cast<u8>(clamp_count(head[11], 1, 16));
    // Output samples per driver sample, which render counts down to refresh the held value: a rate
    // of 16,384 gives 4.
    step_ratio = 65'536.0 / pcm_rate;
    // Range 1 to 16, so that the top setting cancels the shift by 4 in set_volumes.
    const u32 master = (head[7] & 0x0Fu) + 1;
    for (u32 k = 0; k < kVoices; ++k) {
        // Records start right after the 80-byte head, 64 bytes apart; the first 40 bytes of a
        // record are read.
        const u32 record = info + 80 + 64 * k;
        if (k >= channels || !in_ram(record) || view.slice(record, 40) == nullptr) {
            voices[k].active = false;
            continue;
        }
        update_voice(voices[k], view, record, pcm_rate, master);
    }
}

void Mp2kShadow::update_voice(Voice& v, const MemView& view, u32 record, u32 pcm_rate, u32 master) {
    const ChannelRecord r(view.slice(record, 40));
    // With no start, release, echo or phase bit set the channel is off; a sounding voice fades
    // rather than being cut.
    if ((r.status & 0xC7) == 0) {
        if (v.active) fade(v);
        return;
    }
    if ((r.type & 7) != 0) {  // a tone channel: it sounds through the PSG
        v.active = false;
        return;
    }
    if ((r.type & 0x10) != 0) {  // reverse playback is not modelled
        v.active = false;
        ++unsupported_waves;
        return;
    }
    EnvelopeStep env;
    if ((r.status & 0x80) != 0) {
        // Start and release together end the voice without loading the wave. If note_on refuses
        // the wave, it has changed nothing, so whatever was playing fades out.
        if ((r.status & 0x40) != 0) {
            env = faded();
        } else if (!note_on(v, view, r.type, r.count, r.wave)) {
            ++unsupported_waves;
            env = faded();
        } else if (r.attack == 255) {
            env = full_attack(r);
        } else {
            env = {false, r.attack, std::min<u32>(2u * r.attack, 255)};
        }
    } else {
        env = running_envelope(r);
    }
    if (env.fade) {
        fade(v);
        return;
    }
    // A restarted voice may still be fading; clearing this puts it back into the driver sum. Its
    // current volume is kept, so the glide continues from there.
    v.releasing = false;
    set_volumes(v.from, env.now, master, r);
    set_volumes(v.to, env.next, master, r);
    // Source samples per output sample, renewed each frame so pitch changes take effect: 32,768
    // gives 0.5. Type bit 3 plays at the driver rate and ignores the frequency field.
    v.step = static_cast<double>((r.type & 8) != 0 ? pcm_rate : r.frequency) / 65'536.0;
    v.active = true;
}

bool Mp2kShadow::note_on(Voice& v, const MemView& view, u8 type, u32 count, u32 wave) {
    const u8* header = view.slice(wave, 16);
    if (header == nullptr) return false;
    const u32 size = load_le<4>(header + 12);
    const u32 loop_start = load_le<4>(header + 8);
    // A loop start equal to the size passes; sample_voice then treats the wave as ending there.
    if (size < 1 || size > kMaxWaveSamples || loop_start > size) return false;
    const bool compressed = (type & 0x20) != 0;
    const u32 data = wave + 16;
    // Bytes rounded up from 33 per 64 samples: 64 samples need 33 bytes, 65 need 34.
    const u64 bytes = compressed ? (u64{size} * 33 + 63) >> 6 : size;
    if (view.slice(data, bytes) == nullptr) return false;
    v.data = data;
    v.size = size;
    v.loop_start = loop_start;
    v.loop = load_le<2>(header + 2) > 0x3FFF;
    v.compressed = compressed;
    v.position = start_variant == 1 ? std::min(count, size) : 0;
    // Forces a decode on the first fetch; otherwise a block of the previous wave with the same
    // index would be reused.
    v.block_index = kNoBlock;
    return true;
}

// ---- per-sample rendering ----

float Mp2kShadow::fetch(Voice& v, const MemView& view, u32 index) {
    if (!v.compressed) {
        u8 byte = 0;
        return view.u8_at(v.data + index, byte) ? static_cast<float>(static_cast<s8>(byte)) : 0.0f;
    }
    const u32 block = index / 64;
    // One decoded block is cached. Interpolating between samples 63 and 64 needs two blocks, so
    // fetches there decode again.
    if (block != v.block_index) {
        // 33 bytes per 64 samples: the first sample, then one 4-bit delta code per sample.
        const u8* p = view.slice(v.data + 33 * block, 33);
        if (p == nullptr) {
            std::fill(std::begin(v.block), std::end(v.block), s8{0});
        } else {
            v.block[0] = static_cast<s8>(p[0]);
            for (u32 j = 1; j < 64; ++j) {
                const u8 code = p[1 + (j >> 1)];
                const u8 nibble = (j & 1) != 0 ? code & 0x0F : code >> 4;
                // Deltas accumulate modulo 256, so a sum past 127 wraps to negative instead of
                // saturating.
                v.block[j] = static_cast<s8>(static_cast<u8>(v.block[j - 1] + kDpcmLut[nibble]));
            }
        }
        v.block_index = block;
    }
    return v.block[index & 63];
}

float Mp2kShadow::sample_voice(Voice& v, const MemView& view) {
    if (v.position >= v.size) {
        if (!v.loop || v.loop_start >= v.size) return 0.0f;
        // fmod keeps the fraction and copes with a step longer than the loop: size 1000, loop
        // start 600 and position 1000.5 resume at 600.5.
        v.position = v.loop_start + std::fmod(v.position - v.loop_start, static_cast<double>(v.size - v.loop_start));
    }
    const auto i = static_cast<u32>(v.position);
    const float s0 = fetch(v, view, i);
    u32 j = i + 1;
    // The last sample blends into the loop start, or into itself when the wave does not loop.
    if (j >= v.size) j = v.loop ? v.loop_start : i;
    const float s1 = fetch(v, view, j);
    const double before = v.position;
    v.position += v.step;
    return static_cast<float>((static_cast<double>(s1 - s0) * (before - i) + static_cast<double>(s0)) * (1.0 / 128.0));
}

void Mp2kShadow::render(const MemView& view, s8 fifo_a, s8 fifo_b, float& b_out, float& a_out, std::string& message) {
    message.clear();
    const float ramp = std::min(1.0f, static_cast<float>(ramp_position) / static_cast<float>(ramp_length));
    // Stops at the top value, because wrapping to 0 would replay the ramp if the driver stops
    // ticking.
    if (ramp_position != 0xFFFF'FFFF) ++ramp_position;
    const float g = verifier.gain;

    float r = 0.0f;
    if (reverb_amount != 0) {
        const u64 n = kDelayPairs;
        // Adding n before subtracting keeps the unsigned index from going below zero.
        const u64 j = (write_position + n - (u64{reverb_delay} * kFrameSamples) % n) % n;
        const u64 k = (j + 1) % n;
        // The average of four delayed values times reverb_amount / 128: the 1/512 includes the
        // division by four.
        r = (delay_line[j].a + delay_line[j].b + delay_line[k].a + delay_line[k].b) *
            (static_cast<float>(reverb_amount) * (1.0f / 512.0f));
    }
    // Sums kept in locals so they stay in registers across the voices.
    float hifi_a = r;
    float hifi_b = r;
    float driver_a = r;
    float driver_b = r;
    for (Voice& v : voices) {
        if (!v.active) continue;
        const float s = sample_voice(v, view);
        v.hold_countdown -= 1.0;
        if (v.hold_countdown <= 0.0) {
            // Adding the ratio instead of resetting carries the fraction over, so a ratio of 4.5
            // alternates between 4 and 5 samples.
            v.hold_countdown += step_ratio;
            v.held = s;
        }
        const float current_a = glide(v, 0, ramp);
        const float current_b = glide(v, 1, ramp);
        hifi_a += s * current_a * g;
        hifi_b += s * current_b * g;
        // A fading voice stays in the listener's mix but leaves the driver copy at once.
        if (!v.releasing) {
            driver_a += v.from[0] * v.held * g;
            driver_b += v.from[1] * v.held * g;
        } else if (current_a < kQuiet && current_b < kQuiet) {
            v.active = v.releasing = false;
            v.current[0] = v.current[1] = 0.0f;
        }
    }
    const float driver[2] = {std::clamp(driver_a, -1.0f, kDriverTop), std::clamp(driver_b, -1.0f, kDriverTop)};
    // Stored with the reverb already added, so echoes feed back; the clamp bounds what
    // recirculates.
    delay_line[write_position] = {driver[0], driver[1]};
    write_position = (write_position + 1) % kDelayPairs;
    last_driver[0] = driver[0];
    last_driver[1] = driver[1];

    const int verdict = verifier.judge(fifo_a / 128.0f, fifo_b / 128.0f, driver[0], driver[1]);
    if (verdict == 2 && verifier.level_match && !verifier.live) {
        // A fair level with a poor correlation: the driver may start notes at their count.
        if (++variant_counter == 2) {
            // Takes effect at later note_on calls; voices already playing keep their position.
            start_variant ^= 1;
            variant_counter = 0;
        }
    } else if (verdict == 1) {
        variant_counter = 0;
    }
    if (!verifier.pending_message.empty()) {
        message.assign(verifier.pending_message);
        verifier.pending_message.clear();
    }
    // The mixer multiplies by 512, so 1.0 here becomes 128, the same scale as a FIFO byte. These
    // sums are not clamped here; the mixer clamps the finished sides.
    b_out = hifi_b * 0.25f;
    a_out = hifi_a * 0.25f;
}

}  // namespace gba
