/* The ppu_text picture, shared by the program and the host test that paints it on its own:
   mode 0 with all four text backgrounds at different priorities, map sizes and scroll offsets.

   Palette entry i (entry 0 is the backdrop):
     (i * 11) & 31 | ((i * 7 + 3) & 31) << 5 | ((i / 4 + 5) & 31) << 10.
   4bpp tiles at VRAM 0x0000, tile t (0..63), pixel (c, r): 0 for t = 0, else
     0 when (c + 2r + t) % 5 == 0, else (3c + r + t) % 15 + 1.
   8bpp tiles at VRAM 0x4000, tile t (0..63), pixel (c, r): 0 for t = 0, else
     0 when ((c ^ r) + t) % 6 == 0, else (4t + 8c + r) & 255.
   Map entries at map tile (mx, my), laid out in 32 x 32 screen blocks:
     BG0: tile 1 + (mx + 3my) % 31, hflip mx & 1, vflip (my >> 1) & 1, bank (mx + my) & 15.
     BG1: tile 32 + (5mx + my) % 31 where (mx + my) % 3 == 0, else 0; vflip (mx >> 1) & 1,
          bank (mx >> 2) & 15.
     BG2: tile 1 + (mx + my) % 40 where (mx * my) % 7 == 1, else 0; hflip my & 1, bank mx & 15
          (8bpp: the bank plays no part).
     BG3: tile 1 + (mx + 2my) % 63, hflip (mx >> 1) & 1, vflip my & 1, bank my & 15. */
#ifndef PPU_TEXT_SCENE_H
#define PPU_TEXT_SCENE_H

/* BGxCNT: priority, character base, 8bpp, screen base, size. */
#define TEXT_BG0CNT (1 | 0 << 2 | 24 << 8)               /* 256 x 256 at 0xC000 */
#define TEXT_BG1CNT (1 | 0 << 2 | 20 << 8 | 1 << 14)     /* 512 x 256 at 0xA000 */
#define TEXT_BG2CNT (0 | 1 << 2 | 1 << 7 | 22 << 8 | 2 << 14) /* 256 x 512 at 0xB000, 8bpp */
#define TEXT_BG3CNT (3 | 0 << 2 | 16 << 8 | 3 << 14)     /* 512 x 512 at 0x8000 */

/* BGxHOFS, BGxVOFS: only 9 bits count. */
#define TEXT_BG0HOFS 5
#define TEXT_BG0VOFS 3
#define TEXT_BG1HOFS 300
#define TEXT_BG1VOFS 10
#define TEXT_BG2HOFS 100
#define TEXT_BG2VOFS 260
#define TEXT_BG3HOFS 0xFEC8 /* 200 */
#define TEXT_BG3VOFS 300

#endif
