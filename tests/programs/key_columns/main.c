/* Key columns: a picture of what the program read, one column per frame. Once per frame, in
   the middle of the picture (line 80, well away from the frame start and the VBlank), the
   program reads KEYINPUT and the halfword at 0x02000010, paints column (frame % 240) of the
   mode 3 bitmap and then adds one to the halfword. Rows 0..79 hold the ten key bits, eight rows
   each from bit 0 (A) down, white while the key is pressed; rows 80..159 hold the halfword's
   sixteen bits, five rows each from bit 0 down, green while the bit is set. So the picture
   shows the last 240 frames' keys, and whether something other than the program wrote the
   halfword: left alone it counts up by one per frame. */
#define REG16(a) (*(volatile unsigned short*)(a))

#define VCOUNT 0x04000006
#define KEYINPUT 0x04000130
#define WATCHED 0x02000010

enum { kWhite = 0x7FFF, kGreen = 0x03E0, kBlack = 0 };

int main(void) {
    volatile unsigned short* const bitmap = (volatile unsigned short*)0x06000000;
    volatile unsigned short* const watched = (volatile unsigned short*)WATCHED;
    *watched = 0;
    REG16(0x04000000) = 0x0403; /* mode 3, BG2 */
    unsigned frame = 0;
    for (;;) {
        while (REG16(VCOUNT) != 80) {
        }
        const unsigned keys = REG16(KEYINPUT) & 0x3FFu;
        const unsigned value = *watched;
        const unsigned column = frame % 240u;
        for (unsigned row = 0; row < 80; ++row)
            bitmap[row * 240 + column] = (keys >> (row / 8)) & 1u ? kBlack : kWhite;
        for (unsigned row = 80; row < 160; ++row)
            bitmap[row * 240 + column] = (value >> ((row - 80) / 5)) & 1u ? kGreen : kBlack;
        *watched = (unsigned short)(value + 1u);
        ++frame;
        while (REG16(VCOUNT) == 80) {
        }
    }
}
