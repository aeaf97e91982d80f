// The episode messages as they come off the session: BEGIN (follow, defer, switch to a lower seat,
// refuse), abort, NACK, commit notices, digest requests, sealed rows, baselines, POSTs, frame
// commits and resolved ticks. Messages of an epoch whose BEGIN has not been followed yet wait in
// small early buffers. Every field is a wire value: a peer may send anything, so slots and ticks are
// checked before they index anything. Sealed rows count only for the slot of the peer they are
// attributed to: a peer speaks for its own input, never for ours or a third seat's.
#include "netcode/tarn_rb_driver.h"

#include "netcode/tarn_rb_driver_internal.h"

#include <cstring>

using namespace tarn_rbd;

namespace {

uint32_t epoch_slot(uint32_t epoch) { return epoch & 7u; }
uint32_t epoch_counter(uint32_t epoch) { return epoch >> 3; }

bool own_epoch(const TarnRbDriver* d, uint32_t epoch) {
    return epoch_slot(epoch) == (static_cast<uint32_t>(local_slot(d)) & 7u);
}

bool is_open(const TarnRbDriver* d, uint32_t epoch) { return d->stage != kIdle && d->ep.epoch == epoch; }

bool eligible_early(const TarnRbDriver* d, uint32_t epoch) {
    if (own_epoch(d, epoch)) return false;
    if (d->deferred.present && d->deferred.epoch == epoch) return true;
    return epoch_counter(epoch) > d->highest_counter[epoch_slot(epoch)];
}

uint32_t frontier(const TarnRbDriver* d) { return tarn_rb_resolved_through(d->core); }

bool seen_before(const TarnRbDriver* d, uint32_t epoch) {
    const uint32_t n = d->seen_count < kSeenBegins ? d->seen_count : kSeenBegins;
    for (uint32_t i = 0; i < n; ++i)
        if (d->seen_begins[i] == epoch) return true;
    return false;
}

void resend_nacks(TarnRbDriver* d, uint32_t epoch) {
    const uint32_t n = d->nack_count < kNackRing ? d->nack_count : kNackRing;
    for (uint32_t i = 0; i < n; ++i) {
        const NackEntry& e = d->nacks[i];
        if (e.epoch != epoch) continue;
        tarn_session_send_rb_sync(session(d), e.epoch, e.mismatch, e.load, e.frontier,
                                  static_cast<uint8_t>(e.slot < 0 ? 0 : e.slot), kNack, 0);
        d->peer_cooling_until = peer_cooldown_end(d);
    }
}

void on_tip_extend_begin(TarnRbDriver* d, uint32_t epoch, uint32_t mismatch, uint32_t load, uint32_t tick,
                         int32_t slot) {
    // The initiator repeats a tip-extend's BEGIN until our rows of the wider span reach it: a
    // repeat of one we have taken (or already committed) asks for nothing new.
    if (is_open(d, epoch) && d->ep.extends > 0 && tick <= d->ep.target) return;
    if (d->stage == kIdle && d->last_commit.any && d->last_commit.epoch == epoch && tick <= d->last_commit.target)
        return;
    if ((d->stage == kVerifying || d->stage == kTipHold) && d->ep.epoch == epoch) {
        if (!tip_extend(d, tick, slot, false)) episode_abort(d, 0, "cannot follow peer tip-extend");
        return;
    }
    if (d->deferred.present && d->deferred.epoch == epoch) {
        if (d->deferred.target < tick) {
            log_line(d, "RB follow deferred epoch=%u tip-extended %u→%u while we wait for load=%u\n", epoch,
                     d->deferred.target, tick, d->deferred.load);
            d->deferred.target = tick;
        }
        return;
    }
    log_line(d, "RB tip-extend declined epoch=%u target=%u — we are %s%s\n", epoch, tick, stage_word(d->stage),
             d->ep.epoch == epoch && d->stage != kIdle ? "" : " on another epoch");
    send_nack(d, epoch, mismatch, load, frontier(d), slot);
}

// false when the BEGIN ends here (refused or yielded to a lower seat's episode that stays).
bool resolve_conflict(TarnRbDriver* d, uint32_t epoch) {
    const uint32_t s = epoch_slot(epoch);
    if (d->stage != kIdle) {
        const uint32_t g = epoch_slot(d->ep.epoch);
        if (s < g) {
            if (!d->ep.initiator)
                log_line(d, "RB follow switched epoch=%u → epoch=%u — the lower seat's episode wins, and seat %d will "
                            "yield to it too\n",
                         d->ep.epoch, epoch, static_cast<int>(g));
            episode_clear(d, "yielded to a peer BEGIN");
        } else if (s == g && !d->ep.initiator && epoch_counter(epoch) > epoch_counter(d->ep.epoch)) {
            log_line(d, "RB follow released epoch=%u in %s — seat %d has opened epoch=%u, so it is over there\n",
                     d->ep.epoch, stage_word(d->stage), static_cast<int>(g), epoch);
            episode_clear(d, "its initiator opened the next episode");
        } else {
            log_line(d, "RB follow refused epoch=%u — busy in %s (ours epoch=%u); NACK at frontier=%u\n", epoch,
                     stage_word(d->stage), d->ep.epoch, frontier(d));
            return false;
        }
    }
    if (!d->deferred.present) return true;
    const Deferred& f = d->deferred;
    if (f.epoch == epoch) return false;
    const uint32_t fs = epoch_slot(f.epoch);
    if (s > fs || (s == fs && epoch_counter(epoch) <= epoch_counter(f.epoch))) {
        log_line(d, "RB follow refused epoch=%u — busy waiting to follow epoch=%u (its seat is lower); NACK at "
                    "frontier=%u\n",
                 epoch, f.epoch, frontier(d));
        return false;
    }
    log_line(d, "RB follow refused epoch=%u span=%u..%u — superseded by epoch=%u before we reached its load tick; "
                "NACK at frontier=%u\n",
             f.epoch, f.load, f.target, epoch, frontier(d));
    send_nack(d, f.epoch, f.mismatch, f.load, frontier(d), f.slot);
    d->deferred.present = false;
    return true;
}

void on_begin(TarnRbDriver* d, uint32_t epoch, uint32_t mismatch, uint32_t load, uint32_t target, int32_t slot,
              uint8_t flags) {
    if (observer(d)) {
        ++d->count.observer_begins;
        if ((flags & 2u) == 0)
            log_line(d, "RB observer ignores episode epoch=%u (seat %d) — lockstep, nothing to correct\n", epoch,
                     static_cast<int>(epoch_slot(epoch)));
        return;
    }
    if ((flags & 2u) != 0) {
        on_tip_extend_begin(d, epoch, mismatch, load, target, slot);
        return;
    }
    if (seen_before(d, epoch)) {
        resend_nacks(d, epoch);
        return;
    }
    d->seen_begins[d->seen_count++ % kSeenBegins] = epoch;
    const uint32_t s = epoch_slot(epoch), c = epoch_counter(epoch);
    if (c < d->highest_counter[s]) {
        log_line(d, "RB follow refused epoch=%u — it arrived after a newer BEGIN from seat %u; NACK at frontier=%u\n",
                 epoch, s, frontier(d));
        send_nack(d, epoch, mismatch, load, frontier(d), slot);
        return;
    }
    d->highest_counter[s] = c;
    if (!resolve_conflict(d, epoch)) {
        if (!(d->deferred.present && d->deferred.epoch == epoch)) send_nack(d, epoch, mismatch, load, frontier(d), slot);
        return;
    }
    if (d->sim < load && mismatch != 0 && d->stage == kIdle) {
        d->deferred = Deferred{true, epoch, mismatch, load, target, slot, flags, now(d)};
        ++d->count.follows_deferred;
        log_line(d, "RB follow deferred epoch=%u span=%u..%u — our sim=%u has not reached the load tick; following "
                    "when it does\n",
                 epoch, load, target, d->sim);
        return;
    }
    begin_episode(d, mismatch, slot, false, load, target, epoch, flags);
}

void on_abort(TarnRbDriver* d, uint32_t epoch, uint32_t cls) {
    // Every abort starts the aborting side's cooldown before it opens again.
    d->peer_cooling_until = peer_cooldown_end(d);
    if (d->deferred.present && d->deferred.epoch == epoch) {
        log_line(d, "RB follow refused epoch=%u span=%u..%u — its initiator aborted it (class %u) before we reached "
                    "its load tick\n",
                 epoch, d->deferred.load, d->deferred.target, cls);
        d->deferred.present = false;
        return;
    }
    if (!is_open(d, epoch)) return;
    log_line(d, "RB episode dropped by peer epoch=%u load=%u target=%u class=%u (peer aborted)\n", epoch, d->ep.load,
             d->ep.target, cls);
    episode_clear(d, "peer aborted");
    d->earliest_next = cls != 0 ? d->sim + kCooldownTicks : d->sim;
}

void on_commit_notice(TarnRbDriver* d, uint32_t epoch, uint32_t target, int from) {
    // A notice of the span before a tip-extend is late news: the peer has not committed the wider one.
    if (from < 0 || !is_open(d, epoch) || target != d->ep.target) return;
    d->rep.commit_mask |= 1u << from;
    const uint32_t e = expected(d);
    if (d->stage == kTipHold && (d->rep.commit_mask & e) == e) episode_clear(d, "every peer committed");
}

void on_digest_request(TarnRbDriver* d, uint32_t tick, int slot_arg, int from) {
    if (from < 0 || slot_arg != local_slot(d) || tick >= d->sim) return;
    const int p = lowest_peer(d);
    uint32_t digest = 0;
    if (p >= 0 && tarn_hc_local_digest(&d->hc[p], tick, &digest)) tarn_session_send_rb_frame_commit(session(d), tick, digest);
}

// A BEGIN or a NACK says a peer is repairing (or owes) a correction: a digest mismatch standing
// meanwhile is that repair under way, not a fork, so the chain watch starts its settle again.
void restart_chain_watch(TarnRbDriver* d) {
    for (ChainWatch& w : d->chain)
        if (w.watching) w.since_ms = now(d);
}

void on_sync(TarnRbDriver* d, uint32_t epoch, uint32_t w1, uint32_t w2, uint32_t w3, uint8_t slot, uint8_t op,
             uint8_t flags) {
    const int from = attribute(d);
    if (op == kBegin || op == kNack) restart_chain_watch(d);
    switch (op) {
    case kNack:
        if (is_open(d, epoch)) {
            // A declined tip-extend loaded nothing and owes the peer nothing: its correction
            // opens again at once as an episode of its own, before the peer's digests stand
            // unmatched long enough to look like a fork.
            const bool extend_declined = d->ep.extends > 0;
            const bool ours = d->ep.initiator;
            const uint32_t load = d->ep.load;
            tarn_rb_demote_resolved_through(d->core, w3);
            episode_abort(d, 0, "peer NACK");
            if (extend_declined) d->earliest_next = d->sim;
            // A higher seat's frontier below our load says it can follow only a span that starts
            // by the tick after it (it owes a correction there): the same load would be refused
            // again, and its own episode for it may meet ours and be refused in turn. We open
            // again at once from that tick, so its correction is in our span. (A lower seat's
            // NACK is mostly "busy" in its own episode, which we are about to follow.)
            if (ours && !extend_declined && from > local_slot(d) && w3 + 1 < load) {
                d->reopen_tick = w3 + 1;
                d->reopen_set = true;
                d->earliest_next = d->sim;
                log_line(d, "RB NACK epoch=%u at frontier=%u below our load=%u — opening again from tick=%u\n", epoch,
                         w3, load, w3 + 1);
            }
        }
        break;
    case kBegin: on_begin(d, epoch, w1, w2, w3, slot, flags); break;
    case kAbort: on_abort(d, epoch, w1); break;
    case kCommit: on_commit_notice(d, epoch, w3, from); break;
    case kIdentity:
        if (from >= 0) on_identity(d, from, w1, w2, w3);
        break;
    case kMarker:
        if (from >= 0) on_marker(d, from, w1, w2);
        break;
    case kDigestRequest: on_digest_request(d, w1, slot, from); break;
    default: break;
    }
}

void drain_seal_rows(TarnRbDriver* d) {
    EarlyChunk c{};
    uint8_t row_slot = 0;
    int count = 0;
    while (tarn_session_take_rb_seal_rows(session(d), &c.epoch, &c.load, &c.target, &row_slot, &c.offset, c.rows,
                                          &count) == 1) {
        const int from = attribute(d);
        if (from < 0 || row_slot != from || count < 0 || count > static_cast<int>(kChunkRows)) continue;
        c.slot = row_slot;
        c.count = static_cast<uint16_t>(count);
        for (int i = 0; i < count; ++i) {
            c.rows[i].tick = c.load + c.offset + static_cast<uint32_t>(i);
            if (d->cb.row_filter != nullptr) d->cb.row_filter(d->cb.user, c.slot, &c.rows[i]);
        }
        if (is_open(d, c.epoch) && c.target > d->ep.target) {
            // Rows of a tip-extend that overtook its BEGIN: the span widens only with the BEGIN,
            // or the replay, the POST target and the resolved tick would part ways.
            hold_chunk(d, c);
        } else if (is_open(d, c.epoch)) {
            tarn_rb_apply_peer_seal_rows(d->core, c.epoch, c.load, c.target, c.slot, c.offset, c.rows, c.count);
            d->rep.begin_ack |= 1u << from;
        } else if (!own_epoch(d, c.epoch) && eligible_early(d, c.epoch)) {
            hold_chunk(d, c);
        }
    }
}

void drain_baselines(TarnRbDriver* d) {
    uint32_t epoch = 0, load = 0, w[4] = {};
    while (tarn_session_take_rb_baseline(session(d), &epoch, &load, &w[0], &w[1], &w[2], &w[3]) == 1) {
        const int from = attribute(d);
        if (is_open(d, epoch)) {
            if (load != d->ep.load) continue;
            if (from < 0) {
                log_line(d, "RB BASELINE from seat %d ignored — that seat takes no part in this match\n",
                         tarn_session_rb_last_take_from(session(d)));
                continue;
            }
            std::memcpy(d->rep.peer_base[from], w, sizeof w);
            d->rep.base_pending |= 1u << from;
            d->rep.begin_ack |= 1u << from;
            d->rep.loaded_mask |= 1u << from;
            baseline_compare(d);
            continue;
        }
        if (own_epoch(d, epoch) || from < 0 || !eligible_early(d, epoch)) continue;
        d->early.base[from] = EarlyBaseline{epoch, load, {w[0], w[1], w[2], w[3]}};
        d->early.base_mask |= 1u << from;
        log_line(d, "RB BASELINE epoch=%u arrived before its BEGIN — held for it\n", epoch);
    }
}

void drain_posts(TarnRbDriver* d) {
    uint32_t epoch = 0, target = 0, digest = 0, extra = 0;
    uint8_t flag = 0;
    while (tarn_session_take_rb_post(session(d), &epoch, &target, &digest, &extra, &flag) == 1) {
        const int from = attribute(d);
        if (is_open(d, epoch)) {
            if (from < 0) {
                log_line(d, "RB POST from seat %d ignored — that seat takes no part in this match\n",
                         tarn_session_rb_last_take_from(session(d)));
                continue;
            }
            if (d->stage == kVerifying && d->rep.post_timing) {
                const uint32_t elapsed = now(d) - d->rep.post_first_ms;
                if (elapsed <= 1000) d->rtt_ms = d->rtt_ms == 0 ? elapsed : (3 * d->rtt_ms + elapsed) / 4;
                d->rep.post_timing = false;
            }
            d->rep.post_digest[from] = digest;
            d->rep.post_target[from] = target;
            d->rep.post_mask |= 1u << from;
            // A POST of the span before a tip-extend (repeated from the peer's tip-hold) shows
            // neither that the peer took the extend nor that it holds the wider span's rows.
            if (target == d->ep.target) {
                d->rep.begin_ack |= 1u << from;
                d->rep.loaded_mask |= 1u << from;
            }
            continue;
        }
        if (own_epoch(d, epoch) || from < 0 || !eligible_early(d, epoch)) continue;
        d->early.post[from] = EarlyPost{epoch, target, digest};
        d->early.post_mask |= 1u << from;
        log_line(d, "RB POST epoch=%u arrived before its BEGIN — held for it\n", epoch);
    }
}

}  // namespace

