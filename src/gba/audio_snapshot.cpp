// The sound record (save-state section "AUD0"), 65,926 bytes, little-endian, zero bytes as pads:
//   0      channel 1: active, duty, length, length_enable, env_initial, env_increase, env_step,
//          volume (u8 each) | 8 frequency u16 | 10 pad 2 | 12 freq_timer u32 | 16 duty_pos u8
//          17 pad 3 | 20 env_counter u32 | 24 length_ticks u32 | 28 sweep_shift, sweep_decrease,
//          sweep_time (u8 each) | 31 pad 1 | 32 sweep_counter u32                     (36 bytes)
//   36     channel 2: the first 28 bytes of the channel 1 layout
//   64     channel 3: active, dac_enable, two_banks, bank u8 | 4 length u16 | 6 length_enable,
//          volume_code, force75 u8 | 9 pad 1 | 10 frequency u16 | 12 freq_timer u32
//          16 position u8 | 17 pad 3 | 20 length_ticks u32                            (24 bytes)
//   88     channel 4: active, length, length_enable, env_initial, env_increase, env_step,
//          volume, divide_ratio, seven_bit, shift_clock u8 | 10 lfsr u16 | 12 freq_timer u32
//          16 env_counter u32 | 20 length_ticks u32                                   (24 bytes)
//   112    wave RAM 32 bytes | 144 master_enable u8 | 145 left_volume u8 | 146 right_volume u8
//   147    route 8 x u8 | 155 psg_volume u8
//   156    FIFO A, 216 FIFO B: words 8 x u32 | 32 write_index, read_index, count u8 | 35 pad 1
//          36 current u32 | 40 bytes_left u8 | 41 slots 16 x s8 | 57 pad 3             (60 bytes)
//   276    a_left, a_right, a_timer, a_full, b_left, b_right, b_timer, b_full u8
//   284    soundbias u16 | 286 sample_period u32 | 290 cycle_position u32
//   294    ring length u32 (16,384) | 298 ring frames 16,384 x (left s16, right s16)
//   65834  ring write u64 | 65842 ring read u64 | 65850 frame counter u64
//   65858  pending frames 16 x (left s16, right s16) | 65922 pending count u32
// Not recorded: the MP2K shadow mixer, the capture ring, the FIFO trace and the PSG filters.
// Frames that come back from a record carry rate tag 0, so the block drains skip them.
//
// The whole record is checked before any of it is applied; a record that fails clears the
// reader's flag and leaves the unit as it was. Besides the consistency rules (ring length and
// indices, pending count, volumes, sample period for SOUNDBIAS, cycle position), every value
// that indexes a table or sets a shift must lie in its range.
#include <bit>
#include <cstring>

#include "common/snapshot_stream.h"
#include "gba/audio.h"

