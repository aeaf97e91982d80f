/* A game menu for the menu mouse: five lines of warm-coloured text in mode 0 (8 rows high, 16
   apart), the highlighted one brighter. Each frame the program stores the keys it holds at
   0x0300009C as the game does, moves the highlight on a new Up or Down press one frame later,
   counts B presses and keeps the line chosen by A. Its variables live in EWRAM, so nothing of
   the program sits at the key word. */
#define REG16(a) (*(volatile unsigned short*)(a))

struct MenuState {
    int selected;
    int chosen; /* -1 until A is pressed */
    unsigned b_presses;
    unsigned frame;
};
__attribute__((section(".ewram"))) volatile struct MenuState g_menu;

static void draw(void) {
    volatile unsigned short* const map = (volatile unsigned short*)0x0600F800;
    for (int line = 0; line < 5; ++line) {
        const unsigned short tile = line == g_menu.selected ? 2 : 1;
        for (int column = 4; column < 12 + line; ++column) map[(2 + 2 * line) * 32 + column] = tile;
    }
}

int main(void) {
    volatile unsigned short* const palette = (volatile unsigned short*)0x05000000;
    volatile unsigned short* const vram = (volatile unsigned short*)0x06000000;
    palette[1] = 18 | 12 << 5 | 4 << 10; /* orange text */
    palette[2] = 31 | 28 << 5 | 6 << 10; /* the highlight: brighter */
    for (unsigned t = 1; t <= 2; ++t)
        for (unsigned i = 0; i < 16; ++i) vram[t * 16 + i] = (unsigned short)(t * 0x1111u);
    g_menu.selected = 0;
    g_menu.chosen = -1;
    draw();
    REG16(0x04000008) = 31 << 8; /* BG0: tiles at 0, map block 31, 4-bit */
    REG16(0x04000000) = 0x0100;

    unsigned previous = 0;
    int move = 0;
    for (;;) {
        while (REG16(0x04000006) != 160) {
        }
        const unsigned held = ~REG16(0x04000130) & 0x3FFu;
        *(volatile unsigned*)0x0300009C = held;
        const unsigned pressed = held & ~previous;
        previous = held;
        if (move < 0 && g_menu.selected > 0) --g_menu.selected;
        if (move > 0 && g_menu.selected < 4) ++g_menu.selected;
        move = (pressed & 0x40) ? -1 : (pressed & 0x80) ? 1 : 0;
        if (pressed & 1) g_menu.chosen = g_menu.selected;
        if (pressed & 2) ++g_menu.b_presses;
        draw();
        ++g_menu.frame;
        while (REG16(0x04000006) == 160) {
        }
    }
}
