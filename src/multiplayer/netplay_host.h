// The bridge between the netcode and one multiplayer session: the rollback driver's snapshot
// ring and callbacks, the delay-mode session callbacks, input rows published and run as ticks,
// the state digests the peers compare, the checkpoint-request tick carried in the inputs, the
// states a checkpoint agreement may need, and the local console's frame and sound. Everything
// runs on the match's thread; no exception leaves a callback (it becomes the host's failure).
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/types.h"
#include "multiplayer/multiplayer_session.h"
#include "multiplayer/session_state_layout.h"
#include "netcode/rbe_snap_ring.h"
#include "netcode/tarn_rb_driver.h"
#include "netcode/tarn_rb_frame.h"
#include "netcode/tarn_session.h"

namespace vantle {

inline constexpr u32 kNoTick = 0xFFFFFFFFu;

// A tick and the whole session state at the start of it.
struct GbaConfirmedCheckpoint {
    u32 tick = 0;
    std::vector<u8> state;
};

// One new tick's picture and sound of the console a local seat plays on.
struct GbaNetplayOutput {
    static constexpr std::size_t kFrameBytes = 240 * 160 * 3;
    // A run of samples at one rate (Hz).
    struct AudioBlock {
        u32 key = 0;
        u64 count = 0;
    };
    u32 tick = 0;
    u32 machine = 0;
    std::vector<u8> frame = std::vector<u8>(kFrameBytes);
    std::vector<s16> samples;
    std::vector<AudioBlock> blocks;
};

// The "GBN1" snapshot blob: magic, tick, request tick, then the session state.
struct GbaNetplaySnapshot {
    std::span<const u8> state;
    u32 request_tick = kNoTick;
};
inline constexpr std::size_t kNetplaySnapshotHeader = 12;
// Throws std::invalid_argument with the reader's message.
GbaNetplaySnapshot read_netplay_snapshot(std::span<const u8> blob, u32 expected_tick);

// A tarn session carries at most eight seats; throws std::invalid_argument beyond that.
void require_netplay_seat_capacity(std::size_t seats);

class GbaNetplayHost {
public:
    static constexpr u32 kRingSlots = 120;
    static constexpr u32 kMaxSeats = 8;

    // The local row source (bits 0-9 keys, bit 10 the checkpoint request).
    std::function<u16(u32 tick)> input;
    std::string error;

    explicit GbaNetplayHost(GbaMultiplayerSession& session);
    ~GbaNetplayHost();
    GbaNetplayHost(const GbaNetplayHost&) = delete;
    GbaNetplayHost& operator=(const GbaNetplayHost&) = delete;

    // The rollback driver's table and the netplay session's table, both with this host as user.
    TarnRbDriverCallbacks callbacks();
    TarnSessionCallbacks delay_callbacks();
    RbeSnapCallbacks snapshot_callbacks();

    void begin_match();
    void fail(const std::string& text);

    // The serialised current state (with its digest and layout), renewed once per state change.
    const std::vector<u8>& current_state();
    u32 current_digest();
    GbaSessionDigestParts current_state_parts();
    u32 with_control_digest(u32 digest) const;

    // The rollback driver's operations (the callback table calls these).
    bool save_snapshot(u32 tick);
    bool restore_snapshot(u32 tick);
    bool snapshot_present(u32 tick) const;
    bool oldest_snapshot(u32* tick) const;
    void drop_snapshots_after(u32 tick);
    void publish(u32 tick, const TarnRbFrame* rows, int count, bool replaying);
    bool run_tick(u32 tick);
    void resim_begin();
    void resim_end();
    u32 digest_master();
    std::array<u32, 4> digest_parts();
    void decode_sample(int slot, const TarnInputSample* sample, TarnRbFrame* row);
    static void row_filter(TarnRbFrame* row);
    static void neutral_row(TarnRbFrame* row);
    void request_return_to_lobby();

    // The delay-mode session callbacks and one delay-mode tick.
    void sample(u32 tick, TarnInputSample* out);
    void deliver(u32 tick, const TarnInputSample* rows, int slot_count);
    bool run_published_tick();
    bool try_delay_frame(TarnSession* session);
    // After the last tick: asks for the next one only to send this peer's recent inputs and
    // confirmations again (a peer still behind may have lost them, and nothing else would
    // resend them); the rows that admission delivers are not taken.
    void resend_delay_confirmations(TarnSession* session);

    bool take_output(u32 seat, GbaNetplayOutput& output);

    // States for checkpoints and restarts.
    std::optional<u32> checkpoint_request(u32 confirmed) const;
    void pin_checkpoint(u32 tick);
    bool copy_state_at(u32 tick, std::vector<u8>& out);
    bool copy_checkpoint(u32 tick, u32 confirmed, GbaConfirmedCheckpoint& out);
    bool checkpoint_unchanged(const GbaConfirmedCheckpoint& checkpoint);
    bool retain_confirmed(u32 confirmed);
    bool restore_confirmed_for_restart();

    u32 seat_count() const { return static_cast<u32>(rows_.size()); }
    u32 sim_tick() const { return sim_tick_; }
    u32 request_tick() const { return request_tick_; }
    u32 retained_tick() const { return retained_tick_; }
    bool failed() const { return failed_; }
    bool replaying() const { return replaying_; }
    bool published() const { return published_; }
    const std::vector<u16>& rows() const { return rows_; }
    const std::vector<u32>& snapshot_ticks() const { return snapshot_ticks_; }
    GbaMultiplayerSession& session() { return session_; }
    // Serialisations of the session so far: one per state change that something asked about.
    u64 state_serialisations() const { return serialisations_; }

private:
    bool serialise_snapshot(u32 tick, void** data, std::size_t* size);
    bool deserialise_snapshot(u32 tick, std::span<const u8> blob);
    void forget_missing_snapshots();
    void refresh_cache();

    GbaMultiplayerSession& session_;
    RbeSnapRing* ring_ = nullptr;
    u64 generation_ = 0;
    u64 cached_generation_ = ~u64{0};
    u64 cached_clock_ = 0;
    std::vector<u8> cached_state_;
    u32 cached_digest_ = 0;
    GbaSessionStateLayout layout_{};
    GbaSessionDigestParts cached_parts_{};
    bool parts_valid_ = false;
    u32 pinned_tick_ = kNoTick;
    std::optional<std::vector<u8>> pinned_state_;
    std::vector<u16> rows_;
    u32 sim_tick_ = 0;
    bool published_ = false;
    bool replaying_ = false;
    bool failed_ = false;
    bool ignore_deliveries_ = false;
    bool frame_ready_ = false;
    u32 retained_tick_ = 0;
    std::optional<std::vector<u8>> retained_state_;
    std::vector<u32> snapshot_ticks_;
    u32 request_tick_ = kNoTick;
    bool request_seen_ = false;
    u64 serialisations_ = 0;
};

// The peers' liveness as the match shows it.
struct GbaNetplayConnectionStatus {
    enum Code : int { none = 0, connected = 1, silent = 2, timed_out = 3, gone = 4 };
    int code = none;
    u32 ms_left = 60000;
    u32 mask = 0;
};
GbaNetplayConnectionStatus gba_netplay_connection_status(const TarnSession* session);

// "player 1, player 3" for the mask 0b101; "no player" for 0.
std::string gba_netplay_seat_names(u32 mask);

}  // namespace vantle
