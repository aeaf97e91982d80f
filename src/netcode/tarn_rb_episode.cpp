// Rollback episodes: every peer seals the rows of one span, loads the same snapshot, compares the
// loaded state's digests, replays the span and compares the result before it commits. The
// initiator opens one for a local correction, followers take it from the initiator's BEGIN. The
// stage work here runs inside the driver's poll and finished tick; the messages are handled in
// tarn_rb_episode_wire.cpp.
#include "netcode/tarn_rb_driver.h"

#include "netcode/tarn_rb_driver_internal.h"

#include <cstdio>
#include <cstring>

using namespace tarn_rbd;

namespace {

uint8_t slot_arg(int32_t slot) { return static_cast<uint8_t>(slot < 0 ? 0 : slot); }

uint32_t resend_gap(const TarnRbDriver* d) { return d->rtt_ms > 50 ? d->rtt_ms : 50; }

bool stage_timed_out(const TarnRbDriver* d) { return now(d) - d->stage_ms > d->tun.episode_timeout_ms; }

const char* part_name(const TarnRbDriver* d, int i) {
    static const char* const kDefault[] = {"part0", "part1", "part2"};
    return d->cfg.part_names[i] != nullptr ? d->cfg.part_names[i] : kDefault[i];
}

// The highest stored snapshot at or below t that lies below the fork cap.
bool snap_floor(TarnRbDriver* d, uint32_t t, uint32_t* out) {
    uint32_t oldest = 0;
    if (!d->cb.snap_oldest(d->cb.user, &oldest)) return false;
    if (d->fork_cap != 0) {
        if (oldest < d->fork_cap) {
            if (t > d->fork_cap - 1) t = d->fork_cap - 1;
        } else {
            log_line(d, "RB fork cap %u aged out (oldest snap %u) — lifted\n", d->fork_cap, oldest);
            d->fork_cap = 0;
        }
    }
    if (t < oldest) return false;
    for (uint32_t x = t;; --x) {
        if (d->cb.snap_has(d->cb.user, x)) {
            *out = x;
            return true;
        }
        if (x == oldest || x == 0) return false;
    }
}

}  // namespace

// A correction at t must open before the span from its load (below any fork cap) to the tip
// outgrows the seal mask: true when fewer than `margin` ticks are left.
bool tarn_rbd::reach_closing(TarnRbDriver* d, uint32_t t, uint32_t margin) {
    uint32_t load = 0;
    if (!snap_floor(d, t, &load)) return false;
    return d->sim + margin >= load + kSealRows;
}

