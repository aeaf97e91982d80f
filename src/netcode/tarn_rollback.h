/* The rollback core: the state machine at the centre of a rollback episode. It holds the span
 * (load tick to target tick, at most 64 ticks), every slot's sealed input rows for it, which peer
 * rows have arrived, and the resolved-through tick up to which every episode has been settled with
 * the peers. It networks, snapshots and simulates nothing: its owner runs the episode and asks it
 * to seal, extend, export and accept rows. The only hook it calls is get_input_row. One heap
 * block, created and destroyed in pairs; the owner's thread only. Every operation on a null core
 * returns 0 (the corrected slot -1, the light-tip depth 16) and does nothing. */
#ifndef TARN_ROLLBACK_H
#define TARN_ROLLBACK_H

#include <stdint.h>

#include "netcode/tarn_input_contract.h"
#include "netcode/tarn_input_history.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TarnRollback TarnRollback;

#define TARN_RB_MAX_SLOTS 8
#define TARN_RB_MAX_SEAL 64
#define TARN_RB_MAX_RUNWAY 32
#define TARN_RB_EVENT_BYTES 28
#define TARN_RB_EVENT_SLOTS 8 /* at most 7 queued */

/* Copied at creation, then normalised. */
typedef struct TarnRbConfig {
    int32_t local_slot;          /* equal to the slot count: an observer; above it creation fails */
    int32_t input_delay;
    int32_t seal_length;         /* 0 or above 64: 64 */
    int32_t slot_count;          /* 0: 2; above 8: 8 */
    int32_t tip_runway;          /* above 32: 32 */
    int32_t tip_seal_slack;      /* 0: 2 with a runway; -1: 0; above 8: 8 */
    int32_t light_tip_max_depth; /* 0: 16; above 32: 32 */
    int32_t expected_mask;       /* expected slots; 0 = all */
} TarnRbConfig;

/* Nonzero results mean success; get_input_row fills the row and returns nonzero when it has one. */
typedef struct TarnRbVtable {
    void* user;
    int (*save_state)(void* user, uint32_t tick);
    int (*load_state)(void* user, uint32_t tick); /* required */
    int (*advance)(void* user, uint32_t tick);    /* required */
    uint32_t (*state_digest)(void* user, int32_t index);
    int (*hash_confirm_through)(void* user, uint32_t tick);
    int (*get_input_row)(void* user, int32_t slot, uint32_t tick, TarnRbFrame* out); /* required */
    const TarnInputContractHooks* contract_hooks;
    void* reserved[6];
} TarnRbVtable;

enum {
    TARN_RB_PHASE_IDLE = 0,
    TARN_RB_PHASE_SEALING = 1,
    TARN_RB_PHASE_LOADING = 2,
    TARN_RB_PHASE_REPLAYING = 3,
    TARN_RB_PHASE_VERIFYING = 4,
    TARN_RB_PHASE_TIP_HOLD = 5,
    TARN_RB_PHASE_POST_MATCHED = 6,
    TARN_RB_PHASE_CLOSED = 7
};

#define TARN_RB_CORR_LIGHT_TIP 0x01u

typedef struct TarnRbEpisode {
    uint32_t epoch;
    uint32_t mismatch_tick;
    uint32_t load_tick;
    uint32_t target_tick;
    int32_t corrected_slot;
    uint8_t initiated_here;
    uint8_t from_peer;
    uint8_t corr_flags; /* TARN_RB_CORR_LIGHT_TIP */
    uint8_t reserved;
} TarnRbEpisode;

/* An opaque record for the owner's event queue. */
typedef struct TarnRbEvent {
    uint8_t bytes[TARN_RB_EVENT_BYTES];
} TarnRbEvent;

/* Null when either argument is null, a required hook is missing, the local slot is negative or
 * above the slot count, or memory runs out. */
TarnRollback* tarn_rb_create(const TarnRbConfig* config, const TarnRbVtable* vtable);
void tarn_rb_destroy(TarnRollback* core);
/* Clears episode, phase, seal and events; the resolved-through tick stays. */
void tarn_rb_session_reset(TarnRollback* core);

int tarn_rb_get_phase(const TarnRollback* core);
int tarn_rb_set_phase(TarnRollback* core, int phase); /* 6 and 7 raise resolved-through to the target */
int tarn_rb_is_active(const TarnRollback* core);
int tarn_rb_is_resimulating(const TarnRollback* core);
int tarn_rb_is_tip_holding(const TarnRollback* core);
int tarn_rb_is_observer(const TarnRollback* core);

int tarn_rb_get_tip_runway(const TarnRollback* core);
int tarn_rb_get_tip_seal_slack(const TarnRollback* core);
int tarn_rb_get_light_tip_max_depth(const TarnRollback* core);

