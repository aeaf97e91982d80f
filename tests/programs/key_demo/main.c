/* The key demo: ten cells in a row, one for each KEYINPUT bit from A (bit 0, left) to L (bit 9,
   right), lit while the key is held. While A is held the first sound channel plays a 440 Hz
   square wave. Each change of the held keys is written to SRAM (bytes 0 and 1, the held bits
   little-endian), so the battery save keeps the demo's last keys. It waits for VBlank by
   polling VCOUNT, and redraws only the cells whose key changed. */
#define REG16(a) (*(volatile unsigned short*)(a))
#define VRAM ((volatile unsigned short*)0x06000000)
#define SRAM ((volatile unsigned char*)0x0E000000)

#define CELL_SIZE 16
#define CELL_STEP 22
#define CELL_LEFT 12
#define CELL_TOP 72
#define LIT 0x7FFF
#define DARK 0x0C63

/* The session gives the cartridge SRAM when it finds this tag, word-aligned and clear of the
   image's last 16 bytes. */
static const char save_tag[32] __attribute__((aligned(4))) = "SRAM_V113";

static void draw_cell(unsigned bit, int lit) {
    const unsigned short colour = lit ? LIT : DARK;
    const unsigned left = CELL_LEFT + bit * CELL_STEP;
    for (unsigned y = CELL_TOP; y < CELL_TOP + CELL_SIZE; ++y)
        for (unsigned x = left; x < left + CELL_SIZE; ++x) VRAM[y * 240 + x] = colour;
}

static void tone(int on) {
    REG16(0x04000080) = on ? 0x1177 : 0x0077; /* channel 1 on both sides, or no channel */
    if (on) REG16(0x04000064) = 0x8000 | 1750; /* restart at 131072 / (2048 - 1750) Hz */
}

static void store(unsigned held) {
    SRAM[0] = (unsigned char)held;
    SRAM[1] = (unsigned char)(held >> 8);
}

int main(void) {
    (void)*(volatile const char*)save_tag; /* keeps the tag in the image */
    REG16(0x04000084) = 0x0080; /* sound on */
    REG16(0x04000082) = 0x0002; /* tone channels at full volume */
    REG16(0x04000060) = 0x0000; /* no sweep */
    REG16(0x04000062) = 0xF080; /* volume 15, steady, half duty */
    tone(0);
    for (unsigned bit = 0; bit < 10; ++bit) draw_cell(bit, 0);
    REG16(0x04000000) = 0x0403; /* mode 3, BG2 */
    store(0);

    unsigned previous = 0;
    for (;;) {
        while (REG16(0x04000006) != 160) {
        }
        const unsigned held = ~REG16(0x04000130) & 0x3FFu;
        const unsigned changed = held ^ previous;
        if (changed != 0) {
            for (unsigned bit = 0; bit < 10; ++bit)
                if (changed & (1u << bit)) draw_cell(bit, (held >> bit) & 1u);
            if (changed & 1u) tone(held & 1u);
            store(held);
            previous = held;
        }
        while (REG16(0x04000006) == 160) {
        }
    }
}
