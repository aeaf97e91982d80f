/* One peer's end of a netplay session of 2..8 player slots (or an observer): the handshake, the
 * lockstep input exchange and admission, the agreed delay changes, liveness, capability profiles,
 * state transfers and probes, and the rollback and mod-set control queues. Opaque, driven only
 * from the host's thread: pump often, try_admit before a tick, advance after it. */
#ifndef TARN_SESSION_H
#define TARN_SESSION_H

#include <stddef.h>
#include <stdint.h>

#include "netcode/tarn_input_sample.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TarnSession TarnSession;

typedef struct TarnSessionConfig {
    uint8_t slot_count;     /* 2..8 */
    uint8_t local_slot;     /* 0..slot_count-1 for a player, slot_count for an observer; 0 hosts */
    uint8_t observer_param; /* nonzero: the wire id an observer writes (0 or >= slot_count) */
    uint8_t input_delay;
    uint8_t extra_input_window;
    uint32_t session_id;
    uint32_t key;
    uint32_t expected_mask; /* slots taking part; 0 = every slot below the count */
} TarnSessionConfig;

typedef struct TarnSessionCallbacks {
    void (*sample)(uint32_t tick, TarnInputSample* out, void* user);
    void (*deliver)(uint32_t tick, const TarnInputSample* rows, int slot_count, void* user);
    uint64_t (*clock_ms)(void* user); /* optional; on the time base of tarn_os_monotonic_ms */
    void* reserved;
    void* user;
} TarnSessionCallbacks;

enum TarnAdmitStall {
    TARN_ADMIT_OK = 0,
    TARN_ADMIT_NOT_RUNNING = 1,
    TARN_ADMIT_STATE_XFER = 2,
    TARN_ADMIT_SIM_MISMATCH = 3,
    TARN_ADMIT_DESYNC = 4,
    TARN_ADMIT_WAIT_LOCAL_INPUT = 5,
    TARN_ADMIT_WAIT_REMOTE_INPUT = 6,
    TARN_ADMIT_WAIT_CONFIRM = 7
};

typedef struct TarnSessionStats {
    uint32_t sim_tick;
    uint8_t delay;
    uint8_t local_slot;
    uint8_t slot_count;
    uint32_t running;
    uint32_t bye_received;
    uint64_t since_last_datagram_ms;
    uint32_t highest_remote_tick;
    uint32_t remote_lead;
    uint32_t stall_code;
    uint32_t consecutive_stalls;
    uint32_t admitted_ticks;
    uint32_t stall_episodes;
    uint32_t stall_ms;
    uint32_t longest_stall_ms;
    uint32_t desync;
    uint32_t desync_tick;
    uint32_t desync_local_digest;
    uint32_t desync_peer_digest;
    uint32_t agent_state;
    char transport_name[16];
    uint32_t transfer_active;
    uint8_t transfer_kind;
    uint32_t sending;
    uint32_t transfer_size;
    uint32_t transfer_done;
    uint64_t datagrams_received;
    uint32_t receiver_mask;
    uint32_t done_mask;
    uint32_t inbound_mask;
    uint32_t probe_receivers;
    uint32_t probe_replied;
    uint32_t gone_mask;
    int64_t slot_silence_ms[8];
} TarnSessionStats;

/* Life cycle and transport. */
TarnSession* tarn_session_create(const TarnSessionConfig* config, const TarnSessionCallbacks* callbacks);
void tarn_session_destroy(TarnSession* session);
int tarn_session_start_lan(TarnSession* session, const char* bind_text, const char* peer_text);
int tarn_session_start_lan_hub(TarnSession* session, const char* bind_text);
int tarn_session_start_ice(TarnSession* session);
int tarn_session_start_ice_hub(TarnSession* session);
int tarn_session_start_ice_hub_adopt(TarnSession* session);
int tarn_session_adopt_ice_agent(TarnSession* session);
int tarn_session_ice_state(const TarnSession* session);
void tarn_session_push_signal(TarnSession* session, const char* payload);
int tarn_session_push_signal_from(TarnSession* session, int slot, const char* payload);
int tarn_session_wait_recv(TarnSession* session, int timeout_ms);
/* The bound UDP port (0 without a socket): lets a host bound to port 0 say where it listens. */
uint16_t tarn_session_local_port(const TarnSession* session);

