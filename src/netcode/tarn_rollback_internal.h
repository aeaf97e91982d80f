// The rollback core's block, shared by its two source files and nothing else.
#ifndef TARN_ROLLBACK_INTERNAL_H
#define TARN_ROLLBACK_INTERNAL_H

#include "netcode/tarn_rollback.h"

struct TarnRollback {
    TarnRbConfig config; // normalised
    TarnRbVtable vtable;
    int phase;
    TarnRbEpisode episode;
    TarnRbFrame* rows; // seal length x 8: offset i, slot s at i * 8 + s
    uint32_t base;
    uint32_t span;
    bool sealed;
    uint64_t peer_masks[TARN_RB_MAX_SLOTS];
    uint32_t resolved_through;
    TarnRbEvent events[TARN_RB_EVENT_SLOTS];
    uint32_t event_read;
    uint32_t event_write;
};

namespace tarn_rb_detail {

inline TarnRbFrame& row(TarnRollback* core, uint32_t offset, int32_t slot) {
    return core->rows[offset * TARN_RB_MAX_SLOTS + static_cast<uint32_t>(slot)];
}

inline const TarnRbFrame& row(const TarnRollback* core, uint32_t offset, int32_t slot) {
    return core->rows[offset * TARN_RB_MAX_SLOTS + static_cast<uint32_t>(slot)];
}

inline void raise_resolved(TarnRollback* core, uint32_t tick) {
    if (tick > core->resolved_through) core->resolved_through = tick;
}

void clear_seal(TarnRollback* core);

}  // namespace tarn_rb_detail

#endif
