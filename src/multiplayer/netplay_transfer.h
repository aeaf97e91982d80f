// What the start-up and the checkpoint agreement share in their polls: one completely received
// (or, for the sender's own, delivered) state transfer, the minute they are given, and the
// peers that left.
#pragma once

#include "common/types.h"
#include "netcode/tarn_session.h"

namespace vantle {

struct GbaNetplayTransfer {
    int sender = -1;
    u8 kind = 0;
    u8 arg = 0;
    const u8* data = nullptr;
    u32 size = 0;
};

// Reports the next ready transfer without releasing it; false when none is ready.
inline bool take_netplay_transfer(TarnSession* netplay, GbaNetplayTransfer& t) {
    return tarn_session_state_take_ready_from(netplay, &t.sender, &t.kind, &t.arg, &t.data, &t.size) != 0;
}

// Counts from the first poll: expired before that time or a minute or more after it.
class GbaNetplayDeadline {
public:
    bool expired(u64 now_ms) {
        if (!started_) {
            started_ = true;
            start_ms_ = now_ms;
        }
        return now_ms < start_ms_ || now_ms - start_ms_ >= kMinuteMs;
    }

private:
    static constexpr u64 kMinuteMs = 60000;
    bool started_ = false;
    u64 start_ms_ = 0;
};

// Pumps the session; the other seats below seat_count that have left.
inline u32 pump_and_find_departed(TarnSession* netplay, u32 seat_count, u32 local_seat) {
    tarn_session_pump(netplay);
    const u32 others = ((1u << seat_count) - 1) & ~(1u << local_seat);
    return tarn_session_peer_gone_mask(netplay) & others;
}

// The probed seats that have not replied yet.
inline u32 unreplied_probe_seats(const TarnSession* netplay) {
    u32 receivers = 0, replied = 0, matched = 0;
    tarn_session_state_probe_replies(netplay, &receivers, &replied, &matched);
    return receivers & ~replied;
}

}  // namespace vantle
