/* A ring of the last 128 ticks' input samples, indexed by tick modulo 128. Plain record. */
#ifndef TARN_RING_H
#define TARN_RING_H

#include <stdint.h>

#include "netcode/tarn_input_sample.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TARN_RING_SIZE 128

typedef struct TarnInputRing {
    TarnInputSample entries[TARN_RING_SIZE];
} TarnInputRing;

void tarn_ring_clear(TarnInputRing* ring);
/* Files a valid sample at its tick's index, replacing what was there; an invalid one is ignored. */
void tarn_ring_store(TarnInputRing* ring, const TarnInputSample* sample);
/* 1 when the entry at the tick's index is valid and holds exactly that tick. */
int tarn_ring_get(const TarnInputRing* ring, uint32_t tick, TarnInputSample* out);
int tarn_ring_has(const TarnInputRing* ring, uint32_t tick);
/* The highest tick among valid entries, 0 when none. */
uint32_t tarn_ring_highest_valid(const TarnInputRing* ring);

#ifdef __cplusplus
}
#endif

#endif
