/* Mode 4 with a page flip: draws both pages and the palette of scene.h while page 0 shows,
   waits MODE4_FLIP_AFTER VBlanks by polling DISPSTAT, then shows page 1 and spins. */
#include "scene.h"

#define REG16(a) (*(volatile unsigned short*)(a))

static unsigned page0(unsigned x, unsigned y) { return (x / 4 + 7 * (y / 4)) & 255; }
static unsigned page1(unsigned x, unsigned y) { return ((x ^ y) & 16) ? 0 : (3 * x + y) & 255; }

static void wait_vblank_start(void) {
    while (REG16(0x04000004) & 1) {
    }
    while (!(REG16(0x04000004) & 1)) {
    }
}

int main(void) {
    volatile unsigned short* const palette = (volatile unsigned short*)0x05000000;
    for (unsigned i = 0; i < 256; ++i)
        palette[i] = (unsigned short)(((i * 7) & 31) | ((i >> 2) & 31) << 5 | ((255 - i) >> 3) << 10);
    REG16(0x04000020) = 0x0100; /* BG2PA */
    REG16(0x04000026) = 0x0100; /* BG2PD */
    REG16(0x04000000) = 0x0404; /* mode 4, BG2, page 0 */

    /* A byte store to VRAM fills its whole halfword: two pixels per halfword store. */
    volatile unsigned short* const page_0 = (volatile unsigned short*)0x06000000;
    volatile unsigned short* const page_1 = (volatile unsigned short*)0x0600A000;
    for (unsigned y = 0; y < 160; ++y) {
        for (unsigned x = 0; x < 240; x += 2) {
            page_0[(y * 240 + x) / 2] = (unsigned short)(page0(x, y) | page0(x + 1, y) << 8);
            page_1[(y * 240 + x) / 2] = (unsigned short)(page1(x, y) | page1(x + 1, y) << 8);
        }
    }
    for (unsigned n = 0; n < MODE4_FLIP_AFTER; ++n) wait_vblank_start();
    REG16(0x04000000) = 0x0414; /* page 1 */
    for (;;) {
    }
}
