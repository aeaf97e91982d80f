// The console's sound unit: the register block at I/O offsets 0x60-0xAF, the two square
// channels, the wave and noise channels, the two direct-sound FIFOs clocked by timer
// overflows, and the hardware mixer that turns each sample slot into a rate-tagged stereo
// frame in the output ring. A plain member of the bus; the I/O block routes register writes
// and timer overflows to it, the device scheduler ticks it, the host drains its frames.
// Emulation thread only.
#pragma once

#include <string>
#include <vector>

#include "common/snapshot_stream.h"
#include "common/types.h"
#include "gba/mod_mixer.h"
#include "gba/mp2k.h"

namespace gba {

class GbaAudio {
public:
    // One output frame: s16 left in the low half of the word, s16 right in the high half.
    struct StereoFrame {
        s16 left = 0;
        s16 right = 0;
    };

    // Square channel (1 and 2; the sweep fields belong to channel 1 only).
    struct ToneChannel {
        u8 active = 0;
        u8 duty = 0;  // 0-3
        u8 length = 0;  // 64 minus the written length
        u8 length_enable = 0;
        u8 env_initial = 0;  // 0-15
        u8 env_increase = 0;
        u8 env_step = 0;  // 0-7, 0 = envelope off
        u8 volume = 0;  // 0-15
        u16 frequency = 0;  // 11 bits
        u32 freq_timer = 0;  // cycles toward the next duty step
        u8 duty_pos = 0;  // 0-7
        u32 env_counter = 0;  // output samples since the last envelope step
        u32 length_ticks = 0;  // output samples since the last length tick
        u8 sweep_shift = 0;
        u8 sweep_decrease = 0;
        u8 sweep_time = 0;
        u32 sweep_counter = 0;
    };

    struct WaveChannel {
        u8 active = 0;
        u8 dac_enable = 0;
        u8 two_banks = 0;
        u8 bank = 0;
        u16 length = 0;  // 256 minus the written length
        u8 length_enable = 0;
        u8 volume_code = 0;  // 0-3
        u8 force75 = 0;
        u16 frequency = 0;
        u32 freq_timer = 0;
        u8 position = 0;  // 0-31, 0-63 with two banks
        u32 length_ticks = 0;
    };

    struct NoiseChannel {
        u8 active = 0;
        u8 length = 0;
        u8 length_enable = 0;
        u8 env_initial = 0;
        u8 env_increase = 0;
        u8 env_step = 0;
        u8 volume = 0;
        u8 divide_ratio = 0;  // r, 0-7
        u8 seven_bit = 0;
        u8 shift_clock = 0;  // s, 0-15
        u16 lfsr = 0;  // 15 bits
        u32 freq_timer = 0;
        u32 env_counter = 0;
        u32 length_ticks = 0;
    };

    // A direct-sound FIFO: eight queued words, the word being played and the sample byte that
    // each slot of the current sample event uses.
    struct DirectFifo {
        u32 words[8] = {};
        u8 write_index = 0;
        u8 read_index = 0;
        u8 count = 0;  // 0-8
        u32 current = 0;  // shifted right by 8 after each byte
        u8 bytes_left = 0;  // 0-4
        s8 slots[16] = {};
    };

    // What one mix reports for the capture ring.
    struct ChannelTap {
        u64 channels = 0;  // channel k's output (s16) in bits 16k..16k+15
        s16 fifo_a = 0;
        s16 fifo_b = 0;
    };

    struct CapSample {
        s16 mono = 0;
        s16 channel[4] = {};
        s16 fifo_a = 0;
        s16 fifo_b = 0;
    };

    // Second-order low-pass over the PSG part of one side.
    struct PsgLowPass {
        s32 rate = 0;  // the rate the coefficients were made for, 0 = none
        float b0 = 0, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
        float x1 = 0, x2 = 0, y1 = 0, y2 = 0;
        bool primed = false;
    };

    struct FifoTraceEntry {
        u64 frame = 0;
        u8 fifo = 0;
        u32 cycles_left = 0;
        u32 first_slot = 0;
        u32 slots = 0;
        u8 count = 0;
        u8 bytes_left = 0;
        s8 sample = 0;
    };

    struct FifoDebugState {
        u8 write_index = 0;
        u8 read_index = 0;
        u8 count = 0;
        u32 current = 0;
        u8 bytes_left = 0;
        s8 slots[16] = {};
    };

    static constexpr u32 kEventCycles = 1024;  // one sample event groups up to 16 slots
    static constexpr u32 kMaxSlots = 16;
    static constexpr u32 kRingFrames = 0x4000;
    static constexpr u32 kCaptureFrames = 0x40000;
    static constexpr u32 kTraceEntries = 0x400;
    static constexpr s32 kClockHz = 16'777'216;
    static constexpr u32 kFirstOpenOffset = 0x82;  // SOUNDCNT_H on: writable with the unit off

