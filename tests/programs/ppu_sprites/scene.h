/* The ppu_sprites picture, shared by the program and the host test that paints it on its own:
   mode 0, BG0 at priority 1 and twelve regular and affine sprites (OAM entries 0-11; the rest
   are disabled). Built with OBJ_2D defined the program uses 2D tile mapping, else 1D.

   BG palette entry i: (i * 4) & 31 | ((31 - i * 3) & 31) << 5 | 12 << 10; entry 0 is the backdrop.
   BG0: 4bpp tiles at VRAM 0x0000, tile t (1..7) opaque with colour index t everywhere;
        map at 0xC000 (256 x 256), entry (mx, my): tile 1 + mx % 7 where (mx + my) % 4 == 0, else 0.
   OBJ palette entry i: (i * 5 + 9) & 31 | ((i * 13) & 31) << 5 | ((i / 2 * 3) & 31) << 10.
   OBJ tile memory (VRAM 0x10000 + a, a = 0..0x7FFF): byte 0 when a % 7 == 3, else
        (13a + a / 64) & 255. */
#ifndef PPU_SPRITES_SCENE_H
#define PPU_SPRITES_SCENE_H

#define SPRITES_BG0CNT (1 | 24 << 8)
#define SPRITES_COUNT 12

/* Attributes 0, 1 and 2 of OAM entries 0-11. */
#define SPRITES_ATTRIBUTES                                                                      \
    {                                                                                           \
        {30, 20 | 1 << 14, 0 | 1 << 12},                      /* 16x16 4bpp */                  \
        {36, 28 | 1 << 14, 8 | 2 << 12},                      /* 16x16 behind entry 0 */        \
        {20 | 1 << 13 | 1 << 14, 60 | 1 << 12 | 2 << 14, 16}, /* 32x16 8bpp, hflip */           \
        {50 | 2 << 14, 0x1FD | 1 << 13 | 1 << 14, 40 | 4 << 12}, /* 8x32, vflip, x = -3 */      \
        {200, 100 | 3 << 12 | 3 << 14, 64 | 2 << 10 | 3 << 12}, /* 64x64 at y -56, behind BG0 */ \
        {60 | 3 << 8, 130 | 0 << 9 | 2 << 14, 128 | 6 << 12},   /* affine 32x32 double, rotated */ \
        {100 | 1 << 8 | 1 << 13, 200 | 1 << 9 | 1 << 14, 160 | 1 << 10}, /* affine 16x16 8bpp, x2 */ \
        {110 | 3 << 8 | 2 << 14, 220 | 2 << 9 | 2 << 14, 200 | 5 << 12}, /* affine 16x32 double, mirrored */ \
        {0x0200, 0, 0},                                        /* disabled */                   \
        {120 | 1 << 8 | 1 << 13 | 1 << 14, 10 | 3 << 9 | 2 << 14, 256}, /* affine 32x16 8bpp, sheared */ \
        {130, 150 | 2 << 14, 300 | 3 << 10 | 7 << 12},         /* 32x32 past the bottom edge */  \
        {5 | 3 << 8, 0x1F8 | 12 << 9, 400 | 8 << 12},          /* affine 8x8 double, x = -8 */  \
    }

/* Affine group number, then its PA, PB, PC, PD (signed 8.8 as 16-bit words); the other
   groups keep the power-on zeros. Group 12 sets the bits that are the flips of a regular
   sprite. */
#define SPRITES_AFFINE_COUNT 5
#define SPRITES_AFFINE                                                                          \
    {                                                                                           \
        {0, 222, 0xFF80, 128, 222},    /* about 30 degrees */                                   \
        {1, 0x80, 0, 0, 0x80},         /* twice the size */                                     \
        {2, 0xFF00, 0, 0, 0x100},      /* mirrored left to right */                             \
        {3, 0x100, 0x40, 0, 0x100},    /* sheared */                                            \
        {12, 0, 0x100, 0xFF00, 0},     /* a quarter turn */                                     \
    }

#endif
