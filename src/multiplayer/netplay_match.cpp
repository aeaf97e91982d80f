/*
 * Runs one netplay match from handshake to agreed checkpoint, driven by repeated calls to `poll`.
 * Each call pumps the transport, checks the connection and then acts on the state: starting,
 * running, agreeing (delay mode only), and finally ended or failed. While running, a frame is
 * either admitted by the delay session or run through the rollback driver. A checkpoint request
 * travels inside the inputs and, once confirmed, fixes a target tick at which the peers compare
 * states. The transport must be started separately before peers can be reached, and errors raised
 * during polling end in `fail`.
 */
#include "multiplayer/netplay_match.h"

#include <cstdio>
#include <exception>
#include <new>
#include <stdexcept>
#include <utility>

#include "netcode/rbe_snap_ring.h"

namespace vantle {

namespace {

// The highest request tick to which the leave ticks can be added without wrapping 32 bits.
constexpr u32 kLastPlannable = 0xFFFFFFFFu - GbaNetplayMatch::kLeaveTicks;
constexpr u64 kDelayRetryMs = 32;
constexpr u64 kDelaySilentRetryMs = 1000;

bool valid_configuration(const GbaNetplayMatchOptions& o, u32 seats) {
    const TarnSessionConfig& c = o.session;
    // One bit per seat: three seats give 7. The expected mask must be that full set or 0.
    const u32 all = (1u << seats) - 1u;
    return seats >= 2 && seats <= 4 && c.slot_count == seats && c.local_slot < seats && c.observer_param == 0 &&
           (c.expected_mask == 0 || c.expected_mask == all) && c.session_id != 0 && c.input_delay >= 2 &&
           c.input_delay <= 20 && o.prediction >= 6 && o.prediction <= 16 && o.identity_number != 0 &&
           !o.identity.empty();
}

// Joins the identity and the match settings into one text for the startup exchange. Number 7, key
// 9, delay 6, prediction 8, rollback on, no raised floor and no frame limit append
// "|gba-match/2:7:9:6:8:1:0:0". The final checkpoint agreement is given `options_.identity` alone.
std::string match_identity_of(const GbaNetplayMatchOptions& o) {
    return o.identity + "|gba-match/2:" + std::to_string(o.identity_number) + ":" + std::to_string(o.session.key) +
           ":" + std::to_string(o.session.input_delay) + ":" + std::to_string(o.prediction) + ":" +
           (o.rollback ? "1" : "0") + ":" + (o.raised_delay_floor ? "1" : "0") + ":" + std::to_string(o.frame_limit);
}

u64 now_ms() { return static_cast<u64>(rbe_mono_ms()); }

}  // namespace

// A pure function of the request tick, so peers that read the same request from the inputs arrive
// at the same final tick without another message.
u32 gba_netplay_final_tick(u32 request) {
    if (request > kLastPlannable) throw std::runtime_error("checkpoint tick overflow");
    return request + GbaNetplayMatch::kLeaveTicks;
}

GbaNetplayMatch::GbaNetplayMatch(GbaMultiplayerSession& session, GbaNetplayMatchOptions options)
    : session_(session), options_(std::move(options)), host_(session) {
    const u32 seats = static_cast<u32>(session_.config().seats.size());
    if (!valid_configuration(options_, seats)) throw std::invalid_argument("invalid GBA cable match configuration");
    // A session that has already run can only start through the paired agreement, which compares
    // the states first; plain startup needs a clock of 0.
    if (!options_.paired && session_.clock() != 0)
        throw std::invalid_argument("an advanced session requires paired checkpoint startup");
    local_seat_ = options_.session.local_slot;
    seats_ = static_cast<int>(seats);
    input_delay_ = options_.session.input_delay;
    prediction_ = static_cast<int>(options_.prediction);
    all_seats_ = (1u << seats) - 1u;
    match_identity_ = match_identity_of(options_);

    host_.input = [this](u32 tick) -> u16 {
        // The low ten bits are the keys and bit 10 carries the checkpoint request, so the request
        // is delivered and confirmed like any input. Keys 0x009 with a request pending become
        // 0x409. The mask keeps the input source from setting that bit itself.
        const u16 keys = input ? static_cast<u16>(input(tick) & 0x3FF) : u16{0};
        return static_cast<u16>(keys | (request_ ? 0x400 : 0));
    };
    const TarnSessionCallbacks callbacks = host_.delay_callbacks();
    netplay_ = tarn_session_create(&options_.session, &callbacks);
    if (netplay_ == nullptr) throw std::runtime_error("cannot create GBA match transport");
    try {
        if (options_.paired)
            agreement_ = std::make_unique<GbaNetplayCheckpointAgreement>(
                host_, netplay_, static_cast<u32>(local_seat_), match_identity_, kNoTick, 0, false);
        else
            startup_ = std::make_unique<GbaNetplayStartup>(session_, netplay_, static_cast<u32>(local_seat_),
                                                           match_identity_, options_.rtc_seed);
        if (options_.frame_limit != 0) finish_at(options_.frame_limit);
    } catch (...) {
        // A constructor that throws never runs its own destructor, so the transport has to be
        // released here. The agreement and startup objects were given `netplay_` and therefore go
        // first.
        agreement_.reset();
        startup_.reset();
        tarn_session_destroy(netplay_);
        throw;
    }
}

GbaNetplayMatch::~GbaNetplayMatch() {
    // Without BYE a departing peer is only ever seen as silent, and then timed out.
    if (transport_started_) tarn_session_send_bye(netplay_);
    error_.clear();
    agreement_.reset();
    startup_.reset();
    // The driver's configuration points at `netplay_`, so the driver is destroyed before the
    // session.
    if (driver_ != nullptr) tarn_rb_driver_destroy(driver_);
    tarn_session_destroy(netplay_);
}

int GbaNetplayMatch::start_transport(const std::string& bind, const std::string& peer, bool hub) {
    const int result = hub ? tarn_session_start_lan_hub(netplay_, bind.c_str())
                           : tarn_session_start_lan(netplay_, bind.c_str(), peer.c_str());
    // Only a transport that started sends BYE on destruction. `peer` is not used when starting a
    // hub.
    if (result == 0) transport_started_ = true;
    return result;
}

// Returns 0 when no tick ran, 1 for a new tick and 2 for a replayed one. Exceptions become a
// failed match, and the result is reset to 0.
int GbaNetplayMatch::poll(bool advance) {
    int result = 0;
    try {
        step(advance, result);
    } catch (const std::exception& e) {
        fail(e.what());
        result = 0;
    } catch (...) {
        fail("");
        result = 0;
    }
    return result;
}

void GbaNetplayMatch::step(bool advance, int& result) {
    // Pumped even after the match ended or failed, so the transport keeps being served while the
    // caller goes on polling.
    tarn_session_pump(netplay_);
    connection_ = gba_netplay_connection_status(netplay_);
    if (state_ == ended || state_ == failed) return;
    if (connection_.code == GbaNetplayConnectionStatus::timed_out || connection_.code == GbaNetplayConnectionStatus::gone) {
        fail("GBA match peer unavailable: " + gba_netplay_seat_names(connection_.mask) +
             (connection_.code == GbaNetplayConnectionStatus::gone ? " left" : " timed out"));
        return;
    }
    if (state_ == starting) return poll_starting();
    if (state_ == agreeing) {
        // The peer may still wait for our last tick's confirmation, which is never resent by itself.
        if (const u64 now = now_ms(); !options_.rollback && delay_retry_due(now)) {
            host_.resend_delay_confirmations(netplay_);
            note_delay_refusal(now);
        }
        // The agreement answers 1 when the peers agree and 2 on an error; otherwise the match
        // stays in this state and asks again on the next poll.
        const int r = agreement_->poll(now_ms());
        if (r == 2) fail(agreement_->error);
        else if (r == 1) state_ = ended;
        return;
    }
    if (host_.failed()) return fail(host_.error);
    const bool rollback = options_.rollback;
    if (rollback) {
        // Digests that stay apart cannot meet again at the final agreement: end the match now.
        if (const u32 at = tarn_rb_driver_diverged_at(driver_); at != TARN_RB_NOT_DIVERGED)
            return fail("netplay peers diverged at tick " + std::to_string(at));
    }
    // Delay mode runs a tick only with delivered inputs, so everything simulated is confirmed. At
    // tick 0 the subtraction wraps to 0xFFFFFFFF, which `checkpoint_request` turns away because it
    // is not below the simulation tick.
    const u32 confirmed = rollback ? tarn_rb_driver_confirmed_through(driver_) : host_.sim_tick() - 1;
    // A target of 0 means none is planned; once one is set, later requests are ignored.
    if (target_ == 0 && (!rollback || confirmed != 0)) {
        if (const std::optional<u32> request = host_.checkpoint_request(confirmed))
            finish_at(gba_netplay_final_tick(*request));
    }
    if (rollback) step_rollback(advance, confirmed, result);
    else step_delay(advance, confirmed, result);
}

void GbaNetplayMatch::poll_starting() {
    int r = 0;
    std::string text;
    if (startup_) {
        r = startup_->poll(now_ms());
        text = startup_->error;
    } else {
        r = agreement_->poll(now_ms());
        text = agreement_->error;
    }
    if (r == 2) fail(text);
    else if (r == 1) start_driver();
}

// Called once the handshake succeeds. The handshake objects are released first, and the host
// begins the match before the state hash is taken for the driver's identity.
void GbaNetplayMatch::start_driver() {
    startup_.reset();
    agreement_.reset();
    host_.begin_match();
    if (options_.paired) {
        tarn_session_hard_resync(netplay_);
        const u8 neutral[2] = {0, 0};
        // Neutral rows stand in for the first ticks, for which the input delay leaves no real
        // input yet.
        tarn_session_prime_delay_inputs(netplay_, neutral, 2);
    }
    if (options_.rollback) {
        driver_ = tarn_rb_driver_create();
        if (driver_ == nullptr) throw std::bad_alloc();
        tarn_rb_driver_set_identity(driver_, options_.identity_number, session_.state_hash());
        TarnRbDriverConfig config{};
        // The configuration holds addresses of this object's members, not their values, so the
        // match must stay where it is while the driver can read them.
        config.session = &netplay_;
        config.local_slot = &local_seat_;
        config.slot_count = &seats_;
        config.input_delay = &input_delay_;
        config.prediction = &prediction_;
        config.raised_delay_floor = options_.raised_delay_floor ? 1 : 0;
        config.expected_mask = all_seats_;
        config.replay_shape = TARN_RB_REPLAY_INCREMENTAL;
        config.part_names[0] = "GBA0";
        config.part_names[1] = "other-GBAs";
        config.part_names[2] = "cable-and-scheduler";
        config.snapshot_depth = GbaNetplayHost::kRingSlots;
        config.log_prefix = "gba_match_rb";
        config.env_prefix = "GBA_RB";
        const TarnRbDriverCallbacks callbacks = host_.callbacks();
        if (tarn_rb_driver_start(driver_, &config, &callbacks) == 0)
            throw std::runtime_error("cannot start GBA rollback driver");
    }
    // Set last: if anything above throws, `poll` moves the match to failed and it never counts as
    // running.
    state_ = running;
}

u64 GbaNetplayMatch::datagrams_received() const {
    TarnSessionStats stats{};
    tarn_session_get_stats(netplay_, &stats);
    return stats.datagrams_received;
}

bool GbaNetplayMatch::delay_retry_due(u64 now) const {
    if (refused_at_ms_ == 0) return true;
    // A refusal at 1000 ms is retried from 1032 ms if any datagram has arrived since, otherwise
    // from 2000 ms.
    const u64 wait = datagrams_received() != heard_at_refusal_ ? kDelayRetryMs : kDelaySilentRetryMs;
    return now - refused_at_ms_ >= wait;
}

void GbaNetplayMatch::note_delay_refusal(u64 now) {
    // 0 is reserved for "not refused", so a clock reading of 0 is stored as 1.
    refused_at_ms_ = now == 0 ? 1 : now;
    heard_at_refusal_ = datagrams_received();
}

void GbaNetplayMatch::step_delay(bool advance, u32 confirmed, int& result) {
    // At the target the simulation stops and only the agreement goes on; no further frame is
    // admitted.
    if (target_ != 0 && host_.sim_tick() >= target_ && host_.sim_tick() != 0) {
        log_checkpoint(confirmed);
        agreement_ = std::make_unique<GbaNetplayCheckpointAgreement>(host_, netplay_, static_cast<u32>(local_seat_),
                                                                     options_.identity, confirmed, target_, false);
        state_ = agreeing;
        return;
    }
    if (!advance) return;
    // Every admission attempt re-sends the confirmations of about twenty ticks; a loop retrying
    // each millisecond while a row is late would flood the link with them. While nothing arrives
    // the peer is stalled or cut off: a retry has nothing new to act on and its sends would only
    // pile up in the peer's receive queue until it comes back (a peer waiting for a lost
    // confirmation keeps sending, so it is heard and gets the quick retry).
    const u64 now = now_ms();
    if (!delay_retry_due(now)) return;
    const bool ran = host_.try_delay_frame(netplay_);
    if (host_.failed()) return fail(host_.error);
    if (ran) refused_at_ms_ = 0;
    else note_delay_refusal(now);
    result = ran ? 1 : 0;
}

void GbaNetplayMatch::step_rollback(bool advance, u32 confirmed, int& result) {
    // The state at the target rests on inputs through the tick before it: target 600 needs the
    // simulation at 600 or later and confirmation through 599. The agreement is created once and
    // then polled alongside the running driver.
    if (target_ != 0 && host_.sim_tick() >= target_ && confirmed != 0 && confirmed != kNoTick &&
        confirmed >= target_ - 1 && !agreement_)
        agreement_ = std::make_unique<GbaNetplayCheckpointAgreement>(host_, netplay_, static_cast<u32>(local_seat_),
                                                                     options_.identity, confirmed, target_, true);
    if (agreement_) {
        agreement_->confirmed = confirmed;
        // Not polled during a replay, when the host refuses to copy or compare a state.
        if (!host_.replaying()) {
            const int r = agreement_->poll(now_ms());
            if (r == 2) return fail(agreement_->error);
            agreement_ready_ = r == 1;
        }
        // Agreement alone does not end the match: the driver is asked to quiesce, and frames
        // continue below until it reports done.
        if (agreement_ready_) tarn_rb_driver_request_quiesce(driver_);
    }
    const int quiesce = tarn_rb_driver_quiesce_state(driver_);
    if (quiesce == TARN_RB_QUIESCE_TIMED_OUT) return fail("GBA checkpoint drain timed out");
    if (agreement_ready_ && quiesce == TARN_RB_QUIESCE_DONE) {
        log_checkpoint(confirmed);
        // A rollback during the drain could have rewritten the agreed tick, so its state is
        // compared once more before the match counts as ended.
        if (!host_.checkpoint_unchanged(agreement_->checkpoint()))
            return fail("agreed checkpoint changed during rollback drain");
        drop_driver();
        state_ = ended;
        return;
    }
    if (!advance) return;
    const int admitted = tarn_rb_driver_poll_admit(driver_);
    if (admitted == TARN_RB_POLL_NONE) {
        if (host_.failed()) fail(host_.error);
        return;
    }
    // An admitted tick must be run before `tarn_rb_driver_finish_frame` closes it; the second
    // failure check catches errors raised by callbacks during that call.
    if (!host_.run_published_tick()) return fail(host_.error);
    tarn_rb_driver_finish_frame(driver_);
    if (host_.failed()) return fail(host_.error);
    result = admitted == TARN_RB_POLL_REPLAY ? 2 : 1;
}

void GbaNetplayMatch::log_checkpoint(u32 confirmed) const {
    std::fprintf(stderr, "gba checkpoint seat=%d target=%u sim=%u confirmed=%u\n", local_seat_, target_,
                 host_.sim_tick(), confirmed);
}

bool GbaNetplayMatch::take_output(GbaNetplayOutput& output) {
    return state_ == running && host_.take_output(static_cast<u32>(local_seat_), output);
}

void GbaNetplayMatch::request_checkpoint() {
    // Only raises the flag that goes out with the local input; the target is planned later, when
    // the request comes back confirmed.
    if (state_ == running && target_ == 0) request_ = true;
}

const GbaConfirmedCheckpoint& GbaNetplayMatch::checkpoint() const {
    if (state_ != ended || !agreement_) throw std::logic_error("GBA checkpoint has not been agreed");
    return agreement_->checkpoint();
}

bool GbaNetplayMatch::store_checkpoint(const std::string& path, std::string* error) const {
    if (state_ != ended || !agreement_) {
        if (error != nullptr) *error = "GBA checkpoint has not been agreed";
        return false;
    }
    return gba_store_agreed_checkpoint(*agreement_, path, error);
}

void GbaNetplayMatch::finish_at(u32 tick) {
    // Relies on the order of the state enumerators: those after `running` refuse a plan. Tick 0 is
    // refused because a target of 0 means none.
    if (tick == 0 || tick < host_.sim_tick() || target_ != 0 || state_ > running)
        throw std::invalid_argument("checkpoint requires one agreed future input boundary");
    target_ = tick;
    // Pins the tick in the host, which lets `copy_state_at` answer for it from the pinned state
    // when the ring no longer can.
    host_.pin_checkpoint(tick);
    std::fprintf(stderr, "gba checkpoint planned seat=%d target=%u sim=%u\n", local_seat_, tick, host_.sim_tick());
}

u64 GbaNetplayMatch::replay_ticks() const {
    return driver_ != nullptr ? tarn_rb_driver_resim_ticks(driver_) : kept_replays_;
}

void GbaNetplayMatch::drop_driver() {
    if (driver_ == nullptr) return;
    // The count lives in the driver, so it is saved before the driver goes and `replay_ticks`
    // keeps answering afterwards.
    kept_replays_ = tarn_rb_driver_resim_ticks(driver_);
    tarn_rb_driver_destroy(driver_);
    driver_ = nullptr;
}

void GbaNetplayMatch::fail(const std::string& text) {
    // An empty text comes, for example, from an exception that is not a std::exception; the stored
    // message is then this fixed one.
    error_ = text.empty() ? "rollback driver requested return to lobby" : text;
    state_ = failed;
    drop_driver();
    session_.discard_audio_output();
}

}  // namespace vantle
