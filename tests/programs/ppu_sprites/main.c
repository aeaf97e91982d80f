/* Regular and affine sprites over one background: writes the palettes, BG0, the OBJ tile
   memory and OAM of scene.h, turns BG0 and sprites on and spins. */
#include "scene.h"

#define REG16(a) (*(volatile unsigned short*)(a))

#ifdef OBJ_2D
#define DISPCNT_MAPPING 0
#else
#define DISPCNT_MAPPING 0x0040
#endif

static const unsigned short kAttributes[SPRITES_COUNT][3] = SPRITES_ATTRIBUTES;
static const unsigned short kAffine[SPRITES_AFFINE_COUNT][5] = SPRITES_AFFINE;

/* One byte in seven is zero, which leaves holes in the sprites: two transparent pixels in a 4bpp
   tile, one in an 8bpp tile. */
static unsigned obj_byte(unsigned a) { return a % 7 == 3 ? 0 : (13 * a + a / 64) & 255; }

int main(void) {
    volatile unsigned short* const palette = (volatile unsigned short*)0x05000000;
    volatile unsigned short* const vram = (volatile unsigned short*)0x06000000;
    volatile unsigned short* const oam = (volatile unsigned short*)0x07000000;

    for (unsigned i = 0; i < 256; ++i) {
        /* From i = 11 the green term drops below zero and wraps, but the mask still yields five
           valid bits: 31 - 33 gives 30. */
        palette[i] = (unsigned short)(((i * 4) & 31) | ((31 - i * 3) & 31) << 5 | 12 << 10);
        palette[256 + i] = (unsigned short)(((i * 5 + 9) & 31) | ((i * 13) & 31) << 5 | ((i / 2 * 3) & 31) << 10);
    }
    for (unsigned t = 1; t < 8; ++t)
        for (unsigned k = 0; k < 16; ++k) vram[t * 16 + k] = (unsigned short)(t * 0x1111);
    for (unsigned my = 0; my < 32; ++my)
        for (unsigned mx = 0; mx < 32; ++mx)
            vram[0xC000 / 2 + my * 32 + mx] = (unsigned short)((mx + my) % 4 == 0 ? 1 + mx % 7 : 0);
    /* Bytes are stored in pairs because sprite tile memory ignores byte stores. */
    for (unsigned a = 0; a < 0x8000; a += 2)
        vram[(0x10000 + a) / 2] = (unsigned short)(obj_byte(a) | obj_byte(a + 1) << 8);

    /* A zeroed entry would be a visible 8x8 sprite at the top left, so all 128 are disabled before
       the scene's own are written. */
    for (unsigned i = 0; i < 128; ++i) {
        oam[i * 4] = 0x0200; /* disabled */
        oam[i * 4 + 1] = 0;
        oam[i * 4 + 2] = 0;
    }
    for (unsigned i = 0; i < SPRITES_COUNT; ++i)
        for (unsigned k = 0; k < 3; ++k) oam[i * 4 + k] = kAttributes[i][k];
    /* A group's parameters lie in the fourth halfwords of four successive entries: PB of group 12
       goes to halfword (12 * 4 + 1) * 4 + 3 = 199, inside disabled entry 49. */
    for (unsigned n = 0; n < SPRITES_AFFINE_COUNT; ++n)
        for (unsigned k = 0; k < 4; ++k) oam[(kAffine[n][0] * 4 + k) * 4 + 3] = kAffine[n][1 + k];

    REG16(0x04000008) = SPRITES_BG0CNT;
    REG16(0x04000000) = 0x1100 | DISPCNT_MAPPING; /* mode 0, BG0, sprites */
    for (;;) {
    }
}
