// The console's sound unit. Not modelled yet: it takes the sound-driver detection result
// and otherwise does nothing.
#pragma once

#include <vector>

#include "common/types.h"

namespace gba {

// A found MP2K sound-driver signature: where it is in the image and the driver's entry.
struct Mp2kSig {
    u32 offset = 0;
    u32 entry = 0;
};

std::vector<Mp2kSig> mp2k_detect(const u8* rom, u64 size);

class GbaAudio {
public:
    // Until the sound channels are modelled, register writes go nowhere and each direct-sound
    // FIFO only counts its words (pushed by 32-bit writes to 0xA0 and 0xA4, at most 8), so the
    // I/O block's refill rule can be watched.
    u32 fifo_words[2] = {};
    u64 timer_overflows[2] = {};  // overflows of timers 0 and 1 reported by the I/O block

    // Writes of the sound registers (I/O offsets 0x60-0xAF).
    void write_io8(u32 offset, u8 value);
    void write_io16(u32 offset, u16 value);
    void write_io32(u32 offset, u32 value);
    // fifo 0 is FIFO A, any other value FIFO B: true while it holds fewer than 4 words.
    bool fifo_needs_dma(int fifo) const;
    // An overflow of timer 0 or 1: the FIFOs that follow it take their next sample.
    void timer_overflow(int timer);

    // Time for the sound unit, given by the device scheduler before the timers. The channels
    // are not modelled yet, so the unit has no events of its own.
    static constexpr u32 kNoEvent = 0xFFFFFFFFu;
    void tick(u32 cycles) { (void)cycles; }
    u32 cycles_until_next_shared_event() const { return kNoEvent; }

    void configure_shadow(const std::vector<Mp2kSig>& sigs, const u8* rom, u64 rom_size, const u8* ewram,
                          u64 ewram_size, const u8* iwram, u64 iwram_size, bool requested);
};

}  // namespace gba
