// The honest rollback side of tarn_peer: its state is one 64-bit word folded from the rows of each
// tick; snapshots are malloc'd copies of that word in the snapshot ring; digests are FNV-1a of it.
// The driver admits ticks, replays episodes (incremental or inline) and agrees the start. Once
// every tick up to the last has been confirmed with the peer (ticks run on meanwhile), it drains
// with a quiesce and prints one "tick digest <t> <digest>" line per tick, then a summary.
#include "rb_peer.h"

#include "netcode/rbe_snap_ring.h"
#include "netcode/tarn_os.h"
#include "netcode/tarn_rb_driver.h"
#include "netcode/tarn_session.h"
#include "netcode/tarn_session_control.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace tarn_peer {
namespace {

// Used for both the ring's size and the depth told to the driver; the two must agree.
constexpr uint32_t kSnapDepth = 120;

// Takes the bytes lowest first by shifting, so the digest does not depend on the machine's byte
// order: 0x0102 feeds 02, 01, then six zeros.
uint32_t fnv(uint64_t v) {
    uint32_t h = 2166136261u;
    for (int i = 0; i < 8; ++i) h = (h ^ static_cast<uint8_t>(v >> (8 * i))) * 16777619u;
    return h;
}

// Owns the session, driver and ring. Its address is the user pointer of each callback and the
// driver is given addresses of its fields, so it must not move once run() has begun.
struct RbHost {
    Options opt;
    TarnSession* session = nullptr;
    TarnRbDriver* driver = nullptr;
    RbeSnapRing* ring = nullptr;
    // Both sides start from this same word; otherwise their digests would differ from the first
    // tick.
    uint64_t state = 0x9E3779B97F4A7C15ull;
    int slot = 0, slots = 2, delay = 4, prediction = 0;
    uint32_t tick = 0; // the published tick
    TarnRbFrame rows[8] = {};
    int row_count = 0;
    std::vector<uint32_t> digests;
    // Marks the ticks that have run, since a digest of 0 is a possible value and cannot serve as
    // the mark.
    std::vector<uint8_t> have;
    int lobby_calls = 0;
    bool row_log = false; // TARN_PEER_ROW_LOG=1: one stderr line per tick run, with its rows
    bool replaying = false;

    static RbHost* self(void* u) { return static_cast<RbHost*>(u); }

    // Runs the tick last stored by publish, live or replayed alike. Each step is an exclusive-or
    // or a multiplication by an odd number, both reversible in 64 bits, so two states that differ
    // stay different under equal rows and a divergence cannot heal by itself.
    void run_published() {
        for (int s = 0; s < row_count; ++s) {
            // Mixes in tick and slot so that all-zero rows still change the state: tick 3, slot 1
            // adds in 0x300001.
            state ^= (static_cast<uint64_t>(tick) << 20) + static_cast<uint64_t>(s);
            state = (state ^ rows[s].buttons) * 0x100000001B3ull;
            state = (state ^ rows[s].stick) * 0x100000001B3ull;
        }
        // A replay overwrites the digest of its tick, so the last run counts. Ticks past the
        // requested number still run but are not recorded.
        if (tick < digests.size()) {
            digests[tick] = fnv(state);
            have[tick] = 1;
        }
        if (row_log) {
            std::fprintf(stderr, "row run tick=%u %s", tick, replaying ? "replay" : "live");
            for (int s = 0; s < row_count; ++s)
                std::fprintf(stderr, " s%d=%04x%s", s, rows[s].buttons, rows[s].invented ? "i" : "");
            std::fprintf(stderr, " digest=%08x\n", fnv(state));
        }
    }

