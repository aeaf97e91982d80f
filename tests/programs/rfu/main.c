/* Two consoles with wireless adapters, the same image on both, started through a BIOS. The
   console whose key row holds A hosts: it logs in, sets its game and system configuration,
   starts hosting and waits for a child; the other logs in, searches until it lists the host,
   connects and queues its 16 bytes. The host sends 87 bytes; both take the data-received event
   on the external clock, acknowledge it and read what came. The host then drops the child,
   which takes the disconnection event. The adapter speaks normal 32-bit serial, one word a
   transfer at 2 MHz on the console's clock; the consoles keep in step by frames only where one
   must not run ahead of the other. Results (words after the done word, rfu.h). */
#include "rfu.h"
#include "results.h"

#define REG16(offset) (*(volatile unsigned short*)(0x04000000u + (offset)))
#define DISPSTAT REG16(0x004)
#define KEYINPUT REG16(0x130)
#define SIODATA32_L REG16(0x120)
#define SIODATA32_H REG16(0x122)
#define SIOCNT REG16(0x128)
#define RCNT REG16(0x134)
#define IE REG16(0x200)
#define IF REG16(0x202)
#define IME REG16(0x208)

#define SIO_INTERNAL 0x0001u
#define SIO_2MHZ 0x0002u
#define SIO_START 0x0080u
#define SIO_32BIT 0x1000u

#define RFU_HEADER(count, cmd) (0x99660000u | ((count) << 8) | (cmd))
#define RFU_IDLE 0x80000000u

volatile unsigned int serial_irqs; /* counted by irq_handler; the program takes none */
void irq_handler(void);

static void vblank_wait(void) { __asm__ volatile("swi 0x05" : : : "r0", "r1", "r2", "r3", "r12", "memory"); }
static void frames(unsigned int n) {
    while (n-- > 0) vblank_wait();
}

static unsigned int next = 0;
static void store(unsigned int value) { result_store(next++, value); }

static unsigned int data_read(void) { return (unsigned int)SIODATA32_L | (unsigned int)SIODATA32_H << 16; }
static void data_write(unsigned int word) {
    SIODATA32_L = (unsigned short)word;
    SIODATA32_H = (unsigned short)(word >> 16);
}

/* One word each way with the console driving the clock. */
static unsigned int transfer(unsigned int word) {
    data_write(word);
    SIOCNT = SIO_32BIT | SIO_2MHZ | SIO_INTERNAL | SIO_START;
    while ((SIOCNT & SIO_START) != 0) {
    }
    return data_read();
}

/* The adapter's words after a command: its reply header, then reply[0..count). */
static unsigned int reply[32];
static unsigned int command(unsigned int cmd, const unsigned int* payload, unsigned int n) {
    transfer(RFU_HEADER(n, cmd));
    for (unsigned int i = 0; i < n; ++i) transfer(payload[i]);
    const unsigned int header = transfer(RFU_IDLE);
    unsigned int count = (header >> 16) == 0x9966u ? (header >> 8) & 0xFFu : 0u;
    if (count > 32) count = 32;
    for (unsigned int i = 0; i < count; ++i) reply[i] = transfer(RFU_IDLE);
    return header;
}
static unsigned int reply_count(unsigned int header) { return (header >> 8) & 0xFFu; }

/* The event the adapter signals once it owns the clock, and its answer to the acknowledgement;
   the console takes the clock back afterwards. */
static void take_event(void) {
    SIOCNT = SIO_32BIT;
    SIOCNT = SIO_32BIT | SIO_START;
    while ((SIOCNT & SIO_START) != 0) {
    }
    const unsigned int event = data_read();
    store(event);
    data_write(0x99660000u | ((event + 0x80u) & 0xFFu));
    SIOCNT = SIO_32BIT | SIO_START;
    while ((SIOCNT & SIO_START) != 0) {
    }
    store(data_read());
    SIOCNT = SIO_32BIT | SIO_2MHZ | SIO_INTERNAL;
}

