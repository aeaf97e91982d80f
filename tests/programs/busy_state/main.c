/* A busy program for save-state round trips, run through a BIOS: every frame it waits in
   VBlankIntrWait, restarts the sound and HBlank DMAs, writes a byte of SRAM and calls Div.
   Meanwhile timer 1 interrupts about 17 times a frame, timer 0 clocks FIFO A fed by DMA 1,
   and DMA 0 writes the backdrop colour on every HBlank, so each line of the picture
   shows the table of that frame. Built in ARM state because the
   BIOS enters the interrupt handler with a plain ARM jump. Result words:
     +4  timer 1 interrupts       +8  VBlank interrupts     +12 frames done
     +16 SRAM bytes written       +20 last Div quotient     +24 last SRAM byte read back
     +28 Div failures (expect 0)
   Built with FOLD_KEYS it also folds KEYINPUT into an EWRAM word every frame, so that a
   recording's input shows in the memory its fingerprints hash. */
#include "results.h"

#define REG16(a) (*(volatile unsigned short*)(a))
#define REG32(a) (*(volatile unsigned int*)(a))

#define BIOS_IRQ_FLAGS REG16(0x03007FF8)
#define BIOS_IRQ_HANDLER REG32(0x03007FFC)
#define SRAM ((volatile unsigned char*)0x0E000000)
#define SRAM_SIZE 0x8000u

#define IRQ_VBLANK 0x0001
#define IRQ_TIMER1 0x0010

#define SOUND_BUFFER ((volatile unsigned int*)0x02010000)
#define KEY_FOLD REG32(0x02020000)
#define SOUND_WORDS 1024 /* 4 KiB: more than one frame of samples at 32,768 Hz */

/* The runner gives the cartridge SRAM when it finds this tag, word-aligned and not in the
   image's last 16 bytes: the padding keeps it clear of the end. */
static const char save_tag[32] __attribute__((aligned(4))) = "SRAM_V113";

static unsigned short line_colours[160];

enum { TIMER_IRQS, VBLANK_IRQS, FRAMES, SRAM_WRITES, DIV_QUOTIENT, SRAM_READBACK, DIV_FAILURES };

static volatile unsigned* const counters = RESULT_BASE + 1;

void irq_handler(void) {
    const unsigned short flagged = REG16(0x04000200) & REG16(0x04000202);
    REG16(0x04000202) = flagged;
    if (flagged & IRQ_TIMER1) ++counters[TIMER_IRQS];
    if (flagged & IRQ_VBLANK) ++counters[VBLANK_IRQS];
    BIOS_IRQ_FLAGS |= flagged; /* what VBlankIntrWait waits on */
}

static int bios_div(int numerator, int denominator) {
    register int r0 __asm__("r0") = numerator;
    register int r1 __asm__("r1") = denominator;
    __asm__ volatile("swi 0x060000" : "+r"(r0), "+r"(r1) : : "r2", "r3", "memory");
    return r0;
}

static void bios_vblank_wait(void) {
    __asm__ volatile("swi 0x050000" : : : "r0", "r1", "r2", "r3", "r12", "memory");
}

/* DMA 1 refills FIFO A on the sound timer's requests; restarting it each frame keeps the
   source inside the buffer. */
static void restart_sound_dma(void) {
    REG16(0x040000C6) = 0;
    REG32(0x040000BC) = (unsigned)SOUND_BUFFER;
    REG32(0x040000C0) = 0x040000A0;
    REG16(0x040000C6) = 0xB640; /* enable, sound timing, 32-bit, repeat, destination fixed */
}

/* DMA 0 copies one colour per line into palette entry 0, the backdrop. */
static void restart_hblank_dma(void) {
    REG16(0x040000BA) = 0;
    REG32(0x040000B0) = (unsigned)line_colours;
    REG32(0x040000B4) = 0x05000000;
    REG16(0x040000B8) = 1;
    REG16(0x040000BA) = 0xA240; /* enable, HBlank timing, 16-bit, repeat, destination fixed */
}

int main(void) {
    for (unsigned k = 0; k < SOUND_WORDS; ++k) SOUND_BUFFER[k] = k * 0x01030507u;
    for (unsigned line = 0; line < 160; ++line) line_colours[line] = (unsigned short)(line * 0x0421);
    for (unsigned k = 0; k < 8; ++k) counters[k] = 0;

    REG16(0x04000208) = 0;
    BIOS_IRQ_HANDLER = (unsigned)irq_handler;
    REG16(0x04000000) = 0x0100; /* mode 0, BG0 on */
    REG16(0x04000004) = 0x0008; /* VBlank interrupt */
    REG16(0x04000084) = 0x0080; /* sound master on */
    REG16(0x04000082) = 0x0B04; /* FIFO A full volume, both sides, timer 0, reset */
    restart_sound_dma();
    restart_hblank_dma();
    REG16(0x04000100) = 0xFE00; /* timer 0: a sample every 512 cycles */
    REG16(0x04000102) = 0x0080;
    REG16(0x04000104) = 0xC000; /* timer 1: an interrupt every 16,384 cycles */
    REG16(0x04000106) = 0x00C0;
    REG16(0x04000202) = 0xFFFF;
    REG16(0x04000200) = IRQ_VBLANK | IRQ_TIMER1;
    REG16(0x04000208) = 1;
    result_done();

    for (unsigned frame = 0;; ++frame) {
        bios_vblank_wait();
        restart_sound_dma();
        restart_hblank_dma();
        const unsigned char value = (unsigned char)(frame ^ save_tag[frame % 9]);
        SRAM[frame % SRAM_SIZE] = value;
        ++counters[SRAM_WRITES];
        counters[SRAM_READBACK] = SRAM[frame % SRAM_SIZE];
        const int numerator = (int)(counters[TIMER_IRQS] * 7 + 1);
        const int quotient = bios_div(numerator, 7);
        counters[DIV_QUOTIENT] = (unsigned)quotient;
        if (quotient * 7 + 1 != numerator) ++counters[DIV_FAILURES];
        line_colours[frame % 160] = (unsigned short)quotient;
#ifdef FOLD_KEYS
        KEY_FOLD = KEY_FOLD * 31u + REG16(0x04000130);
#endif
        ++counters[FRAMES];
    }
}