    // Guest-visible state, in register order.
    ToneChannel ch1;
    ToneChannel ch2;
    WaveChannel ch3;
    u8 wave_ram[32] = {};  // bank 0 = bytes 0-15, bank 1 = bytes 16-31; high nibble first
    NoiseChannel ch4;
    bool master_enable = false;
    u8 left_volume = 7;
    u8 right_volume = 7;
    // Channel k's left flag at [2k], its right flag at [2k + 1].
    bool route[8] = {};
    u8 psg_volume = 1;  // 0 = 25 %, 1 = 50 %, 2 = 100 %, 3 = muted
    DirectFifo fifo[2];  // A, B
    bool a_left = false, a_right = false, a_timer = false, a_full = false;
    bool b_left = false, b_right = false, b_timer = false, b_full = false;
    u16 soundbias = 0x200;
    u32 sample_period = 512;  // cycles per output sample
    u32 cycle_position = kEventCycles;  // cycles into the current sample event

    GbaAudio();
    // A unit that only reads records, as the save-state loader's checks do: it has no sample
    // capture ring (3.5 MiB), so it must never run.
    struct RecordCheck {};
    explicit GbaAudio(RecordCheck);
    // The heap storage of a unit's rings. A unit built on storage another gave up is as
    // GbaAudio() makes it, except that its capture ring keeps old samples, which query_capture
    // never returns (it answers for samples captured since): an owner that replaces its units
    // often skips allocating and clearing 3.5 MiB each time.
    struct Storage {
        std::vector<StereoFrame> ring_frames;
        std::vector<u8> ring_tags;
        std::vector<CapSample> capture;
    };
    explicit GbaAudio(Storage kept);
    // Leaves this unit without its rings: it must not run again, only be destroyed.
    Storage give_up_storage();
    GbaAudio(const GbaAudio&) = delete;
    GbaAudio& operator=(const GbaAudio&) = delete;

    // Power-on state; the MP2K shadow configuration stays.
    void reset();

    // The sound state record: registers, FIFOs, sample timing and the whole output ring. A
    // record that fails its checks clears the reader's flag and changes nothing.
    void serialize(vantle::debug::SnapshotWriter& writer) const;
    void deserialize(vantle::debug::SnapshotReader& reader);

    // Register writes (I/O offsets 0x60-0xAF). Reads are answered by the I/O block, which
    // asks the unit for the channel status and the wave RAM bank the guest can reach.
    // While the unit is off (SOUNDCNT_X bit 7 clear) 0x60-0x81 stay reset and take no write.
    bool accepts_write(u32 offset) const { return master_enable || offset >= kFirstOpenOffset; }
    void write_io8(u32 offset, u8 value);
    void write_io16(u32 offset, u16 value);
    void write_io32(u32 offset, u32 value);
    void update_soundbias(u16 value);
    // SOUNDCNT_X bits 0-3: the channels playing now (mixes the samples whose time has passed).
    u8 channel_status();
    // The byte of wave RAM that I/O offset 0x90 + index (0-15) reaches: the bank not playing.
    u8 wave_ram_byte(u32 index) const { return wave_ram[(index & 15) + (ch3.bank == 0 ? 16 : 0)]; }

    void ch1_trigger();
    void ch2_trigger();
    void ch3_trigger();
    void ch4_trigger();
    // One output sample of each channel (-15..15); they advance the channel's timers.
    s32 ch1_step();
    s32 ch2_step();
    s32 ch3_step();
    s32 ch4_step();

    // Direct sound.
    void fifo_push_word(int which, u32 word);
    void fifo_reset(int which);
    void fifo_clear_queue(int which);
    // fifo 0 is FIFO A, any other value FIFO B: true while it holds fewer than 4 words.
    bool fifo_needs_dma(int which) const;
    // An overflow of timer 0 or 1: the FIFOs that follow it take their next sample.
    void timer_overflow(int timer);

    // Sample timing. The device scheduler ticks the unit before the timers. A chunk crosses the
    // end of a sample event only while the event can do nothing but store silence (the unit
    // off, no shadow rendering, timers 0 and 1 stopped); tick then runs every event it crossed.
    // Most device chunks end short of a sample event: only those that reach one leave the header.
    void tick(u32 cycles) {
        cycle_position += cycles;
        if (cycle_position >= kEventCycles) run_sample_events();
    }
    void run_sample_events();
    void run_sample_event();
    void sample_until_current_time();
    u32 cycles_until_next_shared_event() const { return cycles_until_next_sample_event(); }
    u32 cycles_until_next_sample_event() const {
        return cycle_position < kEventCycles ? kEventCycles - cycle_position : 1;
    }
    u32 cycles_until_next_sample() const { return cycles_until_next_sample_event(); }
    u32 samples_per_event() const;

