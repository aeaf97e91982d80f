// The four tone and noise channels. They are not clocked per cycle: each call of a step
// function is one output sample, so frequency timers advance by one sample period and the
// envelope, length and sweep clocks count output samples (R / 64, R / 256 and R / 128 per
// unit at the sample rate R).
#include "gba/audio.h"

namespace gba {

namespace {

constexpr u8 kDutyPatterns[32] = {
    0, 0, 0, 0, 0, 0, 0, 1,  // 12.5 %
    1, 0, 0, 0, 0, 0, 0, 1,  // 25 %
    1, 0, 0, 0, 0, 1, 1, 1,  // 50 %
    0, 1, 1, 1, 1, 1, 1, 0,  // 75 %
};

constexpr u32 kNoiseDiv[8] = {8, 16, 32, 48, 64, 80, 96, 112};

// Counts one output sample toward `limit`; true when the limit is reached (the counter then
// starts again from 0).
bool count_to(u32& counter, u32 limit) {
    if (counter + 1 < limit) {
        ++counter;
        return false;
    }
    counter = 0;
    return true;
}

template <typename Channel>
void step_envelope(Channel& ch, u32 rate) {
    if (ch.env_step == 0 || !count_to(ch.env_counter, (rate >> 6) * ch.env_step)) return;
    if (ch.env_increase != 0) {
        if (ch.volume < 15) ++ch.volume;
    } else if (ch.volume > 0) {
        --ch.volume;
    }
}

// True when the length counter ran out at this sample and stopped the channel.
template <typename Channel>
bool step_length(Channel& ch, u32 rate) {
    if (ch.length_enable == 0 || !count_to(ch.length_ticks, rate >> 8)) return false;
    if (ch.length == 0 || --ch.length != 0) return false;
    ch.active = 0;
    return true;
}

// Restart of a square or noise channel. A DAC given initial volume 0 with a falling
// envelope is off, so the channel stays silent.
template <typename Channel>
void restart_enveloped(Channel& ch) {
    ch.active = 1;
    if (ch.length == 0) ch.length = 64;
    ch.freq_timer = 0;
    ch.env_counter = 0;
    ch.length_ticks = 0;
    ch.volume = ch.env_initial;
    if (ch.env_initial == 0 && ch.env_increase == 0) ch.active = 0;
}

void restart_tone(GbaAudio::ToneChannel& ch) {
    restart_enveloped(ch);
    ch.duty_pos = 0;
    ch.sweep_counter = 0;
}

void advance_duty(GbaAudio::ToneChannel& ch, u32 period) {
    const u32 step = (2048u - ch.frequency) * 16u;
    ch.freq_timer += period;
    if (ch.freq_timer < step) return;
    ch.duty_pos = static_cast<u8>((ch.duty_pos + ch.freq_timer / step) & 7);
    ch.freq_timer %= step;
}

s32 tone_output(const GbaAudio::ToneChannel& ch) {
    const s32 volume = ch.volume;
    return kDutyPatterns[ch.duty * 8 + ch.duty_pos] != 0 ? volume : -volume;
}

// True when the sweep pushed the frequency past 2047 and stopped the channel.
bool step_sweep(GbaAudio::ToneChannel& ch, u32 rate) {
    if (ch.sweep_time == 0 || !count_to(ch.sweep_counter, ch.sweep_time * (rate >> 7))) return false;
    const u32 delta = ch.frequency >> ch.sweep_shift;
    if (ch.sweep_decrease != 0) {
        if (ch.frequency >= delta) ch.frequency = static_cast<u16>(ch.frequency - delta);
        return false;
    }
    if (ch.frequency + delta > 2047) {
        ch.active = 0;
        return true;
    }
    ch.frequency = static_cast<u16>(ch.frequency + delta);
    return false;
}

}  // namespace

void GbaAudio::ch1_trigger() { restart_tone(ch1); }
void GbaAudio::ch2_trigger() { restart_tone(ch2); }

void GbaAudio::ch3_trigger() {
    if (ch3.dac_enable == 0) {
        ch3.active = 0;
        return;
    }
    ch3.active = 1;
    if (ch3.length == 0) ch3.length = 256;
    ch3.freq_timer = 0;
    ch3.position = 0;
    ch3.length_ticks = 0;
}

void GbaAudio::ch4_trigger() {
    restart_enveloped(ch4);
    ch4.lfsr = 0x7FFF;
}

s32 GbaAudio::ch1_step() {
    if (ch1.active == 0) return 0;
    const u32 rate = static_cast<u32>(kClockHz) / sample_period;
    advance_duty(ch1, sample_period);
    step_envelope(ch1, rate);
    const bool length_out = step_length(ch1, rate);
    const bool swept_out = step_sweep(ch1, rate);
    return length_out || swept_out ? 0 : tone_output(ch1);
}

s32 GbaAudio::ch2_step() {
    if (ch2.active == 0) return 0;
    const u32 rate = static_cast<u32>(kClockHz) / sample_period;
    advance_duty(ch2, sample_period);
    step_envelope(ch2, rate);
    return step_length(ch2, rate) ? 0 : tone_output(ch2);
}

s32 GbaAudio::ch3_step() {
    if (ch3.active == 0 || ch3.dac_enable == 0) return 0;
    const u32 rate = static_cast<u32>(kClockHz) / sample_period;
    const u32 step = (2048u - ch3.frequency) * 8u;
    const u32 positions = ch3.two_banks != 0 ? 64 : 32;
    ch3.freq_timer += sample_period;
    if (ch3.freq_timer >= step) {
        ch3.position = static_cast<u8>((ch3.position + ch3.freq_timer / step) % positions);
        ch3.freq_timer %= step;
    }
    if (step_length(ch3, rate)) return 0;
    const u32 index = ch3.bank * 32u + ch3.position;
    const u8 byte = wave_ram[(index >> 1) & 31];
    const s32 nibble = (index & 1) != 0 ? (byte & 0xF) : (byte >> 4);
    const s32 value = nibble * 2 - 15;
    if (ch3.force75 != 0) return value * 3 / 4;
    switch (ch3.volume_code) {
        case 1: return value;
        case 2: return value / 2;
        case 3: return value / 4;
        default: return 0;
    }
}

s32 GbaAudio::ch4_step() {
    if (ch4.active == 0) return 0;
    const u32 rate = static_cast<u32>(kClockHz) / sample_period;
    const u32 period = (kNoiseDiv[ch4.divide_ratio] << ch4.shift_clock) << 2;
    ch4.freq_timer += sample_period;
    u32 reg = ch4.lfsr;
    while (ch4.freq_timer >= period) {
        ch4.freq_timer -= period;
        const u32 out = (reg ^ (reg >> 1)) & 1;
        reg = (reg >> 1) | (out << 14);
        if (ch4.seven_bit != 0) reg = (reg & ~0x40u) | (out << 6);
    }
    ch4.lfsr = static_cast<u16>(reg);
    step_envelope(ch4, rate);
    if (step_length(ch4, rate)) return 0;
    const s32 volume = ch4.volume;
    return (ch4.lfsr & 1) != 0 ? -volume : volume;
}

}  // namespace gba