namespace {

void send_local_seal_rows(TarnRbDriver* d) {
    if (observer(d) || d->ep.target < d->ep.load) return;
    const uint32_t span = d->ep.target - d->ep.load + 1;
    for (uint32_t offset = 0; offset < span; offset += kChunkRows) {
        TarnRbFrame rows[kChunkRows];
        uint32_t count = 0;
        if (!tarn_rb_export_seal_rows_chunk(d->core, local_slot(d), offset, kChunkRows, rows, &count) || count == 0)
            break;
        tarn_session_send_rb_seal_rows(session(d), d->ep.epoch, d->ep.load, d->ep.target,
                                       static_cast<uint8_t>(local_slot(d)), offset, rows, static_cast<int>(count));
    }
    d->rep.rows_sent_ms = now(d);
}

void send_begin(TarnRbDriver* d, uint32_t mismatch, uint8_t flags) {
    tarn_session_send_rb_sync(session(d), d->ep.epoch, mismatch, d->ep.load, d->ep.target, slot_arg(d->ep.slot),
                              kBegin, flags);
    d->rep.begin_sent_ms = now(d);
}

// Lost rows would leave a peer sealing until the watchdog: ours go again to every peer that has
// not shown (by its BASELINE or POST) that it holds them.
void seal_rows_resend(TarnRbDriver* d) {
    if ((expected(d) & ~d->rep.loaded_mask) == 0 || now(d) - d->rep.rows_sent_ms < resend_gap(d)) return;
    send_local_seal_rows(d);
}

void begin_resend(TarnRbDriver* d) {
    // A follower's own tip-extend is news to the initiator as well: a lost one would be waited
    // out to the watchdog, so it is repeated too.
    if (!(d->ep.initiator || d->ep.extended_here) || (expected(d) & ~d->rep.begin_ack) == 0) return;
    if (now(d) - d->rep.begin_sent_ms < resend_gap(d)) return;
    // A repeat of a tip-extend must still say so: a plain BEGIN of an epoch the peer has seen is
    // only answered with its old NACKs, so a lost extend would be waited out to the watchdog.
    if (d->ep.extends > 0)
        send_begin(d, d->ep.target, 2);
    else
        send_begin(d, d->ep.mismatch, d->ep.light_tip ? 1 : 0);
    ++d->count.begins_resent;
}

uint32_t take_early_chunks(TarnRbDriver* d);

void take_early(TarnRbDriver* d) {
    const uint32_t epoch = d->ep.epoch;
    for (int s = 0; s < kMaxSlots; ++s) {
        const uint32_t bit = 1u << s;
        if ((d->early.post_mask & bit) != 0 && d->early.post[s].epoch == epoch) {
            d->rep.post_digest[s] = d->early.post[s].digest;
            d->rep.post_target[s] = d->early.post[s].target;
            d->rep.post_mask |= bit;
            d->rep.begin_ack |= bit;
            d->early.post_mask &= ~bit;
            log_line(d, "RB POST epoch=%u taken from the early buffer\n", epoch);
        }
        if ((d->early.base_mask & bit) != 0 && d->early.base[s].epoch == epoch) {
            if (d->early.base[s].load == d->ep.load) {
                std::memcpy(d->rep.peer_base[s], d->early.base[s].words, sizeof d->rep.peer_base[s]);
                d->rep.base_pending |= bit;
                d->rep.begin_ack |= bit;
                log_line(d, "RB BASELINE epoch=%u taken from the early buffer\n", epoch);
            }
            d->early.base_mask &= ~bit;
        }
    }
    const uint32_t taken = take_early_chunks(d);
    if (taken != 0) log_line(d, "RB SEAL_ROWS epoch=%u: %u chunk(s) taken from the early buffer\n", epoch, taken);
}

// Held chunks of the open epoch that fit its span go to the core; the rest stay.
uint32_t take_early_chunks(TarnRbDriver* d) {
    int kept = 0;
    uint32_t taken = 0;
    for (int i = 0; i < d->early.chunk_count; ++i) {
        const EarlyChunk& c = d->early.chunks[i];
        if (c.epoch == d->ep.epoch && c.target <= d->ep.target) {
            if (tarn_rb_apply_peer_seal_rows(d->core, c.epoch, c.load, c.target, c.slot, c.offset, c.rows, c.count))
                d->rep.begin_ack |= 1u << c.slot;
            ++taken;
        } else {
            d->early.chunks[kept++] = c;
        }
    }
    d->early.chunk_count = kept;
    return taken;
}

void common_start(TarnRbDriver* d, bool initiator) {
    d->rep = Replies{};
    d->rep.begin_sent_ms = now(d);
    d->ep.initiator = initiator;
    send_local_seal_rows(d);
    d->ep.extends = 0;
    // An episode loading at or below a pending re-open covers what the peer asked for.
    if (d->reopen_set && d->ep.load <= d->reopen_tick) d->reopen_set = false;
    set_stage(d, kSealing, nullptr);
    ++d->count.episodes;
    if (initiator) {
        ++d->count.as_initiator;
    } else {
        ++d->count.as_follower;
        take_early(d);
    }
    log_raw(d, "rbe: RESIM episode #%u %s slot=%d mismatch=%u load=%u target=%u (rewind %u frames, replay %u) "
               "epoch=%u\n",
            d->count.episodes, initiator ? "initiator" : "follower", d->ep.slot, d->ep.mismatch, d->ep.load,
            d->ep.target, d->sim > d->ep.load ? d->sim - d->ep.load : 0,
            d->ep.target >= d->ep.load ? d->ep.target - d->ep.load + 1 : 0, d->ep.epoch);
}

bool open_in_core(TarnRbDriver* d, bool initiator, uint8_t flags) {
    TarnRbEpisode rec{};
    rec.epoch = d->ep.epoch;
    rec.mismatch_tick = d->ep.mismatch;
    rec.load_tick = d->ep.load;
    rec.target_tick = d->ep.target;
    rec.corrected_slot = d->ep.slot;
    rec.initiated_here = initiator ? 1 : 0;
    rec.from_peer = initiator ? 0 : 1;
    rec.corr_flags = static_cast<uint8_t>(flags & TARN_RB_CORR_LIGHT_TIP);
    tarn_rb_begin_episode(d->core, &rec);
    tarn_rb_seal_inputs(d->core, d->ep.load, d->ep.target);
    if (tarn_rb_inputs_sealed(d->core)) return true;
    log_line(d, "RB %s refused epoch=%u span=%u..%u slot=%d — engine would not seal the span\n",
             initiator ? "episode" : "follow", d->ep.epoch, d->ep.load, d->ep.target, d->ep.slot);
    episode_clear(d, nullptr);
    return false;
}

int open_as_initiator(TarnRbDriver* d, uint32_t mismatch, int32_t slot) {
    if (d->core == nullptr || d->stage != kIdle) return 0;
    if (cooling_down(d, d->earliest_next)) return 0;
    if (d->quiesce.state != TARN_RB_QUIESCE_NONE) {
        ++d->count.drained_corrections;
        log_line(d, "RB drain: correction not opened mismatch=%u slot=%d — draining, so no new episode opens (%u so "
                    "far)\n",
                 mismatch, slot, d->count.drained_corrections);
        return 0;
    }
    if (mismatch == 0) return 0;
    uint32_t load = 0;
    if (!snap_floor(d, mismatch, &load)) {
        uint32_t oldest = 0;
        if (!d->cb.snap_oldest(d->cb.user, &oldest)) oldest = 0;
        log_line(d, "RB episode refused at mismatch=%u — no snapshot in reach (ring oldest=%u, confirmed through=%u, "
                    "fork_cap=%u)\n",
                 mismatch, oldest, tarn_rb_resolved_through(d->core), d->fork_cap);
        tarn_sched_note_mispredict(d->sim > mismatch ? d->sim - mismatch : 0);
        return 0;
    }
    const uint32_t tip = d->sim > 0 ? d->sim - 1 : 0;
    uint32_t target = tarn_rb_suggest_target(d->core, mismatch, tip);
    if (target > tip) target = tip;
    if (target < mismatch) target = mismatch;
    if (target >= load && target - load > kSealRows - 1) {
        log_line(d, "RB episode refused — span %u..%u exceeds the 64-row seal mask (fork_cap=%u)\n", load, target,
                 d->fork_cap);
        return 0;
    }
    ++d->initiator_counter;
    d->ep = Episode{};
    d->ep.epoch = (static_cast<uint32_t>(local_slot(d)) & 7u) | (d->initiator_counter << 3);
    d->ep.mismatch = mismatch;
    d->ep.load = load;
    d->ep.target = target;
    d->ep.slot = slot;
    d->ep.light_tip = tarn_rb_is_light_tip_candidate_ex(load, target, tarn_rb_resolved_through(d->core),
                                                        tarn_rb_get_light_tip_max_depth(d->core)) != 0;
    const uint8_t flags = d->ep.light_tip ? 1 : 0;
    if (!open_in_core(d, true, flags)) return 0;
    send_begin(d, mismatch, flags);
    common_start(d, true);
    return 1;
}

// The lowest pending correction in the last 128 ticks below `before`; false when none.
bool owed_before(const TarnRbDriver* d, uint32_t before, uint32_t* tick, int32_t* slot) {
    const uint32_t from = d->sim > kHistory ? d->sim - kHistory : 0;
    for (uint32_t t = from; t < before && t < d->sim; ++t) {
        const Pending& p = d->pending[t % kHistory];
        if (p.slot >= 0 && p.tick == t) {
            *tick = t;
            *slot = p.slot;
            return true;
        }
    }
    return false;
}

// A peer's row below the load tick that we ran on a prediction whose real row has not come yet:
// our state at the load may differ from the initiator's, and the correction, if it is one, could
// only arrive once the episode has sealed past it. Call after collect_corrections().
bool predicted_before(const TarnRbDriver* d, uint32_t load, uint32_t* tick, int32_t* slot) {
    const uint32_t e = expected(d);
    uint32_t from = tarn_rb_resolved_through(d->core) + 1;
    if (d->sim > kHistory && d->sim - kHistory > from) from = d->sim - kHistory;
    const uint32_t end = load < d->sim ? load : d->sim;
    for (uint32_t t = from; t < end; ++t)
        for (int s = 0; s < slot_count(d); ++s) {
            if ((s == local_slot(d) && local_known(d)) || ((e >> s) & 1u) == 0) continue;
            TarnRbFrame row{};
            if (tarn_ih_get(&d->history, s, t, &row) && row.present && row.tick == t && row.invented) {
                *tick = t;
                *slot = s;
                return true;
            }
        }
    return false;
}

int open_as_follower(TarnRbDriver* d, uint32_t mismatch, int32_t slot, uint32_t load, uint32_t target, uint32_t epoch,
                     uint8_t flags) {
    if (d->core == nullptr || d->stage != kIdle) {
        log_line(d, "RB follow refused epoch=%u — busy in %s when the BEGIN reached rb_begin_episode\n", epoch,
                 stage_word(d->stage));
        return 0;
    }
    if (mismatch == 0) {
        log_line(d, "RB follow refused epoch=%u — BEGIN carried no mismatch tick\n", epoch);
        return 0;
    }
    const uint32_t resolved = tarn_rb_resolved_through(d->core);
    if (!d->cb.snap_has(d->cb.user, load) && load == d->sim && !d->in_resim && d->cb.snap_save(d->cb.user, load)) {
        ++d->count.follows_at_tip;
        log_line(d, "RB follow at our live tip epoch=%u load=%u — the load snapshot is the live state; taken now\n",
                 epoch, load);
    }
    if (!d->cb.snap_has(d->cb.user, load)) {
        uint32_t oldest = 0;
        if (!d->cb.snap_oldest(d->cb.user, &oldest)) oldest = 0;
        log_line(d, "RB follow refused epoch=%u span=%u..%u — no snapshot at load tick (ring oldest=%u, our sim=%u)\n",
                 epoch, load, target, oldest, d->sim);
        send_nack(d, epoch, mismatch, load, resolved, slot);
        return 0;
    }
    uint32_t owed = 0;
    int32_t owed_slot = -1;
    collect_corrections(d);
    if (owed_before(d, load, &owed, &owed_slot)) {
        const uint32_t frontier = owed > 0 ? owed - 1 : 0;
        log_line(d, "RB follow refused epoch=%u span=%u..%u — we owe a correction at tick=%u slot=%d before it; NACK "
                    "at frontier=%u\n",
                 epoch, load, target, owed, owed_slot, frontier);
        send_nack(d, epoch, mismatch, load, frontier, slot);
        return 0;
    }
    uint32_t guessed = 0;
    int32_t guessed_slot = -1;
    if (predicted_before(d, load, &guessed, &guessed_slot)) {
        d->deferred = Deferred{true, epoch, mismatch, load, target, slot, flags, now(d)};
        ++d->count.follows_deferred;
        log_line(d, "RB follow deferred epoch=%u span=%u..%u — our row of seat %d at tick=%u is still a prediction; "
                    "following once its real row is in\n",
                 epoch, load, target, guessed_slot, guessed);
        return 0;
    }
    if (target < mismatch) target = mismatch;
    if (!observer(d)) {
        for (uint32_t t = load; t <= target && t - load < kSealRows; ++t) {
            TarnRbFrame row{};
            if (get_input_row(d, local_slot(d), t, &row)) continue;
            log_line(d, "RB follow refused epoch=%u span=%u..%u — no local row at tick=%u (our sim=%u); NACK at "
                        "frontier=%u\n",
                     epoch, load, target, t, d->sim, resolved);
            send_nack(d, epoch, mismatch, load, resolved, slot);
            return 0;
        }
    }
    if (target < load || target - load > kSealRows - 1) {
        log_line(d, "RB episode refused — span %u..%u exceeds the 64-row seal mask (fork_cap=%u)\n", load, target,
                 d->fork_cap);
        return 0;
    }
    d->ep = Episode{};
    d->ep.epoch = epoch;
    d->ep.mismatch = mismatch;
    d->ep.load = load;
    d->ep.target = target;
    d->ep.slot = slot;
    d->ep.light_tip = (flags & 1u) != 0;
    if (!open_in_core(d, false, flags)) return 0;
    common_start(d, false);
    return 1;
}

void record_fork(TarnRbDriver* d, uint32_t tick, const char* kind, uint32_t local, uint32_t peer) {
    d->fork.seen = true;
    d->fork.tick = tick;
    d->fork.kind = kind;
    d->fork.local = local;
    d->fork.peer = peer;
    ++d->count.desyncs;
}

void extend_lockstep(TarnRbDriver* d, const char* reason) {
    if (d->tun.lockstep_ticks == 0) return;
    const uint32_t until = d->sim + d->tun.lockstep_ticks;
    if (until <= d->lockstep_until) return;
    log_line(d, "RB lockstep for %u ticks (through %u) — %s\n", d->tun.lockstep_ticks, until, reason);
    d->lockstep_until = until;
}

}  // namespace

