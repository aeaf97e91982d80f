/* The admission scheduler of the rollback driver: whether the next tick may be admitted now, and
 * when a peer's row has not arrived whether to wait for it or invent it; it keeps the input delay
 * in step with the session, adapts it to measured misses and lateness, paces a side that runs ahead
 * of its peer and writes its diagnostic lines to standard error. It never blocks: a stall is an
 * answer with a tag saying why. Its state is process-wide (one binding, one driver, one thread). */
#ifndef TARN_SCHED_H
#define TARN_SCHED_H

#include <stdbool.h>
#include <stdint.h>

#include "netcode/tarn_session.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What the driver lends the scheduler; copied at bind. An empty slot reads as "no" (or 0). Every
 * query takes `user` as its only or first argument. */
typedef struct TarnSchedGates {
    TarnSession** session;        /* the host's session pointer, read afresh at every use */
    int* input_delay;             /* D: the scheduler stores the session's committed delay here */
    const int* prediction;        /* P */
    const int* local_slot;
    int raised_delay_floor;       /* nonzero: automatic delay targets start at 6, not 3 */
    const int* delay_floor_raise; /* nonzero: a session delay of 2 reads as 3 */
    void* user;
    uint32_t (*now_ms)(void* user);
    uint32_t (*rtt_ms)(void* user);
    bool (*episode_active)(void* user);
    bool (*tip_holding)(void* user);
    bool (*lockstep_no_invent)(void* user);
    const char* (*lockstep_tag)(void* user);
    bool (*desync_hold)(void* user);
    /* True holds the tick; *tag may name why. */
    bool (*pre_admit_hold)(void* user, uint32_t sim, uint32_t wire, const char** tag);
    uint32_t (*episode_count)(void* user);
    uint64_t (*replay_ticks)(void* user);
} TarnSchedGates;

/* Resets the process-wide state and copies the record; null unbinds (every slot empty). */
void tarn_sched_bind(const TarnSchedGates* gates);
/* Clears the process-wide state; the environment switches stay as read. */
void tarn_sched_reset_session(void);

/* 1 in real-delay consumption (guest tick T plays wire tick T), 0 in zero-delay consumption. */
int tarn_sched_real_delay_enabled(void);
uint32_t tarn_sched_wire_for_sim(uint32_t sim);
/* Adopts the session's committed delay into input_delay. */
void tarn_sched_sync_delay_from_session(void);

/* 0 admits; 1 stalls with the admit stall tag set. Null statistics admit. */
int tarn_sched_pre_admit(uint32_t sim, uint32_t wire, const TarnSessionStats* stats);
/* A peer's row for wire tick `wire` is missing. 1 stalls (*reason = the stall tag); 0 invents
 * (*reason = why). Null statistics stall. reason may be null. */
int tarn_sched_on_remote_miss(int slot, uint32_t sim, uint32_t wire, const TarnSessionStats* stats, int prediction,
                              const char** reason);
/* After an admitted tick; any_invented nonzero when a row of it was invented. */
void tarn_sched_post_admit(int any_invented);
void tarn_sched_note_remote_hit(void);
/* A prediction was contradicted `age` ticks after it was simulated. */
void tarn_sched_note_mispredict(uint32_t age);
/* An episode committed: the delay cushion has to be rebuilt before inventing again. */
void tarn_sched_note_episode_boundary(void);
void tarn_sched_timesync_on_episode_boundary(void);
/* Allows inventions for 2500 ms although the remote lead is absurd. */
void tarn_sched_arm_absurd_invent_catchup(void);

/* The admit stall tag: copied, at most 79 characters; null or empty clears it. Never null. */
void tarn_sched_set_admit_stall(const char* text);
void tarn_sched_clear_admit_stall(void);
const char* tarn_sched_admit_stall_tag(void);

#ifdef __cplusplus
}
#endif

#endif
