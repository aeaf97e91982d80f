// The rollback driver's state block and the helpers its files share: slot arithmetic (N, L, the
// expected-peer set E, sender attribution), logging, the stage machine's entry points. Nothing
// outside the tarn_rb_driver* and tarn_rb_episode* files includes it.
#pragma once

#include "netcode/tarn_hash_confirm.h"
#include "netcode/tarn_input_history.h"
#include "netcode/tarn_rb_driver.h"
#include "netcode/tarn_rollback.h"
#include "netcode/tarn_sched.h"
#include "netcode/tarn_session.h"
#include "netcode/tarn_session_control.h"

#include <cstdint>

namespace tarn_rbd {

enum Stage { kIdle = 0, kSealing = 1, kReplaying = 2, kVerifying = 3, kTipHold = 4 };

enum Op : uint8_t { kNack = 0, kBegin = 1, kAbort = 2, kCommit = 3, kIdentity = 4, kMarker = 5, kDigestRequest = 6 };

constexpr int kMaxSlots = 8;
constexpr uint32_t kHistory = 128;
constexpr uint32_t kSealRows = 64;
constexpr uint32_t kChunkRows = TARN_RB_SEAL_ROWS_MAX;
constexpr int kEarlyChunks = 16;
constexpr int kSeenBegins = 32;
constexpr int kNackRing = 16;
constexpr uint32_t kCooldownTicks = 30;
constexpr uint32_t kAgreeWaitMs = 4000;
constexpr uint32_t kQuiesceTimeoutMs = 10000;

struct Tunables {
    int prediction = 0;
    uint32_t snap_interval = 1;
    uint32_t episode_timeout_ms = 2000;
    uint32_t lockstep_ticks = 60;
    bool lockstep_pinned = false;
    const char* lockstep_reason = nullptr;
    uint32_t tip_runway = 12;
    uint32_t force_fork = 0;
    uint32_t force_mispredict = 0;
    bool force_boot_fork = false;
    bool force_mod_mismatch = false;
    bool allow_boot_fork = false;
    bool allow_mod_mismatch = false;
    bool force_modset = false;
    char force_modset_text[1024] = {};
    char allow_boot_fork_name[96] = {};
    char allow_mod_mismatch_name[96] = {};
};

struct Episode {
    uint32_t epoch = 0, mismatch = 0, load = 0, target = 0;
    int32_t slot = -1;
    bool initiator = false;
    bool light_tip = false;
    uint32_t extends = 0;
    bool extended_here = false; // the last tip-extend was ours: its BEGIN is repeated like an initiator's
    bool live_tip_saved = false;
    uint32_t live_tip = 0;
    uint32_t tiphold_start = 0;
};

// The last episode this side committed: repeats of its BEGIN still in flight are not new work.
struct LastCommit {
    bool any = false;
    uint32_t epoch = 0, target = 0;
};

struct Replies {
    uint32_t begin_ack = 0;
    uint32_t begin_sent_ms = 0;
    uint32_t peer_base[kMaxSlots][4] = {};
    uint32_t base_pending = 0;
    uint32_t local_base[4] = {};
    bool have_local_base = false;
    uint32_t post_digest[kMaxSlots] = {};
    uint32_t post_target[kMaxSlots] = {};
    uint32_t post_mask = 0;
    uint32_t local_post = 0;
    bool post_timing = false;
    uint32_t post_first_ms = 0;
    uint32_t post_last_ms = 0;
    uint32_t commit_mask = 0;
    uint32_t loaded_mask = 0;     // peers whose BASELINE or POST shows they hold every row
    uint32_t rows_sent_ms = 0;
};

struct EarlyPost {
    uint32_t epoch, target, digest;
};
struct EarlyBaseline {
    uint32_t epoch, load, words[4];
};
struct EarlyChunk {
    uint32_t epoch, load, target, offset;
    int slot;
    uint16_t count;
    TarnRbFrame rows[kChunkRows];
};

struct Early {
    EarlyPost post[kMaxSlots] = {};
    uint32_t post_mask = 0;
    EarlyBaseline base[kMaxSlots] = {};
    uint32_t base_mask = 0;
    EarlyChunk chunks[kEarlyChunks] = {};
    int chunk_count = 0; // oldest first
};

struct NackEntry {
    uint32_t epoch, mismatch, load, frontier;
    int32_t slot;
};

struct Deferred {
    bool present = false;
    uint32_t epoch = 0, mismatch = 0, load = 0, target = 0;
    int32_t slot = 0;
    uint8_t flags = 0;
    uint32_t since_ms = 0;
};

struct Pending {
    uint32_t tick;
    int32_t slot; // -1: none
};

struct ChainWatch {
    bool watching = false;
    uint32_t tick = 0;
    uint32_t local = 0, peer = 0; // the digests last seen at the tick
    uint32_t since_ms = 0;
    bool reported = false;
    uint32_t reported_tick = 0;
};

struct Counters {
    uint32_t episodes = 0, desyncs = 0, posts_resent = 0, begins_resent = 0;
    uint32_t as_initiator = 0, as_follower = 0, follows_deferred = 0, follows_at_tip = 0;
    uint32_t drained_corrections = 0, observer_begins = 0, forced_fork_compares = 0;
    uint32_t late_corrections[5] = {};
    uint64_t replayed = 0;
};

struct Fork {
    bool seen = false;
    uint32_t tick = 0;
    const char* kind = nullptr;
    uint32_t local = 0, peer = 0;
};

struct Identity {
    uint32_t build = 0, content = 0;
    uint32_t peer_build[kMaxSlots] = {}, peer_content[kMaxSlots] = {};
    uint32_t known = 0;
    bool sent = false;
    bool peer_lacks_ours = false;
    uint32_t last_send_ms = 0;
};

struct BootDigest {
    uint32_t local = 0;
    bool captured = false;
    bool waiting = false;
    uint32_t wait_start_ms = 0;
    bool wait_logged = false;
    bool done = false;
};

struct Modset {
    char text[1024] = {};
    bool configured = false;
    TarnRbModsetAccept accept = nullptr;
    TarnRbModsetApply apply = nullptr;
    bool done = false, agreed = false, sent = false, began = false;
    uint32_t answered = 0;
    uint32_t start_ms = 0;
    uint32_t last_sent_sim = 0xFFFFFFFFu;
};

struct Quiesce {
    int state = TARN_RB_QUIESCE_NONE;
    uint32_t request_ms = 0, request_sim = 0;
    const char* reason = nullptr;
    bool marker_sent = false;
    uint32_t last_marker_ms = 0;
    uint32_t held = 0, acked = 0;
    bool all_held = false;
    uint32_t all_held_ms = 0;
};

}  // namespace tarn_rbd

