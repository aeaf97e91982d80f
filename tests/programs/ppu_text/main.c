/* Mode 0 with four text backgrounds: writes the palette, tiles and maps of scene.h, sets the
   scroll offsets, turns all four on and spins. */
#include "scene.h"

#define REG16(a) (*(volatile unsigned short*)(a))

static volatile unsigned short* const vram = (volatile unsigned short*)0x06000000;

/* The + 1 keeps drawn pixels in 1..15, so only tile 0 and the holes are transparent. Tile 1 at (0,
   0) gives 2. */
static unsigned tile4(unsigned t, unsigned c, unsigned r) {
    if (t == 0 || (c + 2 * r + t) % 5 == 0) return 0;
    return (3 * c + r + t) % 15 + 1;
}

/* The mask can also give 0, so some pixels outside the holes are transparent too: tile 62 at (1,
   0) gives 256 & 255 = 0. */
static unsigned tile8(unsigned t, unsigned c, unsigned r) {
    if (t == 0 || ((c ^ r) + t) % 6 == 0) return 0;
    return (4 * t + 8 * c + r) & 255;
}

/* Map entry (mx, my) of a map `width_blocks` screen blocks wide at byte offset `base`. */
static void put_entry(unsigned base, unsigned width_blocks, unsigned mx, unsigned my, unsigned entry) {
    /* Blocks are numbered row by row. In a map two blocks wide, entry (40, 35) falls in block 1 +
       1 * 2 = 3, at column 8, row 3 of that block. */
    const unsigned block = mx / 32 + (my / 32) * width_blocks;
    vram[(base + block * 0x800 + ((my % 32) * 32 + mx % 32) * 2) / 2] = (unsigned short)entry;
}

int main(void) {
    volatile unsigned short* const palette = (volatile unsigned short*)0x05000000;
    for (unsigned i = 0; i < 256; ++i)
        palette[i] = (unsigned short)(((i * 11) & 31) | ((i * 7 + 3) & 31) << 5 | ((i / 4 + 5) & 31) << 10);

    for (unsigned t = 0; t < 64; ++t) {
        for (unsigned r = 0; r < 8; ++r) {
            for (unsigned c = 0; c < 8; c += 4) {
                /* Four 4-bit pixels share a halfword, the leftmost in the lowest bits. */
                vram[(t * 32 + r * 4 + c / 2) / 2] = (unsigned short)(tile4(t, c, r) | tile4(t, c + 1, r) << 4 |
                                                                      tile4(t, c + 2, r) << 8 |
                                                                      tile4(t, c + 3, r) << 12);
            }
            for (unsigned c = 0; c < 8; c += 2)
                vram[(0x4000 + t * 64 + r * 8 + c) / 2] = (unsigned short)(tile8(t, c, r) | tile8(t, c + 1, r) << 8);
        }
    }

    /* The four maps fill 0x8000 to 0xC7FF without overlapping, above both tile sets: BG3 first,
       then BG1, BG2 and BG0. A larger map or a moved base must keep them apart. */
    for (unsigned my = 0; my < 32; ++my)
        for (unsigned mx = 0; mx < 32; ++mx)
            put_entry(0xC000, 1, mx, my,
                      (1 + (mx + 3 * my) % 31) | (mx & 1) << 10 | ((my >> 1) & 1) << 11 | ((mx + my) & 15) << 12);
    /* Entries that fail the test use tile 0, which is blank, so the backgrounds behind show
       through. */
    for (unsigned my = 0; my < 32; ++my)
        for (unsigned mx = 0; mx < 64; ++mx)
            put_entry(0xA000, 2, mx, my,
                      ((mx + my) % 3 == 0 ? 32 + (5 * mx + my) % 31 : 0) | ((mx >> 1) & 1) << 11 |
                          ((mx >> 2) & 15) << 12);
    for (unsigned my = 0; my < 64; ++my)
        for (unsigned mx = 0; mx < 32; ++mx)
            put_entry(0xB000, 1, mx, my,
                      ((mx * my) % 7 == 1 ? 1 + (mx + my) % 40 : 0) | (my & 1) << 10 | (mx & 15) << 12);
    /* The tile number peaks at 1 + 62 = 63, the last tile drawn. */
    for (unsigned my = 0; my < 64; ++my)
        for (unsigned mx = 0; mx < 64; ++mx)
            put_entry(0x8000, 2, mx, my,
                      (1 + (mx + 2 * my) % 63) | ((mx >> 1) & 1) << 10 | (my & 1) << 11 | (my & 15) << 12);

    REG16(0x04000008) = TEXT_BG0CNT;
    REG16(0x0400000A) = TEXT_BG1CNT;
    REG16(0x0400000C) = TEXT_BG2CNT;
    REG16(0x0400000E) = TEXT_BG3CNT;
    REG16(0x04000010) = TEXT_BG0HOFS;
    REG16(0x04000012) = TEXT_BG0VOFS;
    /* Map column 300 is at the left edge, so the 512-pixel map wraps to column 0 at screen column
       212. */
    REG16(0x04000014) = TEXT_BG1HOFS;
    REG16(0x04000016) = TEXT_BG1VOFS;
    REG16(0x04000018) = TEXT_BG2HOFS;
    REG16(0x0400001A) = TEXT_BG2VOFS;
    REG16(0x0400001C) = TEXT_BG3HOFS;
    REG16(0x0400001E) = TEXT_BG3VOFS;
    REG16(0x04000000) = 0x0F00; /* mode 0, BG0-BG3 */
    for (;;) {
    }
}
