/* Two consoles on one link cable, the same image on both, started through a BIOS. Each finds
   its role from SIOCNT bits 4-5 (0: the parent, which drives every transfer), then exchanges
   data in multi-player mode at the four baud rates and in normal mode at 8 and 32 bits and
   both speeds, once with the child's start bit left clear, and once in multi-player mode with
   the child changing mode while the transfer is under way. Consoles stay in step by frames:
   both set a round up after a VBlank wait, and the parent waits one frame more before it
   starts, because it cannot see whether the child is ready in normal mode. Timer 2 counts
   every cycle of a transfer's busy time. Results (words after the done word, link.h). Built
   with LINK_PLAY (link_play.gba, what the netplay checks play) it then plays instead of idling. */
#include "link.h"
#include "results.h"

#define REG16(offset) (*(volatile unsigned short*)(0x04000000u + (offset)))
#define DISPSTAT REG16(0x004)
#define VCOUNT REG16(0x006)
#define TM2CNT_L REG16(0x108)
#define TM2CNT_H REG16(0x10A)
#define SIOMULTI(n) REG16(0x120 + 2 * (n))
#define SIOCNT REG16(0x128)
#define SIOSEND REG16(0x12A) /* SIOMLT_SEND, SIODATA8 */
#define KEYINPUT REG16(0x130)
#define RCNT REG16(0x134)
#define IE REG16(0x200)
#define IF REG16(0x202)
#define IME REG16(0x208)

#define SIO_START 0x0080u
#define SIO_32BIT 0x1000u
#define SIO_MULTI 0x2000u
#define SIO_IRQ 0x4000u

volatile unsigned int serial_irqs; /* counted by irq_handler */
void irq_handler(void);

static void vblank_wait(void) { __asm__ volatile("swi 0x05" : : : "r0", "r1", "r2", "r3", "r12", "memory"); }

static void timer_start(void) {
    TM2CNT_H = 0;
    TM2CNT_L = 0;
    TM2CNT_H = 0x0080; /* every cycle */
}

static void wait_while_busy(void) {
    while ((SIOCNT & SIO_START) != 0) {
    }
}

/* Waits for the end of the transfer and returns the timer as last read while the busy bit
   still showed: the transfer's time less at most one turn of the loop, whatever interrupt
   handler runs as it ends. */
static unsigned int busy_cycles(void) {
    unsigned int seen = 0;
    for (;;) {
        const unsigned int t = TM2CNT_L;
        if ((SIOCNT & SIO_START) == 0) return seen;
        seen = t;
    }
}

static unsigned int next = 0;
static void store(unsigned int value) { result_store(next++, value); }

/* One multi-player exchange at one baud rate: the four received halfwords, the busy time and
   the serial interrupts taken. */
static void multiplayer_round(unsigned int parent, unsigned int baud) {
    vblank_wait();
    SIOSEND = parent ? LINK_PARENT_WORD(baud) : LINK_CHILD_WORD(baud);
    SIOCNT = SIO_MULTI | SIO_IRQ | baud;
    const unsigned int irqs = serial_irqs;
    unsigned int busy;
    if (parent) {
        vblank_wait();
        timer_start();
        SIOCNT = SIO_MULTI | SIO_IRQ | SIO_START | baud;
        busy = busy_cycles();
    } else {
        while ((SIOCNT & SIO_START) == 0) {
        }
        timer_start();
        busy = busy_cycles();
    }
    for (unsigned int n = 0; n < 4; ++n) store(SIOMULTI(n));
    store(busy);
    store(serial_irqs - irqs);
}

/* One normal-mode exchange: the parent drives the clock, the child shifts with it when its
   start bit is set. The received value, the serial interrupts taken and the parent's busy time. */
static void normal_round(unsigned int parent, unsigned int wide, unsigned int fast, unsigned int child_starts) {
    vblank_wait();
    const unsigned int mode = SIO_IRQ | (wide ? SIO_32BIT : 0u) | (fast ? 2u : 0u) | (parent ? 1u : 0u);
    SIOCNT = mode;
    const unsigned int out = parent ? LINK_PARENT_NORMAL(wide, fast) : LINK_CHILD_NORMAL(wide, fast);
    if (wide) {
        SIOMULTI(0) = (unsigned short)out;
        SIOMULTI(1) = (unsigned short)(out >> 16);
    } else {
        SIOSEND = (unsigned short)(out & 0xFF);
    }
    const unsigned int irqs = serial_irqs;
    unsigned int busy = 0;
    if (parent) {
        vblank_wait();
        timer_start();
        SIOCNT = mode | SIO_START;
        busy = busy_cycles();
    } else if (child_starts) {
        SIOCNT = mode | SIO_START;
        wait_while_busy();
    } else {
        vblank_wait();
        vblank_wait();
    }
    store(wide ? (unsigned int)SIOMULTI(0) | (unsigned int)SIOMULTI(1) << 16 : (unsigned int)(SIOSEND & 0xFF));
    store(serial_irqs - irqs);
    store(busy);
    if (parent && !child_starts) vblank_wait(); /* the child waited two frames */
}

