// One netplay match of two to four peers, each running every console of one multiplayer session:
// the netplay session that carries the inputs and states, the host that bridges it to the
// consoles, the paired start-up or the tick-0 agreement, then ticks in rollback mode (the
// rollback driver) or delay mode (lockstep admission), and the final checkpoint agreement 64
// ticks after a save-and-leave request (or at a frame limit). Polled on the caller's thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/types.h"
#include "multiplayer/checkpoint_agreement.h"
#include "multiplayer/multiplayer_session.h"
#include "multiplayer/netplay_host.h"
#include "multiplayer/netplay_startup.h"
#include "netcode/tarn_rb_driver.h"
#include "netcode/tarn_session.h"

namespace vantle {

struct GbaNetplayMatchOptions {
    TarnSessionConfig session{};
    std::string identity;
    u32 identity_number = 0;
    s64 rtc_seed = 0;
    u32 prediction = 6;
    bool rollback = true;
    bool raised_delay_floor = false;
    u32 frame_limit = 0;  // 0: none
    bool paired = false;  // the session was loaded from a paired checkpoint
};

// The final tick planned for a request first seen at `request`: 64 ticks later. Throws
// std::runtime_error "checkpoint tick overflow" when that does not fit.
u32 gba_netplay_final_tick(u32 request);

class GbaNetplayMatch {
public:
    enum State : int { starting = 0, running = 1, agreeing = 2, ended = 3, failed = 4 };
    static constexpr u32 kLeaveTicks = 64;

    // The local player's keys for a tick (active high, bits 0-9); set by the owner.
    std::function<u16(u32 tick)> input;

    // Throws std::invalid_argument for a refused configuration, std::runtime_error when the
    // netplay session cannot be made.
    GbaNetplayMatch(GbaMultiplayerSession& session, GbaNetplayMatchOptions options);
    // Says BYE first when the transport was started, so the peers see this one leave.
    ~GbaNetplayMatch();
    GbaNetplayMatch(const GbaNetplayMatch&) = delete;
    GbaNetplayMatch& operator=(const GbaNetplayMatch&) = delete;

    // Starts the netplay session on UDP: a hub when `hub`, else bound to `bind` and, when `peer`
    // is not empty, calling it. The result of the netcode's start (0 = started).
    int start_transport(const std::string& bind, const std::string& peer, bool hub);

    // 0 nothing simulated, 1 a new tick, 2 a replayed tick. Never throws: failures are state 4.
    int poll(bool advance);
    bool take_output(GbaNetplayOutput& output);
    void request_checkpoint();
    // Throws std::logic_error before state 3.
    const GbaConfirmedCheckpoint& checkpoint() const;
    bool store_checkpoint(const std::string& path, std::string* error = nullptr) const;
    // Throws std::invalid_argument for a tick that is not one agreed future boundary.
    void finish_at(u32 tick);
    u64 replay_ticks() const;

    int state() const { return state_; }
    const GbaNetplayConnectionStatus& connection() const { return connection_; }
    const std::string& error() const { return error_; }
    bool requested() const { return request_; }
    u32 target() const { return target_; }
    TarnSession* netplay() const { return netplay_; }
    GbaNetplayHost& host() { return host_; }
    const std::string& match_identity() const { return match_identity_; }

private:
    void step(bool advance, int& result);
    void poll_starting();
    void start_driver();
    void step_delay(bool advance, u32 confirmed, int& result);
    u64 datagrams_received() const;
    bool delay_retry_due(u64 now) const;
    void note_delay_refusal(u64 now);
    void step_rollback(bool advance, u32 confirmed, int& result);
    void log_checkpoint(u32 confirmed) const;
    void fail(const std::string& text);
    void drop_driver();

    GbaMultiplayerSession& session_;
    GbaNetplayMatchOptions options_;
    GbaNetplayHost host_;
    std::string match_identity_;
    TarnSession* netplay_ = nullptr;
    TarnRbDriver* driver_ = nullptr;
    std::unique_ptr<GbaNetplayStartup> startup_;
    std::unique_ptr<GbaNetplayCheckpointAgreement> agreement_;
    int state_ = starting;
    GbaNetplayConnectionStatus connection_;
    std::string error_;
    // Read by the rollback driver through pointers.
    int local_seat_ = 0;
    int seats_ = 0;
    int input_delay_ = 0;
    int prediction_ = 0;
    u32 all_seats_ = 0;
    u32 target_ = 0;
    u64 kept_replays_ = 0;
    bool request_ = false;
    bool agreement_ready_ = false;
    bool transport_started_ = false;
    u64 refused_at_ms_ = 0;          // delay mode: when the last attempt was refused, 0 after one ran
    u64 heard_at_refusal_ = 0;       // datagrams received by then
};

}  // namespace vantle
