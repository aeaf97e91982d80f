/* The ppu_mode3 picture, shared by the program and the host test that paints it on its own:
   a 240 x 160 direct-colour bitmap whose pixel (x, y) is
     (x & 31) | (y & 31) << 5 | ((x / 32 + 3 * (y / 32)) & 31) << 10 | ((x ^ y) & 1) << 15
   (bit 15 never shows), shown through BG2 with an identity walk that starts 8 pixels right and
   4 lines up, so the first 4 lines and the last 8 columns show the backdrop. */
#ifndef PPU_MODE3_SCENE_H
#define PPU_MODE3_SCENE_H

#define MODE3_BACKDROP 0x2D4B
#define MODE3_START_X 8  /* BG2X, in whole pixels */
#define MODE3_START_Y -4 /* BG2Y, in whole pixels */

#endif
