/* The rollback driver: turns a running netplay session into a rollback tick source for a host that
 * can save, load and re-run its own state. Each host iteration polls for the next tick, runs it and
 * finishes it; a contradicted prediction opens an episode that every peer seals, replays and
 * verifies before it commits. Before tick 1 the peers agree on their identities and boot digest; a
 * quiesce drains open episodes. One opaque block, no threads, no locks: the host's polling thread
 * only, one started driver per process (the admission scheduler it binds is process-wide).
 * Callbacks must not unwind through the driver. */
#ifndef TARN_RB_DRIVER_H
#define TARN_RB_DRIVER_H

#include <stdint.h>

#include "netcode/tarn_input_sample.h"
#include "netcode/tarn_rb_frame.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TarnSession TarnSession;
typedef struct TarnRbDriver TarnRbDriver;

/* The whole state's digest (equal to digest_master), then the three named parts'. */
typedef struct TarnRbDigestParts {
    uint32_t words[4];
} TarnRbDigestParts;

/* Copied at start; the pointed-to values are read afresh at every use. */
typedef struct TarnRbDriverConfig {
    TarnSession** session;       /* null refuses the start */
    int* local_slot;             /* L; at the slot count: an observer */
    int* slot_count;             /* N, clamped to 1..8; null gives 2 */
    int* input_delay;            /* D; null gives 2, negative 0 */
    int* prediction;             /* P when 2 or more; else clamp(D + 4, 6, 16) */
    uint8_t raised_delay_floor;  /* automatic delay targets start at 6 instead of 3 */
    uint32_t expected_mask;      /* slots taking part; 0 = all N */
    int replay_shape;            /* 1: one replayed tick per poll; else the whole replay in one poll */
    const char* part_names[3];   /* state parts named in fork reports */
    uint32_t snapshot_depth;     /* the host's ring depth, for the start line */
    const char* log_prefix;      /* null gives "tarn_rb" */
    const char* env_prefix;      /* the host's names for the tunables; null or empty: none */
    uint16_t forced_mispredict_xor; /* 0 gives 0x40 */
} TarnRbDriverConfig;

#define TARN_RB_REPLAY_INCREMENTAL 1
#define TARN_RB_REPLAY_INLINE 0

/* Twenty pointer-sized slots; user is the first argument of every callback. */
typedef struct TarnRbDriverCallbacks {
    void* user;
    int (*snap_save)(void* user, uint32_t tick);                   /* the state at the start of tick */
    int (*snap_load)(void* user, uint32_t tick);
    int (*snap_has)(void* user, uint32_t tick);
    int (*snap_oldest)(void* user, uint32_t* tick);                /* 0: the ring is empty */
    void (*snap_drop_after)(void* user, uint32_t tick);
    void (*publish)(void* user, uint32_t tick, const TarnRbFrame* rows, int row_count, int replay);
    int (*run_tick)(void* user, uint32_t tick);                    /* inline replay only */
    void (*resim_begin)(void* user);
    void (*resim_end)(void* user);
    uint32_t (*digest_master)(void* user);
    void (*digest_parts)(void* user, uint32_t* parts);             /* four words, as TarnRbDigestParts */
    void (*decode_sample)(void* user, int slot, const TarnInputSample* sample, TarnRbFrame* row);
    void (*row_filter)(void* user, int slot, TarnRbFrame* row);    /* optional */
    void (*neutral_row)(void* user, int slot, TarnRbFrame* row);
    void (*row_notice)(void* user, int slot, uint32_t tick, const TarnInputSample* sample); /* optional */
    void (*boot_digest_notice)(void* user);                        /* optional */
    void (*request_return_to_lobby)(void* user);
    void (*log_sink)(void* user, const char* line);                /* optional; else standard error */
    uint32_t (*now_ms)(void* user);
} TarnRbDriverCallbacks;

