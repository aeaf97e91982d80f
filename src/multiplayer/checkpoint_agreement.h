// The checkpoint agreement: seat 0 proposes a tick and the digest of its state there, every
// peer proves that it reached that tick (arrival barrier) and holds the identical state (its
// echo of the proposal), and a ready barrier confirms that everybody saw everybody's proof.
// Runs over the netplay session's state transfers and probes, polled on the match's thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/types.h"
#include "multiplayer/netplay_host.h"
#include "multiplayer/netplay_transfer.h"
#include "netcode/tarn_session.h"

namespace vantle {

inline constexpr u32 kCheckpointProposalBound = 1100;

// The u32 the arrival barrier's probe carries for a tick.
constexpr u32 gba_checkpoint_arrival_digest(u32 tick) { return (tick * 0x9E3779B1u) ^ 0x41525256u; }

// The proposal "GBCP": identity, tick and the SHA-1 of the state.
std::vector<u8> gba_build_checkpoint_proposal(std::string_view identity, const GbaConfirmedCheckpoint& checkpoint);
// The tick of a received proposal; throws std::invalid_argument with the reader's text.
u32 gba_read_checkpoint_proposal(std::span<const u8> proposal, std::string_view identity);

class GbaNetplayCheckpointAgreement {
public:
    enum State : int {
        arrival = 0,
        proposing = 1,
        answering_arrival = 2,
        echoing = 3,
        ready = 5,
        answering_ready = 6,
        agreed = 7,
        failed = 8,
    };

    std::string error;
    // The confirmed tick, updated by the match before every poll in rollback mode.
    u32 confirmed;

    // Throws std::invalid_argument for a refused configuration or an unavailable proposal.
    GbaNetplayCheckpointAgreement(GbaNetplayHost& host, TarnSession* netplay, u32 local_seat, std::string identity,
                                  u32 confirmed_tick, u32 target, bool rollback);

    // 0 pending, 1 agreed, 2 failed.
    int poll(u64 now_ms);
    int state() const { return state_; }
    // Both throw std::logic_error before the agreement.
    const GbaConfirmedCheckpoint& checkpoint() const;
    std::vector<u8> archive() const;
    const std::string& identity() const { return identity_; }

private:
    void step();
    void build_proposal(const GbaConfirmedCheckpoint& checkpoint);
    void probe_arrival();
    void propose();
    void answer_arrival();
    void echo();
    void probe_ready();
    void answer_ready();
    void fail(const std::string& text);
    std::string missing_seats() const;

    GbaNetplayHost& host_;
    TarnSession* netplay_;
    u32 local_seat_;
    u32 seat_count_;
    std::string identity_;
    u32 target_;
    bool rollback_;
    int state_;
    u32 acknowledged_ = 0;
    bool begun_ = false;
    GbaNetplayDeadline deadline_;
    bool barrier_answered_ = false;
    GbaConfirmedCheckpoint checkpoint_;
    std::vector<u8> proposal_;
    u32 proposal_digest_ = 0;
};

// Stores the agreed checkpoint's archive at `path` (see gba_store_checkpoint_archive).
bool gba_store_agreed_checkpoint(const GbaNetplayCheckpointAgreement& agreement, const std::string& path,
                                 std::string* error = nullptr);

}  // namespace vantle
