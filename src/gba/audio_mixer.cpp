// The hardware mixer: one sample slot becomes one stereo frame. The PSG channels are stepped
// once, summed per side by their routing flags, scaled by the master volume and the PSG
// volume code; the two FIFO samples of the slot are added at 50 % or 100 %, and each side is
// clamped to the symmetric range. While the MP2K shadow mixer is live at 65,536 Hz its output
// takes the FIFO samples' place and the PSG part is low-passed; the hardware path leaves the
// filter unprimed.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "gba/audio.h"

namespace gba {

namespace {

constexpr s32 kPsgScale = 600;
constexpr s32 kFifoScale = 48;
constexpr s32 kFullScale = 32'767;  // symmetric: -32,768 is never produced

s32 clamp_side(s32 value) { return std::clamp(value, -kFullScale, kFullScale); }

u32 pack(s32 left, s32 right) {
    return static_cast<u16>(static_cast<s16>(left)) | (u32{static_cast<u16>(static_cast<s16>(right))} << 16);
}

// PSG volume code 0, 1, 2: a quarter, half, all of the channel sum; 3 mutes it.
constexpr s32 kPsgDivisor[4] = {4, 2, 1, 0};

s32 psg_side(s32 sum, s32 master_volume, s32 divisor) {
    return divisor == 0 ? 0 : sum * master_volume / 7 / divisor * kPsgScale;
}

}  // namespace

u32 GbaAudio::mix_one_sample(u32 slot, bool with_fifos, ChannelTap* tap) {
    if (!master_enable) return 0;  // the channels stand still while the unit is off
    const s32 c[4] = {ch1_step(), ch2_step(), ch3_step(), ch4_step()};
    s32 left_sum = 0;
    s32 right_sum = 0;
    for (int k = 0; k < 4; ++k) {
        if (route[2 * k]) left_sum += c[k];
        if (route[2 * k + 1]) right_sum += c[k];
    }
    const s32 divisor = kPsgDivisor[psg_volume & 3];
    s32 left = psg_side(left_sum, left_volume, divisor);
    s32 right = psg_side(right_sum, right_volume, divisor);
    s8 sample_a = 0;
    s8 sample_b = 0;
    if (with_fifos) {
        sample_a = fifo[0].slots[slot];
        sample_b = fifo[1].slots[slot];
        const s32 a = sample_a * (a_full ? 4 : 2);
        const s32 b = sample_b * (b_full ? 4 : 2);
        left += ((a_left ? a : 0) + (b_left ? b : 0)) * kFifoScale;
        right += ((a_right ? a : 0) + (b_right ? b : 0)) * kFifoScale;
    }
    if (tap != nullptr) {
        for (int k = 0; k < 4; ++k) tap->channels |= u64{static_cast<u16>(static_cast<s16>(c[k]))} << (16 * k);
        tap->fifo_a = sample_a;
        tap->fifo_b = sample_b;
    }
    return pack(clamp_side(left), clamp_side(right));
}

// The live shadow path: the shadow's two outputs take the FIFO samples' place, scaled and
// routed like them, over the low-passed PSG part.
// False while the shadow is not live: the hardware mix plays.
bool GbaAudio::mix_shadow_slot(u32 slot, ChannelTap* tap, u32& word) {
    float shadow_b = 0.0f;
    float shadow_a = 0.0f;
    shadow.render(shadow_view, fifo[0].slots[slot], fifo[1].slots[slot], shadow_b, shadow_a, shadow_message_);
    if (!shadow_message_.empty()) std::fprintf(stderr, "[audio] MP2K shadow DEGRADED: %s\n", shadow_message_.c_str());
    ++shadow_clock;
    ++shadow_armed_samples;
    if (!shadow.initialised || !shadow.synced || !shadow.verifier.live) return false;
    ++shadow_live_samples;
    const u32 psg = mix_one_sample(slot, false, tap);
    const s32 psg_left = psg_low_pass(static_cast<s16>(psg & 0xFFFF), low_pass[0]);
    const s32 psg_right = psg_low_pass(static_cast<s16>(psg >> 16), low_pass[1]);
    const float a = shadow_a * 512.0f * (a_full ? 4.0f : 2.0f);
    const float b = shadow_b * 512.0f * (b_full ? 4.0f : 2.0f);
    const float left = ((a_left ? a : 0.0f) + (b_left ? b : 0.0f)) * static_cast<float>(kFifoScale);
    const float right = ((a_right ? a : 0.0f) + (b_right ? b : 0.0f)) * static_cast<float>(kFifoScale);
    word = pack(clamp_side(psg_left + static_cast<s32>(left)), clamp_side(psg_right + static_cast<s32>(right)));
    return true;
}

void GbaAudio::mix_slot(u32 slot) {
    ChannelTap tap;
    u32 word = 0;
    if (!(shadow_armed && shadow_rate() && mix_shadow_slot(slot, &tap, word))) {
        word = mix_one_sample(slot, true, &tap);
        // Only the shadow path filters the PSG; it restarts the filter when it returns.
        low_pass[0].primed = false;
        low_pass[1].primed = false;
    }
    const StereoFrame frame{static_cast<s16>(word & 0xFFFF), static_cast<s16>(word >> 16)};
    pending_frames_[slot] = frame;
    pending_tags_[slot] = rate_tag();
    CapSample& cap = pending_caps_[slot];
    cap.mono = static_cast<s16>((s32{frame.left} + s32{frame.right}) / 2);
    for (int k = 0; k < 4; ++k) cap.channel[k] = static_cast<s16>(tap.channels >> (16 * k));
    cap.fifo_a = tap.fifo_a;
    cap.fifo_b = tap.fifo_b;
}

s16 GbaAudio::psg_low_pass(s16 sample, PsgLowPass& state) const {
    const s32 rate = kClockHz / static_cast<s32>(sample_period);
    const float x = sample;
    const bool new_rate = rate != state.rate;
    if (new_rate) {
        // Butterworth, cut-off 8 kHz, Q = 1 / sqrt(2).
        const float w = 50265.484f / static_cast<float>(rate);
        const float s = std::sin(w);
        const float c = std::cos(w);
        const float a0 = s / 1.4142135f + 1.0f;
        state.b0 = 0.5f * (1.0f - c) / a0;
        state.b1 = (1.0f - c) / a0;
        state.b2 = state.b0;
        state.a1 = -2.0f * c / a0;
        state.a2 = (1.0f - s / 1.4142135f) / a0;
        state.rate = rate;
    }
    if (new_rate || !state.primed) {
        // Starting from the input as steady state: the first output equals the input.
        state.primed = true;
        state.x1 = state.x2 = state.y1 = state.y2 = x;
    }
    const float y =
        state.b0 * x + state.b1 * state.x1 + state.b2 * state.x2 - state.a1 * state.y1 - state.a2 * state.y2;
    state.x2 = state.x1;
    state.x1 = x;
    state.y2 = state.y1;
    state.y1 = y;
    const float limited = std::clamp(y, -static_cast<float>(kFullScale), static_cast<float>(kFullScale));
    return static_cast<s16>(std::lround(limited));
}

}  // namespace gba