/* A multi-player transfer at the slowest rate that the child cancels by leaving the mode:
   no data, no interrupt. The parent's first two halfwords, the interrupts, the busy time. */
static void cancelled_round(unsigned int parent) {
    vblank_wait();
    SIOSEND = parent ? LINK_PARENT_WORD(4) : LINK_CHILD_WORD(4);
    SIOCNT = SIO_MULTI | SIO_IRQ;
    const unsigned int irqs = serial_irqs;
    unsigned int busy = 0;
    if (parent) {
        vblank_wait();
        timer_start();
        SIOCNT = SIO_MULTI | SIO_IRQ | SIO_START;
        busy = busy_cycles();
    } else {
        while ((SIOCNT & SIO_START) == 0) {
        }
        SIOCNT = SIO_IRQ; /* normal mode mid-transfer */
    }
    vblank_wait(); /* past the time the transfer would have ended */
    store(SIOMULTI(0));
    store(SIOMULTI(1));
    store(serial_irqs - irqs);
    store(busy);
}

#ifdef LINK_PLAY
/* Play, for netplay: every frame one multi-player transfer at the fastest rate, which the parent
   starts at line 80 so that the child has set its halfword after the VBlank. Each console folds the
   four halfwords it received and its own keys into its state, so either player's keys reach both
   consoles' memories and the save. */
__attribute__((noreturn)) static void play(unsigned int parent) {
    volatile unsigned int* const w = LINK_PLAY_BASE;
    unsigned int state = LINK_PLAY_SEED;
    unsigned int frames = 0;
    for (;;) {
        vblank_wait();
        const unsigned int keys = ~KEYINPUT & 0x3FFu;
        SIOSEND = (unsigned short)(state ^ (state >> 16) ^ keys);
        SIOCNT = SIO_MULTI | 3u;
        if (parent) {
            while (VCOUNT < 80) {
            }
            SIOCNT = SIO_MULTI | SIO_START | 3u;
        } else {
            while ((SIOCNT & SIO_START) == 0) {
            }
        }
        wait_while_busy();
        for (unsigned int n = 0; n < 4; ++n) state = (state ^ SIOMULTI(n)) * LINK_PLAY_PRIME;
        state = (state ^ keys) * LINK_PLAY_PRIME;
        ++frames;
        w[LINK_PLAY_FRAMES] = frames;
        w[LINK_PLAY_STATE] = state;
        w[LINK_PLAY_KEYS] = keys;
        if (frames % 64 == 0) {
            const unsigned int at = (frames / 64 * 4) & 0x7FFFu;
            for (unsigned int b = 0; b < 4; ++b) LINK_PLAY_SRAM[at + b] = (unsigned char)(state >> (8 * b));
        }
    }
}
#endif

int main(void) {
    IME = 0;
    *(volatile unsigned int*)0x03007FFC = (unsigned int)irq_handler;
    serial_irqs = 0;
    IF = 0xFFFF;
    DISPSTAT = 0x0008; /* VBlank interrupt request */
    IE = 0x0081;       /* VBlank, serial */
    IME = 1;

    RCNT = 0;
    SIOCNT = SIO_MULTI;
    const unsigned int id = (SIOCNT >> 4) & 3;
    const unsigned int parent = id == 0;
    store(id);
    store((SIOCNT >> 2) & 1); /* SI: low on the parent */

    for (unsigned int baud = 0; baud < 4; ++baud) multiplayer_round(parent, baud);
    for (unsigned int wide = 0; wide < 2; ++wide)
        for (unsigned int fast = 0; fast < 2; ++fast) normal_round(parent, wide, fast, 1);
    normal_round(parent, 0, 1, 0);
    cancelled_round(parent);
    result_done();
#ifdef LINK_PLAY
    play(parent);
#else
    for (;;) vblank_wait();
#endif
}
