/* The rollback driver's side of a session: one send and one take per rollback control message
 * (each tagged with the resync epoch), the mod-set pair, the serial pair, and the input rings.
 * Received messages wait in fixed queues until taken; the driver drains them between pumps. */
#ifndef TARN_SESSION_CONTROL_H
#define TARN_SESSION_CONTROL_H

#include <stdint.h>

#include "netcode/tarn_input_sample.h"
#include "netcode/tarn_rb_frame.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Gives a rollback driver a C-callable surface for exchanging control messages and looking up
   buffered inputs, all through one opaque session handle. Each rb, mod-set and serial message has
   a sending and a receiving declaration, and the receiving one returns the values through pointers
   in the order the sender passed them, so the two have to change together. The input functions
   work by slot and tick on the rings that the lockstep exchange fills. */
typedef struct TarnSession TarnSession;


#define TARN_RB_SEAL_ROWS_MAX 24

int tarn_session_send_rb_sync(TarnSession* session, uint32_t epoch, uint32_t word1, uint32_t word2, uint32_t word3,
                              uint8_t slot_arg, uint8_t op, uint8_t flags);
/* The rows pointer carries no length, so row_count must not exceed the number of elements behind
   it. */
int tarn_session_send_rb_seal_rows(TarnSession* session, uint32_t epoch, uint32_t load_tick, uint32_t target_tick,
                                   uint8_t row_slot, uint32_t first_row_offset, const TarnRbFrame* rows,
                                   int row_count);
int tarn_session_send_rb_baseline(TarnSession* session, uint32_t epoch, uint32_t load_tick, uint32_t digest0,
                                  uint32_t digest1, uint32_t digest2, uint32_t digest3);
int tarn_session_send_rb_post(TarnSession* session, uint32_t epoch, uint32_t target_tick, uint32_t digest,
                              uint32_t extra, uint8_t flag);
/* Takes no epoch, unlike the sync, seal rows, baseline and post messages, so the caller cannot
   choose one here. */
int tarn_session_send_rb_frame_commit(TarnSession* session, uint32_t tick, uint32_t digest);
int tarn_session_send_rb_resolved(TarnSession* session, uint32_t tick);
int tarn_session_send_modset(TarnSession* session, const char* text);
int tarn_session_send_modset_ack(TarnSession* session, uint8_t verdict, const char* text);
int tarn_session_send_sio_multi_xfer(TarnSession* session, uint8_t byte_value, uint32_t word_value, uint16_t half0,
                                     uint16_t half1);

int tarn_session_take_rb_sync(TarnSession* session, uint32_t* epoch, uint32_t* word1, uint32_t* word2,
                              uint32_t* word3, uint8_t* slot_arg, uint8_t* op, uint8_t* flags);
/* There is no capacity argument for rows, so the callee cannot learn the array's size. Give it
   room for TARN_RB_SEAL_ROWS_MAX entries. */
int tarn_session_take_rb_seal_rows(TarnSession* session, uint32_t* epoch, uint32_t* load_tick, uint32_t* target_tick,
                                   uint8_t* row_slot, uint32_t* first_row_offset, TarnRbFrame* rows, int* row_count);
int tarn_session_take_rb_baseline(TarnSession* session, uint32_t* epoch, uint32_t* load_tick, uint32_t* digest0,
                                  uint32_t* digest1, uint32_t* digest2, uint32_t* digest3);
int tarn_session_take_rb_post(TarnSession* session, uint32_t* epoch, uint32_t* target_tick, uint32_t* digest,
                              uint32_t* extra, uint8_t* flag);
int tarn_session_take_rb_frame_commit(TarnSession* session, uint32_t* tick, uint32_t* digest);
int tarn_session_take_rb_resolved(TarnSession* session, uint32_t* tick);
int tarn_session_take_modset(TarnSession* session, char* buffer, int capacity);
int tarn_session_take_modset_ack(TarnSession* session, uint8_t* verdict, char* buffer, int capacity);
int tarn_session_poll_sio_multi_xfer(TarnSession* session, uint8_t* byte_value, uint32_t* word_value,
                                     uint16_t* half0, uint16_t* half1);
int tarn_session_rb_last_take_from(const TarnSession* session);
uint32_t tarn_session_rb_ctrl_dropped(const TarnSession* session);
void tarn_session_set_rb_peer_slot(TarnSession* session, int slot);

int tarn_session_peek_input(const TarnSession* session, int slot, uint32_t tick, TarnInputSample* out);
int tarn_session_peek_remote_input(const TarnSession* session, int slot, uint32_t tick, TarnInputSample* out);
/* Tick 0 is a real tick, so a tip of 0 does not by itself show that anything has arrived. Read the
   return value together with the tick. */
int tarn_session_remote_tip(const TarnSession* session, int slot, uint32_t* tick);
/* handle_input stamps the arrival only when it first stores a tick, so repeated copies do not make
   an input look newer. */
int64_t tarn_session_remote_arrival_age_ms(const TarnSession* session, int slot, uint32_t tick);
int tarn_session_prepare_local_tip(TarnSession* session, uint32_t tick);
/* The sim tick plus the delay is the head of the local inputs. It also sets which remote ticks are
   accepted while running and when a pending delay change falls due. */
void tarn_session_set_sim_tick(TarnSession* session, uint32_t tick);
void tarn_session_clear_remote_inputs(TarnSession* session);

#ifdef __cplusplus
}
#endif

#endif
