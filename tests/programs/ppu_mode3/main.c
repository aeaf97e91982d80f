/* Mode 3: fills the bitmap with the pattern of scene.h, sets the backdrop and a shifted
   identity walk for BG2, turns the bitmap on and spins. */
#include "scene.h"

#define REG16(a) (*(volatile unsigned short*)(a))
#define REG32(a) (*(volatile unsigned int*)(a))

int main(void) {
    volatile unsigned short* const vram = (volatile unsigned short*)0x06000000;
    for (unsigned y = 0; y < 160; ++y) {
        for (unsigned x = 0; x < 240; ++x) {
            const unsigned blue = (x / 32 + 3 * (y / 32)) & 31;
            vram[y * 240 + x] = (unsigned short)((x & 31) | (y & 31) << 5 | blue << 10 | ((x ^ y) & 1) << 15);
        }
    }
    REG16(0x05000000) = MODE3_BACKDROP;
    REG16(0x04000020) = 0x0100; /* BG2PA */
    REG16(0x04000022) = 0;      /* BG2PB */
    REG16(0x04000024) = 0;      /* BG2PC */
    REG16(0x04000026) = 0x0100; /* BG2PD */
    REG32(0x04000028) = (unsigned)(MODE3_START_X * 256) & 0x0FFFFFFFu;
    REG32(0x0400002C) = (unsigned)(MODE3_START_Y * 256) & 0x0FFFFFFFu;
    REG16(0x04000000) = 0x0403; /* mode 3, BG2 */
    for (;;) {
    }
}