/* Running. */
void tarn_session_pump(TarnSession* session);
int tarn_session_try_admit(TarnSession* session, uint32_t tick);
const char* tarn_admit_stall_name(int code);
void tarn_session_advance(TarnSession* session);
int tarn_session_request_delay_change(TarnSession* session, int delay);
int tarn_session_committed_delay(const TarnSession* session);
uint32_t tarn_session_sim_tick(const TarnSession* session);
int tarn_session_local_slot(const TarnSession* session);
int tarn_session_is_observer(const TarnSession* session);
int tarn_session_is_running(const TarnSession* session);
int tarn_session_input_desync(const TarnSession* session, uint32_t* tick, uint32_t* local_digest,
                              uint32_t* peer_digest);
void tarn_session_hard_resync(TarnSession* session);
void tarn_session_set_input_send_suppress(TarnSession* session, int flag);
int tarn_session_prime_delay_inputs(TarnSession* session, const uint8_t* bytes, int length);
void tarn_session_get_stats(const TarnSession* session, TarnSessionStats* out);
const char* tarn_version_string(void);
int tarn_session_peer_wire_version_mismatch(const TarnSession* session);

/* Liveness (the library's monotonic clock). */
int tarn_session_send_bye(TarnSession* session);
int tarn_session_peer_disconnected(const TarnSession* session, uint32_t timeout_ms);
int tarn_session_peer_slot_disconnected(const TarnSession* session, int slot, uint32_t timeout_ms);
uint32_t tarn_session_disconnected_peers(const TarnSession* session, uint32_t timeout_ms);
int tarn_session_peer_gone(const TarnSession* session, int slot);
uint32_t tarn_session_peer_gone_mask(const TarnSession* session);
int64_t tarn_session_peer_rx_age_ms(const TarnSession* session, int slot);
void tarn_session_touch_peer_liveness(TarnSession* session);

/* Capability profiles: four u32 words; word 2 a level set with bit 0, word 3 below 256. */
int tarn_session_profiles_begin(TarnSession* session, uint32_t kind, const uint32_t profile[4]);
int tarn_session_profiles_status(const TarnSession* session, uint32_t* level, uint32_t* digest);
int tarn_session_profiles_peer(const TarnSession* session, int slot, uint32_t profile[4]);

/* State transfer (one blob up to 8 MiB) and state probes. */
#define TARN_STATE_MAX_SIZE 8388608u
int tarn_session_state_begin(TarnSession* session, uint8_t kind, uint8_t arg, const void* data, uint32_t size);
uint32_t tarn_session_state_pending_receivers(const TarnSession* session);
int tarn_session_state_progress(const TarnSession* session, int slot, uint32_t* acked, uint32_t* size);
int tarn_session_state_drop_peer(TarnSession* session, int slot);
int tarn_session_state_busy(const TarnSession* session);
uint32_t tarn_session_state_inbound_mask(const TarnSession* session);
int tarn_session_state_take_ready_from(TarnSession* session, int* slot, uint8_t* kind, uint8_t* arg,
                                       const uint8_t** data, uint32_t* size);
int tarn_session_state_take_ready(TarnSession* session, uint8_t* kind, uint8_t* arg, const uint8_t** data,
                                  uint32_t* size);
void tarn_session_state_finish_from(TarnSession* session, int slot, int resync);
void tarn_session_state_finish(TarnSession* session, int resync);
int tarn_session_state_probe(TarnSession* session, uint8_t kind, uint8_t arg, uint32_t size, uint32_t digest);
int tarn_session_state_probe_take_reply(TarnSession* session, int* all_match);
int tarn_session_state_probe_take_reply_from(TarnSession* session, int slot, int* match);
void tarn_session_state_probe_replies(const TarnSession* session, uint32_t* receivers, uint32_t* replied,
                                      uint32_t* matched);
int tarn_session_state_probe_pending(const TarnSession* session, uint8_t* kind, uint8_t* arg, uint32_t* size,
                                     uint32_t* digest);
int tarn_session_state_probe_reply(TarnSession* session, int match);
void tarn_session_state_probe_finish(TarnSession* session);

/* Test seams: the last transfer id used (the next is one more). */
void tarn_session_test_set_transfer_counter(TarnSession* session, uint32_t last_id);
/* The outgoing transfer's go-back resends so far (0 without one): for benchmarks. */
uint64_t tarn_session_test_transfer_go_backs(const TarnSession* session);
/* Test seam: datagrams taken from the socket so far, refused ones included. */
uint64_t tarn_session_test_datagrams_read(const TarnSession* session);

#ifdef __cplusplus
}
#endif

#endif