static void login(void) {
    static const unsigned short steps[5] = {0x494E, 0x544E, 0x4E45, 0x4F44, 0x8001};
    unsigned int last = 0, answer = 0;
    for (unsigned int k = 0; k < 5; ++k) {
        answer = transfer((~last & 0xFFFFu) << 16 | steps[k]);
        last = steps[k];
    }
    store(answer);
}

/* Bytes packed little-endian from words[0] on, the rest of the last word zero. */
static void pack(unsigned int* words, unsigned int size, unsigned int (*byte)(unsigned int)) {
    for (unsigned int k = 0; k < (size + 3) / 4; ++k) words[k] = 0;
    for (unsigned int k = 0; k < size; ++k) words[k / 4] |= byte(k) << (8 * (k % 4));
}
static unsigned int host_byte(unsigned int k) { return RFU_HOST_BYTE(k); }
static unsigned int child_byte(unsigned int k) { return RFU_CHILD_BYTE(k); }

static void host(void) {
    unsigned int payload[1 + (RFU_HOST_BYTES + 3) / 4];
    for (unsigned int k = 0; k < 6; ++k) payload[k] = RFU_GAME_CONFIG(k);
    store(command(0x16, payload, 6));
    payload[0] = RFU_SYSTEM_CONFIG;
    store(command(0x17, payload, 1));
    store(command(0x19, 0, 0));
    unsigned int header;
    while (reply_count(header = command(0x1A, 0, 0)) == 0) vblank_wait();
    store(header);
    store(reply[0]);
    frames(2); /* the child queues its bytes first */
    payload[0] = RFU_HOST_BYTES;
    pack(payload + 1, RFU_HOST_BYTES, host_byte);
    store(command(0x25, payload, 1 + (RFU_HOST_BYTES + 3) / 4));
    take_event();
    header = command(0x26, 0, 0);
    store(header);
    for (unsigned int k = 0; k < 5; ++k) store(reply[k]);
    frames(3); /* the child reads its bytes and waits again */
    payload[0] = 1; /* slot 0 */
    store(command(0x30, payload, 1));
    store(command(0x1A, 0, 0));
}

static void searcher(void) {
    store(command(0x1C, 0, 0));
    unsigned int header;
    while (reply_count(header = command(0x1D, 0, 0)) < 7) vblank_wait();
    store(header);
    for (unsigned int k = 0; k < 7; ++k) store(reply[k]);
    unsigned int payload[1 + RFU_CHILD_BYTES / 4];
    payload[0] = reply[0] & 0xFFFFu; /* the host's id */
    store(command(0x1F, payload, 1));
    header = command(0x20, 0, 0);
    store(header);
    store(reply[0]);
    const unsigned int slot = (reply[0] >> 16) & 3u;
    payload[0] = RFU_CHILD_BYTES << (8 + 5 * slot);
    pack(payload + 1, RFU_CHILD_BYTES, child_byte);
    store(command(0x24, payload, 1 + RFU_CHILD_BYTES / 4));
    store(command(0x27, 0, 0));
    take_event();
    header = command(0x26, 0, 0);
    store(header);
    for (unsigned int k = 0; k < 23; ++k) store(reply[k]);
    store(command(0x27, 0, 0));
    take_event();
    header = command(0x20, 0, 0);
    store(header);
    store(reply[0]);
}

int main(void) {
    IME = 0;
    *(volatile unsigned int*)0x03007FFC = (unsigned int)irq_handler;
    serial_irqs = 0;
    IF = 0xFFFF;
    DISPSTAT = 0x0008; /* VBlank interrupt request */
    IE = 0x0001;
    IME = 1;

    vblank_wait(); /* both start on a frame */
    const unsigned int hosts = (KEYINPUT & RFU_HOST_KEY) == 0;
    store(hosts);
    RCNT = 0;
    SIOCNT = SIO_32BIT | SIO_2MHZ | SIO_INTERNAL;
    login();
    const unsigned int header = command(0x12, 0, 0);
    store(header);
    store(reply[0]);
    if (hosts) host();
    else searcher();
    result_done();
    for (;;) vblank_wait();
}
