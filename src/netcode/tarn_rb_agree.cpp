// Match agreements and quiesce: before tick 1 the peers compare build and content identities and
// the digest of the state after tick 0; a mod set chosen by slot 0 is agreed when the host set one.
// A disagreement refuses the match for good: no tick is admitted and the host is asked to leave.
// Before a checkpoint the driver drains: no episode opens, open ones finish, and markers go round
// until every peer has promised to open none.
#include "netcode/tarn_rb_driver.h"

#include "netcode/tarn_rb_driver_internal.h"

#include <cstdio>
#include <cstring>

using namespace tarn_rbd;

namespace {

// Identity messages go out only while the simulation is at tick 90 or earlier; send_identity
// returns at once after that.
constexpr uint32_t kIdentityLastTick = 90;
constexpr uint32_t kIdentityGapMs = 100;
constexpr uint32_t kMarkerGapMs = 50;
// Once every expected peer's marker is held, this is the longest quiesce_pump waits for them to
// confirm that they hold everyone's markers too.
constexpr uint32_t kAckGraceMs = 500;
constexpr uint32_t kModsetResendTicks = 30;

// Masking with 7 keeps the shift within 0..7 whatever local_slot returns; slot 2 gives 0x4.
uint32_t own_bit(const TarnRbDriver* d) { return 1u << (local_slot(d) & 7); }

// With force_mod_mismatch the hash is XORed with a nonzero constant, so it can't equal the real
// one. The local comparisons and log lines call this as well, so "ours" is the value the peers
// were sent.
uint32_t sent_content(const TarnRbDriver* d) {
    return d->tun.force_mod_mismatch ? d->id.content ^ 0x5A5A5A5Au : d->id.content;
}

// Counts the corrections still pending within the last kHistory ticks. The ring is indexed by tick
// modulo kHistory, so an entry counts only if its stored tick equals t; otherwise it is left over
// from another lap.
uint32_t owed_count(const TarnRbDriver* d) {
    uint32_t n = 0;
    // The clamp keeps the unsigned subtraction from wrapping early in a match: at sim=5, with a
    // longer history, the scan covers ticks 0..4.
    const uint32_t from = d->sim > kHistory ? d->sim - kHistory : 0;
    for (uint32_t t = from; t < d->sim; ++t)
        if (d->pending[t % kHistory].slot >= 0 && d->pending[t % kHistory].tick == t) ++n;
    return n;
}

void log_identity_line(const TarnRbDriver* d, int seat) {
    if (((d->id.known >> seat) & 1u) == 0) {
        log_line(d, "  peer identity (seat %d) not in yet — it travels with the same tick and can lose the race by a "
                    "hair. If no \"peer identity\" line follows, the peer predates the message, which is itself a "
                    "likely cause.\n",
                 seat);
        return;
    }
    const uint32_t pb = d->id.peer_build[seat], pc = d->id.peer_content[seat], oc = sent_content(d);
    log_line(d, "  peer identity (seat %d): build ours=%08x peer=%08x%s, content ours=%08x peer=%08x%s\n", seat,
             d->id.build, pb, pb != d->id.build ? "  <-- DIFFERENT" : "", oc, pc, pc != oc ? "  <-- DIFFERENT" : "");
}

// true while tick 1 must wait.
bool boot_digest_agreement(TarnRbDriver* d) {
    BootDigest& b = d->boot;
    // Once settled, the check never holds tick 1 again; a refusal is enforced by pre_admit_hold
    // from then on.
    if (b.done) return false;
    const uint32_t e = expected(d);
    const int lowest = lowest_peer(d);
    // With no peer expected there is nothing to compare, so the check counts as done.
    if (lowest < 0) {
        b.done = true;
        return false;
    }
    if (!b.captured) {
        // Our own tick 0 digest is read from the lowest peer's record and then compared with all
        // peers. Until it exists tick 1 waits, and the timeout below has not started counting.
        if (!tarn_hc_local_digest(&d->hc[lowest], 0, &b.local)) return true;
        b.captured = true;
        // Setting captured first makes this notice fire once, however many times the check is
        // polled.
        if (d->cb.boot_digest_notice != nullptr) d->cb.boot_digest_notice(d->cb.user);
    }
    // Collects the seats whose tick 0 digest has not arrived. With e=0b0110 and only seat 1 heard
    // from, missing is 0b0100.
    uint32_t missing = 0;
    uint32_t peer[kMaxSlots] = {};
    for (int p = 0; p < kMaxSlots; ++p)
        if ((e >> p & 1u) != 0 && !tarn_hc_peer_digest(&d->hc[p], 0, &peer[p])) missing |= 1u << p;
    if (missing != 0) {
        // The timeout runs from the first poll that finds a digest missing, not from the start of
        // the match.
        if (!b.waiting) {
            b.waiting = true;
            b.wait_start_ms = now(d);
        }
        if (!b.wait_logged) {
            b.wait_logged = true;
            log_line(d, "RB boot digest wait — ours=%08x, peer tick 0 not in yet\n", b.local);
        }
        // A silent peer does not refuse the match: when the wait runs out the check is marked done
        // and tick 1 is let through unverified.
        if (now(d) - b.wait_start_ms <= kAgreeWaitMs) return true;
        log_line(d, "RB boot digest TIMED OUT after %u ms — starting UNVERIFIED (seats %x never sent tick 0). If this "
                    "match desyncs, suspect the starting state, not the netcode.\n",
                 kAgreeWaitMs, missing);
        b.done = true;
        return false;
    }
    b.done = true;
    bool agreed = true;
    // Every differing seat is logged, but only the first sets the refusal, so the stored reason is
    // not replaced and the return to the lobby is not requested again for each seat.
    for (int p = 0; p < kMaxSlots; ++p) {
        if ((e >> p & 1u) == 0 || peer[p] == b.local) continue;
        agreed = false;
        log_line(d, "RB BOOT DIGEST MISMATCH ours=%08x peer=%08x (seat %d) — the two sides did not start from the "
                    "same state, so this match cannot be played. Rollback corrects inputs, not a divergent start.\n",
                 b.local, peer[p], p);
        log_identity_line(d, p);
        if (d->tun.allow_boot_fork)
            log_line(d, "  %s=1 — continuing anyway; every episode will fork at its baseline\n",
                     d->tun.allow_boot_fork_name);
        else if (d->refusal == nullptr)
            refuse_match(d, "boot_digest_mismatch");
    }
    if (agreed) log_line(d, "RB boot digest agreed (%08x)%s\n", b.local, popcount(e) > 1 ? " with every peer" : "");
    // With allow_boot_fork set a mismatch leaves refusal null, so this returns false and tick 1
    // runs.
    return d->refusal != nullptr;
}

// Settles the mod set. done lifts the "modset_wait" hold in either case; after a disagreement it
// is the refusal that keeps ticks from being admitted.
void modset_end(TarnRbDriver* d, bool agreed, const char* why) {
    Modset& m = d->modset;
    m.done = true;
    m.agreed = agreed;
    if (agreed) return;
    log_line(d, "MOD SET NOT AGREED — %s. The match cannot start: the host decides which mods run, and a peer that "
                "cannot match them is running a different game.\n",
             why);
    if (d->tun.allow_mod_mismatch) {
        log_line(d, "  %s=1 — starting anyway; expect an immediate desync\n", d->tun.allow_mod_mismatch_name);
        // The override turns the outcome into agreement, so a guest that receives the host's set
        // again answers it with verdict 0.
        m.agreed = true;
    } else if (d->refusal == nullptr) {
        refuse_match(d, "mod_set_not_agreed");
    }
}

void modset_host(TarnRbDriver* d) {
    Modset& m = d->modset;
    const char* text = d->tun.force_modset ? d->tun.force_modset_text : m.text;
    // Until a send succeeds, each call tries again. After that the text is repeated only when sim
    // is a multiple of 30, and last_sent_sim stops a second send at the same sim when this is
    // polled several times per tick.
    if (!m.sent || (d->sim % kModsetResendTicks == 0 && m.last_sent_sim != d->sim)) {
        if (tarn_session_send_modset(session(d), text) == 0) {
            m.sent = true;
            m.last_sent_sim = d->sim;
        }
    }
    uint8_t verdict = 0;
    char reason[96];
    const uint32_t e = expected(d);
    // Empties the whole queue. Answers that can't be tied to a seat, or that come after the
    // outcome is settled, are taken and dropped.
    while (tarn_session_take_modset_ack(session(d), &verdict, reason, sizeof reason) == 1) {
        const int from = attribute(d);
        if (from < 0 || m.done) continue;
        // One refusing seat ends the agreement for everyone, without waiting for the others.
        if (verdict != 0) {
            char why[160];
            std::snprintf(why, sizeof why, "peer (seat %d) reports: %s", from,
                          reason[0] != '\0' ? reason : "(no reason given)");
            modset_end(d, false, why);
            return;
        }
        if ((m.answered >> from & 1u) == 0) log_line(d, "peer confirmed the mod set (seat %d)\n", from);
        m.answered |= 1u << from;
    }
    if (m.done) return;
    // Tested before the timeout, so an answer read in this same call still counts after the
    // deadline. With e=0b0110, answered=0b0010 keeps waiting and 0b0110 agrees; with no peers
    // expected it agrees at once.
    if ((m.answered & e) == e) {
        modset_end(d, true, nullptr);
    } else if (now(d) - m.start_ms > kAgreeWaitMs) {
        char why[160];
        std::snprintf(why, sizeof why, "the peer never confirmed it (seats %x of %x answered; an older build cannot "
                                       "answer)",
                      m.answered & e, e);
        modset_end(d, false, why);
    }
}

// Runs even after the outcome is settled, because the host may repeat its set when an answer did
// not reach it.
void modset_guest(TarnRbDriver* d) {
    Modset& m = d->modset;
    char text[1024];
    while (tarn_session_take_modset(session(d), text, sizeof text) == 1) {
        if (m.done) {
            // A repeat gets the settled answer again without calling accept or apply a second
            // time.
            tarn_session_send_modset_ack(session(d), m.agreed ? 0 : 1, m.agreed ? "" : "cannot honour the host's set");
            continue;
        }
        char reason[96] = {};
        // Without an accept callback every host set is accepted.
        const int verdict = m.accept != nullptr ? m.accept(text, reason, sizeof reason) : 0;
        // Guards against a callback that fills the buffer without ending the string.
        reason[sizeof reason - 1] = '\0';
        tarn_session_send_modset_ack(session(d), verdict != 0 ? 1 : 0, reason);
        if (verdict == 0) {
            log_line(d, "host mod set accepted:\n%s", text);
            modset_end(d, true, nullptr);
            continue;
        }
        char applied[96] = {};
        // apply is tried only after accept refuses. Even if it succeeds this match stays refused:
        // the new settings are meant for the next start of the game, as the message tells the
        // player.
        const bool changed = m.apply != nullptr && m.apply(text, applied, sizeof applied) == 0;
        // Sized for the longest parts: 1023 characters of text and 95 of reason leave 281 for the
        // fixed sentences.
        char why[1400];
        std::snprintf(why, sizeof why, "%s.%s Host wants:\n%s", reason[0] != '\0' ? reason : "cannot honour the host's set",
                      changed ? " Your settings have been changed to match the host — start the game again to join."
                              : " Your settings were NOT changed; this build cannot run the host's set at all.",
                      text);
        modset_end(d, false, why);
    }
    // Checked after the queue is drained, so a set that is already waiting is answered before the
    // deadline can fail it.
    if (!m.done && now(d) - m.start_ms > kAgreeWaitMs)
        modset_end(d, false, "the host never published one (an older build does not send it)");
}

// The marker promises that this side opens no more episodes, and its first value says whether we
// already hold that promise from every expected peer. The send's result is not used; quiesce_pump
// repeats the marker while it is still waiting.
void send_marker(TarnRbDriver* d) {
    const uint32_t e = expected(d);
    tarn_session_send_rb_sync(session(d), 0, (d->quiesce.held & e) == e ? 1 : 0, d->sim, 0,
                              static_cast<uint8_t>(local_slot(d)), kMarker, 0);
    d->quiesce.marker_sent = true;
    d->quiesce.last_marker_ms = now(d);
}

void quiesced(TarnRbDriver* d) {
    Quiesce& q = d->quiesce;
    q.state = TARN_RB_QUIESCE_DONE;
    log_line(d, "RB quiesced at sim=%u after %u ms (requested at sim=%u: %s) — no episode open here and every peer has "
                "promised to open none. Opened here: %u as initiator, %u as follower; corrections not opened while "
                "draining: %u; still owed: %u; peers acknowledged %x of %x; follows that waited for their load tick: "
                "%u, that took it at our tip: %u; POSTs re-sent: %u, BEGINs re-sent: %u\n",
             d->sim, now(d) - q.request_ms, q.request_sim, q.reason != nullptr ? q.reason : "host request",
             d->count.as_initiator, d->count.as_follower, d->count.drained_corrections, owed_count(d),
             q.acked & expected(d), expected(d), d->count.follows_deferred, d->count.follows_at_tip,
             d->count.posts_resent, d->count.begins_resent);
}

}  // namespace