    // On a failed allocation it returns 0 before touching the outputs.
    static int serialize(void* u, uint32_t, void** data, size_t* size) {
        auto* copy = static_cast<uint64_t*>(std::malloc(sizeof(uint64_t)));
        if (copy == nullptr) return 0;
        *copy = self(u)->state;
        *data = copy;
        *size = sizeof(uint64_t);
        return 1;
    }
    // A snapshot of the wrong size is refused with the state left as it was.
    static int deserialize(void* u, uint32_t, const void* data, size_t size) {
        if (size != sizeof(uint64_t)) return 0;
        std::memcpy(&self(u)->state, data, sizeof(uint64_t));
        return 1;
    }
    RbeSnapCallbacks snap_callbacks() { return RbeSnapCallbacks{this, &serialize, &deserialize}; }

    // The lambdas capture nothing, as plain function pointers require; they reach the host through
    // the user pointer instead.
    TarnRbDriverCallbacks table() {
        TarnRbDriverCallbacks t{};
        t.user = this;
        t.snap_save = [](void* u, uint32_t k) {
            RbeSnapCallbacks c = self(u)->snap_callbacks();
            return rbe_snap_ring_save(self(u)->ring, k, &c);
        };
        t.snap_load = [](void* u, uint32_t k) {
            RbeSnapCallbacks c = self(u)->snap_callbacks();
            const int ok = rbe_snap_ring_load(self(u)->ring, k, &c);
            if (self(u)->row_log) std::fprintf(stderr, "row load tick=%u ok=%d digest=%08x\n", k, ok, fnv(self(u)->state));
            return ok;
        };
        t.snap_has = [](void* u, uint32_t k) { return rbe_snap_ring_has(self(u)->ring, k); };
        // With an empty ring it returns 0 and leaves the output tick unwritten.
        t.snap_oldest = [](void* u, uint32_t* k) {
            if (rbe_snap_ring_count(self(u)->ring) == 0) return 0;
            *k = rbe_snap_ring_oldest_tick(self(u)->ring);
            return 1;
        };
        t.snap_drop_after = [](void* u, uint32_t k) { rbe_snap_ring_drop_after(self(u)->ring, k); };
        // Only stores the tick and its rows; nothing runs until run_tick or step() calls
        // run_published. The rows are copied, so they do not depend on the driver's buffer
        // afterwards, and those past the eighth are dropped.
        t.publish = [](void* u, uint32_t k, const TarnRbFrame* r, int n, int replay) {
            auto* h = self(u);
            h->tick = k;
            h->replaying = replay != 0;
            h->row_count = n < 8 ? n : 8;
            std::memcpy(h->rows, r, sizeof(TarnRbFrame) * static_cast<size_t>(h->row_count));
        };
        // Ignores the tick argument and runs what publish stored, so publish has to come first for
        // each tick.
        t.run_tick = [](void* u, uint32_t) {
            self(u)->run_published();
            return 1;
        };
        t.resim_begin = [](void*) {};
        t.resim_end = [](void*) {};
        t.digest_master = [](void* u) { return fnv(self(u)->state); };
        // The whole word, its low half, its high half, and a constant that does not depend on the
        // state. A mismatch in the second or third value tells which half diverged.
        t.digest_parts = [](void* u, uint32_t* p) {
            const uint64_t s = self(u)->state;
            p[0] = fnv(s);
            p[1] = fnv(s & 0xFFFFFFFFu);
            p[2] = fnv(s >> 32);
            p[3] = fnv(0);
        };
        // Low byte first: bytes 34 05 become 0x0534. A sample shorter than two bytes counts as no
        // buttons, the same as a neutral row. The stick is not written here.
        t.decode_sample = [](void*, int, const TarnInputSample* in, TarnRbFrame* row) {
            row->buttons = in->length >= 2 ? static_cast<uint16_t>(in->data[0] | in->data[1] << 8) : 0;
        };
        t.neutral_row = [](void*, int, TarnRbFrame* row) { row->buttons = 0; };
        // Only counts the request; play() sees the count after the step and winds the run down
        // itself.
        t.request_return_to_lobby = [](void* u) {
            ++self(u)->lobby_calls;
            std::printf("event return_to_lobby\n");
            std::fflush(stdout);
        };
        // Cut to 32 bits, so the value wraps after about 49.7 days of monotonic time.
        t.now_ms = [](void*) { return static_cast<uint32_t>(tarn_os_monotonic_ms()); };
        return t;
    }

