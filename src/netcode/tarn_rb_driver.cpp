// The rollback driver's life cycle: create, start (the callback check, the tunables read once, the
// core, the history and the scheduler binding), shutdown and destroy; the slot arithmetic and the
// log every other driver file uses; holds and queries.
#include "netcode/tarn_rb_driver.h"

#include "netcode/tarn_rb_driver_internal.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

using namespace tarn_rbd;

namespace tarn_rbd {

// Read through the host's pointer on each call, so a changed count takes effect at once. No
// pointer means 2 slots; other values are clamped to 1..kMaxSlots, which keeps the masks and
// per-slot loops built on it within bounds.
int slot_count(const TarnRbDriver* d) {
    if (d->cfg.slot_count == nullptr) return 2;
    const int n = *d->cfg.slot_count;
    return n < 1 ? 1 : (n > kMaxSlots ? kMaxSlots : n);
}

// The local slot counts as unknown when the host gives no pointer or the value behind it lies
// outside 0..8.
bool local_known(const TarnRbDriver* d) {
    return d->cfg.local_slot != nullptr && *d->cfg.local_slot >= 0 && *d->cfg.local_slot <= 8;
}

// An unknown slot also comes back as 0, so a caller that must tell it from a real slot 0 has to
// ask local_known first.
int local_slot(const TarnRbDriver* d) { return local_known(d) ? *d->cfg.local_slot : 0; }

// A known slot at or past the slot count plays no part in the match: with 2 slots, local slots 2
// to 8 are observers.
bool observer(const TarnRbDriver* d) { return local_known(d) && local_slot(d) >= slot_count(d); }

// Builds the bit mask of slots whose input comes from a peer. With 2 slots the mask starts as 3,
// and local slot 0 leaves 2, so only slot 1 is awaited. An observer loses no bit, since it waits
// for each playing slot.
uint32_t expected(const TarnRbDriver* d) {
    const int n = slot_count(d);
    uint32_t e = (1u << n) - 1u;
    // A configured mask of 0 means no restriction; otherwise it can only narrow the set.
    if (d->cfg.expected_mask != 0) e &= d->cfg.expected_mask;
    // While the local slot is unknown, local_slot answers 0, so bit 0 is dropped to match it.
    if (!local_known(d)) e &= ~1u;
    else if (local_slot(d) < n) e &= ~(1u << local_slot(d));
    return e;
}

int popcount(uint32_t mask) { return __builtin_popcount(mask); }

// A cooldown counts ticks, and a hold stops them: while the sim stands at its hold the cooldown is
// over, or the corrections waiting behind it would wait as long as the hold.
bool cooling_down(const TarnRbDriver* d, uint32_t until) {
    // An `until` of 0 means no cooldown was set; otherwise it is over once the sim reaches that
    // tick.
    if (until == 0 || d->sim >= until) return false;
    return !(d->hold_set && d->sim >= d->hold_tick);
}

// A peer counts its cooldown in its own ticks, and our sim runs up to the input delay plus the
// prediction depth ahead of its: by then in our ticks it is over there too.
uint32_t peer_cooldown_end(const TarnRbDriver* d) {
    return d->sim + kCooldownTicks + static_cast<uint32_t>(input_delay(d)) + static_cast<uint32_t>(d->tun.prediction);
}

// Gives the peer's slot only when exactly one is expected, else -1. The count is tested first
// because __builtin_ctz is undefined for 0.
int single_peer(const TarnRbDriver* d) {
    const uint32_t e = expected(d);
    return popcount(e) == 1 ? __builtin_ctz(e) : -1;
}

int lowest_peer(const TarnRbDriver* d) {
    const uint32_t e = expected(d);
    return e != 0 ? __builtin_ctz(e) : -1;
}

// Names the slot behind what the session last took. With one expected peer the answer needs no
// lookup; with more, the session's slot is accepted only if it is in range and expected. -1 means
// nobody can be named, and callers must handle it.
int attribute(const TarnRbDriver* d) {
    const int only = single_peer(d);
    if (only >= 0) return only;
    const int s = tarn_session_rb_last_take_from(session(d));
    if (s >= 0 && s < kMaxSlots && ((expected(d) >> s) & 1u) != 0) return s;
    return -1;
}

// No pointer means a delay of 2 ticks, and a negative value counts as 0, so the sums and casts
// built on this never see a negative delay.
int input_delay(const TarnRbDriver* d) {
    if (d->cfg.input_delay == nullptr) return 2;
    return *d->cfg.input_delay < 0 ? 0 : *d->cfg.input_delay;
}

// The config holds a pointer to the host's session pointer, so the session is looked up afresh on
// each call and the host may swap it. The result can be null.
TarnSession* session(const TarnRbDriver* d) { return d->cfg.session != nullptr ? *d->cfg.session : nullptr; }

// The clock reads 0 while no host callbacks are installed, as before the first start or after a
// refused one.
uint32_t now(const TarnRbDriver* d) { return d->cb.now_ms != nullptr ? d->cb.now_ms(d->cb.user) : 0; }

const char* stage_word(int stage) {
    // Indexed by the stage number, so the order of the words must follow the stage values; a
    // number outside 0..4 reads as idle.
    static const char* const kWords[] = {"idle", "sealing", "replaying", "verifying", "tiphold"};
    return stage >= 0 && stage <= 4 ? kWords[stage] : "idle";
}

namespace {

// Declared apart from the definition to carry the format attribute: the format string is parameter
// 3, and the 0 says the arguments arrive as a va_list, which the compiler cannot check one by one.
void emit(const TarnRbDriver* d, const char* prefix, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
void emit(const TarnRbDriver* d, const char* prefix, const char* format, va_list args) {
    char line[4096];
    int used = 0;
    if (prefix != nullptr) used = std::snprintf(line, sizeof line, "%s: ", prefix);
    // snprintf returns a negative count on failure; starting again at 0 loses the prefix but keeps
    // the message.
    if (used < 0) used = 0;
    // Text that does not fit is cut, and no newline is added, so callers end their own lines.
    std::vsnprintf(line + used, sizeof line - static_cast<size_t>(used), format, args);
    if (d != nullptr && d->cb.log_sink != nullptr) {
        d->cb.log_sink(d->cb.user, line);
    } else {
        std::fputs(line, stderr);
        std::fflush(stderr);
    }
}

}  // namespace

// Reads the prefix from the config, so the driver must not be null here; log_raw passes it on
// untouched and emit copes with null.
void log_line(const TarnRbDriver* d, const char* format, ...) {
    va_list args;
    va_start(args, format);
    emit(d, d->cfg.log_prefix != nullptr ? d->cfg.log_prefix : "tarn_rb", format, args);
    va_end(args);
}

void log_raw(const TarnRbDriver* d, const char* format, ...) {
    va_list args;
    va_start(args, format);
    emit(d, nullptr, format, args);
    va_end(args);
}

// True while missing remote input must be waited for rather than predicted: pinned for the whole
// run, during a hold from the moment it is set, or until the sim reaches lockstep_until, where 0
// means none.
bool lockstep_no_invent(const TarnRbDriver* d) {
    return d->tun.lockstep_pinned || d->hold_set || (d->lockstep_until != 0 && d->sim < d->lockstep_until);
}

TarnRbFrame decode_row(TarnRbDriver* d, int slot, uint32_t tick, const TarnInputSample* sample) {
    TarnRbFrame row{};
    // Set before the callback so the host can read them, and again after it because the host gets
    // the whole row by pointer and could overwrite them.
    row.tick = tick;
    row.present = 1;
    d->cb.decode_sample(d->cb.user, slot, sample, &row);
    // The host writes buttons, stick and aux bytes only.
    row.tick = tick;
    row.present = 1;
    row.invented = 0;
    return row;
}

// Keeps the earliest tick: 500 then 480 leaves 480, and a later 600 changes nothing. The sentinel
// is tested on its own so the first report is taken whatever its tick.
void note_diverged(TarnRbDriver* d, uint32_t tick) {
    if (d->diverged_at == TARN_RB_NOT_DIVERGED || tick < d->diverged_at) d->diverged_at = tick;
}

}  // namespace tarn_rbd

namespace {

// The tunables: "<prefix>_NAME" when the host has a prefix and that variable exists, else
// "TARN_RB_NAME". `tried` receives the name of the last variable read.
const char* env_text(const TarnRbDriver* d, const char* name, char* tried, size_t capacity) {
    char buffer[96];
    // Callers that do not need the variable's name pass null, and the name is then built in the
    // local buffer.
    if (tried == nullptr) {
        tried = buffer;
        capacity = sizeof buffer;
    }
    const char* prefix = d->cfg.env_prefix;
    if (prefix != nullptr && prefix[0] != '\0') {
        std::snprintf(tried, capacity, "%s_%s", prefix, name);
        // A prefixed variable that exists but is empty still wins here, so env_int then returns
        // its fallback without looking at the TARN_RB_ name.
        if (const char* v = std::getenv(tried)) return v;
    }
    std::snprintf(tried, capacity, "TARN_RB_%s", name);
    return std::getenv(tried);
}

// Accepts only a whole decimal number within min..max. Anything else gives the fallback and is not
// clamped: SNAP_INTERVAL=20 has a maximum of 16 and so yields 1, as does "4x".
long env_int(const TarnRbDriver* d, const char* name, long fallback, long min, long max, char* tried = nullptr,
             size_t capacity = 0) {
    const char* v = env_text(d, name, tried, capacity);
    if (v == nullptr || v[0] == '\0') return fallback;
    char* end = nullptr;
    // strtol sets errno on overflow but never clears it, so an old error would make a good value
    // look bad.
    errno = 0;
    const long n = std::strtol(v, &end, 10);
    if (errno != 0 || *end != '\0' || n < min || n > max) return fallback;
    return n;
}

// Looser than env_int: atoi stops at the first non-digit, so "3x" counts as 3. Unset, non-numeric,
// zero and negative values all give 0, which leaves the feature off.
uint32_t env_count(const TarnRbDriver* d, const char* name) {
    const char* v = env_text(d, name, nullptr, 0);
    if (v == nullptr) return 0;
    const int n = std::atoi(v);
    return n > 0 ? static_cast<uint32_t>(n) : 0u;
}

// The prediction depth used when no valid PREDICTION variable is set. A host value of 2 or more is
// taken as it is; otherwise it is the input delay plus 4, kept within 6..16: a delay of 1 gives 6,
// 3 gives 7, 14 gives 16.
int derived_prediction(const TarnRbDriver* d) {
    if (d->cfg.prediction != nullptr && *d->cfg.prediction >= 2) return *d->cfg.prediction;
    if (d->cfg.input_delay == nullptr) return 6;
    const int p = input_delay(d) + 4;
    return p < 6 ? 6 : (p > 16 ? 16 : p);
}

// Needs the config already copied in, for the prefix and the host's pointers, and a freshly reset
// block, because flags such as lockstep_pinned are only ever switched on here. The core and the
// scheduler binding are then built from the results.
void read_tunables(TarnRbDriver* d) {
    Tunables& t = d->tun;
    t.prediction = static_cast<int>(env_int(d, "PREDICTION", derived_prediction(d), 1, 32));
    t.snap_interval = static_cast<uint32_t>(env_int(d, "SNAP_INTERVAL", 1, 1, 16));
    t.episode_timeout_ms = static_cast<uint32_t>(env_int(d, "EPISODE_TIMEOUT_MS", 2000, 100, 30000));
    t.lockstep_ticks = static_cast<uint32_t>(env_int(d, "LOCKSTEP_TICKS", 60, 0, 600));
    const char* lockstep = env_text(d, "LOCKSTEP", nullptr, 0);
    // Any non-empty value that does not begin with 0 pins lockstep.
    if (lockstep != nullptr && lockstep[0] != '\0' && lockstep[0] != '0') {
        t.lockstep_pinned = true;
        t.lockstep_reason = "environment";
    }
    t.tip_runway = static_cast<uint32_t>(env_int(d, "TIP_RUNWAY", 12, 0, 32));
    t.force_fork = env_count(d, "FORCE_FORK");
    t.force_mispredict = env_count(d, "FORCE_MISPREDICT");
    t.force_boot_fork = env_int(d, "FORCE_BOOT_FORK", 0, 0, 1) != 0;
    t.force_mod_mismatch = env_int(d, "FORCE_MOD_MISMATCH", 0, 0, 1) != 0;
    // Presence is what counts: a variable that is set but empty still forces an empty modset text.
    if (const char* text = env_text(d, "FORCE_MODSET", nullptr, 0)) {
        t.force_modset = true;
        std::snprintf(t.force_modset_text, sizeof t.force_modset_text, "%s", text);
    }
    // The name buffer records which spelling of the variable was looked up last, prefixed or
    // default, so it can be quoted later.
    t.allow_boot_fork =
        env_int(d, "ALLOW_BOOT_FORK", 0, 0, 1, t.allow_boot_fork_name, sizeof t.allow_boot_fork_name) != 0;
    t.allow_mod_mismatch =
        env_int(d, "ALLOW_MOD_MISMATCH", 0, 0, 1, t.allow_mod_mismatch_name, sizeof t.allow_mod_mismatch_name) != 0;
    // Comes after the environment check, so an observer's reason replaces "environment". It is
    // decided once per start; a later change of local slot does not unpin it.
    if (observer(d)) {
        t.lockstep_pinned = true;
        t.lockstep_reason = "observer";
    }
    if (t.lockstep_pinned) log_raw(d, "rbe: LOCKSTEP pinned on — remote input is never predicted (%s)\n", t.lockstep_reason);
    if (t.force_fork > 0) log_raw(d, "rbe: FORCE FORK every %d baseline exchange (validation only)\n", t.force_fork);
    if (t.force_mispredict > 0)
        log_raw(d, "rbe: FORCE MISPREDICT every %d remote row (validation only)\n", t.force_mispredict);
}

// Core hooks.
int hook_save(void* user, uint32_t tick) {
    // The core hands back the driver as `user`, as set in create_core; the host's callbacks expect
    // their own user pointer instead, so each hook swaps one for the other.
    auto* d = static_cast<TarnRbDriver*>(user);
    return d->cb.snap_save(d->cb.user, tick);
}
int hook_load(void* user, uint32_t tick) {
    auto* d = static_cast<TarnRbDriver*>(user);
    return d->cb.snap_load(d->cb.user, tick);
}
int hook_advance(void* user, uint32_t tick) { return replay_one(static_cast<TarnRbDriver*>(user), tick, true) ? 1 : 0; }
// Index 0 is the master digest and 1 to 3 pick one of the parts. parts[0] is never returned, and
// any other index gives 0.
uint32_t hook_digest(void* user, int32_t index) {
    auto* d = static_cast<TarnRbDriver*>(user);
    if (index == 0) return d->cb.digest_master(d->cb.user);
    uint32_t parts[4] = {};
    d->cb.digest_parts(d->cb.user, parts);
    return index >= 1 && index <= 3 ? parts[index] : 0;
}
// Succeeds only when each expected peer's tracker confirms through the tick, and stops at the
// first that does not. With no expected peers there is nothing to wait for and it returns 1.
int hook_confirm_through(void* user, uint32_t tick) {
    auto* d = static_cast<TarnRbDriver*>(user);
    const uint32_t e = expected(d);
    for (int p = 0; p < kMaxSlots; ++p)
        if (((e >> p) & 1u) != 0 && !tarn_hc_confirm_through(&d->hc[p], tick)) return 0;
    return 1;
}
int hook_row(void* user, int32_t slot, uint32_t tick, TarnRbFrame* out) {
    return get_input_row(static_cast<TarnRbDriver*>(user), slot, tick, out) ? 1 : 0;
}

// Gates lent to the scheduler.
uint32_t gate_now(void* user) { return now(static_cast<TarnRbDriver*>(user)); }
uint32_t gate_rtt(void* user) { return static_cast<TarnRbDriver*>(user)->rtt_ms; }
// Tip hold is left out because the scheduler asks about it through its own gate;
// tarn_rb_driver_episode_active, by contrast, counts every stage but idle.
bool gate_episode_active(void* user) {
    const int s = static_cast<TarnRbDriver*>(user)->stage;
    return s == kSealing || s == kReplaying || s == kVerifying;
}
bool gate_tip_holding(void* user) { return static_cast<TarnRbDriver*>(user)->stage == kTipHold; }
bool gate_lockstep(void* user) { return lockstep_no_invent(static_cast<TarnRbDriver*>(user)); }
// Only meaningful while gate_lockstep is true, since the cooldown tag is simply what remains once
// hold and pin are ruled out. A hold is named first even when lockstep is pinned too.
const char* gate_lockstep_tag(void* user) {
    const auto* d = static_cast<TarnRbDriver*>(user);
    if (d->hold_set) return "session_hold";
    return d->tun.lockstep_pinned ? "lockstep_pinned" : "desync_cooldown";
}
bool gate_hold(void* user, uint32_t sim, uint32_t, const char** tag) {
    return pre_admit_hold(static_cast<TarnRbDriver*>(user), sim, tag);
}
uint32_t gate_episodes(void* user) { return static_cast<TarnRbDriver*>(user)->count.episodes; }
uint64_t gate_replayed(void* user) { return static_cast<TarnRbDriver*>(user)->count.replayed; }

// Pairs the host's resim_begin with one resim_end. The flag is cleared before the callback, so a
// nested call does not end the replay twice.
void end_replay(TarnRbDriver* d) {
    if (d->in_resim) {
        d->in_resim = false;
        d->cb.resim_end(d->cb.user);
    }
}

// Undoes a start, in order: the host's replay is closed while its callbacks are still installed,
// then the core goes, then the scheduler is unbound. It must run before the block is reset or
// freed, because the core and the scheduler gates hold pointers into it.
void tear_down(TarnRbDriver* d) {
    if (d->started) end_replay(d);
    tarn_rb_destroy(d->core);
    d->core = nullptr;
    if (d->started) tarn_sched_bind(nullptr);
}

// Returns the block to its initial state but keeps what the host may set before a start: build,
// content and the modset text, flag and callbacks. These are copied out first because the
// destructor and memset wipe them. Any core must already be destroyed, or its pointer is lost.
void reset_block(TarnRbDriver* d) {
    const Identity id = d->id;
    const Modset modset = d->modset;
    d->~TarnRbDriver();
    std::memset(static_cast<void*>(d), 0, sizeof *d);
    new (d) TarnRbDriver();
    d->id = Identity{};
    d->id.build = id.build;
    d->id.content = id.content;
    d->modset = Modset{};
    std::memcpy(d->modset.text, modset.text, sizeof d->modset.text);
    d->modset.configured = modset.configured;
    d->modset.accept = modset.accept;
    d->modset.apply = modset.apply;
    // Zero would name a real slot or tick, so these fields need explicit "none" values after the
    // wipe.
    d->forced_slot = -1;
    d->missing_slot = -1;
    d->diverged_at = TARN_RB_NOT_DIVERGED;
    for (Pending& p : d->pending) p = Pending{0, -1};
}

// Returns the name of the first required callback that is null, or null when none is missing.
// run_tick is excused for incremental replay, and log_sink is not listed because emit falls back
// to stderr.
const char* first_missing(const TarnRbDriverCallbacks& c, int shape) {
    struct Slot {
        bool present;
        const char* name;
    };
    const Slot slots[] = {
        {c.snap_save != nullptr, "snap_save"},
        {c.snap_load != nullptr, "snap_load"},
        {c.snap_has != nullptr, "snap_has"},
        {c.snap_oldest != nullptr, "snap_oldest"},
        {c.snap_drop_after != nullptr, "snap_drop_after"},
        {c.publish != nullptr, "publish"},
        {shape == TARN_RB_REPLAY_INCREMENTAL || c.run_tick != nullptr, "run_tick (required by TARN_RB_REPLAY_INLINE)"},
        {c.resim_begin != nullptr, "resim_begin"},
        {c.resim_end != nullptr, "resim_end"},
        {c.digest_master != nullptr, "digest_master"},
        {c.digest_parts != nullptr, "digest_parts"},
        {c.decode_sample != nullptr, "decode_sample"},
        {c.neutral_row != nullptr, "neutral_row"},
        {c.request_return_to_lobby != nullptr, "request_return_to_lobby"},
        {c.now_ms != nullptr, "now_ms"},
    };
    for (const Slot& s : slots)
        if (!s.present) return s.name;
    return nullptr;
}

// The core gets the slot, delay and count as plain values taken now, while the scheduler gets the
// host's pointers, so a change after the start reaches the scheduler's bindings but not this
// config.
bool create_core(TarnRbDriver* d) {
    TarnRbConfig rc{};
    rc.local_slot = local_slot(d);
    rc.input_delay = input_delay(d);
    rc.seal_length = 0;
    rc.slot_count = slot_count(d);
    rc.tip_runway = static_cast<int32_t>(d->tun.tip_runway);
    rc.tip_seal_slack = 0;
    // Never below 16: a runway of 12 gives 16, a runway of 20 gives 20.
    rc.light_tip_max_depth = static_cast<int32_t>(d->tun.tip_runway > 16 ? d->tun.tip_runway : 16);
    rc.expected_mask = static_cast<int32_t>(d->cfg.expected_mask);
    TarnRbVtable vt{};
    vt.user = d;
    vt.save_state = &hook_save;
    vt.load_state = &hook_load;
    vt.advance = &hook_advance;
    vt.state_digest = &hook_digest;
    vt.hash_confirm_through = &hook_confirm_through;
    vt.get_input_row = &hook_row;
    d->core = tarn_rb_create(&rc, &vt);
    return d->core != nullptr;
}

// Gives each slot a neutral row, used both as the history's neutral entry and as the real row for
// tick 0. Tick 0 is therefore present and not invented, and nothing has to be predicted for it.
// The confirm trackers are cleared for all slots, in use or not.
void seed_history(TarnRbDriver* d) {
    const int n = slot_count(d);
    tarn_ih_reset(&d->history, n);
    for (TarnHashConfirm& hc : d->hc) {
        std::memset(&hc, 0, sizeof hc);
        tarn_hc_reset(&hc);
    }
    for (int s = 0; s < n; ++s) {
        TarnRbFrame row{};
        d->cb.neutral_row(d->cb.user, s, &row);
        row.tick = 0;
        row.present = 1;
        row.invented = 0;
        tarn_ih_set_neutral(&d->history, s, &row);
        tarn_ih_put(&d->history, s, &row);
    }
}

void bind_scheduler(TarnRbDriver* d) {
    // Copied into the driver because the scheduler is given addresses, which must stay valid for
    // as long as the binding lasts.
    d->prediction_value = d->tun.prediction;
    d->delay_floor_raise = 1;
    TarnSchedGates g{};
    g.session = d->cfg.session;
    g.input_delay = d->cfg.input_delay;
    g.prediction = &d->prediction_value;
    g.local_slot = d->cfg.local_slot;
    g.raised_delay_floor = d->cfg.raised_delay_floor;
    g.delay_floor_raise = &d->delay_floor_raise;
    g.user = d;
    g.now_ms = &gate_now;
    g.rtt_ms = &gate_rtt;
    g.episode_active = &gate_episode_active;
    g.tip_holding = &gate_tip_holding;
    g.lockstep_no_invent = &gate_lockstep;
    g.lockstep_tag = &gate_lockstep_tag;
    // The same test serves both gates, so pinned lockstep, a session hold and the desync cooldown
    // all count as a desync hold too.
    g.desync_hold = &gate_lockstep;
    g.pre_admit_hold = &gate_hold;
    g.episode_count = &gate_episodes;
    g.replay_ticks = &gate_replayed;
    tarn_sched_bind(&g);
}

}  // namespace

extern "C" {

// The memory comes from calloc and the object is built in place, so it must be released through
// tarn_rb_driver_destroy, which pairs the destructor with free. reset_block then sets the fields
// whose starting value is not zero. Returns null when memory runs out.
TarnRbDriver* tarn_rb_driver_create(void) {
    void* block = std::calloc(1, sizeof(TarnRbDriver));
    if (block == nullptr) return nullptr;
    auto* d = new (block) TarnRbDriver();
    reset_block(d);
    return d;
}

void tarn_rb_driver_destroy(TarnRbDriver* d) {
    if (d == nullptr) return;
    tear_down(d);
    d->~TarnRbDriver();
    std::free(d);
}

void tarn_rb_driver_set_identity(TarnRbDriver* d, uint32_t build, uint32_t content) {
    if (d == nullptr) return;
    d->id.build = build;
    d->id.content = content;
}

// A null text marks the modset as not configured and stores an empty string, though the two
// callbacks are stored either way. Text longer than the buffer is cut.
void tarn_rb_driver_set_modset(TarnRbDriver* d, const char* text, TarnRbModsetAccept accept, TarnRbModsetApply apply) {
    if (d == nullptr) return;
    d->modset.configured = text != nullptr;
    std::snprintf(d->modset.text, sizeof d->modset.text, "%s", text != nullptr ? text : "");
    d->modset.accept = accept;
    d->modset.apply = apply;
}

// Returns 1 once running and 0 when refused. A running driver is torn down first, so even a
// refused restart ends the old run. Identity and modset survive; a hold set earlier does not.
int tarn_rb_driver_start(TarnRbDriver* d, const TarnRbDriverConfig* config, const TarnRbDriverCallbacks* callbacks) {
    if (d == nullptr) return 0;
    tear_down(d);
    reset_block(d);
    if (config == nullptr || callbacks == nullptr) {
        // Written straight to stderr because no config or log sink has been installed yet.
        std::fprintf(stderr, "tarn_rb: driver start with no %s — refused\n", config == nullptr ? "config" : "host");
        return 0;
    }
    // A shallow copy: the slot, delay and session pointers inside still belong to the host and are
    // read throughout the run, so they must outlive it.
    d->cfg = *config;
    d->cb = *callbacks;
    if (const char* missing = first_missing(d->cb, d->cfg.replay_shape)) {
        log_line(d, "RB start refused — host callback %s is missing. A driver with a hole in its host would run a "
                    "rollback path that cannot work, with no error.\n",
                 missing);
        // Cleared only after the message, which still goes through the host's own sink.
        d->cb = TarnRbDriverCallbacks{};
        return 0;
    }
    if (d->cfg.session == nullptr) {
        log_line(d, "RB start with no session binding — cfg.session is NULL, so there is no wire to run an episode "
                    "over.\n");
        return 0;
    }
    read_tunables(d);
    if (!create_core(d)) {
        log_line(d, "RB start refused — rollback session rejected slot=%u slots=%u\n",
                 static_cast<unsigned>(d->cfg.local_slot != nullptr ? *d->cfg.local_slot : 0),
                 static_cast<unsigned>(slot_count(d)));
        return 0;
    }
    seed_history(d);
    bind_scheduler(d);
    // Passes -1 when there is not exactly one expected peer.
    tarn_session_set_rb_peer_slot(session(d), single_peer(d));
    // Set only after the scheduler is bound, since tear_down uses it to decide whether there is a
    // binding to release.
    d->started = true;
    d->sim = 0;
    d->stage = kIdle;
    d->stage_ms = now(d);
    const uint32_t depth = d->cfg.snapshot_depth;
    // The reach is depth times interval: 64 snapshots taken every 2 ticks cover 128 ticks.
    log_line(d, "ROLLBACK start slot=%d slots=%d D=%d P=%d snap_interval=%u snap_depth=%u (reach %u ticks) "
                "tip_runway=%u\n",
             local_slot(d), slot_count(d), input_delay(d), d->tun.prediction, d->tun.snap_interval, depth,
             depth * d->tun.snap_interval, d->tun.tip_runway);
    if (d->cfg.replay_shape == TARN_RB_REPLAY_INCREMENTAL)
        log_line(d, "RB replay shape: incremental (one replayed tick per host iteration)\n");
    return 1;
}

// Stops the run but keeps the block, config, callbacks and tunables, so queries still work and the
// driver can be started again. The hold and diverged_at are also left as they were until the next
// start resets them.
void tarn_rb_driver_shutdown(TarnRbDriver* d) {
    if (d == nullptr) return;
    tear_down(d);
    d->stage = kIdle;
    d->started = false;
    d->sim = 0;
    d->last_result = 0;
    d->ep = Episode{};
    d->count.episodes = 0;
    d->count.desyncs = 0;
    d->count.replayed = 0;
    d->fork.seen = false;
    d->stall_tag = nullptr;
}

// Replaces any earlier hold. Prediction stops at once through lockstep_no_invent, not just when
// the sim reaches the tick.
void tarn_rb_driver_set_hold(TarnRbDriver* d, uint32_t tick) {
    if (d == nullptr) return;
    d->hold_tick = tick;
    d->hold_set = true;
    d->hold_logged = false;
    log_line(d, "RB hold set at %u (sim %u)\n", tick, d->sim);
}

void tarn_rb_driver_clear_hold(TarnRbDriver* d) {
    if (d == nullptr) return;
    d->hold_set = false;
    d->hold_logged = false;
    log_line(d, "RB hold released at %u\n", d->sim);
}

// Settled means the sim has reached the hold tick, no episode or tip hold is running, and no
// expected peer has an invented row left in the history window, so no guessed input there still
// awaits correction.
int tarn_rb_driver_hold_settled(const TarnRbDriver* d) {
    if (d == nullptr || !d->hold_set || d->sim < d->hold_tick || d->stage != kIdle) return 0;
    const uint32_t e = expected(d);
    // Looks back at most kHistory ticks; the test keeps the unsigned subtraction from wrapping
    // early in a run.
    const uint32_t from = d->sim > kHistory ? d->sim - kHistory : 0;
    for (int s = 0; s < slot_count(d); ++s) {
        if (((e >> s) & 1u) == 0) continue;
        for (uint32_t t = from; t < d->sim; ++t) {
            TarnRbFrame row{};
            // Only a row that is present and invented blocks the hold; a tick with no row does
            // not.
            if (tarn_ih_get(&d->history, s, t, &row) && row.present && row.invented) return 0;
        }
    }
    return 1;
}

void tarn_rb_driver_debug_state(const TarnRbDriver* d, char* buffer, int size) {
    if (buffer == nullptr || size <= 0) return;
    if (d == nullptr) {
        std::snprintf(buffer, static_cast<size_t>(size), "no driver");
        return;
    }
    const uint32_t e = expected(d);
    // snprintf returns the length it wanted to write, so a value of size - 1 or more means the
    // buffer is full and the peer loop is skipped. The unsigned age stays right when the
    // millisecond clock wraps.
    int used = std::snprintf(buffer, static_cast<size_t>(size),
                             "stage=%s epoch=%u span=%u..%u sim=%u age_ms=%u seal=%d answered=%x posts=%x commits=%x "
                             "expect=%x deferred=%d",
                             stage_word(d->stage), d->ep.epoch, d->ep.load, d->ep.target, d->sim, now(d) - d->stage_ms,
                             tarn_rb_all_peer_seal_rows_complete(d->core), d->rep.begin_ack, d->rep.post_mask,
                             d->rep.commit_mask, e, d->deferred.present ? 1 : 0);
    for (int p = 0; p < kMaxSlots && used > 0 && used < size - 1; ++p) {
        if (((e >> p) & 1u) == 0) continue;
        const uint32_t through = tarn_hc_resolved_through(&d->hc[p]);
        // The first tick still to be confirmed. The flag separates "confirmed through tick 0",
        // where next is 1, from "nothing confirmed yet", where next is 0.
        const uint32_t next = d->hc[p].confirmed ? through + 1 : 0;
        const int n = std::snprintf(buffer + used, static_cast<size_t>(size - used), " hc%d=%u:%d%d", p, through,
                                    tarn_hc_local_digest(&d->hc[p], next, nullptr),
                                    tarn_hc_peer_digest(&d->hc[p], next, nullptr));
        // An entry that does not fit ends the list; snprintf has already cut and terminated the
        // text.
        if (n < 0 || n >= size - used) break;
        used += n;
    }
}

uint32_t tarn_rb_driver_sim_tick(const TarnRbDriver* d) { return d != nullptr ? d->sim : 0; }
uint32_t tarn_rb_driver_episode_count(const TarnRbDriver* d) { return d != nullptr ? d->count.episodes : 0; }
// The invent and promote counts live in the history, which shutdown leaves alone, so they can
// still be read afterwards, while the episode, replay and desync counts then read 0.
uint32_t tarn_rb_driver_invent_count(const TarnRbDriver* d) { return d != nullptr ? d->history.invent_count : 0; }
uint32_t tarn_rb_driver_promote_count(const TarnRbDriver* d) { return d != nullptr ? d->history.promote_count : 0; }
uint64_t tarn_rb_driver_resim_ticks(const TarnRbDriver* d) { return d != nullptr ? d->count.replayed : 0; }
uint32_t tarn_rb_driver_desync_count(const TarnRbDriver* d) { return d != nullptr ? d->count.desyncs : 0; }
uint32_t tarn_rb_driver_rtt_estimate_ms(const TarnRbDriver* d) { return d != nullptr ? d->rtt_ms : 0; }
uint32_t tarn_rb_driver_confirmed_through(const TarnRbDriver* d) {
    return d != nullptr ? tarn_rb_resolved_through(d->core) : 0;
}
// Ticks simulated but not yet confirmed: sim 120 with 112 confirmed gives 8. It gives 0 rather
// than wrapping when the confirmed tick is level with or ahead of the sim.
uint32_t tarn_rb_driver_confirmed_remaining(const TarnRbDriver* d) {
    if (d == nullptr) return 0;
    const uint32_t through = tarn_rb_resolved_through(d->core);
    return d->sim > through ? d->sim - through : 0;
}
int tarn_rb_driver_episode_active(const TarnRbDriver* d) { return d != nullptr && d->stage != kIdle ? 1 : 0; }
int tarn_rb_driver_in_resim(const TarnRbDriver* d) { return d != nullptr && d->in_resim ? 1 : 0; }
const char* tarn_rb_driver_stall_tag(const TarnRbDriver* d) { return d != nullptr ? d->stall_tag : nullptr; }
const char* tarn_rb_driver_refusal(const TarnRbDriver* d) { return d != nullptr ? d->refusal : nullptr; }

// Returns 0 and leaves the outputs untouched until a fork has been seen in this run; shutdown
// clears that flag. Either output may be null, and a fork without a kind reads "?".
int tarn_rb_driver_last_fork(const TarnRbDriver* d, uint32_t* tick, const char** kind) {
    if (d == nullptr || !d->fork.seen) return 0;
    if (tick != nullptr) *tick = d->fork.tick;
    if (kind != nullptr) *kind = d->fork.kind != nullptr ? d->fork.kind : "?";
    return 1;
}

int tarn_rb_driver_fork_digests(const TarnRbDriver* d, uint32_t* local, uint32_t* peer) {
    if (d == nullptr || !d->fork.seen) return 0;
    if (local != nullptr) *local = d->fork.local;
    if (peer != nullptr) *peer = d->fork.peer;
    return 1;
}

// A null driver gives the same sentinel as a run with no divergence, because 0 would read as a
// real tick.
uint32_t tarn_rb_driver_diverged_at(const TarnRbDriver* d) {
    return d != nullptr ? d->diverged_at : TARN_RB_NOT_DIVERGED;
}

}  // extern "C"
