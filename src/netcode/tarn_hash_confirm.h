/* Hash confirmation for one peer: the per-tick state digests of both sides over a 128-tick window
 * and the highest tick up to which every tick's digests have been seen equal (confirmed-through).
 * Can also collect several peers' digests of the same tick (a peer mask). Plain functions over a
 * caller-owned record that allocate nothing; the owner's thread only. */
#ifndef TARN_HASH_CONFIRM_H
#define TARN_HASH_CONFIRM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TARN_HC_WINDOW 128
#define TARN_HC_MAX_PEERS 8

/* Every position is indexed by tick modulo 128. */
typedef struct TarnHashConfirm {
    uint32_t local_ticks[TARN_HC_WINDOW];
    uint32_t local_digests[TARN_HC_WINDOW];
    uint8_t local_present[TARN_HC_WINDOW];
    uint32_t peer_ticks[TARN_HC_WINDOW];
    uint32_t peer_digests[TARN_HC_WINDOW];
    uint8_t peer_present[TARN_HC_WINDOW];
    uint32_t confirmed_through; /* meaningful only with the flag */
    uint8_t confirmed;
    uint8_t peer_mask; /* 0: a single peer */
    uint32_t collecting_tick[TARN_HC_WINDOW];
    uint8_t arrival_mask[TARN_HC_WINDOW];
    uint8_t disagree[TARN_HC_WINDOW];
    uint32_t slot_digests[TARN_HC_WINDOW][TARN_HC_MAX_PEERS];
} TarnHashConfirm;

/* All operations do nothing and return 0 on a null record. */
void tarn_hc_reset(TarnHashConfirm* hc);                      /* keeps the peer mask */
void tarn_hc_prime_after(TarnHashConfirm* hc, uint32_t tick); /* reset, then every tick up to tick confirmed */
/* Forgets this side's digests of the ticks after tick (a rewind runs them again); the rest stays. */
void tarn_hc_forget_local_after(TarnHashConfirm* hc, uint32_t tick);
void tarn_hc_note_local(TarnHashConfirm* hc, uint32_t tick, uint32_t digest);
void tarn_hc_note_peer(TarnHashConfirm* hc, uint32_t tick, uint32_t digest);
void tarn_hc_note_peer_from(TarnHashConfirm* hc, int slot, uint32_t tick, uint32_t digest);
void tarn_hc_set_peer_mask(TarnHashConfirm* hc, uint32_t mask);
uint32_t tarn_hc_peer_mask(const TarnHashConfirm* hc);
uint32_t tarn_hc_resolved_through(const TarnHashConfirm* hc); /* 0 before anything is confirmed */
int tarn_hc_confirm_through(const TarnHashConfirm* hc, uint32_t tick);
/* 1 with the digest when the position holds that very tick; out may be null. */
int tarn_hc_local_digest(const TarnHashConfirm* hc, uint32_t tick, uint32_t* out);
int tarn_hc_peer_digest(const TarnHashConfirm* hc, uint32_t tick, uint32_t* out);
/* 1 when both digests of the next unconfirmed tick are in and differ; outs may be null. */
int tarn_hc_peek_mismatch(const TarnHashConfirm* hc, uint32_t* tick, uint32_t* local, uint32_t* peer);
/* Jumps a gap at the next tick to the highest tick noted equal on both sides, when none differs. */
int tarn_hc_heal_stale_gap(TarnHashConfirm* hc);

#ifdef __cplusplus
}
#endif

#endif