namespace gba {

namespace {

using vantle::debug::SnapshotReader;
using vantle::debug::SnapshotWriter;

constexpr std::size_t kRingAt = 298;
constexpr std::size_t kRingBytes = GbaAudio::kRingFrames * sizeof(GbaAudio::StereoFrame);
static_assert(std::endian::native == std::endian::little, "ring frames are copied as they stand");
constexpr std::size_t kTailBytes = 8 + 8 + 8 + GbaAudio::kMaxSlots * 4 + 4;

void pad(SnapshotWriter& w, int count) {
    for (int k = 0; k < count; ++k) w.u8(0);
}

void skip(SnapshotReader& r, int count) {
    for (int k = 0; k < count; ++k) r.u8();
}

// Channels 1 and 2 share the first 28 bytes; channel 1 adds its sweep.
template <typename Stream, typename Channel>
void tone_block(Stream& s, Channel& c, bool with_sweep) {
    s.byte(c.active);
    s.byte(c.duty);
    s.byte(c.length);
    s.byte(c.length_enable);
    s.byte(c.env_initial);
    s.byte(c.env_increase);
    s.byte(c.env_step);
    s.byte(c.volume);
    s.half(c.frequency);
    s.pad(2);
    s.word(c.freq_timer);
    s.byte(c.duty_pos);
    s.pad(3);
    s.word(c.env_counter);
    s.word(c.length_ticks);
    if (!with_sweep) return;
    s.byte(c.sweep_shift);
    s.byte(c.sweep_decrease);
    s.byte(c.sweep_time);
    s.pad(1);
    s.word(c.sweep_counter);
}

template <typename Stream, typename Channel>
void wave_block(Stream& s, Channel& c) {
    s.byte(c.active);
    s.byte(c.dac_enable);
    s.byte(c.two_banks);
    s.byte(c.bank);
    s.half(c.length);
    s.byte(c.length_enable);
    s.byte(c.volume_code);
    s.byte(c.force75);
    s.pad(1);
    s.half(c.frequency);
    s.word(c.freq_timer);
    s.byte(c.position);
    s.pad(3);
    s.word(c.length_ticks);
}

template <typename Stream, typename Channel>
void noise_block(Stream& s, Channel& c) {
    s.byte(c.active);
    s.byte(c.length);
    s.byte(c.length_enable);
    s.byte(c.env_initial);
    s.byte(c.env_increase);
    s.byte(c.env_step);
    s.byte(c.volume);
    s.byte(c.divide_ratio);
    s.byte(c.seven_bit);
    s.byte(c.shift_clock);
    s.half(c.lfsr);
    s.word(c.freq_timer);
    s.word(c.env_counter);
    s.word(c.length_ticks);
}

template <typename Stream, typename Fifo>
void fifo_block(Stream& s, Fifo& f) {
    for (auto& word : f.words) s.word(word);
    s.byte(f.write_index);
    s.byte(f.read_index);
    s.byte(f.count);
    s.pad(1);
    s.word(f.current);
    s.byte(f.bytes_left);
    for (auto& slot : f.slots) s.byte(slot);
    s.pad(3);
}

// The block layouts above, written once for both directions.
struct Out {
    SnapshotWriter& w;
    void byte(u8 v) { w.u8(v); }
    void byte(s8 v) { w.u8(static_cast<u8>(v)); }
    void half(u16 v) { w.u16(v); }
    void word(u32 v) { w.u32(v); }
    void pad(int n) { gba::pad(w, n); }
};

struct In {
    SnapshotReader& r;
    void byte(u8& v) { v = r.u8(); }
    void byte(s8& v) { v = static_cast<s8>(r.u8()); }
    void half(u16& v) { v = r.u16(); }
    void word(u32& v) { v = r.u32(); }
    void pad(int n) { skip(r, n); }
};

// The unit's guest-visible registers and sample timing: everything before the ring.
struct Head {
    GbaAudio::ToneChannel ch1, ch2;
    GbaAudio::WaveChannel ch3;
    GbaAudio::NoiseChannel ch4;
    u8 wave_ram[32];
    bool master_enable;
    u8 left_volume, right_volume;
    bool route[8];
    u8 psg_volume;
    GbaAudio::DirectFifo fifo[2];
    bool direct[8];  // A left, A right, A timer, A full, then B
    u16 soundbias;
    u32 sample_period;
    u32 cycle_position;
    u32 ring_length;
};

bool tone_valid(const GbaAudio::ToneChannel& c) { return c.duty <= 3 && c.duty_pos <= 7 && c.sweep_shift <= 7; }

bool fifo_valid(const GbaAudio::DirectFifo& f) {
    return f.write_index <= 7 && f.read_index <= 7 && f.count <= 8 && f.bytes_left <= 4;
}

bool head_valid(const Head& h) {
    return h.ring_length == GbaAudio::kRingFrames && h.left_volume <= 7 && h.right_volume <= 7 &&
           h.psg_volume <= 3 && h.sample_period == (512u >> (h.soundbias >> 14)) &&
           h.cycle_position <= GbaAudio::kEventCycles && tone_valid(h.ch1) && tone_valid(h.ch2) &&
           h.ch3.bank <= 1 && h.ch3.position <= 63 && h.ch4.divide_ratio <= 7 && h.ch4.shift_clock <= 15 &&
           fifo_valid(h.fifo[0]) && fifo_valid(h.fifo[1]);
}

}  // namespace

void GbaAudio::serialize(SnapshotWriter& w) const {
    Out out{w};
    tone_block(out, ch1, true);
    tone_block(out, ch2, false);
    wave_block(out, ch3);
    noise_block(out, ch4);
    w.bytes(wave_ram, sizeof wave_ram);
    w.u8(master_enable ? 1 : 0);
    w.u8(left_volume);
    w.u8(right_volume);
    for (bool flag : route) w.u8(flag ? 1 : 0);
    w.u8(psg_volume);
    fifo_block(out, fifo[0]);
    fifo_block(out, fifo[1]);
    for (bool flag : {a_left, a_right, a_timer, a_full, b_left, b_right, b_timer, b_full}) w.u8(flag ? 1 : 0);
    w.u16(soundbias);
    w.u32(sample_period);
    w.u32(cycle_position);
    w.u32(kRingFrames);
    // Frames are (left s16, right s16) words, already little-endian on the host.
    w.bytes(ring_frames_.data(), kRingBytes);
    w.u64(ring_write_);
    w.u64(ring_read_);
    w.u64(frame_counter_);
    for (const StereoFrame& f : pending_frames_) {
        w.u16(static_cast<u16>(f.left));
        w.u16(static_cast<u16>(f.right));
    }
    w.u32(pending_count_);
}

void GbaAudio::deserialize(SnapshotReader& r) {
    if (!r.ok || r.remaining() < kRingAt + kRingBytes + kTailBytes) {
        r.ok = false;
        return;
    }
    Head h{};
    In in{r};
    tone_block(in, h.ch1, true);
    tone_block(in, h.ch2, false);
    wave_block(in, h.ch3);
    noise_block(in, h.ch4);
    r.bytes(h.wave_ram, sizeof h.wave_ram);
    h.master_enable = r.u8() != 0;
    h.left_volume = r.u8();
    h.right_volume = r.u8();
    for (bool& flag : h.route) flag = r.u8() != 0;
    h.psg_volume = r.u8();
    fifo_block(in, h.fifo[0]);
    fifo_block(in, h.fifo[1]);
    for (bool& flag : h.direct) flag = r.u8() != 0;
    h.soundbias = r.u16();
    h.sample_period = r.u32();
    h.cycle_position = r.u32();
    h.ring_length = r.u32();

    SnapshotReader tail(r.cur + kRingBytes, r.end);
    const u64 write = tail.u64();
    const u64 read = tail.u64();
    const u64 frames = tail.u64();
    StereoFrame pending[kMaxSlots];
    for (StereoFrame& f : pending) {
        f.left = static_cast<s16>(tail.u16());
        f.right = static_cast<s16>(tail.u16());
    }
    const u32 count = tail.u32();
    if (!r.ok || !tail.ok || !head_valid(h) || write >= kRingFrames || read >= kRingFrames || count > kMaxSlots) {
        r.ok = false;
        return;
    }

    ch1 = h.ch1;
    ch2 = h.ch2;
    ch3 = h.ch3;
    ch4 = h.ch4;
    std::memcpy(wave_ram, h.wave_ram, sizeof wave_ram);
    master_enable = h.master_enable;
    left_volume = h.left_volume;
    right_volume = h.right_volume;
    std::memcpy(route, h.route, sizeof route);
    psg_volume = h.psg_volume;
    fifo[0] = h.fifo[0];
    fifo[1] = h.fifo[1];
    bool* const direct[8] = {&a_left, &a_right, &a_timer, &a_full, &b_left, &b_right, &b_timer, &b_full};
    for (int k = 0; k < 8; ++k) *direct[k] = h.direct[k];
    soundbias = h.soundbias;
    sample_period = h.sample_period;
    cycle_position = h.cycle_position;
    ring_frames_.assign(kRingFrames, StereoFrame{});
    ring_tags_.assign(kRingFrames, 0);
    r.bytes(ring_frames_.data(), kRingBytes);
    r.cur = tail.cur;
    ring_write_ = write;
    ring_read_ = read;
    frame_counter_ = frames;
    std::memcpy(pending_frames_, pending, sizeof pending_frames_);
    std::memset(pending_tags_, 0, sizeof pending_tags_);
    pending_count_ = count;
}

}  // namespace gba