// false when the comparison aborted the episode.
bool tarn_rbd::baseline_compare(TarnRbDriver* d) {
    if (!d->rep.have_local_base) return true;
    for (int s = 0; s < kMaxSlots; ++s) {
        const uint32_t bit = 1u << s;
        if ((d->rep.base_pending & bit) == 0) continue;
        d->rep.base_pending &= ~bit;
        const uint32_t* peer = d->rep.peer_base[s];
        const uint32_t* local = d->rep.local_base;
        bool fork = peer[0] != local[0];
        if (d->tun.force_fork > 0 && ++d->count.forced_fork_compares % d->tun.force_fork == 0) {
            if (!fork) log_raw(d, "rbe: forced fork verdict at load=%u (digests actually agree)\n", d->ep.load);
            fork = true;
        }
        if (!fork) continue;
        const char* kind = "other";
        for (int i = 1; i <= 3; ++i)
            if (peer[i] != local[i]) {
                kind = part_name(d, i - 1);
                break;
            }
        record_fork(d, d->ep.load, kind, local[0], peer[0]);
        if (d->fork_cap == 0 || d->fork_cap > d->ep.load) {
            d->fork_cap = d->ep.load;
            log_line(d, "RB fork cap — next load must be < %u\n", d->fork_cap);
        }
        log_line(d, "RB BASELINE FORK tick=%u partition=%s local=%08x peer=%08x\n", d->ep.load, kind, local[0],
                 peer[0]);
        extend_lockstep(d, "baseline fork");
        episode_abort(d, 1, "baseline digest fork");
        return false;
    }
    return true;
}

