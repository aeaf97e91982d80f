/* The input rows of the last 128 ticks of up to eight slots as the rollback engine simulated
 * them: real rows, and rows invented (holding the last row, or idling) while a peer's input was
 * late, which a real row later replaces (promotion). Plain functions over a caller-owned record;
 * the owner's thread only. */
#ifndef TARN_INPUT_HISTORY_H
#define TARN_INPUT_HISTORY_H

#include <stdint.h>

#include "netcode/tarn_input_contract.h"
#include "netcode/tarn_rb_frame.h"

#ifdef __cplusplus
extern "C" {
#endif


#define TARN_IH_MAX_SLOTS 8
#define TARN_IH_WINDOW 128

typedef struct TarnInputHistory {
    TarnRbFrame rows[TARN_IH_MAX_SLOTS * TARN_IH_WINDOW]; /* slot s, tick t at s * 128 + t % 128 */
    int32_t slot_count;                                   /* 1..8 */
    uint32_t invent_count;
    uint32_t promote_count;
    TarnRbFrame neutral[TARN_IH_MAX_SLOTS]; /* per slot the row meaning no input: buttons, stick, aux */
} TarnInputHistory;

/* Every operation does nothing and returns 0 on a null history or a slot outside the slot count
 * (set_neutral: outside 0..7). */
void tarn_ih_reset(TarnInputHistory* history, int slots); /* slots clamped to 1..8; neutral 0xFFFF/0xFFFF */
int tarn_ih_set_neutral(TarnInputHistory* history, int slot, const TarnRbFrame* row);
int tarn_ih_put(TarnInputHistory* history, int slot, const TarnRbFrame* row); /* refuses a row not present */
int tarn_ih_get(const TarnInputHistory* history, int slot, uint32_t tick, TarnRbFrame* out);
/* Both store the invented row at the tick's position, count it and copy it to out (may be null). */
int tarn_ih_invent_hold_last(TarnInputHistory* history, int slot, uint32_t tick, TarnRbFrame* out);
int tarn_ih_invent_idle(TarnInputHistory* history, int slot, uint32_t tick, TarnRbFrame* out);
int tarn_ih_promote(TarnInputHistory* history, int slot, const TarnRbFrame* real);
void tarn_ih_frame_to_contract(const TarnRbFrame* row, TarnContractRow* out); /* null row: all zero */

#ifdef __cplusplus
}
#endif

#endif
