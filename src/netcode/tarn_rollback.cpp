// The rollback core's life, phases, episode record, resolved-through tick and event queue. The
// sealed rows live in tarn_rollback_seal.cpp.
#include "netcode/tarn_rollback.h"

#include "netcode/tarn_rollback_internal.h"

#include <cstdlib>
#include <cstring>

using tarn_rb_detail::clear_seal;
using tarn_rb_detail::raise_resolved;

namespace {

// Brings a caller's config into the ranges the rest of the core relies on, so a zeroed config is
// usable. tarn_rb_create runs it before it checks the local slot or sizes the row buffer, and both
// depend on the corrected values.
TarnRbConfig normalised(TarnRbConfig c) {
    if (c.slot_count <= 0) c.slot_count = 2;
    if (c.slot_count > TARN_RB_MAX_SLOTS) c.slot_count = TARN_RB_MAX_SLOTS;
    // An oversized length falls back to the maximum, and so does zero or a negative one; the row
    // allocation therefore never gets a size of zero.
    if (c.seal_length <= 0 || c.seal_length > TARN_RB_MAX_SEAL) c.seal_length = TARN_RB_MAX_SEAL;
    if (c.tip_runway < 0) c.tip_runway = 0;
    if (c.tip_runway > TARN_RB_MAX_RUNWAY) c.tip_runway = TARN_RB_MAX_RUNWAY;
    // Zero slack means "choose for me": 2 ticks with a runway, none without. A caller that has a
    // runway but wants no slack passes a negative value, which the next line turns into 0. The
    // runway must be clamped first, since a negative one counts as none here.
    if (c.tip_seal_slack == 0) c.tip_seal_slack = c.tip_runway > 0 ? 2 : 0;
    if (c.tip_seal_slack < 0) c.tip_seal_slack = 0;
    if (c.tip_seal_slack > 8) c.tip_seal_slack = 8;
    if (c.light_tip_max_depth <= 0) c.light_tip_max_depth = 16;
    if (c.light_tip_max_depth > TARN_RB_MAX_RUNWAY) c.light_tip_max_depth = TARN_RB_MAX_RUNWAY;
    return c;
}

TarnRbEpisode empty_episode() {
    TarnRbEpisode e{};
    // Zero is a real slot number, so a zeroed episode would name slot 0 as corrected; -1 means no
    // slot.
    e.corrected_slot = -1;
    return e;
}

}  // namespace

namespace tarn_rb_detail {

// Forgets the seal without wiping the rows: old rows stay in the buffer, and only the flag, the
// span and the peer masks say whether they count.
void clear_seal(TarnRollback* core) {
    core->sealed = false;
    core->span = 0;
    std::memset(core->peer_masks, 0, sizeof core->peer_masks);
}

}  // namespace tarn_rb_detail