namespace tarn_rbd {

void hold_chunk(TarnRbDriver* d, const EarlyChunk& c) {
    if (d->early.chunk_count == kEarlyChunks) {
        log_line(d, "RB SEAL_ROWS epoch=%u held early, but the buffer is full (%u chunks) — the oldest (epoch=%u) is "
                    "dropped\n",
                 c.epoch, static_cast<unsigned>(kEarlyChunks), d->early.chunks[0].epoch);
        std::memmove(&d->early.chunks[0], &d->early.chunks[1], sizeof(EarlyChunk) * (kEarlyChunks - 1));
        --d->early.chunk_count;
    }
    d->early.chunks[d->early.chunk_count++] = c;
}

void drain_wire(TarnRbDriver* d) {
    TarnSession* s = session(d);
    if (s == nullptr) return;
    uint32_t epoch = 0, w1 = 0, w2 = 0, w3 = 0;
    uint8_t slot = 0, op = 0, flags = 0;
    while (tarn_session_take_rb_sync(s, &epoch, &w1, &w2, &w3, &slot, &op, &flags) == 1)
        on_sync(d, epoch, w1, w2, w3, slot, op, flags);
    drain_seal_rows(d);
    drain_baselines(d);
    drain_posts(d);
    uint32_t tick = 0, digest = 0;
    // A peer's resolved tick at or past our sim was confirmed on digests of ticks we have since
    // rewound (a follow past its target): it counts only up to what we have run.
    while (tarn_session_take_rb_resolved(s, &tick) == 1)
        if (d->sim > 0) tarn_rb_set_peer_convergence(d->core, tick < d->sim ? tick : d->sim - 1);
    while (tarn_session_take_rb_frame_commit(s, &tick, &digest) == 1) {
        const int from = attribute(d);
        if (from >= 0) tarn_hc_note_peer(&d->hc[from], tick, digest);
    }
}

}  // namespace tarn_rbd
