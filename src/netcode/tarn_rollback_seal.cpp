// The rollback core's sealed rows: sealing and widening the span, exporting rows to the peers and
// accepting theirs. A peer may only fill its own slot's rows: the local slot is this side's own
// input and is never taken from the wire, and row offsets are wire values, so they are checked
// against the span in 64 bits before any row is placed.
#include "netcode/tarn_rollback.h"

#include "netcode/tarn_rollback_internal.h"

using tarn_rb_detail::clear_seal;
using tarn_rb_detail::row;

namespace {

// The local slot may equal the slot count (an observer); no session slot matches then, so every
// seat is treated as a peer.
bool is_local(const TarnRollback* core, int32_t slot) { return slot == core->config.local_slot; }

bool slot_in_store(int32_t slot) { return slot >= 0 && slot < TARN_RB_MAX_SLOTS; }

// Stricter than slot_in_store: in a two-slot session, slot 5 lies in the row store and may be
// read, but accepting or re-asking rows for it is refused.
bool slot_in_session(const TarnRollback* core, int32_t slot) { return slot >= 0 && slot < core->config.slot_count; }

// Turns a tick into a row offset. The test against base comes first because the unsigned
// subtraction would wrap for an earlier tick. With base 100 and span 10, tick 109 gives offset 9
// and tick 110 is refused.
bool offset_of(const TarnRollback* core, uint32_t tick, uint32_t* offset) {
    if (!core->sealed || tick < core->base || tick - core->base >= core->span) return false;
    *offset = tick - core->base;
    return true;
}

// One bit per offset in the span: span 3 gives binary 111. A full span of 64 is handled apart,
// because shifting a 64-bit value by 64 is undefined.
uint64_t span_mask(uint32_t span) { return span >= 64 ? ~uint64_t{0} : (uint64_t{1} << span) - 1; }

bool real_row(const TarnRbFrame& r) { return r.present && !r.invented; }

// Asks the owner for one row; false leaves out untouched.
bool ask_row(const TarnRollback* core, int32_t slot, uint32_t tick, TarnRbFrame* out) {
    TarnRbFrame got{};
    // The tick is filled in beforehand, so the row carries it even if the hook leaves that field
    // alone.
    got.tick = tick;
    if (!core->vtable.get_input_row(core->vtable.user, slot, tick, &got)) return false;
    *out = got;
    return true;
}

// Seals offsets from..to (inclusive) of every slot.
void seal_offsets(TarnRollback* core, uint32_t from, uint32_t to) {
    for (uint32_t i = from; i <= to; ++i) {
        const uint32_t tick = core->base + i;
        for (int32_t s = 0; s < core->config.slot_count; ++s) {
            TarnRbFrame& stored = row(core, i, s);
            // The row is blanked before the owner is asked, so a slot with no usable row reads as
            // absent and keeps nothing from an earlier seal.
            stored = TarnRbFrame{};
            stored.tick = tick;
            TarnRbFrame got{};
            if (!ask_row(core, s, tick, &got)) continue;
            // The local row is stored as given, invented or not, and sets no mask bit here.
            // Another slot's row counts only when real; an invented one leaves the blank row to be
            // filled later by the peer.
            if (is_local(core, s)) {
                stored = got;
            } else if (real_row(got)) {
                stored = got;
                core->peer_masks[s] |= uint64_t{1} << i;
            }
        }
    }
}

// A tick the span may widen to: beyond the target, within the seal length of the base.
bool widens_to(const TarnRollback* core, uint32_t tick) {
    return tick >= core->base && tick - core->base < static_cast<uint32_t>(core->config.seal_length);
}

// Widening needs sealed rows and a running episode. Once the phase is post-matched or closed, the
// target has been settled and must not move.
bool extendable(const TarnRollback* core) {
    return core->sealed && core->phase != TARN_RB_PHASE_IDLE && core->phase != TARN_RB_PHASE_POST_MATCHED &&
           core->phase != TARN_RB_PHASE_CLOSED;
}

}  // namespace

