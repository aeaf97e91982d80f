/* The ppu_mode4 pictures, shared by the program and the host test that paints them on its own.
   Palette entry i (entry 0 is the backdrop): (i * 7) & 31 | ((i >> 2) & 31) << 5 | ((255 - i) >> 3) << 10.
   Page 0 (VRAM 0x0000), pixel (x, y): index (x / 4 + 7 * (y / 4)) & 255.
   Page 1 (VRAM 0xA000), pixel (x, y): index (3 * x + y) & 255, or 0 where (x ^ y) & 16.
   Index 0 is transparent. Page 0 is shown first; MODE4_FLIP_AFTER VBlanks after both pages are
   drawn the program selects page 1. */
#ifndef PPU_MODE4_SCENE_H
#define PPU_MODE4_SCENE_H

#define MODE4_FLIP_AFTER 30

#endif
