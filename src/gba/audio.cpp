#include "gba/audio.h"

namespace gba {

std::vector<Mp2kSig> mp2k_detect(const u8*, u64) { return {}; }

void GbaAudio::configure_shadow(const std::vector<Mp2kSig>&, const u8*, u64, const u8*, u64, const u8*, u64,
                                bool) {}

void GbaAudio::write_io8(u32, u8) {}

void GbaAudio::write_io16(u32 offset, u16 value) {
    write_io8(offset, static_cast<u8>(value));
    write_io8(offset + 1, static_cast<u8>(value >> 8));
}

void GbaAudio::write_io32(u32 offset, u32 value) {
    if (offset == 0xA0 || offset == 0xA4) {
        u32& words = fifo_words[offset == 0xA0 ? 0 : 1];
        if (words < 8) ++words;  // a full FIFO drops its oldest word
        return;
    }
    for (u32 k = 0; k < 4; ++k) write_io8(offset + k, static_cast<u8>(value >> (8 * k)));
}

bool GbaAudio::fifo_needs_dma(int fifo) const { return fifo_words[fifo == 0 ? 0 : 1] < 4; }

void GbaAudio::timer_overflow(int timer) {
    if (timer == 0 || timer == 1) ++timer_overflows[timer];
}

}  // namespace gba
