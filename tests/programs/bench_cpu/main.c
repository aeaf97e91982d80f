/* A CPU-bound workload for the interpreter benchmark: integer division, memcpy and table
   arithmetic in THUMB code, forever, never halting. It publishes a running checksum so the
   work cannot be optimised away and a run can be compared with another. Built with
   BUSY_SOUND it first starts all six sound sources (sound_sources.c), so the same work runs
   with the sound unit busy. */
#include <string.h>

#include "results.h"

#define BLOCK_WORDS 64

static unsigned int source[BLOCK_WORDS];
static unsigned int target[BLOCK_WORDS];

static unsigned int mix(unsigned int seed, unsigned int round) {
    unsigned int acc = seed;
    for (unsigned int i = 1; i < 24; ++i) {
        acc += (acc / i) ^ (round % (i + 3));
        acc = (acc << 3) | (acc >> 29);
    }
    return acc;
}

#ifdef BUSY_SOUND
void start_sound_sources(void);
#endif

int main(void) {
#ifdef BUSY_SOUND
    start_sound_sources();
#endif
    unsigned int checksum = 0x12345678u;
    for (unsigned int i = 0; i < BLOCK_WORDS; ++i) source[i] = i * 2654435761u;
    for (unsigned int round = 0;; ++round) {
        memcpy(target, source, sizeof source);
        for (unsigned int i = 0; i < BLOCK_WORDS; i += 8) checksum ^= mix(target[i] + checksum, round);
        source[round % BLOCK_WORDS] = checksum;
        result_store(0, checksum);
        result_store(1, round);
        result_done();
    }
}