uint32_t tarn_rb_get_epoch_id(const TarnRollback* core);
uint32_t tarn_rb_get_mismatch_tick(const TarnRollback* core);
uint32_t tarn_rb_get_load_tick(const TarnRollback* core);
uint32_t tarn_rb_get_target_tick(const TarnRollback* core);
int32_t tarn_rb_get_corrected_slot(const TarnRollback* core);
uint32_t tarn_rb_get_corr_flags(const TarnRollback* core);
int tarn_rb_is_from_peer_notify(const TarnRollback* core);
int tarn_rb_recommend_light_tip(const TarnRollback* core);

/* A span starting at or after the resolved-through tick and short enough (16 ticks for the short form). */
int tarn_rb_is_light_tip_candidate(uint32_t load, uint32_t target, uint32_t resolved);
int tarn_rb_is_light_tip_candidate_ex(uint32_t load, uint32_t target, uint32_t resolved, int max_depth);
uint32_t tarn_rb_suggest_target(const TarnRollback* core, uint32_t mismatch, uint32_t tip);

int tarn_rb_begin_episode(TarnRollback* core, const TarnRbEpisode* episode); /* phase 1 */

/* Seals every slot's rows of load..target (at most the seal length): the local slot's as the
 * owner gives them, the others' only when real. */
int tarn_rb_seal_inputs(TarnRollback* core, uint32_t load, uint32_t target);
int tarn_rb_inputs_sealed(const TarnRollback* core);
int tarn_rb_can_extend_target(const TarnRollback* core, uint32_t tick);
int tarn_rb_extend_target(TarnRollback* core, uint32_t tick); /* in phase 4 returns to phase 3 */

/* The row's present byte for a slot 0..7 and a tick inside the sealed span, else 0. */
int tarn_rb_get_sealed_frame(const TarnRollback* core, int32_t slot, uint32_t tick, TarnRbFrame* out);
int tarn_rb_tick_in_sealed_span(const TarnRollback* core, uint32_t tick);
uint32_t tarn_rb_get_seal_span(const TarnRollback* core);
uint32_t tarn_rb_get_seal_base_tick(const TarnRollback* core);
/* Bit i: slot's row at offset i is authoritative (a real row from its owner). */
uint64_t tarn_rb_get_peer_mask(const TarnRollback* core, int32_t slot);

/* Up to max_rows rows of a slot from an offset into the span; count 0 at or past its end. */
int tarn_rb_export_seal_rows_chunk(const TarnRollback* core, int32_t slot, uint32_t offset, uint32_t max_rows,
                                   TarnRbFrame* rows, uint32_t* count);
/* A peer's rows of its own slot: refused for the local slot, a slot outside the slot count, another
 * epoch or load, or a smaller target; a larger target widens the span first. Rows past the span
 * are dropped; an invented row never replaces a real one. */
int tarn_rb_apply_peer_seal_rows(TarnRollback* core, uint32_t epoch, uint32_t load, uint32_t target, int32_t slot,
                                 uint32_t offset, const TarnRbFrame* rows, uint32_t count);
int tarn_rb_seat_row_authoritative(const TarnRollback* core, int32_t slot, uint32_t tick);
int tarn_rb_peer_seal_rows_complete(const TarnRollback* core, int32_t slot);
int tarn_rb_all_peer_seal_rows_complete(const TarnRollback* core);
uint32_t tarn_rb_expected_peer_mask(const TarnRollback* core);
int tarn_rb_resign_slot_range(TarnRollback* core, int32_t slot, uint32_t from, uint32_t to);

uint32_t tarn_rb_resolved_through(const TarnRollback* core);
void tarn_rb_set_peer_convergence(TarnRollback* core, uint32_t tick);   /* raises only */
void tarn_rb_demote_resolved_through(TarnRollback* core, uint32_t tick); /* lowers only */
void tarn_rb_commit_promote_sealed(TarnRollback* core);
int tarn_rb_enter_tip_hold(TarnRollback* core); /* from phase 4 with sealed rows */
void tarn_rb_on_post_match(TarnRollback* core);
void tarn_rb_on_post_diverge(TarnRollback* core);

/* The input contract's decision with the default parameters and the vtable's contract hooks. */
int tarn_rb_decide_stick_replace(const TarnRollback* core, const TarnRbFrame* invented, const TarnRbFrame* real,
                                 int invented_flag);

int tarn_rb_enqueue_event(TarnRollback* core, const TarnRbEvent* event); /* 0 when 7 are queued */
int tarn_rb_drain_next_event(TarnRollback* core, TarnRbEvent* out);
int tarn_rb_has_pending_events(const TarnRollback* core);

#ifdef __cplusplus
}
#endif

#endif
