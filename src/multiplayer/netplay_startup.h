// The paired start-up of a fresh match: every player uploads its own console's battery save and
// clock to seat 0, seat 0 assembles all uploads and broadcasts them, every peer installs them
// into the matching consoles, and a digest probe proves that all peers hold one state before
// the input streams restart. Polled on the match's thread until it reports done or failed.
#pragma once

#include <string>
#include <vector>

#include "common/types.h"
#include "multiplayer/multiplayer_session.h"
#include "multiplayer/netplay_transfer.h"
#include "netcode/tarn_session.h"

namespace vantle {

class GbaNetplayStartup {
public:
    enum State : int {
        uploading = 0,
        collecting = 1,
        broadcasting = 2,
        awaiting_assembly = 3,
        probing = 4,
        answering = 5,
        done = 6,
        failed = 7,
    };

    std::string error;

    // Throws std::invalid_argument for a refused boundary, seed or oversized upload.
    GbaNetplayStartup(GbaMultiplayerSession& session, TarnSession* netplay, u32 local_seat, std::string identity,
                      s64 rtc_seed);

    // 0 pending, 1 done, 2 failed.
    int poll(u64 now_ms);
    void finish();
    int state() const { return state_; }
    const std::vector<u8>& upload(u32 seat) const { return uploads_.at(seat); }

private:
    void step();
    void collect();
    void broadcast();
    void install_assembly(const GbaNetplayTransfer& t);
    void probe();
    void answer();
    void restart_inputs();
    void fail(const std::string& text);
    std::string missing_seats() const;

    GbaMultiplayerSession& session_;
    TarnSession* netplay_;
    u32 local_seat_;
    u32 seat_count_;
    std::string identity_;
    int state_ = uploading;
    std::vector<std::vector<u8>> uploads_;
    std::vector<u8> assembly_;
    bool begun_ = false;
    GbaNetplayDeadline deadline_;
};

}  // namespace vantle
