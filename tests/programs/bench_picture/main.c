/* A picture-bound workload for the renderer benchmark: a busy screen redrawn every frame while
   the CPU halts between VBlank interrupts, as games wait. Phases of 32 frames alternate between mode 0 (four text
   backgrounds, 128 sprites of which some are affine, some semi-transparent and some shape an
   OBJ window, WIN0, alpha blending) and mode 1 (two text backgrounds under a rotating affine
   background, alpha blending). Each VBlank it moves every sprite, turns the affine groups,
   scrolls every background and turns the affine plane. Never halts; the frame count and a
   checksum of what it wrote go to the result words. */
#include "results.h"

#define REG16(a) (*(volatile unsigned short*)(a))
#define REG32(a) (*(volatile unsigned int*)(a))

static volatile unsigned short* const palette = (volatile unsigned short*)0x05000000;
static volatile unsigned short* const vram = (volatile unsigned short*)0x06000000;
static volatile unsigned short* const oam = (volatile unsigned short*)0x07000000;

/* A point on a circle of radius 256, turned by a small step each call (Minsky's recurrence:
   stable in integers, no table needed). */
static int circle_x = 256, circle_y = 0;
static void turn(void) {
    circle_x -= circle_y >> 4;
    circle_y += circle_x >> 4;
}

static void fill_memories(void) {
    for (unsigned i = 0; i < 256; ++i) {
        palette[i] = (unsigned short)(((i * 7) & 31) | ((i * 3 + 5) & 31) << 5 | ((31 - i) & 31) << 10);
        palette[256 + i] = (unsigned short)(((i * 5 + 9) & 31) | ((i * 13) & 31) << 5 | ((i / 2 * 3) & 31) << 10);
    }
    /* 4bpp tiles at 0x0000 (64 tiles), 8bpp tiles at 0x4000 (64) and 0x8000 (64, the affine
       plane's); every eighth texel or so transparent. */
    for (unsigned a = 0; a < 0x0800; a += 2) {
        unsigned lo = (a * 5 + a / 32) & 0xFF, hi = (a * 11 + 3) & 0xFF;
        if ((a & 14) == 6) lo &= 0xF0;
        vram[a / 2] = (unsigned short)(lo | hi << 8);
    }
    for (unsigned a = 0; a < 0x1000; a += 2) {
        unsigned lo = (a * 3 + a / 64) & 0xFF, hi = (a * 7 + 1) & 0xFF;
        if ((a & 30) == 10) lo = 0;
        vram[(0x4000 + a) / 2] = (unsigned short)(lo | hi << 8);
        vram[(0x8000 + a) / 2] = (unsigned short)(hi | lo << 8);
    }
    /* Text maps in screen blocks 28-31, the affine map (32 x 32 bytes) in block 26. */
    for (unsigned bg = 0; bg < 4; ++bg)
        for (unsigned e = 0; e < 1024; ++e) {
            unsigned mx = e & 31, my = e >> 5;
            unsigned tile = (mx * 3 + my * 5 + bg * 7) & 63;
            unsigned flips = ((mx ^ my) & 3) << 10;
            vram[(0xE000 + bg * 0x800) / 2 + e] = (unsigned short)(tile | flips | ((mx + my + bg) & 15) << 12);
        }
    for (unsigned e = 0; e < 1024; e += 2)
        vram[0xD000 / 2 + e / 2] = (unsigned short)(((e * 7) & 63) | ((e * 13 + 1) & 63) << 8);
    /* OBJ tiles, 32 KiB. */
    for (unsigned a = 0; a < 0x8000; a += 2) {
        unsigned lo = (13 * a + a / 64) & 0xFF, hi = (7 * a + 5) & 0xFF;
        if ((a & 14) == 4) lo = 0;
        vram[(0x10000 + a) / 2] = (unsigned short)(lo | hi << 8);
    }
}

static unsigned checksum;

static void put(volatile unsigned short* at, unsigned value) {
    *at = (unsigned short)value;
    checksum = (checksum << 5 | checksum >> 27) ^ value;
}

/* Every sprite moves at its own speed; the affine groups turn with the circle. The fixed
   attribute bits and the speeds are worked out once, so that a frame's update fits in VBlank. */
static unsigned short attr0_fixed[128], attr1_fixed[128], attr2_fixed[128];
static unsigned char y_start[128], y_step[128], x_step[128];
static unsigned short x_start[128];

static void prepare_sprites(void) {
    for (unsigned i = 0; i < 128; ++i) {
        unsigned shape = i % 5 == 0 ? 1 : 0;
        unsigned size = 1 + (i & 1);
        unsigned affine = i % 16 == 0;
        unsigned mode = i % 3 == 0 ? 1 : (i % 13 == 6 ? 2 : 0);
        unsigned bpp8 = i % 7 == 0;
        unsigned attr0 = shape << 14 | bpp8 << 13 | mode << 10;
        if (affine) attr0 |= i % 32 == 0 ? 0x0300 : 0x0100;
        attr0_fixed[i] = (unsigned short)attr0;
        attr1_fixed[i] = (unsigned short)(size << 14 | (affine ? ((i / 16) & 31) << 9 : (i & 3) << 12));
        unsigned tile = bpp8 ? (i * 16) & 1022 : (i * 8) & 1023;
        attr2_fixed[i] = (unsigned short)(tile | (i & 3) << 10 | (i & 15) << 12);
        y_start[i] = (unsigned char)(i * 37);
        y_step[i] = (unsigned char)(1 + i % 3);
        x_start[i] = (unsigned short)((i * 53) & 511);
        x_step[i] = (unsigned char)(i % 5);
    }
}

