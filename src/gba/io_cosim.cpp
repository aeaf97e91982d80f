// Two diagnostic views of the I/O state for comparing consoles run side by side: a 64-bit
// FNV-1a fingerprint of the registers, HALT and the timer and DMA scalars, and one text line
// of the registers that most often differ.
#include <cstdarg>
#include <cstdio>

#include "gba/io.h"

namespace gba {

namespace {

constexpr u64 kFnvPrime = 0x100000001B3;

void mix(u64& h, u8 byte) { h = (h ^ byte) * kFnvPrime; }

template <typename T, std::size_t N>
void mix_le(u64& h, const T (&values)[N]) {
    for (T v : values) {
        for (std::size_t k = 0; k < sizeof(T); ++k) mix(h, static_cast<u8>(v >> (8 * k)));
    }
}

// Appends one piece at the current length while the text still fits; the length grows by
// what snprintf reports either way, so the total tells how long the whole text would be.
__attribute__((format(printf, 4, 5))) void append(char* buffer, int size, int& length, const char* format, ...) {
    if (length < size) {
        va_list args;
        va_start(args, format);
        length += std::vsnprintf(buffer + length, static_cast<std::size_t>(size - length), format, args);
        va_end(args);
    }
}

}  // namespace

u64 GbaIo::cosim_hash() const {
    u64 h = 0x14650FB0739D0383;
    for (u8 b : regs) mix(h, b);
    mix(h, halted ? 1 : 0);
    mix_le(h, tmr_rld);
    mix_le(h, tmr_cnt);
    mix_le(h, tmr_ctl);
    mix_le(h, tmr_acc);
    mix_le(h, dma_src);
    mix_le(h, dma_dst);
    return h;
}

int GbaIo::cosim_dump(char* buffer, int size) const {
    int length = 0;
    if (buffer == nullptr || size < 0) size = 0;
    append(buffer, size, length, "ie %04x if %04x ime %d dispstat %04x waitcnt %04x halted %d", ie(), if_reg(),
           regs[0x208] & 1, dispstat(), reg16(0x204), halted ? 1 : 0);
    for (int x = 0; x < 4; ++x)
        append(buffer, size, length, " t%d_cnt %04x t%d_rld %04x t%d_ctl %04x t%d_acc %08x", x, tmr_cnt[x], x,
               tmr_rld[x], x, tmr_ctl[x], x, tmr_acc[x]);
    for (int d = 0; d < 4; ++d)
        append(buffer, size, length, " d%d_src %08x d%d_dst %08x", d, dma_src[d], d, dma_dst[d]);
    append(buffer, size, length, "\n");
    return length;
}

}  // namespace gba