extern "C" {

int tarn_rb_seal_inputs(TarnRollback* core, uint32_t load, uint32_t target) {
    if (core == nullptr) return 0;
    clear_seal(core);
    // The old seal is cleared before this test, so a refused span does not bring it back. With
    // load 100 and a seal length of 64, target 163 is accepted as 64 rows and 164 is refused.
    if (target < load || target - load >= static_cast<uint32_t>(core->config.seal_length)) return 0;
    // The base must be set before seal_offsets runs, since it derives each row's tick from it.
    core->base = load;
    seal_offsets(core, 0, target - load);
    core->span = target - load + 1;
    core->sealed = true;
    // The episode's target follows the seal, because extending and accepting peer rows both
    // compare against it.
    core->episode.target_tick = target;
    return 1;
}

int tarn_rb_inputs_sealed(const TarnRollback* core) { return core != nullptr && core->sealed; }

int tarn_rb_can_extend_target(const TarnRollback* core, uint32_t tick) {
    if (core == nullptr || !extendable(core)) return 0;
    return tick <= core->episode.target_tick || widens_to(core, tick);
}

// A tick at or below the target succeeds without widening, yet still sends a verifying episode
// back to replay.
int tarn_rb_extend_target(TarnRollback* core, uint32_t tick) {
    if (!tarn_rb_can_extend_target(core, tick)) return 0;
    if (tick > core->episode.target_tick) {
        const uint32_t end = tick - core->base;
        // Only the new offsets are sealed, so rows already accepted from peers survive. With base
        // 100 and span 5, extending to tick 107 gives end 7, seals offsets 5 to 7 and makes the
        // span 8.
        if (end >= core->span) seal_offsets(core, core->span, end);
        core->span = end + 1;
        core->episode.target_tick = tick;
    }
    if (core->phase == TARN_RB_PHASE_VERIFYING) core->phase = TARN_RB_PHASE_REPLAYING;
    return 1;
}

int tarn_rb_get_sealed_frame(const TarnRollback* core, int32_t slot, uint32_t tick, TarnRbFrame* out) {
    uint32_t i = 0;
    if (core == nullptr || !slot_in_store(slot) || !offset_of(core, tick, &i)) return 0;
    const TarnRbFrame& r = row(core, i, slot);
    // The row is copied out even when it is absent, so the caller must go by the return value.
    if (out != nullptr) *out = r;
    return r.present;
}

int tarn_rb_tick_in_sealed_span(const TarnRollback* core, uint32_t tick) {
    uint32_t i = 0;
    return core != nullptr && offset_of(core, tick, &i);
}

uint32_t tarn_rb_get_seal_span(const TarnRollback* core) { return core != nullptr ? core->span : 0; }

uint32_t tarn_rb_get_seal_base_tick(const TarnRollback* core) { return core != nullptr ? core->base : 0; }

uint64_t tarn_rb_get_peer_mask(const TarnRollback* core, int32_t slot) {
    return core != nullptr && slot_in_store(slot) ? core->peer_masks[slot] : 0;
}

int tarn_rb_export_seal_rows_chunk(const TarnRollback* core, int32_t slot, uint32_t offset, uint32_t max_rows,
                                   TarnRbFrame* rows, uint32_t* count) {
    if (core == nullptr || !core->sealed || !slot_in_store(slot) || count == nullptr) return 0;
    if (rows == nullptr && max_rows > 0) return 0;
    uint32_t n = 0;
    // The 64-bit index keeps an offset near the 32-bit limit from wrapping. With span 10, offset 8
    // and max_rows 4, two rows are copied; success with count 0 means nothing is left.
    for (uint64_t i = offset; i < core->span && n < max_rows; ++i) rows[n++] = row(core, static_cast<uint32_t>(i), slot);
    *count = n;
    return 1;
}

int tarn_rb_apply_peer_seal_rows(TarnRollback* core, uint32_t epoch, uint32_t load, uint32_t target, int32_t slot,
                                 uint32_t offset, const TarnRbFrame* rows, uint32_t count) {
    if (core == nullptr || !core->sealed || !slot_in_session(core, slot) || is_local(core, slot)) return 0;
    // Epoch and load are matched before the target may widen anything, so rows left over from
    // another episode cannot move this span.
    if (epoch != core->episode.epoch || load != core->base || (rows == nullptr && count > 0)) return 0;
    if (target < core->episode.target_tick) return 0;
    // Widening happens before placement, so rows for the new ticks land inside the span instead of
    // being dropped.
    if (target > core->episode.target_tick && !tarn_rb_extend_target(core, target)) return 0;
    for (uint32_t k = 0; k < count; ++k) {
        const uint64_t at = uint64_t{offset} + k;
        if (at >= core->span) break;
        const TarnRbFrame& given = rows[k];
        // An absent row says nothing: the stored row and its mask bit stay as they were.
        if (!given.present) continue;
        const uint32_t i = static_cast<uint32_t>(at);
        TarnRbFrame& stored = row(core, i, slot);
        if (!(given.invented && real_row(stored))) {
            stored = given;
            // The tick comes from the row's position, not from the peer's copy, so stored rows
            // stay in line with the base.
            stored.tick = core->base + i;
        }
        core->peer_masks[slot] |= uint64_t{1} << i;
    }
    return 1;
}

// The local slot needs only a present row. A peer's slot needs its mask bit, or a stored row that
// is real.
int tarn_rb_seat_row_authoritative(const TarnRollback* core, int32_t slot, uint32_t tick) {
    uint32_t i = 0;
    if (core == nullptr || !slot_in_store(slot) || !offset_of(core, tick, &i)) return 0;
    const TarnRbFrame& r = row(core, i, slot);
    if (is_local(core, slot)) return r.present;
    return (core->peer_masks[slot] >> i & 1u) || real_row(r);
}

int tarn_rb_peer_seal_rows_complete(const TarnRollback* core, int32_t slot) {
    if (core == nullptr || !core->sealed || !slot_in_store(slot)) return 0;
    // Completeness is measured against the current span: after widening from 5 to 8 rows the
    // wanted mask grows from 0x1F to 0xFF, and a slot that was complete may have to wait again.
    const uint64_t want = span_mask(core->span);
    return (core->peer_masks[slot] & want) == want;
}

uint32_t tarn_rb_expected_peer_mask(const TarnRollback* core) {
    if (core == nullptr) return 0;
    const int32_t n = core->config.slot_count;
    uint32_t mask = n >= 1 && n <= 8 ? (1u << n) - 1 : 0xFFu;
    if (core->config.expected_mask != 0) mask &= static_cast<uint32_t>(core->config.expected_mask);
    // The local seat is not waited for; an observer has no bit to remove. With four slots, local
    // slot 1 and no expected mask, the result is binary 1101.
    if (core->config.local_slot < n) mask &= ~(1u << core->config.local_slot);
    return mask;
}

int tarn_rb_all_peer_seal_rows_complete(const TarnRollback* core) {
    if (core == nullptr || !core->sealed) return 0;
    // With no expected peers the loop finds nothing to wait for, so a sealed span counts as
    // complete at once.
    const uint32_t peers = tarn_rb_expected_peer_mask(core);
    for (int32_t s = 0; s < TARN_RB_MAX_SLOTS; ++s)
        if ((peers >> s & 1u) && !tarn_rb_peer_seal_rows_complete(core, s)) return 0;
    return 1;
}

// Asks the owner again for one slot's rows. Ticks outside the span are ignored, and success does
// not mean that a row changed.
int tarn_rb_resign_slot_range(TarnRollback* core, int32_t slot, uint32_t from, uint32_t to) {
    if (core == nullptr || !core->sealed || !slot_in_session(core, slot)) return 0;
    for (uint32_t i = 0; i < core->span; ++i) {
        const uint32_t tick = core->base + i;
        if (tick < from || tick > to) continue;
        TarnRbFrame got{};
        // Unlike sealing, a row the owner cannot supply is left in place rather than blanked.
        if (!ask_row(core, slot, tick, &got)) continue;
        if (is_local(core, slot)) {
            row(core, i, slot) = got;
            if (got.present) core->peer_masks[slot] |= uint64_t{1} << i;
        } else if (real_row(got)) {
            row(core, i, slot) = got;
            core->peer_masks[slot] |= uint64_t{1} << i;
        }
    }
    return 1;
}

}  // extern "C"