namespace tarn_rbd {

// Callers test refusal for null first, so the earliest reason stands. Only the pointer is kept, so
// reason must outlive the driver's use of it; the calls here pass string literals.
void refuse_match(TarnRbDriver* d, const char* reason) {
    d->refusal = reason;
    d->stall_tag = "refused";
    log_line(d, "RB match refused (%s) at sim=%u — no further tick is admitted; asking the host to return to the "
                "lobby\n",
             reason, d->sim);
    d->cb.request_return_to_lobby(d->cb.user);
}

// Tells whether the next tick must be held and, through tag, why; tag receives null when nothing
// holds it. The mod set is settled before the boot digest is looked at, and both waits apply only
// while no episode is in progress.
bool pre_admit_hold(TarnRbDriver* d, uint32_t sim, const char** tag) {
    const char* why = nullptr;
    if (d->modset.configured && !d->modset.done && d->stage == kIdle) why = "modset_wait";
    else if (sim == 1 && d->stage == kIdle && d->started && boot_digest_agreement(d)) why = "boot_digest_wait";
    // Read last because boot_digest_agreement may have refused the match in this very call, and a
    // refusal overrides either wait.
    if (d->refusal != nullptr) why = "refused";
    if (tag != nullptr) *tag = why;
    return why != nullptr;
}

void send_identity(TarnRbDriver* d) {
    Identity& id = d->id;
    // Two zero hashes mean there is no identity to announce.
    if (d->sim > kIdentityLastTick || (id.build == 0 && id.content == 0)) return;
    const uint32_t e = expected(d);
    // Sending stops once every peer's identity is known, ours has gone out, and the latest message
    // heard showed that its sender has ours. Knowing theirs is not enough, since our own message
    // may have been lost.
    if ((id.known & e) == e && id.sent && !id.peer_lacks_ours) return;
    if (id.sent && now(d) - id.last_send_ms < kIdentityGapMs) return;
    // The third value lists the seats whose identity we hold, plus our own; a receiver looks for
    // its own bit there to learn whether it must send again.
    if (tarn_session_send_rb_sync(session(d), 0, id.build, sent_content(d), id.known | own_bit(d),
                                  static_cast<uint8_t>(local_slot(d)), kIdentity, 0) == 0) {
        // Updated only on success, so a failed send leaves the resend timer alone and the next
        // call can try again.
        id.sent = true;
        id.last_send_ms = now(d);
    }
}

void on_identity(TarnRbDriver* d, int from, uint32_t build, uint32_t content, uint32_t known) {
    Identity& id = d->id;
    // Set before the duplicate test below, because a repeat with unchanged hashes can still bring
    // news of whether the peer has ours.
    id.peer_lacks_ours = (known & own_bit(d)) == 0;
    const uint32_t bit = 1u << from;
    // An unchanged repeat is not logged or judged again; changed hashes go through the whole
    // comparison.
    if ((id.known & bit) != 0 && id.peer_build[from] == build && id.peer_content[from] == content) return;
    id.peer_build[from] = build;
    id.peer_content[from] = content;
    id.known |= bit;
    const uint32_t ours = sent_content(d);
    if (build == id.build && content == ours) {
        log_line(d, "peer identity matches (seat %d: build=%08x content=%08x)\n", from, build, content);
        return;
    }
    // A build difference is only logged; a content difference is what refuses the match here.
    if (build != id.build)
        log_line(d, "peer BUILD differs (seat %d) ours=%08x peer=%08x — not refused on its own, because a build can "
                    "differ without changing what the guest simulates. The boot digest is the arbiter.\n",
                 from, id.build, build);
    if (content == ours) return;
    log_line(d, "MOD SETS DIFFER ours=%08x peer=%08x (seat %d) — this match cannot be played. Every mod in the set "
                "changes what the guest simulates, so the two sides are running different games. Compare the \"game: "
                "mod set\" line in each log; the host's selection is the one to match.\n",
             ours, content, from);
    if (d->tun.allow_mod_mismatch)
        log_line(d, "  %s=1 — continuing anyway; expect an immediate desync\n", d->tun.allow_mod_mismatch_name);
    else if (d->refusal == nullptr)
        refuse_match(d, "mod_set_mismatch");
}

void modset_step(TarnRbDriver* d) {
    Modset& m = d->modset;
    // The agreement timeout counts from the first call of this step, for host and guest alike.
    if (!m.began) {
        m.began = true;
        m.start_ms = now(d);
    }
    if (local_slot(d) == 0) {
        if (!m.done) modset_host(d);
    } else {
        modset_guest(d);
    }
}

// Starts draining and the timeout clock. The reason is kept as a pointer, and null is logged as
// "host request".
void quiesce_begin(TarnRbDriver* d, const char* reason) {
    Quiesce& q = d->quiesce;
    q.state = TARN_RB_QUIESCE_REQUESTED;
    q.request_ms = now(d);
    q.request_sim = d->sim;
    q.reason = reason;
    d->forced_slot = -1;
    log_line(d, "RB quiesce requested at sim=%u (%s) — stage=%s; no new episode or local tip-extend opens from here, "
                "open ones finish, peer BEGINs are still followed\n",
             d->sim, reason != nullptr ? reason : "host request", stage_word(d->stage));
}

// A peer's marker also starts draining here if the match has started and no quiesce was requested,
// so one side's request spreads to all. held records the peer's promise; acked also needs the peer
// to say that it holds everyone's.
void on_marker(TarnRbDriver* d, int from, uint32_t holds_all, uint32_t their_sim) {
    Quiesce& q = d->quiesce;
    if (q.state == TARN_RB_QUIESCE_NONE && d->started) quiesce_begin(d, "the peer is draining");
    const uint32_t bit = 1u << from;
    if ((q.held & bit) == 0)
        log_line(d, "RB quiesce: seat %d will open no more episodes (its sim=%u, ours=%u)\n", from, their_sim, d->sim);
    q.held |= bit;
    if (holds_all == 1) q.acked |= bit;
}

void quiesce_pump(TarnRbDriver* d, bool link_up) {
    Quiesce& q = d->quiesce;
    if (q.state != TARN_RB_QUIESCE_REQUESTED) return;
    const uint32_t e = expected(d);
    // Tested before the stage, so an episode that never finishes can't keep the quiesce pending
    // forever.
    if (now(d) - q.request_ms > kQuiesceTimeoutMs) {
        q.state = TARN_RB_QUIESCE_TIMED_OUT;
        log_line(d, "RB quiesce TIMED OUT after %u ms at sim=%u — stage=%s, peer markers held %x of %x, acknowledged "
                    "%x. The episode ledger is NOT guaranteed to balance: a peer vanished, predates the marker, or an "
                    "episode never resolved.\n",
                 now(d) - q.request_ms, d->sim, stage_word(d->stage), q.held & e, e, q.acked & e);
        return;
    }
    // No marker goes out while an episode is open or a follow is deferred, so the promise is first
    // made when this side is idle.
    if (d->stage != kIdle || d->deferred.present) return;
    // With the link down no more markers can be exchanged: promises from all peers are enough to
    // finish, otherwise the timeout decides.
    if (!link_up) {
        if ((q.held & e) == e) quiesced(d);
        return;
    }
    if (!q.marker_sent || now(d) - q.last_marker_ms >= kMarkerGapMs) send_marker(d);
    if ((q.held & e) != e) return;
    if (!q.all_held) {
        q.all_held = true;
        q.all_held_ms = now(d);
    }
    // A missing confirmation delays the finish but doesn't block it. With e=0b0110 and
    // acked=0b0010, the pump still waits at 499 ms and goes on at 500 ms.
    if ((q.acked & e) != e && now(d) - q.all_held_ms < kAckGraceMs) return;
    // One last marker, now saying that we hold every promise. After quiesced the pump returns
    // early and sends nothing more, so a peer still waiting for our confirmation needs this one.
    send_marker(d);
    quiesced(d);
}

}  // namespace tarn_rbd

extern "C" {

// Ignored before the match starts and once a quiesce has been requested, finished or timed out, so
// a repeated call can't restart the clock.
void tarn_rb_driver_request_quiesce(TarnRbDriver* d) {
    if (d == nullptr || !d->started || d->quiesce.state != TARN_RB_QUIESCE_NONE) return;
    quiesce_begin(d, nullptr);
}

// A null driver reports 0.
int tarn_rb_driver_quiesce_state(const TarnRbDriver* d) { return d != nullptr ? d->quiesce.state : 0; }

}  // extern "C"
