// Direct-sound FIFOs, sample timing and the output ring. Guest time runs in 1024-cycle sample
// events of 1024 / P slots; a slot is mixed once its time has passed (at a register write or
// at the event's end) and the event's frames then go to the output ring with the rate tag in
// force when each was mixed. Timer overflows write the FIFO sample into the slots from the
// present one to the end of the event, so the byte holds until the next overflow.
#include <algorithm>
#include <cstring>

#include "gba/audio.h"

namespace gba {

namespace {

constexpr u64 kRingMask = GbaAudio::kRingFrames - 1;
constexpr u64 kCaptureMask = GbaAudio::kCaptureFrames - 1;
constexpr u32 kTraceMask = GbaAudio::kTraceEntries - 1;

u32 rate_of_tag(u8 tag) { return 32'768u << (tag - 1); }

s16 mono_of(GbaAudio::StereoFrame f) { return static_cast<s16>((s32{f.left} + s32{f.right}) / 2); }

}  // namespace

// ---- FIFOs ----

void GbaAudio::fifo_push_word(int which, u32 word) {
    DirectFifo& f = fifo[which == 0 ? 0 : 1];
    f.words[f.write_index] = word;
    f.write_index = (f.write_index + 1) & 7;
    if (f.count < 8) {
        ++f.count;
    } else {
        f.read_index = (f.read_index + 1) & 7;  // a full FIFO drops its oldest word
    }
}

void GbaAudio::fifo_reset(int which) { fifo[which == 0 ? 0 : 1] = {}; }

void GbaAudio::fifo_clear_queue(int which) {
    DirectFifo& f = fifo[which == 0 ? 0 : 1];
    f.write_index = f.read_index = f.count = 0;
}

bool GbaAudio::fifo_needs_dma(int which) const { return fifo[which == 0 ? 0 : 1].count < 4; }

void GbaAudio::timer_overflow(int timer) {
    if (timer != 0 && timer != 1) return;
    if (a_timer == (timer != 0)) fifo_timer_step(0);
    if (b_timer == (timer != 0)) fifo_timer_step(1);
}

void GbaAudio::fifo_timer_step(int which) {
    DirectFifo& f = fifo[which];
    if (f.bytes_left == 0 && f.count != 0) {
        f.current = f.words[f.read_index];
        f.read_index = (f.read_index + 1) & 7;
        --f.count;
        f.bytes_left = 4;
    }
    // An empty FIFO has shifted its last word down to 0: it plays silence.
    const s8 sample = static_cast<s8>(f.current & 0xFF);
    const u32 slots = samples_per_event();
    const u32 remaining = cycle_position < kEventCycles ? (sample_period + 1023 - cycle_position) / sample_period : 1;
    const u32 first = slots - std::min(remaining, slots);
    for (u32 i = first; i < slots; ++i) f.slots[i] = sample;
    if (debug_fifo_trace_enabled()) trace_step(which, first, slots, sample);
    if (f.bytes_left != 0) {
        f.current >>= 8;
        --f.bytes_left;
    }
}

// ---- sample timing ----

u32 GbaAudio::samples_per_event() const { return std::clamp(kEventCycles / sample_period, 1u, kMaxSlots); }

void GbaAudio::mix_pending_up_to(u32 target) {
    if (pending_count_ >= target) return;
    if (!master_enable && !(shadow_armed && shadow_rate())) {
        // The unit is off and no shadow renders: each slot is the silent frame mix_slot makes
        // then, without stepping a channel or reading a FIFO.
        const u8 tag = rate_tag();
        for (u32 i = pending_count_; i < target; ++i) {
            pending_frames_[i] = {};
            pending_tags_[i] = tag;
            pending_caps_[i] = {};
        }
        low_pass[0].primed = false;
        low_pass[1].primed = false;
        pending_count_ = target;
        return;
    }
    mix_slots_up_to(target);
}

// Out of line: the mixer's frame would otherwise be set up for the silent fill too, twice an
// event while the unit is off.
[[gnu::noinline]] void GbaAudio::mix_slots_up_to(u32 target) {
    while (pending_count_ < target) {
        mix_slot(pending_count_);
        ++pending_count_;
    }
}

void GbaAudio::sample_until_current_time() {
    mix_pending_up_to(std::min(samples_per_event(), cycle_position / sample_period));
}

void GbaAudio::run_sample_events() {
    while (cycle_position >= kEventCycles) {
        cycle_position -= kEventCycles;
        run_sample_event();
    }
}

void GbaAudio::run_sample_event() {
    const u32 slots = samples_per_event();
    mix_pending_up_to(slots);
    flush_event(slots);
}

void GbaAudio::flush_event(u32 slots) {
    for (u32 i = 0; i < slots; ++i) {
        capture_[frame_counter_ & kCaptureMask] = pending_caps_[i];
        ring_push(pending_frames_[i], pending_tags_[i]);
    }
    pending_count_ = 0;
    // The last sample holds into the next event until the next timer overflow.
    // Two 8-byte stores: a fill of a runtime byte becomes a library call, twice every event.
    static_assert(sizeof(DirectFifo::slots) == 16);
    for (DirectFifo& f : fifo) {
        const u64 held = 0x0101010101010101ull * static_cast<u8>(f.slots[slots - 1]);
        std::memcpy(f.slots, &held, 8);
        std::memcpy(f.slots + 8, &held, 8);
    }
}

// ---- output ring ----

void GbaAudio::ring_push(StereoFrame frame, u8 tag) {
    ring_frames_[ring_write_] = frame;
    ring_tags_[ring_write_] = tag;
    ring_write_ = (ring_write_ + 1) & kRingMask;
    if (ring_write_ == ring_read_) ring_read_ = (ring_write_ + 1) & kRingMask;  // drop the oldest
    ++frame_counter_;
}

u32 GbaAudio::drain_output(void* dst, u32 max, bool stereo, u32* rate) {
    if (dst == nullptr || max == 0) return 0;
    auto* frames = static_cast<StereoFrame*>(dst);
    auto* mono = static_cast<s16*>(dst);
    u8 tag = 0;
    if (rate != nullptr) {
        // Frames without a rate (restored from a state) are dropped; a block is one rate.
        while (ring_read_ != ring_write_ && (ring_tags_[ring_read_] == 0 || ring_tags_[ring_read_] > 4)) {
            ring_read_ = (ring_read_ + 1) & kRingMask;
        }
        if (ring_read_ == ring_write_) return 0;
        tag = ring_tags_[ring_read_];
        *rate = rate_of_tag(tag);
    }
    u32 n = 0;
    while (n < max && ring_read_ != ring_write_ && (rate == nullptr || ring_tags_[ring_read_] == tag)) {
        const StereoFrame f = ring_frames_[ring_read_];
        if (stereo) {
            frames[n] = f;
        } else {
            mono[n] = mono_of(f);
        }
        ring_read_ = (ring_read_ + 1) & kRingMask;
        ++n;
    }
    return n;
}

u32 GbaAudio::drain_stereo_sample_block(StereoFrame* dst, u32 max, u32& rate) {
    return drain_output(dst, max, true, &rate);
}
u32 GbaAudio::drain_sample_block(s16* dst, u32 max, u32& rate) { return drain_output(dst, max, false, &rate); }
u32 GbaAudio::drain_stereo_samples(StereoFrame* dst, u32 max) { return drain_output(dst, max, true); }
u32 GbaAudio::drain_samples(s16* dst, u32 max) { return drain_output(dst, max, false); }

// ---- debug views ----

u32 GbaAudio::query_capture(u64 first_wanted, u32 max, CapSample* out, u64& first_returned) const {
    first_returned = first_wanted;
    if (capture_.empty() || max == 0 || out == nullptr) return 0;
    const u64 oldest = frame_counter_ > kCaptureFrames ? frame_counter_ - kCaptureFrames : 0;
    const u64 start = std::max(first_wanted, oldest);
    first_returned = start;
    if (start >= frame_counter_) return 0;
    const u32 count = static_cast<u32>(std::min<u64>(max, frame_counter_ - start));
    for (u32 i = 0; i < count; ++i) out[i] = capture_[(start + i) & kCaptureMask];
    return count;
}

GbaAudio::FifoDebugState GbaAudio::debug_fifo_state(int which) const {
    const DirectFifo& f = fifo[which == 0 ? 0 : 1];
    FifoDebugState s;
    s.write_index = f.write_index;
    s.read_index = f.read_index;
    s.count = f.count;
    s.current = f.current;
    s.bytes_left = f.bytes_left;
    std::copy(std::begin(f.slots), std::end(f.slots), s.slots);
    return s;
}

void GbaAudio::trace_step(int which, u32 first, u32 slots, s8 sample) {
    if (trace_.empty()) trace_.resize(kTraceEntries);
    const DirectFifo& f = fifo[which];
    FifoTraceEntry& e = trace_[trace_write_];
    e.frame = frame_counter_;
    e.fifo = static_cast<u8>(which);
    e.cycles_left = cycle_position < kEventCycles ? kEventCycles - cycle_position : 1;
    e.first_slot = first;
    e.slots = slots;
    e.count = f.count;
    e.bytes_left = f.bytes_left;
    e.sample = sample;
    trace_write_ = (trace_write_ + 1) & kTraceMask;
    if (trace_count_ < kTraceEntries) ++trace_count_;
}

GbaAudio::FifoTraceEntry GbaAudio::debug_trace_entry(u32 i) const {
    if (trace_.empty() || i >= trace_count_) return {};
    return trace_[(trace_write_ - trace_count_ + i) & kTraceMask];
}

}  // namespace gba
