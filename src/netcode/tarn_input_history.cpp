// The input history: one 128-row window per slot, indexed by tick modulo 128. A position counts
// only when it is present and holds the very tick asked for, so a row 128 ticks old is never
// mistaken for the one that now owns its position.
#include "netcode/tarn_input_history.h"

#include <cstring>

namespace {

// Stores each slot's input rows in its own stretch of one array and fills ticks whose input is
// late with invented rows. Inventing looks back for the last row, or falls back on the slot's
// neutral row, and stores the result like any other, so a later look back can find it. Promotion
// overwrites the position with the real row. The record must be reset before use, as a slot count
// of zero makes the row operations refuse every slot.
bool slot_ok(const TarnInputHistory* h, int slot) { return h != nullptr && slot >= 0 && slot < h->slot_count; }

// Does no checking, so callers validate the slot first. Slot 2 at tick 130 lands at 2 * 128 + 2 =
// 258.
TarnRbFrame& row_at(TarnInputHistory* h, int slot, uint32_t tick) {
    return h->rows[slot * TARN_IH_WINDOW + tick % TARN_IH_WINDOW];
}

const TarnRbFrame& row_at(const TarnInputHistory* h, int slot, uint32_t tick) {
    return h->rows[slot * TARN_IH_WINDOW + tick % TARN_IH_WINDOW];
}

// The newest present row of the 127 ticks before the tick (never below tick 0), or null.
const TarnRbFrame* last_row_before(const TarnInputHistory* h, int slot, uint32_t tick) {
    // Starts at 1 to leave out the tick's own row and stops at 127, as 128 back would be the same
    // position. The second bound keeps tick - back from wrapping below 0.
    for (uint32_t back = 1; back < TARN_IH_WINDOW && back <= tick; ++back) {
        const TarnRbFrame& r = row_at(h, slot, tick - back);
        if (r.present && r.tick == tick - back) return &r;
    }
    return nullptr;
}

// Replaces whatever the position held, a real row included, and hands out the row as stored, with
// both flags set.
int store_invented(TarnInputHistory* h, int slot, TarnRbFrame row, TarnRbFrame* out) {
    row.invented = 1;
    row.present = 1;
    row_at(h, slot, row.tick) = row;
    ++h->invent_count;
    if (out != nullptr) *out = row;
    return 1;
}

// Copies the input alone; the flags start at zero, so each caller decides whether the row is
// present or invented.
TarnRbFrame carried(uint32_t tick, const TarnRbFrame& from) {
    TarnRbFrame row{};
    row.tick = tick;
    row.buttons = from.buttons;
    row.stick = from.stick;
    row.aux0 = from.aux0;
    row.aux1 = from.aux1;
    row.aux2 = from.aux2;
    return row;
}

}  // namespace

extern "C" {

void tarn_ih_reset(TarnInputHistory* history, int slots) {
    // The neutral rows are wiped too, so tarn_ih_set_neutral has to be called after a reset.
    if (history == nullptr) return;
    std::memset(history, 0, sizeof *history);
    history->slot_count = slots < 1 ? 1 : slots > TARN_IH_MAX_SLOTS ? TARN_IH_MAX_SLOTS : slots;
    for (TarnRbFrame& n : history->neutral) {
        n.buttons = 0xFFFF;
        n.stick = 0xFFFF;
    }
}

int tarn_ih_set_neutral(TarnInputHistory* history, int slot, const TarnRbFrame* row) {
    // Checked against all eight slots, not the slot count, so a neutral row may be set for a slot
    // not in use.
    if (history == nullptr || row == nullptr || slot < 0 || slot >= TARN_IH_MAX_SLOTS) return 0;
    history->neutral[slot] = carried(0, *row);
    return 1;
}

int tarn_ih_put(TarnInputHistory* history, int slot, const TarnRbFrame* row) {
    if (!slot_ok(history, slot) || row == nullptr || !row->present) return 0;
    TarnRbFrame& at = row_at(history, slot, row->tick);
    // Keeps the row's invented flag, unlike promotion, and normalises present to 1.
    at = *row;
    at.present = 1;
    return 1;
}

int tarn_ih_get(const TarnInputHistory* history, int slot, uint32_t tick, TarnRbFrame* out) {
    if (!slot_ok(history, slot)) return 0;
    const TarnRbFrame& at = row_at(history, slot, tick);
    if (!at.present || at.tick != tick) return 0;
    if (out != nullptr) *out = at;
    return 1;
}

int tarn_ih_invent_hold_last(TarnInputHistory* history, int slot, uint32_t tick, TarnRbFrame* out) {
    if (!slot_ok(history, slot)) return 0;
    const TarnRbFrame* last = last_row_before(history, slot, tick);
    // Invented rows count as the last row, so over a long gap each tick repeats the one before it.
    return store_invented(history, slot, carried(tick, last != nullptr ? *last : history->neutral[slot]), out);
}

int tarn_ih_invent_idle(TarnInputHistory* history, int slot, uint32_t tick, TarnRbFrame* out) {
    if (!slot_ok(history, slot)) return 0;
    const TarnRbFrame* last = last_row_before(history, slot, tick);
    TarnRbFrame row = carried(tick, history->neutral[slot]);
    // The host's first aux byte survives idling; the rest of the row is "no input".
    row.aux0 = last != nullptr ? last->aux0 : history->neutral[slot].aux0;
    return store_invented(history, slot, row, out);
}

int tarn_ih_promote(TarnInputHistory* history, int slot, const TarnRbFrame* real) {
    if (!slot_ok(history, slot) || real == nullptr || !real->present) return 0;
    // Going through carried clears the invented flag. The count rises even if no invented row was
    // there.
    TarnRbFrame row = carried(real->tick, *real);
    row.present = 1;
    row_at(history, slot, real->tick) = row;
    ++history->promote_count;
    return 1;
}

void tarn_ih_frame_to_contract(const TarnRbFrame* row, TarnContractRow* out) {
    if (out == nullptr) return;
    *out = TarnContractRow{};
    if (row == nullptr) return;
    out->tick = row->tick;
    out->buttons = row->buttons;
    // The low byte is x and the high byte y, both signed: 0x38C8 gives x -56 and y 56.
    out->stick_x = static_cast<int8_t>(row->stick & 0xFF);
    out->stick_y = static_cast<int8_t>(row->stick >> 8);
    out->invented = row->invented ? 1 : 0;
}

}  // extern "C"
