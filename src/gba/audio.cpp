// The sound unit's register block and lifecycle. Each sound register byte is classified once
// in a constant table; the write path switches over the class with one call per case. All
// bytes but SOUNDCNT_H first mix the samples whose time has passed, so the old register
// state sounds up to the moment of the write.
#include "gba/audio.h"

#include <array>
#include <utility>

#include "common/env.h"

namespace gba {

namespace {

// The range is half open: kEnd is the first offset past the table, which has 0x50 entries.
constexpr u32 kBase = 0x060;
constexpr u32 kEnd = 0x0B0;

// None has to stay first: its value 0 is what the zero-filled table holds for offsets that no
// entry names.
enum class SoundReg : u8 {
    None,
    Sweep,          // SOUND1CNT_L
    Duty1,          // SOUND1CNT_H low
    Envelope1,      // SOUND1CNT_H high
    FreqLow1,       // SOUND1CNT_X low
    FreqHigh1,      // SOUND1CNT_X high
    Duty2,
    Envelope2,
    FreqLow2,
    FreqHigh2,
    WaveControl,    // SOUND3CNT_L
    WaveLength,     // SOUND3CNT_H low
    WaveVolume,     // SOUND3CNT_H high
    FreqLow3,
    FreqHigh3,
    NoiseLength,    // SOUND4CNT_L low
    NoiseEnvelope,  // SOUND4CNT_L high
    NoiseClock,     // SOUND4CNT_H low
    NoiseControl,   // SOUND4CNT_H high
    MasterVolume,   // SOUNDCNT_L low
    Routing,        // SOUNDCNT_L high
    MixVolume,      // SOUNDCNT_H low
    DirectControl,  // SOUNDCNT_H high
    MasterEnable,   // SOUNDCNT_X
    BiasLow,
    BiasHigh,
    WaveRam,
};

// Offsets are absolute I/O offsets and at() takes kBase off. The table is built at compile time,
// so an offset outside the range stops the build.
constexpr std::array<SoundReg, kEnd - kBase> make_sound_table() {
    std::array<SoundReg, kEnd - kBase> t{};
    auto at = [&t](u32 offset, SoundReg r) { t[offset - kBase] = r; };
    at(0x60, SoundReg::Sweep);
    at(0x62, SoundReg::Duty1);
    at(0x63, SoundReg::Envelope1);
    at(0x64, SoundReg::FreqLow1);
    at(0x65, SoundReg::FreqHigh1);
    at(0x68, SoundReg::Duty2);
    at(0x69, SoundReg::Envelope2);
    at(0x6C, SoundReg::FreqLow2);
    at(0x6D, SoundReg::FreqHigh2);
    at(0x70, SoundReg::WaveControl);
    at(0x72, SoundReg::WaveLength);
    at(0x73, SoundReg::WaveVolume);
    at(0x74, SoundReg::FreqLow3);
    at(0x75, SoundReg::FreqHigh3);
    at(0x78, SoundReg::NoiseLength);
    at(0x79, SoundReg::NoiseEnvelope);
    at(0x7C, SoundReg::NoiseClock);
    at(0x7D, SoundReg::NoiseControl);
    at(0x80, SoundReg::MasterVolume);
    at(0x81, SoundReg::Routing);
    at(0x82, SoundReg::MixVolume);
    at(0x83, SoundReg::DirectControl);
    at(0x84, SoundReg::MasterEnable);
    at(0x88, SoundReg::BiasLow);
    at(0x89, SoundReg::BiasHigh);
    for (u32 o = 0x90; o <= 0x9F; ++o) at(o, SoundReg::WaveRam);
    // 0xA0-0xA7 stay None: direct sound takes whole words only.
    return t;
}

constexpr auto kSoundRegs = make_sound_table();

// The range test comes before the subtraction, since an offset below kBase would wrap to a huge
// unsigned index.
SoundReg classify(u32 offset) { return offset >= kBase && offset < kEnd ? kSoundRegs[offset - kBase] : SoundReg::None; }

bool bit(u8 value, int n) { return ((value >> n) & 1) != 0; }

// Shared by channels 1, 2 and 4. It stores only the settings and leaves the running volume and the
// envelope counter alone. 0xF3 gives initial volume 15, decreasing, step 3.
template <typename Channel>
void set_envelope(Channel& ch, u8 value) {
    ch.env_step = value & 7;
    ch.env_increase = (value >> 3) & 1;
    ch.env_initial = value >> 4;
}

// The length is kept as the ticks left, not as written: 0 gives 64 and 63 gives 1, so it is never
// stored as 0.
template <typename Channel>
void set_length_and_duty(Channel& ch, u8 value) {
    ch.length = static_cast<u8>(64 - (value & 0x3F));
    ch.duty = value >> 6;
}

// Keeps bits 8-10 and replaces the rest: 0x5A3 with 0x10 written becomes 0x510.
void set_freq_low(u16& frequency, u8 value) { frequency = static_cast<u16>((frequency & 0x700) | value); }

// The high control byte of a channel: length enable, and the trigger bit (returned).
template <typename Channel>
bool set_length_enable(Channel& ch, u8 value) {
    ch.length_enable = (value >> 6) & 1;
    return bit(value, 7);
}

// Frequency bits 8-10 with the length enable and the trigger bit (returned).
template <typename Channel>
bool set_freq_high(Channel& ch, u8 value) {
    // The low byte stays from the earlier write: 0x0A3 with 0x85 written becomes 0x5A3, and bit 7
    // asks for a trigger.
    ch.frequency = static_cast<u16>((ch.frequency & 0xFF) | ((value & 7u) << 8));
    return set_length_enable(ch, value);
}

void set_sweep(GbaAudio::ToneChannel& ch, u8 value) {
    ch.sweep_shift = value & 7;
    ch.sweep_decrease = (value >> 3) & 1;
    ch.sweep_time = (value >> 4) & 7;
}

// Clearing the DAC bit stops the channel at once, but setting it does not start it here. The bank
// bit also decides which half of wave_ram guest accesses reach, as they go to the other bank.
void set_wave_control(GbaAudio::WaveChannel& ch, u8 value) {
    ch.two_banks = (value >> 5) & 1;
    ch.bank = (value >> 6) & 1;
    ch.dac_enable = (value >> 7) & 1;
    if (ch.dac_enable == 0) ch.active = 0;
}

void set_wave_volume(GbaAudio::WaveChannel& ch, u8 value) {
    ch.volume_code = (value >> 5) & 3;
    ch.force75 = (value >> 7) & 1;
}

// 0x5B gives ratio 3, the seven-bit mode on and shift 5.
void set_noise_clock(GbaAudio::NoiseChannel& ch, u8 value) {
    ch.divide_ratio = value & 7;
    ch.seven_bit = (value >> 3) & 1;
    ch.shift_clock = value >> 4;
}

void set_master_volume(GbaAudio& a, u8 value) {
    a.right_volume = value & 7;
    a.left_volume = (value >> 4) & 7;
}

// The low nibble holds the right flags and the high nibble the left ones, interleaved here by
// channel: 0x21 sets route[1] (channel 1 right) and route[2] (channel 2 left).
void set_routing(GbaAudio& a, u8 value) {
    for (int k = 0; k < 4; ++k) {
        a.route[2 * k + 1] = bit(value, k);
        a.route[2 * k] = bit(value, 4 + k);
    }
}

void set_mix_volume(GbaAudio& a, u8 value) {
    a.psg_volume = value & 3;
    a.a_full = bit(value, 2);
    a.b_full = bit(value, 3);
}

}  // namespace

// Turning the unit off stops every channel and resets the registers 0x60-0x81 as a zero
// written to each would set them (no trigger fires: bit 7 of a zero is clear).
void GbaAudio::set_master_enable(u8 value) {
    master_enable = bit(value, 7);
    if (master_enable) return;
    // Goes through write_register because write_io8 would refuse these offsets now that
    // master_enable is false. The loop ends before 0x82, so SOUNDCNT_H, the bias and wave RAM keep
    // their values.
    for (u32 offset = kBase; offset < kFirstOpenOffset; ++offset) write_register(offset, 0);
    // The zeros above clear only ch3.active, through its DAC bit; the other channels have to be
    // stopped here.
    ch1.active = ch2.active = ch3.active = ch4.active = 0;
}

// Mixes first because the steps advance the channels' timers, and the active flags must be those
// of the current time. Channels 1 and 4 playing give 9.
u8 GbaAudio::channel_status() {
    sample_until_current_time();
    return static_cast<u8>((ch1.active != 0 ? 1 : 0) | (ch2.active != 0 ? 2 : 0) | (ch3.active != 0 ? 4 : 0) |
                           (ch4.active != 0 ? 8 : 0));
}

// The delegated constructor has already sized the output ring and run reset(); only the capture
// ring is added.
GbaAudio::GbaAudio() : GbaAudio(RecordCheck{}) { capture_.resize(kCaptureFrames); }

GbaAudio::GbaAudio(RecordCheck)
    : ring_frames_(kRingFrames), ring_tags_(kRingFrames), fifo_trace_on_(env_switch_on("VANTLE_AUDIO_FIFO_TRACE")) {
    shadow_message_.reserve(160);
    reset();
}

GbaAudio::GbaAudio(Storage kept)
    : ring_frames_(std::move(kept.ring_frames)),
      ring_tags_(std::move(kept.ring_tags)),
      capture_(std::move(kept.capture)),
      fifo_trace_on_(env_switch_on("VANTLE_AUDIO_FIFO_TRACE")) {
    ring_frames_.resize(kRingFrames);  // reset() clears it
    // reset() does not touch the tags, so the old ones are cleared here. Sizing all three vectors
    // again also lets the storage come from a unit that had no capture ring.
    ring_tags_.assign(kRingFrames, 0);
    capture_.resize(kCaptureFrames);
    shadow_message_.reserve(160);
    reset();
}

GbaAudio::Storage GbaAudio::give_up_storage() {
    return {std::move(ring_frames_), std::move(ring_tags_), std::move(capture_)};
}

void GbaAudio::reset() {
    ch1 = {};
    ch2 = {};
    // Has to follow the = {} lines, which leave the duty and the length at 0.
    ch1.duty = ch2.duty = 2;
    ch1.length = ch2.length = 64;
    ch3 = {};
    ch3.length = 256;
    ch4 = {};
    ch4.length = 64;
    // All 15 bits set: a feedback shift register that holds only zeros would never leave that
    // state.
    ch4.lfsr = 0x7FFF;
    for (u8& b : wave_ram) b = 0;
    master_enable = false;
    left_volume = right_volume = 7;
    for (bool& r : route) r = false;
    psg_volume = 1;
    fifo_reset(0);
    fifo_reset(1);
    a_left = a_right = a_timer = a_full = false;
    b_left = b_right = b_timer = b_full = false;
    // soundbias and sample_period must agree: rate bits 0 mean 512 cycles per sample.
    soundbias = 0x200;
    sample_period = 512;
    // A full event: the first tick completes it at once.
    cycle_position = kEventCycles;
    pending_count_ = 0;
    for (StereoFrame& f : pending_frames_) f = {};
    for (u8& t : pending_tags_) t = 0;
    for (StereoFrame& f : ring_frames_) f = {};
    // Equal positions mean an empty ring, so tags left in ring_tags_ are not read as waiting
    // frames.
    ring_write_ = ring_read_ = frame_counter_ = 0;
    trace_write_ = trace_count_ = 0;
    low_pass[0] = {};
    low_pass[1] = {};
}

// Use this rather than setting soundbias directly, as it keeps the period in step with bits 14-15.
// 0x4200 gives 256 cycles (65,536 Hz); the highest rate gives 64, which fills an event of 1024
// cycles with exactly kMaxSlots samples.
void GbaAudio::update_soundbias(u16 value) {
    soundbias = value;
    sample_period = 512u >> (value >> 14);
}

void GbaAudio::write_io8(u32 offset, u8 value) {
    const SoundReg r = classify(offset);
    // Ignored writes return before any mixing. SOUNDCNT_X lies above kFirstOpenOffset, so it is
    // accepted while the unit is off; otherwise the unit could not be turned on again.
    if (r == SoundReg::None || !accepts_write(offset)) return;
    if (r != SoundReg::MixVolume && r != SoundReg::DirectControl) sample_until_current_time();
    write_register(offset, value);
}

// Stores the value without the on/off test and without mixing; write_io8 does both beforehand.
// Frequency and length enable are set before a trigger runs, so the trigger sees the new values.
void GbaAudio::write_register(u32 offset, u8 value) {
    switch (classify(offset)) {
        case SoundReg::Sweep: set_sweep(ch1, value); return;
        case SoundReg::Duty1: set_length_and_duty(ch1, value); return;
        case SoundReg::Envelope1: set_envelope(ch1, value); return;
        case SoundReg::FreqLow1: set_freq_low(ch1.frequency, value); return;
        case SoundReg::FreqHigh1: if (set_freq_high(ch1, value)) ch1_trigger(); return;
        case SoundReg::Duty2: set_length_and_duty(ch2, value); return;
        case SoundReg::Envelope2: set_envelope(ch2, value); return;
        case SoundReg::FreqLow2: set_freq_low(ch2.frequency, value); return;
        case SoundReg::FreqHigh2: if (set_freq_high(ch2, value)) ch2_trigger(); return;
        case SoundReg::WaveControl: set_wave_control(ch3, value); return;
        // 0 gives 256, which needs the 16-bit field, and 255 gives 1.
        case SoundReg::WaveLength: ch3.length = static_cast<u16>(256 - value); return;
        case SoundReg::WaveVolume: set_wave_volume(ch3, value); return;
        case SoundReg::FreqLow3: set_freq_low(ch3.frequency, value); return;
        case SoundReg::FreqHigh3: if (set_freq_high(ch3, value)) ch3_trigger(); return;
        case SoundReg::NoiseLength: ch4.length = static_cast<u8>(64 - (value & 0x3F)); return;
        case SoundReg::NoiseEnvelope: set_envelope(ch4, value); return;
        case SoundReg::NoiseClock: set_noise_clock(ch4, value); return;
        case SoundReg::NoiseControl: if (set_length_enable(ch4, value)) ch4_trigger(); return;
        case SoundReg::MasterVolume: set_master_volume(*this, value); return;
        case SoundReg::Routing: set_routing(*this, value); return;
        case SoundReg::MixVolume: set_mix_volume(*this, value); return;
        case SoundReg::DirectControl: write_soundcnt_h_high(value); return;
        // Switching off calls back into write_register, but only for offsets below 0x82, so it
        // cannot reach this case again.
        case SoundReg::MasterEnable: set_master_enable(value); return;
        // The rate bits sit in the high byte, so this write leaves the sample period as it was.
        case SoundReg::BiasLow: update_soundbias(static_cast<u16>((soundbias & 0xFF00) | value)); return;
        case SoundReg::BiasHigh: update_soundbias(static_cast<u16>((soundbias & 0x00FF) | (value << 8))); return;
        // The guest fills the bank that is not playing.
        case SoundReg::WaveRam: wave_ram[(offset - 0x90) + (ch3.bank == 0 ? 16 : 0)] = value; return;
        case SoundReg::None: return;
    }
}

// Bits 3 and 7 are commands: they empty a queue and are not stored. 0x0B sends FIFO A to both
// sides on timer 0 and clears its queue; the zero upper nibble takes FIFO B off both sides.
void GbaAudio::write_soundcnt_h_high(u8 value) {
    a_right = bit(value, 0);
    a_left = bit(value, 1);
    a_timer = bit(value, 2);
    if (bit(value, 3)) fifo_clear_queue(0);
    b_right = bit(value, 4);
    b_left = bit(value, 5);
    b_timer = bit(value, 6);
    if (bit(value, 7)) fifo_clear_queue(1);
}

// The low byte must go first, since the high byte may trigger the channel: 0x8523 at 0x64 stores
// 0x23, then makes the frequency 0x523 and triggers channel 1 with it.
void GbaAudio::write_io16(u32 offset, u16 value) {
    write_io8(offset, static_cast<u8>(value));
    write_io8(offset + 1, static_cast<u8>(value >> 8));
}

void GbaAudio::write_io32(u32 offset, u32 value) {
    // Only a whole word at exactly these offsets reaches a FIFO. Narrower writes there end in
    // write_io8, where the table has None for them.
    if (offset == 0xA0 || offset == 0xA4) {
        fifo_push_word(offset == 0xA0 ? 0 : 1, value);
        return;
    }
    // Lowest byte first, for the same reason as in write_io16. Each byte is checked by itself:
    // with the unit off, a word at 0x80 loses its two lower bytes while the two for SOUNDCNT_H
    // take effect.
    for (u32 k = 0; k < 4; ++k) write_io8(offset + k, static_cast<u8>(value >> (8 * k)));
}

}  // namespace gba
