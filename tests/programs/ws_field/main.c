/* A field screen drawn as the widescreen probes expect: one routine draws a 16 x 16 metatile
   (2 x 2 tiles) into the three BG tilemap buffers named by a pointer array, the buffers form a
   32 x 32 ring copied to VRAM each VBlank, and a field callback scrolls the camera so that new
   columns and rows are drawn every few frames. With PTRS_IN_EWRAM the pointer array lives in
   EWRAM. */
#include "world.h"

#define REG16(a) (*(volatile unsigned short*)(a))

struct MainState {
    unsigned flags;
    void (*callback)(void);
};

struct MapHeader {
    unsigned layout;
};

volatile short g_curcoords[2];
volatile struct MainState g_main_state;
volatile struct MapHeader g_map_header = {0x08001000u};
unsigned short g_ring[3][1024];
#ifdef PTRS_IN_EWRAM
__attribute__((section(".ewram_data")))
#endif
unsigned short* volatile g_tilemap_ptrs[3] = {g_ring[0], g_ring[1], g_ring[2]};
/* The program's own record of the ring slots it has drawn, and its frame count. */
volatile unsigned char g_drawn[1024];
volatile unsigned g_frame;

__attribute__((noinline)) void draw_metatile(unsigned layout, unsigned slot, int mx, int my) {
    (void)layout;
    for (int k = 0; k < 3; ++k) {
        unsigned short* map = g_tilemap_ptrs[k];
        map[slot & 1023u] = ws_world_entry(2 * mx, 2 * my, k + 1);
        map[(slot + 1) & 1023u] = ws_world_entry(2 * mx + 1, 2 * my, k + 1);
        map[(slot + 32) & 1023u] = ws_world_entry(2 * mx, 2 * my + 1, k + 1);
        map[(slot + 33) & 1023u] = ws_world_entry(2 * mx + 1, 2 * my + 1, k + 1);
    }
}

static void draw_at(int mx, int my) {
    const unsigned slot = ws_ring_slot(2 * mx, 2 * my);
    draw_metatile(g_map_header.layout, slot, mx, my);
    g_drawn[slot & 1023u] = g_drawn[(slot + 1) & 1023u] = 1;
    g_drawn[(slot + 32) & 1023u] = g_drawn[(slot + 33) & 1023u] = 1;
}

/* The ring holds the metatile columns x - 7 .. x + 7 and rows y - 6 .. y + 6. */
static void draw_column(int mx, int y) {
    for (int my = y - 6; my <= y + 6; ++my) draw_at(mx, my);
}

static void draw_row(int x, int my) {
    for (int mx = x - 7; mx <= x + 7; ++mx) draw_at(mx, my);
}

static void set_scroll(void) {
    const int x = g_curcoords[0], y = g_curcoords[1];
    const unsigned hofs = ((unsigned)(2 * x - 14 - 12) & 31u) * 8u;
    const unsigned vofs = ((unsigned)(2 * y - 9 - 14) & 31u) * 8u;
    for (int bg = 1; bg <= 3; ++bg) {
        REG16(0x04000010 + 4 * bg) = (unsigned short)hofs;
        REG16(0x04000012 + 4 * bg) = (unsigned short)vofs;
    }
}

static void menu_cb(void);

static void field_cb(void) {
    const unsigned frame = ++g_frame;
    if (frame % 8 == 0) {
        g_curcoords[0] = (short)(g_curcoords[0] + 1);
        draw_column(g_curcoords[0] + 7, g_curcoords[1]);
    }
    if (frame % 32 == 0) {
        g_curcoords[1] = (short)(g_curcoords[1] + 1);
        draw_row(g_curcoords[0], g_curcoords[1] + 6);
    }
    if (frame == WS_MENU_FROM) g_main_state.callback = menu_cb;
}

static void menu_cb(void) {
    if (++g_frame == WS_MENU_TO) g_main_state.callback = field_cb;
}

static void copy_ring(void) {
    volatile unsigned short* const vram = (volatile unsigned short*)0x06000000;
    for (int k = 0; k < 3; ++k)
        for (int i = 0; i < 1024; ++i) vram[(0xE000 + 0x800 * k) / 2 + i] = g_ring[k][i];
}

int main(void) {
    volatile unsigned short* const palette = (volatile unsigned short*)0x05000000;
    volatile unsigned short* const vram = (volatile unsigned short*)0x06000000;
    for (unsigned bank = 1; bank <= 3; ++bank)
        for (unsigned i = 1; i < 16; ++i)
            palette[bank * 16 + i] = (unsigned short)((i * 2) | (bank * 9) << 5 | ((i * 5 + bank * 7) & 31) << 10);
    /* Tile t (1..8) is filled with colour index t. */
    for (unsigned t = 1; t <= 8; ++t)
        for (unsigned i = 0; i < 16; ++i) vram[t * 16 + i] = (unsigned short)(t * 0x1111u);
    REG16(0x0400000A) = 0 | 28 << 8;  /* BG1: priority 0, tiles at 0, map block 28 */
    REG16(0x0400000C) = 1 | 29 << 8;
    REG16(0x0400000E) = 2 | 30 << 8;

    g_curcoords[0] = WS_START_X;
    g_curcoords[1] = WS_START_Y;
    for (int mx = WS_START_X - 7; mx <= WS_START_X + 7; ++mx) draw_column(mx, WS_START_Y);
    g_main_state.callback = field_cb;
    set_scroll();
    copy_ring();
    REG16(0x04000000) = 0x0E00;

    for (;;) {
        while (REG16(0x04000006) >= 160) {
        }
        while (REG16(0x04000006) < 160) {
        }
        copy_ring();
        set_scroll();
        g_main_state.callback();
    }
}