/* Mod-set agreement functions: 0 accepts (accept) or says the host's settings now match (apply). */
typedef int (*TarnRbModsetAccept)(const char* set_text, char* reason, int capacity);
typedef int (*TarnRbModsetApply)(const char* set_text, char* text, int capacity);

enum {
    TARN_RB_POLL_NONE = 0,
    TARN_RB_POLL_LIVE = 1,
    TARN_RB_POLL_REPLAY = 2
};

enum {
    TARN_RB_QUIESCE_NONE = 0,
    TARN_RB_QUIESCE_REQUESTED = 1,
    TARN_RB_QUIESCE_DONE = 2,
    TARN_RB_QUIESCE_TIMED_OUT = 3
};

#define TARN_RB_NOT_DIVERGED 0xFFFFFFFFu

TarnRbDriver* tarn_rb_driver_create(void);
void tarn_rb_driver_destroy(TarnRbDriver* driver);
void tarn_rb_driver_set_identity(TarnRbDriver* driver, uint32_t build, uint32_t content);
void tarn_rb_driver_set_modset(TarnRbDriver* driver, const char* set_text, TarnRbModsetAccept accept,
                               TarnRbModsetApply apply);
/* 1 = started; 0 = refused (logged). A started driver is restarted from tick 0. */
int tarn_rb_driver_start(TarnRbDriver* driver, const TarnRbDriverConfig* config,
                         const TarnRbDriverCallbacks* callbacks);
void tarn_rb_driver_shutdown(TarnRbDriver* driver);

/* TARN_RB_POLL_*: after LIVE or REPLAY the host runs the published tick, then finishes it once. */
int tarn_rb_driver_poll_admit(TarnRbDriver* driver);
void tarn_rb_driver_finish_frame(TarnRbDriver* driver);

void tarn_rb_driver_request_quiesce(TarnRbDriver* driver);
int tarn_rb_driver_quiesce_state(const TarnRbDriver* driver);
void tarn_rb_driver_set_hold(TarnRbDriver* driver, uint32_t tick);
void tarn_rb_driver_clear_hold(TarnRbDriver* driver);
int tarn_rb_driver_hold_settled(const TarnRbDriver* driver);
void tarn_rb_driver_debug_state(const TarnRbDriver* driver, char* buffer, int size);

/* Queries: 0 (or null) for a null driver. */
uint32_t tarn_rb_driver_sim_tick(const TarnRbDriver* driver);
uint32_t tarn_rb_driver_episode_count(const TarnRbDriver* driver);
uint32_t tarn_rb_driver_invent_count(const TarnRbDriver* driver);
uint32_t tarn_rb_driver_promote_count(const TarnRbDriver* driver);
uint64_t tarn_rb_driver_resim_ticks(const TarnRbDriver* driver);
uint32_t tarn_rb_driver_desync_count(const TarnRbDriver* driver);
uint32_t tarn_rb_driver_rtt_estimate_ms(const TarnRbDriver* driver);
uint32_t tarn_rb_driver_confirmed_through(const TarnRbDriver* driver);
uint32_t tarn_rb_driver_confirmed_remaining(const TarnRbDriver* driver);
int tarn_rb_driver_episode_active(const TarnRbDriver* driver);
int tarn_rb_driver_in_resim(const TarnRbDriver* driver);
const char* tarn_rb_driver_stall_tag(const TarnRbDriver* driver);
const char* tarn_rb_driver_refusal(const TarnRbDriver* driver);
int tarn_rb_driver_last_fork(const TarnRbDriver* driver, uint32_t* tick, const char** kind);
int tarn_rb_driver_fork_digests(const TarnRbDriver* driver, uint32_t* local, uint32_t* peer);
/* The first tick at which this side is known to differ from its peer (a standing digest mismatch
 * with one peer, or a live tip that could not be restored); TARN_RB_NOT_DIVERGED when none (also
 * for a null driver). */
uint32_t tarn_rb_driver_diverged_at(const TarnRbDriver* driver);

#ifdef __cplusplus
}
#endif

#endif