struct TarnRbDriver {
    TarnRbDriverConfig cfg;
    TarnRbDriverCallbacks cb;
    TarnRollback* core;
    TarnInputHistory history;
    TarnHashConfirm hc[tarn_rbd::kMaxSlots];
    tarn_rbd::Tunables tun;
    uint32_t sim;
    bool started;
    int stage;
    uint32_t stage_ms;
    tarn_rbd::Episode ep;
    tarn_rbd::LastCommit last_commit;
    uint32_t initiator_counter;
    tarn_rbd::Replies rep;
    tarn_rbd::Early early;
    uint32_t seen_begins[tarn_rbd::kSeenBegins];
    uint32_t seen_count;
    tarn_rbd::NackEntry nacks[tarn_rbd::kNackRing];
    uint32_t nack_count;
    uint32_t highest_counter[tarn_rbd::kMaxSlots];
    tarn_rbd::Deferred deferred;
    TarnRbFrame rows[tarn_rbd::kMaxSlots];
    tarn_rbd::Pending pending[tarn_rbd::kHistory];
    uint32_t replay_digests[tarn_rbd::kSealRows];
    uint64_t replay_mask;
    uint32_t replay_next;
    bool in_resim;
    int last_result;
    tarn_rbd::Counters count;
    tarn_rbd::Fork fork;
    uint32_t fork_cap;
    uint32_t lockstep_until;
    const char* refusal;
    const char* stall_tag;
    uint32_t rtt_ms;
    uint32_t hold_tick;
    bool hold_set, hold_logged;
    uint32_t earliest_next;
    uint32_t retry_after;
    uint32_t urgent_retry_sim; // the tick of the last retry that skipped a cooldown
    uint32_t peer_cooling_until; // a peer that aborted (on our NACK or its own) opens nothing before about this tick
    uint32_t reopen_tick;        // a peer NACKed our episode below its load: the next one we open loads here
    bool reopen_set;
    uint32_t digest_request_ms;
    bool digest_requested;
    uint32_t prepared_tick;
    bool prepared;
    tarn_rbd::ChainWatch chain[tarn_rbd::kMaxSlots];
    uint32_t diverged_at;
    tarn_rbd::Identity id;
    tarn_rbd::BootDigest boot;
    tarn_rbd::Modset modset;
    tarn_rbd::Quiesce quiesce;
    int prediction_value;
    int delay_floor_raise;
    uint32_t mispredict_counter;
    uint32_t mispredict_counted[tarn_rbd::kMaxSlots]; // one past the highest tick counted per slot
    int forced_slot; // -1: none
    int missing_slot;
    uint32_t missing_tick;
    bool run_tick_failed;
    bool ended;
};