extern "C" {

// Returns null, with nothing left allocated, when an argument or one of the three required
// callbacks is missing, the local slot is out of range or memory runs out. The config and vtable
// are copied, so the caller's structs need not outlive the call.
TarnRollback* tarn_rb_create(const TarnRbConfig* config, const TarnRbVtable* vtable) {
    if (config == nullptr || vtable == nullptr) return nullptr;
    if (vtable->load_state == nullptr || vtable->advance == nullptr || vtable->get_input_row == nullptr) return nullptr;
    const TarnRbConfig c = normalised(*config);
    // A local slot equal to the slot count is let through on purpose: it marks an observer, as
    // tarn_rb_is_observer tests. With two slots, 0 and 1 play and 2 watches.
    if (c.local_slot < 0 || c.local_slot > c.slot_count) return nullptr;
    auto* core = static_cast<TarnRollback*>(std::calloc(1, sizeof(TarnRollback)));
    if (core == nullptr) return nullptr;
    // Sized for the maximum number of slots rather than the configured count, each with
    // seal_length rows.
    core->rows = static_cast<TarnRbFrame*>(
        std::calloc(static_cast<size_t>(c.seal_length) * TARN_RB_MAX_SLOTS, sizeof(TarnRbFrame)));
    if (core->rows == nullptr) {
        std::free(core);
        return nullptr;
    }
    core->config = c;
    core->vtable = *vtable;
    tarn_rb_session_reset(core);
    return core;
}

void tarn_rb_destroy(TarnRollback* core) {
    if (core == nullptr) return;
    std::free(core->rows);
    std::free(core);
}

void tarn_rb_session_reset(TarnRollback* core) {
    if (core == nullptr) return;
    core->episode = empty_episode();
    core->phase = TARN_RB_PHASE_IDLE;
    core->base = 0;
    clear_seal(core);
    // Equal indices mean an empty queue, so pending events are dropped without clearing their
    // entries.
    core->event_read = core->event_write = 0;
}

int tarn_rb_get_phase(const TarnRollback* core) { return core != nullptr ? core->phase : 0; }

// Checks only that the phase is in range, not that the move from the current one makes sense; the
// order of phases is up to the caller. Entering POST_MATCHED or CLOSED also resolves through the
// episode's target, so the episode must already be in place.
int tarn_rb_set_phase(TarnRollback* core, int phase) {
    if (core == nullptr || phase < TARN_RB_PHASE_IDLE || phase > TARN_RB_PHASE_CLOSED) return 0;
    core->phase = phase;
    if (phase == TARN_RB_PHASE_POST_MATCHED || phase == TARN_RB_PHASE_CLOSED)
        raise_resolved(core, core->episode.target_tick);
    return 1;
}

int tarn_rb_is_active(const TarnRollback* core) { return core != nullptr && core->phase != TARN_RB_PHASE_IDLE; }

int tarn_rb_is_resimulating(const TarnRollback* core) {
    // Relies on the numeric order of the phase constants: a new phase placed between LOADING and
    // VERIFYING would count as resimulating too.
    return core != nullptr && core->phase >= TARN_RB_PHASE_LOADING && core->phase <= TARN_RB_PHASE_VERIFYING;
}

int tarn_rb_is_tip_holding(const TarnRollback* core) {
    return core != nullptr && core->phase == TARN_RB_PHASE_TIP_HOLD;
}

int tarn_rb_is_observer(const TarnRollback* core) {
    return core != nullptr && core->config.local_slot >= core->config.slot_count;
}

int tarn_rb_get_tip_runway(const TarnRollback* core) { return core != nullptr ? core->config.tip_runway : 0; }

int tarn_rb_get_tip_seal_slack(const TarnRollback* core) { return core != nullptr ? core->config.tip_seal_slack : 0; }

int tarn_rb_get_light_tip_max_depth(const TarnRollback* core) {
    return core != nullptr ? core->config.light_tip_max_depth : 16;
}

uint32_t tarn_rb_get_epoch_id(const TarnRollback* core) { return core != nullptr ? core->episode.epoch : 0; }

uint32_t tarn_rb_get_mismatch_tick(const TarnRollback* core) {
    return core != nullptr ? core->episode.mismatch_tick : 0;
}

uint32_t tarn_rb_get_load_tick(const TarnRollback* core) { return core != nullptr ? core->episode.load_tick : 0; }

uint32_t tarn_rb_get_target_tick(const TarnRollback* core) { return core != nullptr ? core->episode.target_tick : 0; }

int32_t tarn_rb_get_corrected_slot(const TarnRollback* core) {
    return core != nullptr ? core->episode.corrected_slot : -1;
}

uint32_t tarn_rb_get_corr_flags(const TarnRollback* core) { return core != nullptr ? core->episode.corr_flags : 0; }

int tarn_rb_is_from_peer_notify(const TarnRollback* core) { return core != nullptr && core->episode.from_peer != 0; }

int tarn_rb_recommend_light_tip(const TarnRollback* core) {
    return core != nullptr && (core->episode.corr_flags & TARN_RB_CORR_LIGHT_TIP) != 0;
}

int tarn_rb_is_light_tip_candidate(uint32_t load, uint32_t target, uint32_t resolved) {
    return tarn_rb_is_light_tip_candidate_ex(load, target, resolved, 16);
}

// With a max depth of 16, load 100 and target 116 pass, while target 117 is too deep. The target <
// load test comes first because the unsigned subtraction would wrap.
int tarn_rb_is_light_tip_candidate_ex(uint32_t load, uint32_t target, uint32_t resolved, int max_depth) {
    if (target < load || max_depth < 0 || target - load > static_cast<uint32_t>(max_depth)) return 0;
    // Once something is resolved, the span must not start before that tick. A resolved tick of 0
    // counts as nothing resolved yet, and then only spans of at most 2 ticks qualify.
    if (resolved != 0) return load >= resolved;
    return target - load < 3;
}

uint32_t tarn_rb_suggest_target(const TarnRollback* core, uint32_t mismatch, uint32_t tip) {
    if (core == nullptr) return 0;
    const uint32_t m = mismatch > tip ? mismatch : tip;
    const uint32_t slack = static_cast<uint32_t>(core->config.tip_seal_slack);
    // Near the top of the tick range the slack is left out rather than letting the sum wrap to a
    // small tick. Normally mismatch 90, tip 100 and slack 2 give 102.
    return m > 0xFFFFFFFFu - slack ? m : m + slack;
}

// Replaces the current episode whatever phase it is in, and drops its seal so that old peer masks
// cannot count towards the new span. The light-tip flag is worked out only for our own episodes;
// one from a peer keeps the flags it came with.
int tarn_rb_begin_episode(TarnRollback* core, const TarnRbEpisode* episode) {
    if (core == nullptr || episode == nullptr) return 0;
    core->episode = *episode;
    if (!episode->from_peer &&
        tarn_rb_is_light_tip_candidate_ex(episode->load_tick, episode->target_tick, core->resolved_through,
                                          core->config.light_tip_max_depth))
        core->episode.corr_flags = static_cast<uint8_t>(core->episode.corr_flags | TARN_RB_CORR_LIGHT_TIP);
    clear_seal(core);
    core->phase = TARN_RB_PHASE_SEALING;
    return 1;
}

uint32_t tarn_rb_resolved_through(const TarnRollback* core) { return core != nullptr ? core->resolved_through : 0; }

void tarn_rb_set_peer_convergence(TarnRollback* core, uint32_t tick) {
    if (core != nullptr) raise_resolved(core, tick);
}

// The way back down for the resolved tick, used by the driver when a peer's NACK reports a lower
// frontier. From 120, a demotion to 110 gives 110, and one to 130 changes nothing.
void tarn_rb_demote_resolved_through(TarnRollback* core, uint32_t tick) {
    if (core != nullptr && tick < core->resolved_through) core->resolved_through = tick;
}

// Resolves through the target but leaves the phase alone, unlike tarn_rb_on_post_match.
void tarn_rb_commit_promote_sealed(TarnRollback* core) {
    if (core != nullptr) raise_resolved(core, core->episode.target_tick);
}

int tarn_rb_enter_tip_hold(TarnRollback* core) {
    // Holding is reached only from VERIFYING with a sealed span; otherwise 0 is returned and
    // neither the phase nor the resolved tick changes.
    if (core == nullptr || core->phase != TARN_RB_PHASE_VERIFYING || !core->sealed) return 0;
    raise_resolved(core, core->episode.target_tick);
    core->phase = TARN_RB_PHASE_TIP_HOLD;
    return 1;
}

void tarn_rb_on_post_match(TarnRollback* core) {
    if (core == nullptr) return;
    raise_resolved(core, core->episode.target_tick);
    core->phase = TARN_RB_PHASE_POST_MATCHED;
}

void tarn_rb_on_post_diverge(TarnRollback* core) {
    if (core != nullptr) core->phase = TARN_RB_PHASE_VERIFYING;
}

// Converts both rows to the input contract's form and leaves the decision to it, using the
// contract's default parameters and the hooks given at creation. A missing argument answers 0, the
// same as a decision not to replace.
int tarn_rb_decide_stick_replace(const TarnRollback* core, const TarnRbFrame* invented, const TarnRbFrame* real,
                                 int invented_flag) {
    if (core == nullptr || invented == nullptr || real == nullptr) return 0;
    TarnContractRow i;
    TarnContractRow r;
    tarn_ih_frame_to_contract(invented, &i);
    tarn_ih_frame_to_contract(real, &r);
    TarnInputContractParams params;
    tarn_input_contract_params_init_defaults(&params);
    return tarn_input_contract_stick_replace_decide(&i, &r, invented_flag, &params, core->vtable.contract_hooks);
}

int tarn_rb_enqueue_event(TarnRollback* core, const TarnRbEvent* event) {
    if (core == nullptr || event == nullptr) return 0;
    const uint32_t next = (core->event_write + 1) % TARN_RB_EVENT_SLOTS;
    // One entry always stays unused, because a full queue would otherwise look like an empty one.
    // When full, the new event is refused with 0 and the queued ones are kept.
    if (next == core->event_read) return 0;
    core->events[core->event_write] = *event;
    core->event_write = next;
    return 1;
}

int tarn_rb_drain_next_event(TarnRollback* core, TarnRbEvent* out) {
    if (core == nullptr || core->event_read == core->event_write) return 0;
    // A null out still consumes the event, which lets a caller discard it.
    if (out != nullptr) *out = core->events[core->event_read];
    core->event_read = (core->event_read + 1) % TARN_RB_EVENT_SLOTS;
    return 1;
}

int tarn_rb_has_pending_events(const TarnRollback* core) {
    return core != nullptr && core->event_read != core->event_write;
}

}  // extern "C"
