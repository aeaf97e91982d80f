/* Keeps all six sound sources busy for the benchmark variant of bench_cpu: both squares,
   the wave channel and the noise channel play without length limits, and timers 0 and 1
   clock FIFO A and FIFO B, which DMA 1 and DMA 2 refill from a pattern in EWRAM (the DMA
   sources walk on through EWRAM's mirrors for as long as the benchmark runs). */
#define REG16(a) (*(volatile unsigned short*)(a))
#define REG32(a) (*(volatile unsigned int*)(a))

#define PATTERN ((volatile unsigned int*)0x02010000)
#define PATTERN_WORDS 0x4000

void start_sound_sources(void) {
    for (unsigned k = 0; k < PATTERN_WORDS; ++k) PATTERN[k] = k * 0x9E3779B9u;
    REG16(0x04000084) = 0x0080; /* master on */
    REG16(0x04000080) = 0xFF77; /* every channel on both sides, master volumes 7 */
    REG16(0x04000082) = 0xFB0E; /* PSG 100 %, A and B full on both sides; A timer 0, B timer 1 */
    REG16(0x04000062) = 0xF780; /* square 1: volume 15, duty 50 % */
    REG16(0x04000064) = 0x8000 | 1750;
    REG16(0x04000068) = 0xA0C0; /* square 2: volume 10, duty 75 % */
    REG16(0x0400006C) = 0x8000 | 1500;
    REG16(0x04000070) = 0x0040; /* wave: fill bank 0 while bank 1 is selected */
    for (unsigned o = 0; o < 16; o += 4) REG32(0x04000090 + o) = 0x89ABCDEFu ^ (o * 0x11111111u);
    REG16(0x04000070) = 0x0080;
    REG16(0x04000072) = 0x2000; /* 100 % */
    REG16(0x04000074) = 0x8000 | 1800;
    REG16(0x04000078) = 0xF000; /* noise: volume 15, no envelope */
    REG16(0x0400007C) = 0x8021;
    REG32(0x040000BC) = 0x02010000; /* DMA 1: pattern to FIFO A */
    REG32(0x040000C0) = 0x040000A0;
    REG16(0x040000C6) = 0xB640;
    REG32(0x040000C8) = 0x02018000; /* DMA 2: pattern to FIFO B */
    REG32(0x040000CC) = 0x040000A4;
    REG16(0x040000D2) = 0xB640;
    REG16(0x04000100) = 0xFC00; /* timer 0: 16,384 Hz */
    REG16(0x04000102) = 0x0080;
    REG16(0x04000104) = 0xFE00; /* timer 1: 32,768 Hz */
    REG16(0x04000106) = 0x0080;
}
