/*
 * Holds input samples in a fixed array without allocating: store overwrites whatever sample shares
 * the index, and lookup compares the stored tick, so an overwritten tick reads as absent rather
 * than as another tick's input.
 */
#include "netcode/tarn_ring.h"

#include <cstring>

extern "C" {

void tarn_ring_clear(TarnInputRing* ring) {
    if (ring != nullptr) std::memset(ring, 0, sizeof *ring);
}

void tarn_ring_store(TarnInputRing* ring, const TarnInputSample* sample) {
    if (ring == nullptr || sample == nullptr || !sample->valid) return;
    ring->entries[sample->tick % TARN_RING_SIZE] = *sample;
}

int tarn_ring_get(const TarnInputRing* ring, uint32_t tick, TarnInputSample* out) {
    if (ring == nullptr) return 0;
    const TarnInputSample& e = ring->entries[tick % TARN_RING_SIZE];
    // Ticks 5 and 133 share index 5: once 133 is stored, asking for 5 fails here.
    if (!e.valid || e.tick != tick) return 0;
    if (out != nullptr) *out = e;
    return 1;
}

int tarn_ring_has(const TarnInputRing* ring, uint32_t tick) { return tarn_ring_get(ring, tick, nullptr); }

uint32_t tarn_ring_highest_valid(const TarnInputRing* ring) {
    uint32_t best = 0;
    if (ring == nullptr) return 0;
    for (const TarnInputSample& e : ring->entries)
        if (e.valid && e.tick > best) best = e.tick;
    return best;
}

}  // extern "C"
