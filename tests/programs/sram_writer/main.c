/* Writes one byte of SRAM in each of its first 1,000 frames, then only waits for VBlank, so
   that the session's battery-save schedule sees one long burst of changes and then quiet.
   Byte k holds sram_writer_pattern(k); the test recomputes it. It waits in VBlankIntrWait, so
   the CPU is halted most of each frame and long runs stay quick. Built in ARM state because
   the BIOS enters the interrupt handler with a plain ARM jump. */
#include "results.h"

#define REG16(a) (*(volatile unsigned short*)(a))
#define REG32(a) (*(volatile unsigned int*)(a))
#define BIOS_IRQ_FLAGS REG16(0x03007FF8)
#define BIOS_IRQ_HANDLER REG32(0x03007FFC)
#define SRAM ((volatile unsigned char*)0x0E000000)
#define IRQ_VBLANK 0x0001
#define WRITE_FRAMES 1000u

/* The session gives the cartridge SRAM when it finds this tag, word-aligned and clear of the
   image's last 16 bytes. */
static const char save_tag[32] __attribute__((aligned(4))) = "SRAM_V113";

void irq_handler(void) {
    const unsigned short flagged = REG16(0x04000200) & REG16(0x04000202);
    REG16(0x04000202) = flagged;
    BIOS_IRQ_FLAGS |= flagged; /* what VBlankIntrWait waits on */
}

static void bios_vblank_wait(void) {
    __asm__ volatile("swi 0x050000" : : : "r0", "r1", "r2", "r3", "r12", "memory");
}

/* Never 0xFF (the erased value), so every write changes the chip. */
static unsigned char sram_writer_pattern(unsigned k) { return (unsigned char)((k * 5u + save_tag[k % 9u]) & 0x7Fu); }

int main(void) {
    REG16(0x04000208) = 0;
    BIOS_IRQ_HANDLER = (unsigned)irq_handler;
    REG16(0x04000004) = 0x0008; /* VBlank interrupt */
    REG16(0x04000202) = 0xFFFF;
    REG16(0x04000200) = IRQ_VBLANK;
    REG16(0x04000208) = 1;
    for (unsigned frame = 0; frame < WRITE_FRAMES; ++frame) {
        bios_vblank_wait();
        SRAM[frame] = sram_writer_pattern(frame);
        result_store(0, frame + 1);
    }
    result_done();
    for (;;) bios_vblank_wait();
}