    // Depends on nothing but seed, slot and tick, so asking again for a tick yields the same
    // bytes.
    static void sample(uint32_t k, TarnInputSample* out, void* user) {
        out->length = 2;
        sample_bytes(static_cast<RbHost*>(user)->opt, k, out->data);
    }

    // The driver goes first, because it was given the session's address and its callbacks use the
    // ring.
    ~RbHost() {
        tarn_rb_driver_destroy(driver);
        tarn_session_destroy(session);
        rbe_snap_ring_destroy(ring);
    }
    int run();
    int play();
    bool step(); // one host iteration; true when a tick ran
    void report(bool finished);
};

// Pumps before polling, so input that has just arrived can count towards admission. With no tick
// admitted it waits for traffic instead of spinning.
bool RbHost::step() {
    tarn_session_pump(session);
    const int r = tarn_rb_driver_poll_admit(driver);
    if (r == TARN_RB_POLL_NONE) {
        tarn_session_wait_recv(session, 1);
        return false;
    }
    // The state must advance before finish_frame, so that a snapshot or digest taken there
    // includes this tick.
    run_published();
    tarn_rb_driver_finish_frame(driver);
    return true;
}

// Prints ticks below both the requested count and the sim tick: 600 requested with the sim at 640
// gives 0 to 599, with the sim at 200 gives 0 to 199.
void RbHost::report(bool finished) {
    const uint32_t sim = tarn_rb_driver_sim_tick(driver);
    for (uint32_t t = 0; t < opt.ticks && t < sim; ++t)
        if (have[t]) std::printf("tick digest %u %08x\n", t, digests[t]);
    const char* refusal = tarn_rb_driver_refusal(driver);
    std::printf("summary finished=%d sim=%u confirmed_through=%u episodes=%u resim_ticks=%llu desyncs=%u quiesce=%d "
                "refusal=%s diverged_at=%d lobby_calls=%d invented=%u\n",
                finished ? 1 : 0, sim, tarn_rb_driver_confirmed_through(driver), tarn_rb_driver_episode_count(driver),
                static_cast<unsigned long long>(tarn_rb_driver_resim_ticks(driver)), tarn_rb_driver_desync_count(driver),
                tarn_rb_driver_quiesce_state(driver), refusal != nullptr ? refusal : "none",
                static_cast<int>(tarn_rb_driver_diverged_at(driver)), lobby_calls, tarn_rb_driver_invent_count(driver));
    std::fflush(stdout);
}

// Returns 2 when setup fails, otherwise the result of play().
int RbHost::run() {
    slot = opt.slot;
    delay = opt.delay;
    const char* row_log_env = std::getenv("TARN_PEER_ROW_LOG");
    row_log = row_log_env != nullptr && row_log_env[0] == '1';
    // Sized before the driver starts, since run_published uses this size as its bound.
    digests.assign(opt.ticks, 0);
    have.assign(opt.ticks, 0);
    const TarnSessionConfig c = session_config(opt);
    TarnSessionCallbacks cb{};
    cb.sample = &RbHost::sample;
    cb.deliver = [](uint32_t, const TarnInputSample*, int, void*) {}; // the driver reads the rings itself
    cb.user = this;
    session = tarn_session_create(&c, &cb);
    ring = rbe_snap_ring_create(kSnapDepth);
    driver = tarn_rb_driver_create();
    if (session == nullptr || ring == nullptr || driver == nullptr) return 2;
    if (tarn_session_start_lan(session, opt.bind.c_str(), opt.peer.empty() ? nullptr : opt.peer.c_str()) != 0) {
        std::fprintf(stderr, "tarn_peer: cannot bind %s\n", opt.bind.c_str());
        return 2;
    }
    // The default bind address has port 0, which lets the system choose, so the real port is
    // printed. The flush gets it out at once even when standard output is a pipe.
    std::printf("bound %u\n", tarn_session_local_port(session));
    std::fflush(stdout);
    TarnRbDriverConfig config{};
    // These are addresses of fields, not values, so the fields have to outlive the driver.
    config.session = &session;
    config.local_slot = &slot;
    config.slot_count = &slots;
    config.input_delay = &delay;
    config.prediction = &prediction;
    config.replay_shape = opt.rollback == "incremental" ? TARN_RB_REPLAY_INCREMENTAL : TARN_RB_REPLAY_INLINE;
    config.part_names[0] = "low";
    config.part_names[1] = "high";
    config.part_names[2] = "none";
    config.snapshot_depth = kSnapDepth;
    config.log_prefix = "tarn_peer_rb";
    const TarnRbDriverCallbacks t = table();
    tarn_rb_driver_set_identity(driver, opt.build_id, opt.content_id);
    if (tarn_rb_driver_start(driver, &config, &t) != 1) return 2;
    return play();
}

// Steps until the driver refuses, a quiesce settles or the deadline passes. Only the deadline
// leaves finished false and gives exit code 1; a refusal counts as a finished run.
int RbHost::play() {
    const uint64_t deadline = tarn_os_monotonic_ms() + static_cast<uint64_t>(opt.deadline_s) * 1000u;
    bool running = false, finished = false;
    uint64_t running_at = 0;
    uint64_t refused_at = 0;
    while (tarn_os_monotonic_ms() < deadline) {
        if (!running && tarn_session_is_running(session)) {
            running = true;
            running_at = tarn_os_monotonic_ms();
            std::printf("event running delay=%d\n", tarn_session_committed_delay(session));
            std::fflush(stdout);
        }
        step();
        const uint32_t sim = tarn_rb_driver_sim_tick(driver);
        // After the first lobby request it keeps stepping for a second, so the session is still
        // pumped, and then stops. The continue keeps a refused run out of the quiesce logic below.
        if (lobby_calls > 0) {
            if (refused_at == 0) refused_at = tarn_os_monotonic_ms();
            if (tarn_os_monotonic_ms() - refused_at > 1000) {
                const char* tag = tarn_rb_driver_stall_tag(driver);
                std::printf("event refused sim=%u stall=%s\n", sim, tag != nullptr ? tag : "none");
                finished = true;
                break;
            }
            continue;
        }
        const int q = tarn_rb_driver_quiesce_state(driver);
        if (q == TARN_RB_QUIESCE_NONE) {
            // --quiesce-at asks once an episode is open at or after that tick.
            const bool asked = (opt.quiesce_at != 0 && sim >= opt.quiesce_at && tarn_rb_driver_episode_active(driver)) ||
                               (opt.quiesce_after_ms != 0 && running_at != 0 &&
                                tarn_os_monotonic_ms() - running_at >= opt.quiesce_after_ms);
            // Ticks count from 0, so 600 ticks are done once 599 is confirmed.
            const bool done = tarn_rb_driver_confirmed_through(driver) + 1 >= opt.ticks;
            if (done) tarn_rb_driver_set_hold(driver, sim); // nothing more to play: no row is invented from here
            if (asked || done) tarn_rb_driver_request_quiesce(driver);
        } else if (q != TARN_RB_QUIESCE_REQUESTED) {
            std::printf("event quiesce state=%d sim=%u\n", q, sim);
            finished = true;
            break;
        }
    }
    // Keep answering for a while: the peer may still be asking for digests or markers.
    const uint64_t linger_until = tarn_os_monotonic_ms() + static_cast<uint64_t>(opt.linger_ms);
    while (tarn_os_monotonic_ms() < linger_until && !tarn_session_peer_gone(session, opt.slot == 0 ? 1 : 0)) step();
    // Reported after the linger loop, because its steps can still run or replay ticks and change
    // digests and counters.
    report(finished);
    tarn_session_send_bye(session);
    return finished ? 0 : 1;
}

}  // namespace

int run_rollback(const Options& options) {
    RbHost host;
    host.opt = options;
    return host.run();
}

}  // namespace tarn_peer
