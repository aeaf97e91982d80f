/* An 8-bit ramp through direct sound: a 128 KiB buffer in EWRAM holds the bytes 0, 1, ...,
   255 over and over; DMA 1 refills FIFO A from it and timer 0 overflows every 512 cycles,
   once per output sample at 32,768 Hz. FIFO A plays at 100 % on both sides; no PSG channel
   is routed. */
#include "results.h"

#define REG16(a) (*(volatile unsigned short*)(a))
#define REG32(a) (*(volatile unsigned int*)(a))

#define RAMP_BUFFER ((volatile unsigned int*)0x02010000)
#define RAMP_WORDS (128 * 1024 / 4)

int main(void) {
    for (unsigned k = 0; k < RAMP_WORDS; ++k) {
        const unsigned b = (4 * k) & 0xFF;
        RAMP_BUFFER[k] = b | (b + 1) << 8 | (b + 2) << 16 | (b + 3) << 24;
    }
    REG16(0x04000084) = 0x0080; /* SOUNDCNT_X: master on */
    REG16(0x04000080) = 0x0077; /* SOUNDCNT_L: no PSG routing */
    REG16(0x04000082) = 0x0B04; /* SOUNDCNT_H: A full volume, both sides, timer 0, reset */
    REG32(0x040000BC) = (unsigned)RAMP_BUFFER; /* DMA 1 source */
    REG32(0x040000C0) = 0x040000A0;            /* DMA 1 destination: FIFO A */
    REG16(0x040000C6) = 0xB640; /* enable, sound timing, 32-bit, repeat, destination fixed */
    REG16(0x04000100) = 0xFE00; /* timer 0 reload: 512 counts */
    REG16(0x04000102) = 0x0080; /* timer 0 on, prescaler 1 */
    result_store(0, (unsigned)RAMP_BUFFER);
    result_done();
    for (;;) {
    }
}
