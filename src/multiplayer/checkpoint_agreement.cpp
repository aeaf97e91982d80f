// The agreement's poll. Seat 0: arrival probe, proposal sent and echoed by every peer, ready
// probe. Other seats: answer the arrival probe, check the proposal against their own state,
// echo it (transfer kind 5), answer the ready probe. Probes are kind 0, argument 0, size 0.
#include "multiplayer/checkpoint_agreement.h"

#include <cstring>
#include <exception>
#include <stdexcept>

#include "gba/digest.h"
#include "gba/simulation_archive.h"
#include "multiplayer/checkpoint_archive.h"
#include "multiplayer/netplay_transfer.h"

namespace vantle {

namespace {

// Moves one seat's side of the handshake forward a small step per poll. poll handles timeout,
// departed seats and the late building of a rollback proposal, then step hands over to the handler
// for state_. A handler that starts a probe or transfer sets begun_ once the session accepts it
// and looks for the outcome in later polls; begun_ must be cleared before the next phase that
// starts something, or that phase would wait for an operation it did not begin. fail and
// exceptions caught in poll both end in the failed state, which is final, like agreed.
constexpr u8 kMagic[4] = {'G', 'B', 'C', 'P'};
constexpr u8 kProposalKind = 0;
constexpr u8 kEchoKind = 5;

// Takes the first four digest bytes, lowest first: 01 02 03 04 gives 0x04030201. The ready probe
// carries a u32, not the full SHA-1.
u32 leading_word(const gba::Sha1Digest& d) {
    return u32{d.bytes[0]} | (u32{d.bytes[1]} << 8) | (u32{d.bytes[2]} << 16) | (u32{d.bytes[3]} << 24);
}

}  // namespace

// Holds the state's SHA-1 rather than the state, so equal identity, tick and state give equal
// bytes on both sides; the echo and the peers' own check depend on that byte comparison.
std::vector<u8> gba_build_checkpoint_proposal(std::string_view identity, const GbaConfirmedCheckpoint& checkpoint) {
    gba::SimulationArchive<false> out;
    out.region(kMagic, 4);
    out.value(u32{1});
    out.text_identity(identity);
    out.value(checkpoint.tick);
    const gba::Sha1Digest d = gba::sha1(checkpoint.state.data(), checkpoint.state.size());
    out.region(d.bytes.data(), d.bytes.size());
    return out.take();
}

u32 gba_read_checkpoint_proposal(std::span<const u8> proposal, std::string_view identity) {
    if (proposal.size() < 4) gba::archive_fault("truncated simulation state");
    if (std::memcmp(proposal.data(), kMagic, 4) != 0) gba::archive_fault("simulation state identity mismatch");
    if (proposal.size() < 8) gba::archive_fault("truncated simulation state");
    // The reader starts after the magic, so consumed() counts from offset 4; the size checks below
    // take those 4 bytes into account.
    gba::SimulationArchive<true> in(proposal.data() + 4, proposal.size() - 4);
    u32 version = 0;
    in.value(version);
    if (version != 1) gba::archive_fault("simulation state identity mismatch");
    in.text_identity(identity);
    u32 tick = 0;
    u8 digest[20];
    in.value(tick);
    if (proposal.size() - 4 - in.consumed() < sizeof digest) gba::archive_fault("truncated simulation state");
    in.region(digest, sizeof digest);
    if (4 + in.consumed() != proposal.size()) throw std::invalid_argument("trailing checkpoint proposal data");
    return tick;
}

GbaNetplayCheckpointAgreement::GbaNetplayCheckpointAgreement(GbaNetplayHost& host, TarnSession* netplay,
                                                             u32 local_seat, std::string identity, u32 confirmed_tick,
                                                             u32 target, bool rollback)
    : confirmed(confirmed_tick),
      host_(host),
      netplay_(netplay),
      local_seat_(local_seat),
      seat_count_(host.seat_count()),
      identity_(std::move(identity)),
      target_(target),
      rollback_(rollback),
      state_(local_seat == 0 ? arrival : answering_arrival) {
    // A rollback target of 0 is refused because poll computes target_ - 1, which would wrap to the
    // largest u32.
    if (local_seat_ >= seat_count_ || netplay_ == nullptr || seat_count_ < 2 || seat_count_ > 4 ||
        static_cast<int>(local_seat_) != tarn_session_local_slot(netplay_) || identity_.empty() ||
        identity_.size() > gba::kTextIdentityBound || (rollback_ && target_ == 0))
        throw std::invalid_argument("invalid checkpoint agreement configuration");
    // Without rollback, seat 0 must already hold the confirmed checkpoint; with rollback, poll
    // builds the proposal once the target is reached.
    if (local_seat_ == 0 && !rollback_) {
        GbaConfirmedCheckpoint checkpoint;
        if (!host_.copy_checkpoint(target_, confirmed, checkpoint))
            throw std::invalid_argument("proposed checkpoint is unavailable or unconfirmed");
        build_proposal(checkpoint);
    }
}

// Sets the proposal, its digest and the checkpoint together, so the ready probe and checkpoint()
// refer to the same state.
void GbaNetplayCheckpointAgreement::build_proposal(const GbaConfirmedCheckpoint& checkpoint) {
    proposal_ = gba_build_checkpoint_proposal(identity_, checkpoint);
    proposal_digest_ = leading_word(gba::sha1(proposal_.data(), proposal_.size()));
    checkpoint_ = checkpoint;
}

void GbaNetplayCheckpointAgreement::fail(const std::string& text) {
    if (state_ == failed) return;
    error = text;
    state_ = failed;
}

std::string GbaNetplayCheckpointAgreement::missing_seats() const {
    u32 missing = 0;
    if (local_seat_ == 0 && state_ == proposing) {
        // With four seats and an echo from seat 1, binary 1111 without bits 0 and 1 leaves 1100,
        // which is seats 2 and 3.
        missing = ((1u << seat_count_) - 1) & ~1u & ~acknowledged_;
    } else if (local_seat_ == 0 && state_ == ready) {
        missing = unreplied_probe_seats(netplay_);
    }
    return missing == 0 ? "" : " waiting for " + gba_netplay_seat_names(missing);
}

const GbaConfirmedCheckpoint& GbaNetplayCheckpointAgreement::checkpoint() const {
    if (state_ != agreed) throw std::logic_error("checkpoint is not agreed by both peers");
    return checkpoint_;
}

std::vector<u8> GbaNetplayCheckpointAgreement::archive() const {
    return gba_encode_checkpoint_archive(identity_, checkpoint());
}

int GbaNetplayCheckpointAgreement::poll(u64 now_ms) {
    if (state_ == agreed) return 1;
    if (state_ == failed) return 2;
    try {
        // Checked before the session's running state, so the timeout also covers waiting for a
        // session that is not running yet.
        if (deadline_.expired(now_ms)) {
            fail("checkpoint agreement timed out" + missing_seats());
            return 2;
        }
        if (const u32 gone = pump_and_find_departed(netplay_, seat_count_, local_seat_); gone != 0) {
            fail(gba_netplay_seat_names(gone) + " left before checkpoint agreement");
            return 2;
        }
        if (!tarn_session_is_running(netplay_)) return 0;
        if (rollback_ && proposal_.empty()) {
            // For target 100 this waits until nothing is being replayed, tick 99 is confirmed and
            // the simulation has reached tick 100.
            if (host_.replaying() || confirmed == 0 || confirmed == kNoTick || confirmed < target_ - 1 ||
                host_.sim_tick() < target_)
                return 0;
            GbaConfirmedCheckpoint checkpoint;
            if (!host_.copy_checkpoint(target_, confirmed, checkpoint)) {
                fail("checkpoint aged out before bilateral confirmation");
                return 2;
            }
            build_proposal(checkpoint);
        }
        step();
    } catch (const std::exception& e) {
        // Turns a malformed proposal or another thrown error into an ordinary failed result with
        // its text, instead of letting it out of poll.
        fail(e.what());
    }
    return state_ == agreed ? 1 : state_ == failed ? 2 : 0;
}

void GbaNetplayCheckpointAgreement::step() {
    switch (state_) {
        case arrival: probe_arrival(); return;
        case proposing: propose(); return;
        case answering_arrival: answer_arrival(); return;
        case echoing: echo(); return;
        case ready: probe_ready(); return;
        case answering_ready: answer_ready(); return;
        default: return;
    }
}

void GbaNetplayCheckpointAgreement::probe_arrival() {
    if (!begun_) {
        // A nonzero result leaves begun_ false, so the probe is tried again at the next poll.
        begun_ = tarn_session_state_probe(netplay_, 0, 0, 0, gba_checkpoint_arrival_digest(checkpoint_.tick)) == 0;
        return;
    }
    int all = 0;
    if (!tarn_session_state_probe_take_reply(netplay_, &all)) return;
    if (!all) {
        fail("a peer did not reach the checkpoint boundary");
        return;
    }
    tarn_session_state_probe_finish(netplay_);
    begun_ = false;
    state_ = proposing;
}

void GbaNetplayCheckpointAgreement::propose() {
    if (!begun_) {
        begun_ = tarn_session_state_begin(netplay_, kProposalKind, 0, proposal_.data(),
                                          static_cast<u32>(proposal_.size())) == 0;
        return;
    }
    GbaNetplayTransfer t;
    if (take_netplay_transfer(netplay_, t)) {
        // A transfer from seat 0 is its own proposal coming back; it counts as no acknowledgement
        // and is merely finished.
        if (t.sender == 0) {
            if (t.kind != kProposalKind || t.arg != 0) {
                fail("unexpected checkpoint transfer response");
                return;
            }
            tarn_session_state_finish_from(netplay_, 0, 0);
        } else {
            const u32 w = static_cast<u32>(t.sender);
            const bool in_range = t.sender >= 1 && w < seat_count_;
            // The range test comes first so that the shift by w is reached only for a real seat; a
            // negative sender becomes a huge w. The argument must name the sender, and a second
            // echo from the same seat is refused.
            if (!in_range || t.kind != kEchoKind || t.arg != w || ((acknowledged_ >> w) & 1u) != 0 ||
                t.size != proposal_.size() || std::memcmp(t.data, proposal_.data(), t.size) != 0) {
                fail((in_range ? gba_netplay_seat_names(1u << w) : std::string("a peer")) +
                     " rejected the exact checkpoint");
                return;
            }
            acknowledged_ |= 1u << w;
            tarn_session_state_finish_from(netplay_, t.sender, 0);
        }
    }
    const u32 others = ((1u << seat_count_) - 1) & ~1u;
    if ((acknowledged_ & others) != others) return;
    // Nothing above requires seat 0's own transfer to have been taken before the last echo, so it
    // is finished here too.
    tarn_session_state_finish_from(netplay_, 0, 0);
    begun_ = false;
    state_ = ready;
}

void GbaNetplayCheckpointAgreement::answer_arrival() {
    // Once the barrier is answered, later polls go straight to the proposal instead of waiting for
    // a second probe.
    if (!barrier_answered_) {
        u8 kind = 0, arg = 0;
        u32 size = 0, digest = 0;
        if (!tarn_session_state_probe_pending(netplay_, &kind, &arg, &size, &digest)) return;
        if (kind != 0 || arg != 0 || size != 0) {
            fail("unexpected checkpoint arrival barrier");
            return;
        }
        const bool same = digest == gba_checkpoint_arrival_digest(target_);
        // The reply is sent even when it is a no, so that seat 0 can learn of the mismatch before
        // this side fails.
        if (tarn_session_state_probe_reply(netplay_, same ? 1 : 0) != 0 || !same) {
            fail("peer chose a different checkpoint boundary");
            return;
        }
        barrier_answered_ = true;
    }
    GbaNetplayTransfer t;
    if (!take_netplay_transfer(netplay_, t)) return;
    if (t.sender != 0 || t.kind != kProposalKind || t.arg != 0 || t.size > kCheckpointProposalBound) {
        fail("unexpected checkpoint proposal");
        return;
    }
    const std::span<const u8> received(t.data, t.size);
    const u32 tick = gba_read_checkpoint_proposal(received, identity_);
    if (rollback_ && tick != target_) {
        fail("peer chose a different checkpoint boundary");
        return;
    }
    GbaConfirmedCheckpoint checkpoint;
    if (!host_.copy_checkpoint(tick, confirmed, checkpoint)) {
        fail("peer checkpoint is unavailable or unconfirmed locally");
        return;
    }
    // Rebuilding the proposal from local state and comparing bytes checks the state's digest along
    // with identity and tick; the reader above checks that the digest is present but not its
    // value.
    const std::vector<u8> own = gba_build_checkpoint_proposal(identity_, checkpoint);
    if (own.size() != received.size() || std::memcmp(own.data(), received.data(), own.size()) != 0) {
        fail("checkpoint state digest mismatch");
        return;
    }
    build_proposal(checkpoint);
    tarn_session_state_finish_from(netplay_, 0, 0);
    begun_ = false;
    state_ = echoing;
}

void GbaNetplayCheckpointAgreement::echo() {
    if (!begun_) {
        begun_ = tarn_session_state_begin(netplay_, kEchoKind, static_cast<u8>(local_seat_), proposal_.data(),
                                          static_cast<u32>(proposal_.size())) == 0;
        return;
    }
    GbaNetplayTransfer t;
    // Either the own echo comes back or a probe is already waiting. Seat 0 starts the ready probe
    // only after it has every echo, so a waiting probe is enough to show that this echo arrived.
    if (take_netplay_transfer(netplay_, t)) {
        if (t.sender != static_cast<int>(local_seat_) || t.kind != kEchoKind || t.arg != local_seat_) {
            fail("unexpected checkpoint transfer response");
            return;
        }
    } else if (!tarn_session_state_probe_pending(netplay_, nullptr, nullptr, nullptr, nullptr)) {
        return;
    }
    tarn_session_state_finish_from(netplay_, static_cast<int>(local_seat_), 0);
    begun_ = false;
    state_ = answering_ready;
    // The ready probe may have been seen just above, so it is answered in this same poll if it is
    // there.
    answer_ready();
}

void GbaNetplayCheckpointAgreement::probe_ready() {
    if (!begun_) {
        begun_ = tarn_session_state_probe(netplay_, 0, 0, 0, proposal_digest_) == 0;
        return;
    }
    int all = 0;
    if (!tarn_session_state_probe_take_reply(netplay_, &all)) return;
    if (!all) {
        // Receivers 1110 and matched 0110 leave 1000, so seat 3 is the one named.
        u32 receivers = 0, replied = 0, matched = 0;
        tarn_session_state_probe_replies(netplay_, &receivers, &replied, &matched);
        fail(gba_netplay_seat_names(receivers & ~matched) + " rejected the checkpoint ready barrier");
        return;
    }
    tarn_session_state_probe_finish(netplay_);
    state_ = agreed;
}

void GbaNetplayCheckpointAgreement::answer_ready() {
    u8 kind = 0, arg = 0;
    u32 size = 0, digest = 0;
    if (!tarn_session_state_probe_pending(netplay_, &kind, &arg, &size, &digest)) return;
    // Matching the proposal digest ties the final yes to the bytes this seat echoed.
    const bool same = kind == 0 && arg == 0 && size == 0 && digest == proposal_digest_;
    if (tarn_session_state_probe_reply(netplay_, same ? 1 : 0) != 0 || !same) {
        fail("checkpoint ready barrier mismatch");
        return;
    }
    state_ = agreed;
}

bool gba_store_agreed_checkpoint(const GbaNetplayCheckpointAgreement& agreement, const std::string& path,
                                 std::string* error) {
    // Before agreement archive() throws, so that case leaves as an exception and not as false with
    // an error text.
    return gba_store_checkpoint_archive(agreement.archive(), path, error);
}

}  // namespace vantle
