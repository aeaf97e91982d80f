/* A square wave of known frequency on channel 1: 50 % duty, volume 15, both sides at master
   volume 7 and PSG 100 %, frequency register 1798, so one period is 8 duty steps of
   (2048 - 1798) x 16 = 4,000 cycles: 16,777,216 / 32,000 = 524.288 Hz. After 30 frames the
   program switches SOUNDBIAS to the 65,536 Hz rate, so the output comes in two rates. */
#include "results.h"

#define REG16(a) (*(volatile unsigned short*)(a))

#define SQUARE_FREQUENCY_REG 1798
#define FRAMES_AT_FIRST_RATE 30

static void wait_frames(unsigned frames) {
    for (unsigned i = 0; i < frames; ++i) {
        while (REG16(0x04000006) != 160) {
        }
        while (REG16(0x04000006) == 160) {
        }
    }
}

int main(void) {
    REG16(0x04000084) = 0x0080; /* SOUNDCNT_X: master on */
    REG16(0x04000080) = 0x1177; /* SOUNDCNT_L: channel 1 both sides, master volumes 7 */
    REG16(0x04000082) = 0x0002; /* SOUNDCNT_H: PSG 100 % */
    REG16(0x04000060) = 0x0000; /* no sweep */
    REG16(0x04000062) = 0xF080; /* volume 15, no envelope, duty 50 % */
    REG16(0x04000064) = 0x8000 | SQUARE_FREQUENCY_REG; /* trigger, no length */
    wait_frames(FRAMES_AT_FIRST_RATE);
    REG16(0x04000088) = 0x4200; /* SOUNDBIAS: 65,536 Hz */
    result_store(0, FRAMES_AT_FIRST_RATE);
    result_done();
    for (;;) {
    }
}
