// The driver's per-iteration work: the poll (control messages, digest requests, corrections, stage
// work, the live tick's rows real or invented) and the finished tick (digests noted and sent, the
// confirmed tick raised). Digest requests go out with one expected peer too: a lost frame commit
// leaves a position holding only our digest, which no gap-healing jumps, so only asking again
// lets confirmation pass it.
#include "netcode/tarn_rb_driver.h"

#include "netcode/tarn_rb_driver_internal.h"

#include <cstring>

using namespace tarn_rbd;

namespace {

// Spacing between rounds of requests, shared by all peers rather than kept per peer.
constexpr uint32_t kDigestRequestMs = 50;
constexpr uint32_t kUrgentMargin = 8; // ticks of reach left when a pending correction skips its cooldown

// Asks each expected peer about one position per round: the first one not yet resolved with that
// peer. Runs only when idle or in a tip-hold, so no requests go out while an episode seals,
// replays or verifies.
void request_digests(TarnRbDriver* d) {
    if (d->stage != kIdle && d->stage != kTipHold) return;
    const uint32_t t = now(d);
    // The flag lets the first round through whatever the clock reads. The unsigned subtraction
    // stays right when the millisecond clock wraps.
    if (d->digest_requested && t - d->digest_request_ms <= kDigestRequestMs - 1) return;
    d->digest_requested = true;
    d->digest_request_ms = t;
    const uint32_t e = expected(d);
    for (int p = 0; p < kMaxSlots; ++p) {
        if (((e >> p) & 1u) == 0) continue;
        const TarnHashConfirm& hc = d->hc[p];
        // With ticks resolved through 41 this asks about 42, and with nothing confirmed yet about
        // 0. A position at or past sim is skipped because that tick has not finished here.
        const uint32_t next = hc.confirmed ? tarn_hc_resolved_through(&hc) + 1 : 0;
        if (next >= d->sim) continue;
        // A peer digest that differs from ours is asked for again too: the frame commits of a peer's
        // replay go once, and a lost one would leave its pre-replay digest standing as a fork.
        uint32_t local = 0, peer = 0;
        // Without a digest of our own at the position there is nothing to compare an answer with,
        // so no request is sent.
        if (tarn_hc_local_digest(&hc, next, &local) && (!tarn_hc_peer_digest(&hc, next, &peer) || peer != local))
            tarn_session_send_rb_sync(session(d), 0, next, 0, 0, static_cast<uint8_t>(p), kDigestRequest, 0);
    }
}

// The correction that opens an episode, or defers, or widens a tip-hold, or is reported late.
void act_on_correction(TarnRbDriver* d, uint32_t t, int s, const TarnRbFrame& invented, const TarnRbFrame& real) {
    tarn_sched_note_mispredict(t >= d->sim ? 0 : d->sim - t);
    // Recorded before the stage is looked at, because this entry is what retry_pending works from
    // when the correction is deferred or its episode does not commit.
    record_pending(d, t, s);
    if (d->stage == kIdle) {
        if (d->deferred.present) {
            log_line(d, "RB correction deferred tick=%u slot=%d — following epoch=%u first, re-opened after it\n", t,
                     s, d->deferred.epoch);
        } else if (cooling_down(d, d->earliest_next)) {
            log_line(d, "RB correction deferred tick=%u slot=%d — cooldown until %u, re-opened after it\n", t, s,
                     d->earliest_next);
        } else {
            // We are the initiator here, and the zeros stand for load, target, epoch and flags.
            // The result is not checked: a refused correction is left to its pending record.
            begin_episode(d, t, s, true, 0, 0, 0, 0);
        }
        return;
    }
    // A tick inside the open episode's span, both ends included, opens nothing more.
    if (t >= d->ep.load && t <= d->ep.target) return;
    if (d->stage == kTipHold) {
        tip_extend(d, t, s, true);
        return;
    }
    // Idle and tip-hold have returned by now, so this counts corrections outside the span of an
    // episode that is sealing, replaying or verifying. Nothing is replayed for them here; the
    // pending record remains.
    const uint32_t n = ++d->count.late_corrections[d->stage];
    log_line(d, "RB late wire UNAPPLIED stage=%s tick=%u slot=%d sim=%u span=%u..%u pub=%04x wire=%04x (n=%u)\n",
             stage_word(d->stage), t, s, d->sim, d->ep.load, d->ep.target, invented.buttons, real.buttons, n);
}

// act: open, defer or extend for the first correction found and stop; otherwise only record
// every correction that has arrived (before a follow, which must know what this side owes).
void scan_corrections(TarnRbDriver* d, bool act) {
    // Compares each invented row of an already run tick with the sample that has since arrived.
    // Slots go in order and ticks oldest first within a slot, so when acting, a correction in slot
    // 1 waits for a later poll if slot 0 has one too.
    const int n = slot_count(d);
    const uint32_t resolved = tarn_rb_resolved_through(d->core);
    uint32_t from = resolved + 1;
    // The input history reaches back 128 ticks: at sim 300 the scan starts no earlier than 172,
    // even if less is resolved.
    if (d->sim > kHistory && d->sim - kHistory > from) from = d->sim - kHistory;
    for (int s = 0; s < n; ++s) {
        // local_slot falls back to 0 when the slot is absent or too high, so without the
        // local_known test slot 0 would be skipped as ours by mistake.
        if (s == local_slot(d) && local_known(d)) continue;
        for (uint32_t t = from; t < d->sim; ++t) {
            TarnRbFrame invented{};
            if (!tarn_ih_get(&d->history, s, t, &invented) || !invented.present || !invented.invented) continue;
            TarnInputSample sample{};
            if (!tarn_session_peek_remote_input(session(d), s, tarn_sched_wire_for_sim(t), &sample) || !sample.valid)
                continue;
            TarnRbFrame real = decode_row(d, s, t, &sample);
            // The invented row went through this filter when it was admitted, so the real one must
            // too, or the comparison below could report a difference the filter would have
            // removed.
            if (d->cb.row_filter != nullptr) d->cb.row_filter(d->cb.user, s, &real);
            // The guess was right in both buttons and stick, so the row is promoted and no replay
            // is needed.
            if (real.buttons == invented.buttons && real.stick == invented.stick) {
                tarn_ih_promote(&d->history, s, &real);
                continue;
            }
            // Results 0 and 1 are treated alike and lead to a correction. From 2 up the difference
            // is accepted: the row is promoted, but nothing is replayed.
            const int cls = tarn_rb_decide_stick_replace(d->core, &invented, &real, 1) < 2 ? 0 : 2;
            tarn_ih_promote(&d->history, s, &real);
            if (cls >= 2) continue;
            if (!act) {
                tarn_sched_note_mispredict(t >= d->sim ? 0 : d->sim - t);
                record_pending(d, t, s);
                continue;
            }
            act_on_correction(d, t, s, invented, real);
            return;
        }
    }
}

// Whether a snapshot exists at t or earlier to replay from. Snapshots may be several ticks apart:
// with an interval of 4, tick 10 is reached by asking for 10, 9 and then 8.
bool has_snapshot_floor(TarnRbDriver* d, uint32_t t) {
    uint32_t oldest = 0;
    if (!d->cb.snap_oldest(d->cb.user, &oldest) || t < oldest) return false;
    for (uint32_t x = t;; --x) {
        if (d->cb.snap_has(d->cb.user, x)) return true;
        // Stopping at 0 keeps the unsigned x from wrapping round to the highest tick.
        if (x == oldest || x == 0) return false;
    }
}

// Opens at most one episode per poll for work still owed: first a load tick a peer asked for, then
// the oldest recorded correction. A peer's deferred episode goes ahead of both, and a quiesce
// stops new ones.
void retry_pending(TarnRbDriver* d) {
    if (d->stage != kIdle || d->quiesce.state != TARN_RB_QUIESCE_NONE || d->deferred.present) return;
    const bool cooling = cooling_down(d, d->earliest_next) || cooling_down(d, d->retry_after);
    if (d->reopen_set && !cooling) {
        // Tried once: a refusal leaves our own corrections to their retries.
        d->reopen_set = false;
        if (d->reopen_tick < d->sim && begin_episode(d, d->reopen_tick, local_slot(d), true, 0, 0, 0, 0)) return;
    }
    const uint32_t from = d->sim > kHistory ? d->sim - kHistory : 0;
    for (uint32_t t = from; t < d->sim; ++t) {
        Pending& p = d->pending[t % kHistory];
        // Ticks 128 apart share an entry, so the stored tick must match before the entry counts.
        if (p.slot < 0 || p.tick != t) continue;
        if (cooling) {
            // A cooldown (after an abort, or a fork cap that keeps the load low) must not run
            // until the correction is out of reach: with a few ticks left it is retried now.
            if (d->urgent_retry_sim == d->sim || !reach_closing(d, t, kUrgentMargin)) return;
            d->urgent_retry_sim = d->sim; // once a tick
            d->earliest_next = 0;
            d->retry_after = 0;
        }
        if (!has_snapshot_floor(d, t)) {
            uint32_t oldest = 0;
            d->cb.snap_oldest(d->cb.user, &oldest);
            log_line(d, "RB correction LOST tick=%u slot=%d — no snapshot reaches it any more (ring oldest=%u). This "
                        "peer ran that tick on input its owner never sent; unless the guest ignored that input, the "
                        "peers now differ.\n",
                     t, p.slot, oldest);
            // Dropping the record makes the loss logged once and gives the next owed correction
            // its turn on a later poll.
            p.slot = -1;
            return;
        }
        // A replay from t re-runs sim - t ticks. At sim 200, tick 136 needs 136..199, exactly 64
        // rows, and passes; tick 135 needs 65 and is given up.
        if (d->sim - t - 1 > kSealRows - 1) {
            log_line(d, "RB correction LOST tick=%u slot=%d — replaying it now would re-run %u..%u, more than the "
                        "%u-row seal mask carries. This peer ran that tick on input its owner never sent; unless the "
                        "guest ignored that input, the peers now differ.\n",
                     t, p.slot, t, d->sim - 1, kSealRows);
            p.slot = -1;
            return;
        }
        log_line(d, "RB correction retried tick=%u slot=%d — the episode that should have applied it did not commit\n",
                 t, p.slot);
        // After a refusal the record is kept and retries pause for 30 ticks; otherwise every poll
        // would try, and log, again.
        if (!begin_episode(d, t, p.slot, true, 0, 0, 0, 0)) d->retry_after = d->sim + kCooldownTicks;
        return;
    }
}

// Test aid: marks every force_mispredict-th counted row to be treated as late. The counter is
// shared by all remote slots, so two of them advance it twice per tick.
void forced_mispredict_mark(TarnRbDriver* d, int s) {
    if (d->tun.force_mispredict == 0 || !d->boot.done || d->quiesce.state != TARN_RB_QUIESCE_NONE) return;
    // Once per tick: not again while the tick stalls, nor when a rewind runs it a second time.
    if (d->forced_slot >= 0 || d->mispredict_counted[s] >= d->sim + 1) return;
    // Stores one past the tick, so that 0 means nothing counted yet and tick 0 can still be
    // counted.
    d->mispredict_counted[s] = d->sim + 1;
    if (++d->mispredict_counter % d->tun.force_mispredict != 0) return;
    if (lockstep_no_invent(d)) {
        log_raw(d, "rbe: injected mispredict cancelled slot=%d sim=%u — lockstep forbids invent\n", s, d->sim);
        return;
    }
    // One mark exists at a time. It outlives a stalled poll and is cleared when the row is
    // invented or the injection is cancelled.
    d->forced_slot = s;
    log_raw(d, "rbe: forced late row slot=%d sim=%u (invent + corrupt)\n", s, d->sim);
}

// With several expected peers, replaces the session's remote tip by the lowest one, so that
// admission is paced by the peer furthest behind: tips of 105 and 98 count as 98. Peers without a
// tip are passed over; if none has one, the session's own numbers stay.
bool stats_for_admission(TarnRbDriver* d, TarnSessionStats* st) {
    std::memset(st, 0, sizeof *st);
    tarn_session_get_stats(session(d), st);
    const uint32_t e = expected(d);
    if (popcount(e) <= 1) return true;
    bool any = false;
    uint32_t lowest = 0;
    for (int p = 0; p < kMaxSlots; ++p) {
        uint32_t tip = 0;
        if (((e >> p) & 1u) == 0 || !tarn_session_remote_tip(session(d), p, &tip)) continue;
        if (!any || tip < lowest) lowest = tip;
        any = true;
    }
    if (any) {
        st->highest_remote_tick = lowest;
        st->remote_lead = lowest - st->sim_tick;
    }
    return true;
}

// 1 when every row of tick T is in d->rows.
int admit_live(TarnRbDriver* d) {
    const uint32_t T = d->sim;
    TarnSessionStats st{};
    stats_for_admission(d, &st);
    tarn_sched_sync_delay_from_session();
    // A stalled tick is polled many times, but its local input is prepared once.
    if (!d->prepared || d->prepared_tick != T) {
        d->prepared = true;
        d->prepared_tick = T;
        tarn_session_prepare_local_tip(session(d), T);
    }
    const uint32_t W = tarn_sched_wire_for_sim(T);
    if (tarn_sched_pre_admit(T, W, &st) != 0) {
        d->stall_tag = tarn_sched_admit_stall_tag();
        return 0;
    }
    const int n = slot_count(d);
    const uint32_t e = expected(d);
    bool any_invented = false;
    for (int s = 0; s < n; ++s) {
        TarnRbFrame row{};
        TarnInputSample sample{};
        const bool is_local = s == local_slot(d) && !observer(d);
        if (is_local) {
            if (tarn_session_peek_input(session(d), s, W, &sample) && sample.valid) {
                row = decode_row(d, s, T, &sample);
                if (d->cb.row_notice != nullptr) d->cb.row_notice(d->cb.user, s, T, &sample);
            } else {
                // A missing local sample does not stall the tick. The neutral row is marked as not
                // invented, so scan_corrections never takes it for a prediction.
                d->cb.neutral_row(d->cb.user, s, &row);
                row.tick = T;
                row.present = 1;
                row.invented = 0;
            }
            tarn_ih_put(&d->history, s, &row);
            d->rows[s] = row;
            continue;
        }
        if (s != d->forced_slot) forced_mispredict_mark(d, s);
        const bool forced = s == d->forced_slot;
        // A forced slot goes to the miss path even if its sample is here, which makes the real row
        // look late.
        if (!forced && tarn_session_peek_remote_input(session(d), s, W, &sample) && sample.valid) {
            row = decode_row(d, s, T, &sample);
            if (d->cb.row_notice != nullptr) d->cb.row_notice(d->cb.user, s, T, &sample);
            tarn_ih_put(&d->history, s, &row);
            tarn_sched_note_remote_hit();
            d->rows[s] = row;
            continue;
        }
        // A miss is judged by this slot's own tip, not by the lowest one that paced the admission
        // above.
        TarnSessionStats own = st;
        if (popcount(e) > 1) {
            uint32_t tip = 0;
            if (tarn_session_remote_tip(session(d), s, &tip)) {
                own.highest_remote_tick = tip;
                own.remote_lead = tip - own.sim_tick;
            }
        }
        const char* reason = nullptr;
        if (tarn_sched_on_remote_miss(s, T, W, &own, d->tun.prediction, &reason) != 0) {
            if (forced) {
                const size_t len = reason != nullptr ? std::strlen(reason) : 0;
                // A stall whose reason ends in "_grace" keeps the mark for the next poll; other
                // reasons cancel it. The length test keeps the suffix pointer from starting before
                // the string.
                if (len < 6 || std::strcmp(reason + len - 6, "_grace") != 0) {
                    log_raw(d, "rbe: injected mispredict cancelled slot=%d sim=%u — scheduler stalled (%s)\n", s,
                            T, reason != nullptr ? reason : "");
                    d->forced_slot = -1;
                }
            }
            const char* tag = tarn_sched_admit_stall_tag();
            d->stall_tag = tag != nullptr && tag[0] != '\0' ? tag : "remote_miss";
            // Rows already written for lower slots do no harm: sim has not moved, so the next poll
            // builds them again, and corrections are sought only below sim.
            return 0;
        }
        if (!tarn_ih_invent_hold_last(&d->history, s, T, &row)) return 0;
        if (forced) {
            // Flipping a bit makes the guess differ from the held buttons, for example 0x0001
            // becomes 0x0041 with the default mask, so that a real row with unchanged buttons
            // contradicts it.
            row.buttons ^= d->cfg.forced_mispredict_xor != 0 ? d->cfg.forced_mispredict_xor : 0x40;
            d->forced_slot = -1;
        }
        if (d->cb.row_filter != nullptr) d->cb.row_filter(d->cb.user, s, &row);
        // Set after the filter, so these fields hold whatever it wrote. The invented mark is what
        // lets scan_corrections find this row later.
        row.tick = T;
        row.present = 1;
        row.invented = 1;
        tarn_ih_put(&d->history, s, &row);
        any_invented = true;
        d->rows[s] = row;
    }
    tarn_sched_post_admit(any_invented ? 1 : 0);
    tarn_sched_clear_admit_stall();
    d->stall_tag = nullptr;
    // Must come before the host runs the tick, since a snapshot holds the state at the start of
    // its tick.
    if (T % d->tun.snap_interval == 0) d->cb.snap_save(d->cb.user, T);
    d->cb.publish(d->cb.user, T, d->rows, n, 0);
    // Tells tarn_rb_driver_finish_frame which kind of tick the host has just run.
    d->last_result = TARN_RB_POLL_LIVE;
    return 1;
}

// Publishes one tick of the open episode, taking its rows from the sealed set rather than from
// history or the wire. The replay position moves on only in tarn_rb_driver_finish_frame.
int replay_step(TarnRbDriver* d) {
    d->stall_tag = "replay";
    const uint32_t R = d->replay_next;
    // Saved again because the snapshot from the first run may rest on the input being corrected.
    if (R % d->tun.snap_interval == 0) d->cb.snap_save(d->cb.user, R);
    const int n = slot_count(d);
    for (int s = 0; s < n; ++s) {
        TarnRbFrame row{};
        if (!tarn_rb_get_sealed_frame(d->core, s, R, &row)) {
            // The abort takes no arguments for the cause, so slot, tick and the flag telling this
            // from a failed run are stored first.
            d->missing_slot = s;
            d->missing_tick = R;
            d->run_tick_failed = false;
            replay_missing_abort(d);
            return 0;
        }
        if (d->cb.row_filter != nullptr) d->cb.row_filter(d->cb.user, s, &row);
        d->rows[s] = row;
    }
    d->cb.publish(d->cb.user, R, d->rows, n, 1);
    d->last_result = TARN_RB_POLL_REPLAY;
    return TARN_RB_POLL_REPLAY;
}

// Raises the confirmed tick to the lowest one resolved with every expected peer: 50 and 47 give
// 47.
void confirm_and_heal(TarnRbDriver* d) {
    const uint32_t e = expected(d);
    bool any = false;
    uint32_t lowest = 0;
    for (int p = 0; p < kMaxSlots; ++p) {
        if (((e >> p) & 1u) == 0) continue;
        tarn_hc_heal_stale_gap(&d->hc[p]);
        // One peer with nothing confirmed holds back the whole result, though digests of peers
        // before it have been healed.
        if (!d->hc[p].confirmed) return;
        const uint32_t through = tarn_hc_resolved_through(&d->hc[p]);
        if (!any || through < lowest) lowest = through;
        any = true;
    }
    if (any) tarn_rb_set_peer_convergence(d->core, lowest);
}

// Closes a live tick. The digest describes the state after T ran and is filed under T; sim then
// moves to the next tick to run, and the checks that follow rely on both.
void finish_live(TarnRbDriver* d) {
    const uint32_t T = d->sim;
    uint32_t digest = d->cb.digest_master(d->cb.user);
    if (T == 0 && d->tun.force_boot_fork) {
        digest ^= 0xA5A5A5A5u;
        log_raw(d, "rbe: forced boot fork — publishing %08x for tick 0\n", digest);
    }
    const uint32_t e = expected(d);
    for (int p = 0; p < kMaxSlots; ++p)
        if (((e >> p) & 1u) != 0) tarn_hc_note_local(&d->hc[p], T, digest);
    tarn_session_send_rb_frame_commit(session(d), T, digest);
    d->sim = T + 1;
    tarn_session_set_sim_tick(session(d), d->sim);
    if (d->sim >= kHistory + 1) {
        // At sim 129 this is tick 0, which has just left retry_pending's window of 1..128. It must
        // be reported now, before tick 128 can reuse its entry.
        const uint32_t aged = d->sim - kHistory - 1;
        Pending& p = d->pending[aged % kHistory];
        if (p.slot >= 0 && p.tick == aged) {
            log_line(d, "RB correction LOST tick=%u slot=%d — it aged out of the input history before any episode "
                        "could replay it. This peer ran that tick on input its owner never sent; unless the guest "
                        "ignored that input, the peers now differ.\n",
                     aged, p.slot);
            p.slot = -1;
        }
    }
    if (d->lockstep_until != 0 && d->sim >= d->lockstep_until) {
        log_line(d, "RB lockstep released at %u — predicting again\n", d->sim);
        d->lockstep_until = 0;
    }
    send_identity(d);
    confirm_and_heal(d);
    check_chain_fork(d);
}

}  // namespace