    // The mixer.
    u32 mix_one_sample(u32 slot, bool with_fifos, ChannelTap* tap);
    void mix_slot(u32 slot);
    s16 psg_low_pass(s16 sample, PsgLowPass& state) const;
    PsgLowPass low_pass[2];  // left, right

    // Output ring. Block drains return frames of one rate only (stored through `rate`) and
    // skip frames without a rate (tag 0, restored from a save state); plain drains take
    // frames as they come. Each returns the frames (or mono samples) written.
    u32 drain_stereo_sample_block(StereoFrame* dst, u32 max, u32& rate);
    u32 drain_sample_block(s16* dst, u32 max, u32& rate);
    u32 drain_output(void* dst, u32 max, bool stereo, u32* rate = nullptr);
    u32 drain_stereo_samples(StereoFrame* dst, u32 max);
    u32 drain_samples(s16* dst, u32 max);
    // Frames waiting in the ring, of any tag.
    u32 unread_frames() const { return static_cast<u32>((ring_write_ - ring_read_) & (kRingFrames - 1)); }
    u64 frame_counter() const { return frame_counter_; }
    // Forgets the frames the host has not drained (after the console's state was replaced).
    void drop_unread_output() { ring_read_ = ring_write_; }
    // Test hook: pushes a frame with any tag as a mixed slot would (tag 0 stands for frames
    // restored from a save state).
    void push_frame_for_test(StereoFrame frame, u8 tag) { ring_push(frame, tag); }

    // Debug views.
    u32 query_capture(u64 first_wanted, u32 max, CapSample* out, u64& first_returned) const;
    FifoDebugState debug_fifo_state(int which) const;
    // VANTLE_AUDIO_FIFO_TRACE, read when the unit is made: record each FIFO step in the trace.
    bool debug_fifo_trace_enabled() const { return fifo_trace_on_; }
    FifoTraceEntry debug_trace_entry(u32 i) const;
    u32 debug_trace_count() const { return trace_count_; }  // entries held, at most kTraceEntries

    // MP2K shadow mixer. The bus arms it with the detection result; the session host hooks the
    // driver entries and reports each entry through shadow_driver_tick.
    void configure_shadow(const std::vector<Mp2kSig>& sigs, const u8* rom, u64 rom_size, const u8* ewram,
                          u64 ewram_size, const u8* iwram, u64 iwram_size, bool requested);
    void set_shadow_enabled(bool on);
    // Driver entry addresses (bit 0 cleared) into out, at most max; returns their count.
    u32 shadow_hook_pcs(u32* out, u32 max) const;
    void shadow_driver_tick(u32 pc, bool thumb);
    void log_shadow_summary(const char* tag) const;
    bool shadow_rate() const { return kClockHz / static_cast<s32>(sample_period) == 65'536; }

    Mp2kDetection mp2k_detection;  // of the cartridge image, by the bus as the image is set
    Mp2kShadow shadow;
    std::vector<Mp2kSig> shadow_sigs;
    MemView shadow_view;
    bool shadow_armed = false;
    u64 shadow_clock = 0;  // samples rendered since the last arming
    u64 shadow_armed_samples = 0;  // never reset
    u64 shadow_live_samples = 0;  // never reset

    // The mods' overlay over this console's output; the console's reset and state leave it be.
    GbaModMixer mod_mixer;

private:
    // The device-state stream carries the slots already mixed for the current event.
    friend class SimulationStateCodec;

    void write_register(u32 offset, u8 value);
    void set_master_enable(u8 value);
    void write_soundcnt_h_high(u8 value);
    void fifo_timer_step(int which);
    void trace_step(int which, u32 first, u32 slots, s8 sample);
    void mix_pending_up_to(u32 target);
    void mix_slots_up_to(u32 target);
    void flush_event(u32 slots);
    void ring_push(StereoFrame frame, u8 tag);
    bool mix_shadow_slot(u32 slot, ChannelTap* tap, u32& word);
    u8 rate_tag() const { return static_cast<u8>((soundbias >> 14) + 1); }

    u32 pending_count_ = 0;
    StereoFrame pending_frames_[kMaxSlots] = {};
    u8 pending_tags_[kMaxSlots] = {};
    CapSample pending_caps_[kMaxSlots] = {};

    std::vector<StereoFrame> ring_frames_;
    std::vector<u8> ring_tags_;
    u64 ring_write_ = 0;
    u64 ring_read_ = 0;
    u64 frame_counter_ = 0;
    std::vector<CapSample> capture_;

    std::string shadow_message_;  // reserved once: a revert text never allocates in the mix
    bool fifo_trace_on_ = false;
    std::vector<FifoTraceEntry> trace_;  // allocated at the first traced step
    u32 trace_write_ = 0;
    u32 trace_count_ = 0;
};

static_assert(sizeof(GbaAudio::StereoFrame) == 4, "a stereo frame is one 32-bit word");
static_assert(sizeof(GbaAudio::CapSample) == 14, "a capture record is 14 bytes");

}  // namespace gba