namespace {

void end_resim(TarnRbDriver* d) {
    if (!d->in_resim) return;
    d->in_resim = false;
    d->cb.resim_end(d->cb.user);
}

void sealing_work(TarnRbDriver* d) {
    if (!tarn_rb_all_peer_seal_rows_complete(d->core)) {
        if (stage_timed_out(d)) {
            episode_abort(d, 1, "timed out waiting for peer seal rows");
        } else {
            begin_resend(d);
            seal_rows_resend(d);
        }
        return;
    }
    tarn_rb_set_phase(d->core, TARN_RB_PHASE_LOADING);
    if (!d->cb.snap_save(d->cb.user, d->sim)) {
        episode_abort(d, 3, "could not save the live tip before the baseline load");
        return;
    }
    d->ep.live_tip = d->sim;
    if (!d->cb.snap_load(d->cb.user, d->ep.load)) {
        episode_abort(d, 3, "no snapshot at load tick");
        return;
    }
    d->ep.live_tip_saved = true;
    d->replay_mask = 0;
    d->cb.digest_parts(d->cb.user, d->rep.local_base);
    d->rep.have_local_base = true;
    tarn_session_send_rb_baseline(session(d), d->ep.epoch, d->ep.load, d->rep.local_base[0], d->rep.local_base[1],
                                  d->rep.local_base[2], d->rep.local_base[3]);
    if (!baseline_compare(d)) return;
    tarn_rb_set_phase(d->core, TARN_RB_PHASE_REPLAYING);
    d->in_resim = true;
    d->cb.resim_begin(d->cb.user);
    if (d->cfg.replay_shape == TARN_RB_REPLAY_INCREMENTAL) {
        d->replay_next = d->ep.load;
        set_stage(d, kReplaying, nullptr);
        return;
    }
    for (uint32_t i = d->ep.load; i <= d->ep.target; ++i) {
        if (i % d->tun.snap_interval == 0) d->cb.snap_save(d->cb.user, i);
        if (!replay_one(d, i, true)) {
            end_resim(d);
            replay_missing_abort(d);
            return;
        }
    }
    replay_finish(d);
    enter_verify(d);
}

void resend_post(TarnRbDriver* d) {
    if (now(d) - d->rep.post_last_ms < resend_gap(d)) return;
    tarn_session_send_rb_post(session(d), d->ep.epoch, d->ep.target, d->rep.local_post, 0, 0);
    d->rep.post_last_ms = now(d);
    ++d->count.posts_resent;
}

void commit(TarnRbDriver* d) {
    tarn_rb_commit_promote_sealed(d->core);
    if (d->fork_cap != 0) {
        log_line(d, "RB fork cap lifted (episode %u committed through %u)\n", d->ep.epoch, d->ep.target);
        d->fork_cap = 0;
    }
    for (TarnHashConfirm& hc : d->hc) tarn_hc_prime_after(&hc, d->ep.target);
    tarn_sched_note_episode_boundary();
    const Episode done = d->ep;
    d->last_commit = LastCommit{true, done.epoch, done.target};
    if (tarn_rb_enter_tip_hold(d->core)) {
        log_line(d, "RB committed epoch=%u span=%u..%u — tip-hold for %u ticks\n", done.epoch, done.load, done.target,
                 static_cast<unsigned>(tarn_rb_get_tip_runway(d->core)));
        // A peer's commit notice can overtake its POST (both leave it in one breath), so notices
        // of this epoch taken while verifying still count: dropping them would hold the tip for
        // a peer that has already left, and a tip-extend sent to it would only be declined.
        d->ep.tiphold_start = d->sim;
        set_stage(d, kTipHold, nullptr);
        if ((d->rep.commit_mask & expected(d)) == expected(d)) episode_clear(d, "every peer committed");
    } else {
        log_line(d, "RB committed epoch=%u span=%u..%u — no tip-hold (the core refused it); cleared\n", done.epoch,
                 done.load, done.target);
        tarn_rb_on_post_match(d->core);
        episode_clear(d, nullptr);
    }
    tarn_session_send_rb_sync(session(d), done.epoch, done.mismatch, done.load, done.target, slot_arg(done.slot),
                              kCommit, 0);
    tarn_session_send_rb_resolved(session(d), tarn_rb_resolved_through(d->core));
}

void verifying_work(TarnRbDriver* d) {
    const uint32_t e = expected(d);
    for (int s = 0; s < kMaxSlots; ++s)
        if ((d->rep.post_mask >> s & 1u) != 0 && d->rep.post_target[s] != d->ep.target) d->rep.post_mask &= ~(1u << s);
    if (d->rep.post_mask != 0 && (d->rep.post_mask & e) == e) {
        for (int s = 0; s < kMaxSlots; ++s) {
            if ((e >> s & 1u) == 0 || d->rep.post_digest[s] == d->rep.local_post) continue;
            record_fork(d, d->ep.target, "post", d->rep.local_post, d->rep.post_digest[s]);
            log_line(d, "RB POST FORK tick=%u local=%08x peer=%08x\n", d->ep.target, d->rep.local_post,
                     d->rep.post_digest[s]);
            tarn_rb_on_post_diverge(d->core);
            extend_lockstep(d, "post fork");
            episode_abort(d, 1, "post digest fork");
            return;
        }
        commit(d);
        return;
    }
    if (stage_timed_out(d)) {
        episode_abort(d, 1, "timed out waiting for peer POST");
        return;
    }
    begin_resend(d);
    seal_rows_resend(d);
    resend_post(d);
}

void tiphold_work(TarnRbDriver* d) {
    const uint32_t runway = static_cast<uint32_t>(tarn_rb_get_tip_runway(d->core));
    if (d->ep.target + runway < d->sim) {
        episode_clear(d, "runway spent");
    } else if (stage_timed_out(d)) {
        log_line(d, "RB tip-hold expired epoch=%u target=%u sim=%u — releasing\n", d->ep.epoch, d->ep.target, d->sim);
        episode_clear(d, "watchdog expired");
    } else {
        resend_post(d);
    }
}

}  // namespace