namespace tarn_rbd {

void collect_corrections(TarnRbDriver* d) { scan_corrections(d, false); }

// One entry per tick is enough whichever slot was wrong, because a replay publishes the rows of
// all slots. A newer correction for the same tick replaces the older.
void record_pending(TarnRbDriver* d, uint32_t tick, int32_t slot) { d->pending[tick % kHistory] = Pending{tick, slot}; }

}  // namespace tarn_rbd

extern "C" {

int tarn_rb_driver_poll_admit(TarnRbDriver* d) {
    if (d == nullptr || !d->started || session(d) == nullptr) return 0;
    // A replay under way comes before any message or correction is handled, so the rest of the
    // poll cannot disturb it between two ticks.
    if (d->stage == kReplaying) return replay_step(d);
    if (!tarn_session_is_running(session(d))) {
        if (d->quiesce.state == TARN_RB_QUIESCE_REQUESTED) {
            drain_wire(d);
            // Checked again because handling the messages may have ended the quiesce. The link is
            // reported as down.
            if (d->quiesce.state == TARN_RB_QUIESCE_REQUESTED) quiesce_pump(d, false);
        }
        return 0;
    }
    drain_wire(d);
    // Digests that came in while no tick finishes (a hold, a stall) still raise the confirmed tick.
    confirm_and_heal(d);
    request_digests(d);
    if (d->stage == kIdle) service_deferred(d);
    if (d->modset.configured) modset_step(d);
    send_identity(d);
    // Owed corrections are retried before new ones are sought, so an older one is not passed over
    // for a fresh arrival.
    retry_pending(d);
    scan_corrections(d, true);
    stage_work(d);
    if (d->quiesce.state == TARN_RB_QUIESCE_REQUESTED) {
        bool up = true;
        if (single_peer(d) >= 0) up = tarn_session_peer_disconnected(session(d), 0) == 0;
        quiesce_pump(d, up);
    }
    check_chain_fork(d);
    // The work above may have just started a replay; its first tick then runs in this same poll.
    if (d->stage == kReplaying) return replay_step(d);
    if (d->stage == kSealing || d->stage == kVerifying) {
        d->stall_tag = "episode";
        return 0;
    }
    if (d->refusal != nullptr) {
        d->stall_tag = "refused";
        return 0;
    }
    // The hold tick itself does not run: with a hold at 600, 599 is the last live tick. Coming
    // after the message and episode work, a hold still lets corrections below it be replayed.
    if (d->hold_set && d->sim >= d->hold_tick) {
        if (!d->hold_logged) log_line(d, "RB hold reached at %u\n", d->hold_tick);
        d->hold_logged = true;
        d->stall_tag = "session_hold";
        return 0;
    }
    return admit_live(d);
}

void tarn_rb_driver_finish_frame(TarnRbDriver* d) {
    if (d == nullptr || !d->started) return;
    const int result = d->last_result;
    // Cleared at once, so a second finish for the same poll does nothing.
    d->last_result = 0;
    if (result == TARN_RB_POLL_REPLAY) {
        // The episode may have been aborted since the tick was published; its digest then belongs
        // to nothing.
        if (d->stage != kReplaying) return;
        const uint32_t R = d->replay_next;
        // Digests are indexed from the load tick: load 100 and R 103 set entry and bit 3. The
        // range test protects both the array and the 64-bit shift.
        if (R >= d->ep.load && R - d->ep.load < kSealRows) {
            d->replay_digests[R - d->ep.load] = d->cb.digest_master(d->cb.user);
            d->replay_mask |= uint64_t{1} << (R - d->ep.load);
        }
        ++d->count.replayed;
        d->replay_next = R + 1;
        // The target is replayed too: load 100 and target 104 make five ticks.
        if (d->replay_next > d->ep.target) {
            replay_finish(d);
            enter_verify(d);
        }
        return;
    }
    if (result != TARN_RB_POLL_LIVE || d->in_resim) return;
    finish_live(d);
}

}  // extern "C"