static void write_oam(unsigned frame) {
    for (unsigned i = 0; i < 128; ++i) {
        unsigned y = (y_start[i] + frame * y_step[i]) & 255;
        unsigned x = (x_start[i] + frame * x_step[i]) & 511;
        put(&oam[i * 4], attr0_fixed[i] | y);
        put(&oam[i * 4 + 1], attr1_fixed[i] | x);
        put(&oam[i * 4 + 2], attr2_fixed[i]);
    }
    for (unsigned g = 0; g < 32; ++g) {
        int zoom = 200 + (int)g * 8;
        int pa = (circle_x * zoom) >> 8, pb = (circle_y * zoom) >> 8;
        put(&oam[(g * 4 + 0) * 4 + 3], (unsigned)pa);
        put(&oam[(g * 4 + 1) * 4 + 3], (unsigned)-pb);
        put(&oam[(g * 4 + 2) * 4 + 3], (unsigned)pb);
        put(&oam[(g * 4 + 3) * 4 + 3], (unsigned)pa);
    }
}

static void mode0_frame(unsigned frame) {
    for (unsigned bg = 0; bg < 4; ++bg) {
        unsigned cnt = bg | (bg == 3 ? 0x0080 | 1u << 2 : 0) | (28 + bg) << 8;
        put(&REG16(0x04000008 + 2 * bg), cnt);
        put(&REG16(0x04000010 + 4 * bg), (frame * (bg + 1)) & 511);
        put(&REG16(0x04000012 + 4 * bg), (frame * (4 - bg) / 2) & 511);
    }
    put(&REG16(0x04000040), (20 + frame % 64) << 8 | (140 + frame % 64)); /* WIN0H */
    put(&REG16(0x04000044), 30 << 8 | 120);                                /* WIN0V */
    put(&REG16(0x04000048), 0x003B);                                       /* WININ */
    put(&REG16(0x0400004A), 0x3537);                                       /* WINOUT */
    put(&REG16(0x04000050), 0x3E41);                                       /* alpha, BG0 over the rest */
    put(&REG16(0x04000052), 0x060A);
    put(&REG16(0x04000000), 0x0040 | 0x0F00 | 0x1000 | 0x2000 | 0x8000);
}

static void mode1_frame(unsigned frame) {
    put(&REG16(0x04000008), 0x0001 | 28 << 8);
    put(&REG16(0x0400000A), 0x0003 | 29 << 8);
    put(&REG16(0x0400000C), 0x2000 | 26 << 8 | 2u << 2); /* affine, 256 x 256, wrap */
    put(&REG16(0x04000010), frame & 511);
    put(&REG16(0x04000014), (frame * 3) & 511);
    put(&REG16(0x04000016), (frame / 2) & 511);
    int pa = circle_x, pb = circle_y;
    put(&REG16(0x04000020), (unsigned)pa);
    put(&REG16(0x04000022), (unsigned)-pb);
    put(&REG16(0x04000024), (unsigned)pb);
    put(&REG16(0x04000026), (unsigned)pa);
    unsigned x = (frame * 64) & 0x0FFFFFFF, y = (frame * 32 + 0x1000) & 0x0FFFFFFF;
    REG32(0x04000028) = x;
    REG32(0x0400002C) = y;
    checksum ^= x + y;
    put(&REG16(0x04000050), 0x3344); /* alpha: BG2 over BG0, BG1, sprites, backdrop */
    put(&REG16(0x04000052), 0x0808);
    put(&REG16(0x04000000), 0x0001 | 0x0040 | 0x0700 | 0x1000);
}

void vblank_irq(void);

int main(void) {
    REG16(0x04000204) = 0x4317; /* cartridge waits as games set them */
    fill_memories();
    prepare_sprites();
    REG32(0x03007FFC) = (unsigned)vblank_irq;
    REG16(0x04000208) = 0;      /* IME off while setting up */
    REG16(0x04000202) = 0xFFFF; /* drop any flag raised before */
    REG16(0x04000004) = 0x0008; /* VBlank interrupt request */
    REG16(0x04000200) = 0x0001;
    REG16(0x04000208) = 1;
    for (unsigned frame = 0;; ++frame) {
        /* Halt until the VBlank interrupt has been taken. */
        *(volatile unsigned char*)0x04000301 = 0;
        turn();
        write_oam(frame);
        if ((frame >> 5) & 1)
            mode1_frame(frame);
        else
            mode0_frame(frame);
        result_store(0, frame);
        result_store(1, checksum);
        result_done();
    }
}