namespace tarn_rbd {

void set_stage(TarnRbDriver* d, int stage, const char* reason) {
    if (d->stage == kTipHold && stage != kTipHold) {
        const uint32_t held = d->sim > d->ep.tiphold_start ? d->sim - d->ep.tiphold_start : 0;
        log_line(d, "RB tip-hold ended epoch=%u held=%u ticks (runway %u) — %s\n", d->ep.epoch, held,
                 static_cast<unsigned>(tarn_rb_get_tip_runway(d->core)), reason != nullptr ? reason : "cleared");
    }
    d->stage = stage;
    d->stage_ms = now(d);
}

int begin_episode(TarnRbDriver* d, uint32_t mismatch, int32_t slot, bool initiator, uint32_t load, uint32_t target,
                  uint32_t epoch, uint8_t flags) {
    return initiator ? open_as_initiator(d, mismatch, slot)
                     : open_as_follower(d, mismatch, slot, load, target, epoch, flags);
}

void send_nack(TarnRbDriver* d, uint32_t epoch, uint32_t mismatch, uint32_t load, uint32_t frontier, int32_t slot) {
    d->nacks[d->nack_count++ % kNackRing] = NackEntry{epoch, mismatch, load, frontier, slot};
    // The initiator aborts on it and cools down before it opens again: a mismatch it is to repair
    // stands here meanwhile, and must not be taken for a fork.
    d->peer_cooling_until = peer_cooldown_end(d);
    tarn_session_send_rb_sync(session(d), epoch, mismatch, load, frontier, slot_arg(slot), kNack, 0);
}

bool get_input_row(TarnRbDriver* d, int32_t slot, uint32_t tick, TarnRbFrame* out) {
    if (slot < 0 || slot >= slot_count(d)) return false;
    const bool is_local = slot == local_slot(d);
    TarnRbFrame row{};
    if (d->cfg.expected_mask != 0 && ((d->cfg.expected_mask >> slot) & 1u) == 0 && !is_local) {
        TarnInputSample empty{};
        empty.tick = tick;
        empty.valid = 1;
        row = decode_row(d, slot, tick, &empty);
    } else if (!tarn_ih_get(&d->history, slot, tick, &row) || !row.present || row.tick != tick) {
        if (!is_local) return false;
        TarnInputSample sample{};
        if (!tarn_session_peek_input(session(d), slot, tarn_sched_wire_for_sim(tick), &sample) || !sample.valid)
            return false;
        row = decode_row(d, slot, tick, &sample);
        log_line(d, "RB local row sealed from published input tick=%u (our tip=%u) slot=%d buttons=%04x\n", tick,
                 d->sim, slot, row.buttons);
        tarn_ih_put(&d->history, slot, &row);
    }
    if (d->cb.row_filter != nullptr) d->cb.row_filter(d->cb.user, slot, &row);
    *out = row;
    return true;
}

bool replay_one(TarnRbDriver* d, uint32_t tick, bool inline_shape) {
    const int n = slot_count(d);
    for (int s = 0; s < n; ++s) {
        TarnRbFrame row{};
        if (!tarn_rb_get_sealed_frame(d->core, s, tick, &row)) {
            d->missing_slot = s;
            d->missing_tick = tick;
            d->run_tick_failed = false;
            return false;
        }
        if (d->cb.row_filter != nullptr) d->cb.row_filter(d->cb.user, s, &row);
        d->rows[s] = row;
    }
    d->cb.publish(d->cb.user, tick, d->rows, n, 1);
    if (inline_shape && !d->cb.run_tick(d->cb.user, tick)) {
        d->run_tick_failed = true;
        d->missing_tick = tick;
        return false;
    }
    if (tick >= d->ep.load && tick - d->ep.load < kSealRows) {
        d->replay_digests[tick - d->ep.load] = d->cb.digest_master(d->cb.user);
        d->replay_mask |= uint64_t{1} << (tick - d->ep.load);
    }
    ++d->count.replayed;
    return true;
}

void replay_finish(TarnRbDriver* d) {
    d->ep.live_tip_saved = false;
    const uint32_t e = expected(d);
    for (uint32_t i = 0; i < kSealRows; ++i) {
        if ((d->replay_mask >> i & 1u) == 0) continue;
        const uint32_t tick = d->ep.load + i;
        for (int p = 0; p < kMaxSlots; ++p)
            if ((e >> p & 1u) != 0) tarn_hc_note_local(&d->hc[p], tick, d->replay_digests[i]);
        tarn_session_send_rb_frame_commit(session(d), tick, d->replay_digests[i]);
    }
    d->replay_mask = 0;
    // The replay ran on the sealed rows: the history takes the real ones, so nothing invented is
    // left to correct inside the span.
    for (uint32_t t = d->ep.load; t <= d->ep.target && t - d->ep.load < kHistory; ++t) {
        d->pending[t % kHistory] = Pending{0, -1};
        for (int s = 0; s < slot_count(d); ++s) {
            TarnRbFrame row{};
            if (s != local_slot(d) && tarn_rb_seat_row_authoritative(d->core, s, t) &&
                tarn_rb_get_sealed_frame(d->core, s, t, &row))
                tarn_ih_promote(&d->history, s, &row);
        }
    }
    end_resim(d);
    d->cb.snap_drop_after(d->cb.user, d->ep.target);
    if (d->sim > d->ep.target + 1) {
        // A follower whose tip was past the target runs the later ticks again: what was
        // confirmed of them belongs to the old timeline, and a row invented again there must
        // still be open to correction. Our digests of them are the old timeline's too: a peer's
        // digest coming in before a tick runs again must not confirm it.
        tarn_rb_demote_resolved_through(d->core, d->ep.target);
        for (int p = 0; p < kMaxSlots; ++p) {
            if ((e >> p & 1u) == 0) continue;
            if (d->hc[p].confirmed && tarn_hc_resolved_through(&d->hc[p]) > d->ep.target)
                tarn_hc_prime_after(&d->hc[p], d->ep.target);
            else
                tarn_hc_forget_local_after(&d->hc[p], d->ep.target);
        }
        // A forced late row waiting for the old tip would land on a tick run before on its real
        // row, which the peer has confirmed: it is dropped, and not marked again for that tick.
        d->forced_slot = -1;
    }
    d->sim = d->ep.target + 1;
    tarn_session_set_sim_tick(session(d), d->sim);
}

void enter_verify(TarnRbDriver* d) {
    d->rep.local_post = d->cb.digest_master(d->cb.user);
    tarn_rb_set_phase(d->core, TARN_RB_PHASE_VERIFYING);
    tarn_session_send_rb_post(session(d), d->ep.epoch, d->ep.target, d->rep.local_post, 0, 0);
    d->rep.post_timing = true;
    d->rep.post_first_ms = d->rep.post_last_ms = now(d);
    set_stage(d, kVerifying, nullptr);
}

void replay_missing_abort(TarnRbDriver* d) {
    char reason[160];
    if (d->run_tick_failed)
        std::snprintf(reason, sizeof reason, "host run_tick failed mid-replay at tick=%u (span %u..%u)",
                      d->missing_tick, d->ep.load, d->ep.target);
    else
        std::snprintf(reason, sizeof reason,
                      "sealed row missing mid-replay: slot=%d tick=%u (span %u..%u, seal_base=%u span_len=%u)",
                      d->missing_slot, d->missing_tick, d->ep.load, d->ep.target, tarn_rb_get_seal_base_tick(d->core),
                      tarn_rb_get_seal_span(d->core));
    end_resim(d);
    episode_abort(d, 1, reason);
}

int tip_extend(TarnRbDriver* d, uint32_t tick, int32_t slot, bool local) {
    if (d->stage != kVerifying && d->stage != kTipHold) return 0;
    if (local && d->quiesce.state != TARN_RB_QUIESCE_NONE) {
        log_line(d, "RB tip-extend refused epoch=%u tick=%u — draining, so no new work opens\n", d->ep.epoch, tick);
        return 0;
    }
    if (d->ep.extends > 3) {
        log_line(d, "RB tip-extend refused epoch=%u tick=%u — %u already spent on this episode; let it commit so a "
                    "fresh one covers it\n",
                 d->ep.epoch, tick, d->ep.extends);
        return 0;
    }
    if (!d->cb.snap_has(d->cb.user, d->ep.load)) {
        log_line(d, "RB tip-extend refused epoch=%u — load snapshot %u has aged out of the ring\n", d->ep.epoch,
                 d->ep.load);
        return 0;
    }
    const uint32_t target = tick > d->ep.target ? tick : d->ep.target;
    if (!observer(d)) {
        for (uint32_t t = d->ep.load; t <= target && t - d->ep.load < kSealRows; ++t) {
            TarnRbFrame row{};
            if (get_input_row(d, local_slot(d), t, &row)) continue;
            log_line(d, "RB tip-extend refused epoch=%u span=%u..%u — no local row at tick=%u\n", d->ep.epoch,
                     d->ep.load, target, t);
            return 0;
        }
    }
    if (!tarn_rb_can_extend_target(d->core, target) || !tarn_rb_extend_target(d->core, target)) return 0;
    const uint32_t old_target = d->ep.target;
    ++d->ep.extends;
    log_line(d, "RB tip-extend epoch=%u %u→%u tick=%u slot=%d (#%u, %s)\n", d->ep.epoch, old_target, target, tick,
             slot, d->ep.extends, local ? "local" : "from peer");
    d->ep.target = target;
    d->ep.extended_here = local;
    if (local) {
        send_begin(d, tick, 2);
        // Acknowledged again only by rows of the wider span: until then the BEGIN is repeated,
        // and a peer that declined the extend answers a repeat with its NACK again.
        d->rep.begin_ack = 0;
    }
    d->rep.commit_mask = 0;
    d->rep.post_mask = 0;
    d->rep.local_post = 0;
    d->rep.post_timing = false;
    d->rep.have_local_base = false;
    d->rep.base_pending = 0;
    tarn_rb_set_phase(d->core, TARN_RB_PHASE_SEALING);
    d->rep.loaded_mask = 0;
    send_local_seal_rows(d);
    take_early_chunks(d);
    set_stage(d, kSealing, local ? "tip-extend (local)" : "tip-extend (from peer)");
    return 1;
}

void episode_abort(TarnRbDriver* d, uint32_t cls, const char* reason) {
    log_line(d, "RB abort epoch=%u load=%u target=%u class=%u — %s\n", d->ep.epoch, d->ep.load, d->ep.target, cls,
             reason);
    if (session(d) != nullptr)
        tarn_session_send_rb_sync(session(d), d->ep.epoch, cls, d->sim, 0, slot_arg(d->ep.slot), kAbort, 0);
    if (d->ep.live_tip_saved) {
        end_resim(d);
        if (d->cb.snap_load(d->cb.user, d->ep.live_tip)) {
            log_line(d, "RB tip restored after the episode ended mid-replay (tick %u) — the baseline load is undone\n",
                     d->ep.live_tip);
        } else {
            log_line(d, "RB tip NOT restored — no snapshot at tick %u. The engine is on the load tick's state while "
                        "sim=%u, and this peer has diverged\n",
                     d->ep.live_tip, d->sim);
            note_diverged(d, d->ep.live_tip);
        }
    }
    episode_clear(d, "aborted");
    d->earliest_next = d->sim + kCooldownTicks;
}

void episode_clear(TarnRbDriver* d, const char* reason) {
    set_stage(d, kIdle, reason);
    d->ep = Episode{};
    d->rep = Replies{};
    tarn_rb_session_reset(d->core);
}

void stage_work(TarnRbDriver* d) {
    switch (d->stage) {
    case kVerifying: verifying_work(d); break;
    case kTipHold: tiphold_work(d); break;
    case kSealing: sealing_work(d); break;
    default: break;
    }
}

void service_deferred(TarnRbDriver* d) {
    if (!d->deferred.present) return;
    const Deferred f = d->deferred;
    uint32_t guessed = 0;
    int32_t guessed_slot = -1;
    collect_corrections(d);
    const bool guessing = predicted_before(d, f.load, &guessed, &guessed_slot);
    if (d->sim >= f.load && !guessing) {
        d->deferred.present = false;
        log_line(d, "RB follow resumed epoch=%u after %u ms — our sim=%u reached load=%u\n", f.epoch,
                 now(d) - f.since_ms, d->sim, f.load);
        open_as_follower(d, f.mismatch, f.slot, f.load, f.target, f.epoch, f.flags);
    } else if (now(d) - f.since_ms > d->tun.episode_timeout_ms / 2) {
        d->deferred.present = false;
        const uint32_t frontier = tarn_rb_resolved_through(d->core);
        if (d->sim < f.load)
            log_line(d, "RB follow refused epoch=%u span=%u..%u — no snapshot at load tick: our sim=%u did not reach "
                        "it within %u ms; NACK at frontier=%u\n",
                     f.epoch, f.load, f.target, d->sim, d->tun.episode_timeout_ms / 2, frontier);
        else
            log_line(d, "RB follow refused epoch=%u span=%u..%u — our row of seat %d at tick=%u stayed a prediction "
                        "for %u ms; NACK at frontier=%u\n",
                     f.epoch, f.load, f.target, guessed_slot, guessed, d->tun.episode_timeout_ms / 2, frontier);
        send_nack(d, f.epoch, f.mismatch, f.load, frontier, f.slot);
    }
}

namespace {

// A fast host runs the digest window past a mismatching tick before the settle is over: its
// digests are overwritten, yet confirmation still stops there, so the mismatch still stands.
bool aged_out_unconfirmed(const TarnHashConfirm& hc, uint32_t tick) {
    const uint32_t next = hc.confirmed ? tarn_hc_resolved_through(&hc) + 1 : 0;
    return next == tick && (!tarn_hc_local_digest(&hc, tick, nullptr) || !tarn_hc_peer_digest(&hc, tick, nullptr));
}

}  // namespace

void check_chain_fork(TarnRbDriver* d) {
    if (d->stage != kIdle) return;
    const uint32_t e = expected(d);
    const uint32_t settle = 2 * d->rtt_ms + 250 > 300 ? 2 * d->rtt_ms + 250 : 300;
    for (int p = 0; p < kMaxSlots; ++p) {
        if ((e >> p & 1u) == 0) continue;
        ChainWatch& w = d->chain[p];
        uint32_t tick = 0, local = 0, peer = 0;
        bool mismatch = tarn_hc_peek_mismatch(&d->hc[p], &tick, &local, &peer) != 0;
        if (!mismatch && w.watching && aged_out_unconfirmed(d->hc[p], w.tick)) {
            mismatch = true;
            tick = w.tick;
            local = w.local;
            peer = w.peer;
        }
        if (mismatch) {
            uint32_t t = 0;
            int32_t s = -1;
            if (owed_before(d, tick + 1, &t, &s)) mismatch = false;
        }
        if (!mismatch) {
            w.watching = false;
            continue;
        }
        if (!w.watching || w.tick != tick) {
            w.watching = true;
            w.tick = tick;
            w.local = local;
            w.peer = peer;
            w.since_ms = now(d);
            continue;
        }
        w.local = local;
        w.peer = peer;
        // During an episode cooldown (ours, or a peer's after an abort) or a deferred follow,
        // corrections are held back on both sides (an abort reaches the peer too): a mismatch
        // standing then is a repair waiting its turn. A quiesce drains them on purpose (no new
        // episode opens), so it counts the same.
        if (cooling_down(d, d->earliest_next) || cooling_down(d, d->peer_cooling_until) || d->deferred.present ||
            d->quiesce.state != TARN_RB_QUIESCE_NONE) {
            w.since_ms = now(d);
            continue;
        }
        const uint32_t stood = now(d) - w.since_ms;
        if (stood < settle) continue;
        if (popcount(e) > 1) {
            if (open_as_initiator(d, tick, p)) {
                log_line(d, "RB chain repair tick=%u local=%08x peer=%08x seat=%d after %ums\n", tick, local, peer, p,
                         stood);
                record_pending(d, tick, p);
                w.watching = false;
                return;
            }
            w.since_ms = now(d);
            continue;
        }
        // The peer finds a correction of its own at most a prediction depth after the tick and
        // opens it within a cooldown, and our sim runs up to the input delay plus the prediction
        // depth ahead of its: until we are that far past the tick the mismatch may be that repair
        // waiting its turn (the abort that would have told us of the cooldown can be lost). Time
        // alone proves nothing on a slow machine, where the ticks come slowly too.
        if (cooling_down(d, tick + kCooldownTicks + static_cast<uint32_t>(input_delay(d) + 2 * d->tun.prediction)))
            continue;
        if (!w.reported || w.reported_tick != tick) {
            w.reported = true;
            w.reported_tick = tick;
            log_line(d, "RB chain stall tick=%u local=%08x peer=%08x — unresolved for %ums (settle %ums). The "
                        "confirmed watermark cannot advance past this tick. ADVISORY: not acted on.\n",
                     tick, local, peer, stood, settle);
            // With one peer nothing repairs a standing mismatch: the peers have diverged.
            note_diverged(d, tick);
        }
    }
}

}  // namespace tarn_rbd