namespace tarn_rbd {

// Slot arithmetic, recomputed at every use: the host may change the pointed-to values.
int slot_count(const TarnRbDriver* d);
int local_slot(const TarnRbDriver* d); // L, or 0 when absent or above 8
bool local_known(const TarnRbDriver* d);
bool observer(const TarnRbDriver* d);
uint32_t expected(const TarnRbDriver* d);
int single_peer(const TarnRbDriver* d); // the only member of E, else -1
int lowest_peer(const TarnRbDriver* d); // -1 when E is empty
int attribute(const TarnRbDriver* d);   // the sender a taken message counts as, -1 for none
int input_delay(const TarnRbDriver* d);
TarnSession* session(const TarnRbDriver* d);
uint32_t now(const TarnRbDriver* d);
const char* stage_word(int stage);
int popcount(uint32_t mask);
bool cooling_down(const TarnRbDriver* d, uint32_t until); // earliest_next or retry_after still ahead
uint32_t peer_cooldown_end(const TarnRbDriver* d); // the tick of ours by which an aborting peer's cooldown is over

void log_line(const TarnRbDriver* d, const char* format, ...) __attribute__((format(printf, 2, 3)));
void log_raw(const TarnRbDriver* d, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Episodes.
void set_stage(TarnRbDriver* d, int stage, const char* reason);
int begin_episode(TarnRbDriver* d, uint32_t mismatch, int32_t slot, bool initiator, uint32_t load, uint32_t target,
                  uint32_t epoch, uint8_t flags);
int tip_extend(TarnRbDriver* d, uint32_t tick, int32_t slot, bool local);
void episode_abort(TarnRbDriver* d, uint32_t cls, const char* reason);
void episode_clear(TarnRbDriver* d, const char* reason);
bool baseline_compare(TarnRbDriver* d); // false when it aborted the episode
void hold_chunk(TarnRbDriver* d, const EarlyChunk& chunk);
void drain_wire(TarnRbDriver* d);
void stage_work(TarnRbDriver* d);
void service_deferred(TarnRbDriver* d);
void check_chain_fork(TarnRbDriver* d);
bool get_input_row(TarnRbDriver* d, int32_t slot, uint32_t tick, TarnRbFrame* out);
bool replay_one(TarnRbDriver* d, uint32_t tick, bool inline_shape);
void replay_finish(TarnRbDriver* d);
void enter_verify(TarnRbDriver* d);
void replay_missing_abort(TarnRbDriver* d);
void record_pending(TarnRbDriver* d, uint32_t tick, int32_t slot);
bool reach_closing(TarnRbDriver* d, uint32_t tick, uint32_t margin);
void collect_corrections(TarnRbDriver* d); // records every arrived correction as owed, opens nothing
void send_nack(TarnRbDriver* d, uint32_t epoch, uint32_t mismatch, uint32_t load, uint32_t frontier, int32_t slot);
void note_diverged(TarnRbDriver* d, uint32_t tick);
bool lockstep_no_invent(const TarnRbDriver* d);
TarnRbFrame decode_row(TarnRbDriver* d, int slot, uint32_t tick, const TarnInputSample* sample);

// Agreements and quiesce.
void send_identity(TarnRbDriver* d);
void on_identity(TarnRbDriver* d, int from, uint32_t build, uint32_t content, uint32_t known);
void on_marker(TarnRbDriver* d, int from, uint32_t holds_all, uint32_t their_sim);
void modset_step(TarnRbDriver* d);
void quiesce_pump(TarnRbDriver* d, bool link_up);
void quiesce_begin(TarnRbDriver* d, const char* reason);
bool pre_admit_hold(TarnRbDriver* d, uint32_t sim, const char** tag);
void refuse_match(TarnRbDriver* d, const char* reason);

}  // namespace tarn_rbd
