// The link simulator's queue: 256 fixed entries scanned linearly; xorshift32 (13, 17, 5) draws
// the losses and the jitter, so one seed repeats its drops and its order.
#include "netcode/tarn_netsim.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Delays, reorders and drops datagrams on the receiving side to imitate a poor link. The caller
// offers each one to hold, which loses it, queues it with a due time or declines it, and then
// polls due, which hands back the earliest one that is ripe. Time comes in as an argument, so all
// calls on one simulator must use the same clock. Settings come from the environment or from the
// caller, and counters are kept for the reports on stderr.
constexpr uint64_t kReportEveryMs = 10000;

// An entry is free when in_use is 0; its bytes and length are left behind and mean nothing then.
struct Entry {
    uint8_t data[TARN_NETSIM_MAX_DATAGRAM];
    uint64_t length;
    uint64_t due_ms;
    TarnSockAddr from;
    int in_use;
};

}  // namespace

// held, overflow and dropped are running totals, queued is the number waiting now and peak the
// most that ever waited. random_state must not be 0.
struct TarnNetSim {
    Entry queue[TARN_NETSIM_QUEUE];
    TarnNetSimSettings settings;
    uint32_t random_state;
    uint64_t next_report_ms;
    uint64_t held;
    uint64_t overflow;
    uint64_t dropped;
    uint32_t queued;
    uint32_t peak;
};

namespace {

// Shifts and xors turn 0 into 0 for good, which is why a zero seed is replaced before it gets
// here. A state of 1 becomes 270369.
uint32_t draw(TarnNetSim* sim) {
    uint32_t x = sim->random_state;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    sim->random_state = x;
    return x;
}

// The queue figure printed is the peak, not the current fill.
void log_engaged(const TarnNetSim* sim) {
    std::fprintf(stderr,
                 "tarn: *** LINK SIMULATOR ENGAGED *** +%ums recv delay, +/-%ums jitter, %u%% loss (this side only; "
                 "peer adds its own). held=%llu dropped=%llu overflow=%llu queue=%u/%u\n",
                 sim->settings.latency_ms, sim->settings.jitter_ms, sim->settings.loss_pct,
                 static_cast<unsigned long long>(sim->held), static_cast<unsigned long long>(sim->dropped),
                 static_cast<unsigned long long>(sim->overflow), sim->peak, TARN_NETSIM_QUEUE);
}

// A setting counts when it is non-empty and begins with decimal digits; larger than 32 bits reads
// as the largest value, so that every ceiling still applies.
bool read_setting(const char* name, uint32_t* out) {
    // On false, out is left as it was, so a caller's zero stays in place. "12ms" reads as 12,
    // while "-5" and " 7" are refused.
    const char* text = std::getenv(name);
    if (text == nullptr || text[0] < '0' || text[0] > '9') return false;
    uint64_t value = 0;
    for (const char* p = text; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + static_cast<uint64_t>(*p - '0');
        // Capping after each digit keeps the 64-bit sum from overflowing, however long the text
        // is.
        if (value > 0xFFFFFFFFu) value = 0xFFFFFFFFu;
    }
    *out = static_cast<uint32_t>(value);
    return true;
}

}  // namespace

extern "C" {

int tarn_netsim_settings_from_env(TarnNetSimSettings* out) {
    if (out == nullptr) return 0;
    *out = TarnNetSimSettings{};
    bool has_latency = read_setting("TARN_SIM_LATENCY_MS", &out->latency_ms);
    bool has_loss = read_setting("TARN_SIM_LOSS_PCT", &out->loss_pct);
    if (!has_latency && !has_loss) return 0;
    // Jitter and seed cannot engage the simulator by themselves; a latency or a loss above zero is
    // needed.
    if (out->latency_ms == 0 && out->loss_pct == 0) return 0;
    if (out->loss_pct > TARN_NETSIM_MAX_LOSS_PCT) {
        std::fprintf(stderr,
                     "tarn: TARN_SIM_LOSS_PCT=%u clamped to 90 — above that the handshakes never complete and the "
                     "run measures nothing\n",
                     out->loss_pct);
        out->loss_pct = TARN_NETSIM_MAX_LOSS_PCT;
    }
    // Unlike too high a loss, too long a latency is refused rather than clamped. The record keeps
    // the values read so far, so callers must go by the return value.
    if (out->latency_ms > TARN_NETSIM_MAX_LATENCY_MS) {
        std::fprintf(stderr,
                     "tarn: TARN_SIM_LATENCY_MS=%u exceeds the %u ms ceiling — refusing to engage (a hold that long "
                     "is indistinguishable from a hung link)\n",
                     out->latency_ms, TARN_NETSIM_MAX_LATENCY_MS);
        return 0;
    }
    read_setting("TARN_SIM_JITTER_MS", &out->jitter_ms);
    // Keeps latency minus jitter from going below zero. With loss alone, the latency is 0 and so
    // the jitter becomes 0 too.
    if (out->jitter_ms > out->latency_ms) {
        std::fprintf(stderr,
                     "tarn: TARN_SIM_JITTER_MS=%u clamped to the %u ms latency (a wider spread would need negative "
                     "delay)\n",
                     out->jitter_ms, out->latency_ms);
        out->jitter_ms = out->latency_ms;
    }
    if (!read_setting("TARN_SIM_SEED", &out->seed) || out->seed == 0) out->seed = TARN_NETSIM_DEFAULT_SEED;
    return 1;
}

// Null also means that no simulation was asked for. The other functions accept null, and hold then
// returns 0 for every datagram.
TarnNetSim* tarn_netsim_create(void) {
    TarnNetSimSettings settings;
    if (!tarn_netsim_settings_from_env(&settings)) return nullptr;
    return tarn_netsim_create_with(&settings, tarn_os_monotonic_ms());
}

// Takes the settings as given, without the limits applied to the environment; only a zero seed is
// replaced. The zeroed allocation marks every queue entry free.
TarnNetSim* tarn_netsim_create_with(const TarnNetSimSettings* settings, uint64_t now_ms) {
    if (settings == nullptr) return nullptr;
    auto* sim = static_cast<TarnNetSim*>(std::calloc(1, sizeof(TarnNetSim)));
    if (sim == nullptr) return nullptr;
    sim->settings = *settings;
    if (sim->settings.seed == 0) sim->settings.seed = TARN_NETSIM_DEFAULT_SEED;
    sim->random_state = sim->settings.seed;
    log_engaged(sim);
    sim->next_report_ms = now_ms + kReportEveryMs;
    return sim;
}

// Datagrams still waiting are discarded with the record.
void tarn_netsim_destroy(TarnNetSim* sim) {
    if (sim == nullptr) return;
    std::fprintf(stderr, "tarn: link simulator released — held=%llu dropped=%llu overflow=%llu peak queue=%u\n",
                 static_cast<unsigned long long>(sim->held), static_cast<unsigned long long>(sim->dropped),
                 static_cast<unsigned long long>(sim->overflow), sim->peak);
    std::free(sim);
}

// Returns 1 when the datagram is taken, whether queued or lost, and 0 when the caller still has it
// to deliver.
int tarn_netsim_hold(TarnNetSim* sim, const void* data, size_t length, const TarnSockAddr* from, uint64_t now_ms) {
    if (sim == nullptr || data == nullptr || length < 1 || length > TARN_NETSIM_MAX_DATAGRAM) return 0;
    // A loss of 10 drops draws whose remainder is 0 to 9. With no loss configured nothing is
    // drawn, so the same seed then yields a different jitter sequence.
    if (sim->settings.loss_pct > 0 && draw(sim) % 100 < sim->settings.loss_pct) {
        ++sim->dropped;
        return 1;
    }
    Entry* free_entry = nullptr;
    for (Entry& e : sim->queue) {
        if (!e.in_use) {
            free_entry = &e;
            break;
        }
    }
    if (free_entry == nullptr) {
        ++sim->overflow;
        std::fprintf(stderr,
                     "tarn: LINK SIMULATOR OVERFLOW — hold queue full at %u, delivering undelayed (total %llu). "
                     "Timings in this run are NOT the configured ones.\n",
                     TARN_NETSIM_QUEUE, static_cast<unsigned long long>(sim->overflow));
        return 0;
    }
    int64_t delay = sim->settings.latency_ms;
    uint32_t jitter = sim->settings.jitter_ms;
    // A jitter of 20 takes the draw modulo 41 and subtracts 20, giving -20 to 20; at a latency of
    // 100 the delay is 80 to 120.
    if (jitter > 0) delay += static_cast<int64_t>(draw(sim) % (2 * jitter + 1)) - jitter;
    std::memcpy(free_entry->data, data, length);
    free_entry->length = length;
    // The floor at 0 matters for settings passed in directly, where the jitter may exceed the
    // latency.
    free_entry->due_ms = now_ms + static_cast<uint64_t>(delay < 0 ? 0 : delay);
    if (from != nullptr)
        free_entry->from = *from;
    else
        std::memset(&free_entry->from, 0, sizeof free_entry->from);
    free_entry->in_use = 1;
    ++sim->held;
    if (++sim->queued > sim->peak) sim->peak = sim->queued;
    return 1;
}

// Hands out one datagram per call, so several ripe ones take several calls.
int tarn_netsim_due(TarnNetSim* sim, void* buffer, size_t capacity, TarnSockAddr* from, uint64_t now_ms) {
    if (sim == nullptr) return 0;
    Entry* next = nullptr;
    for (Entry& e : sim->queue) {
        // Orders by due time, not arrival: one held at 0 for 120 ms comes after one held at 10 for
        // 80 ms. On equal times the lower queue index wins.
        if (e.in_use && e.due_ms <= now_ms && (next == nullptr || e.due_ms < next->due_ms)) next = &e;
    }
    if (next == nullptr) return 0;
    // Freed before the size check, so a datagram that does not fit leaves the queue instead of
    // being picked again on each call.
    next->in_use = 0;
    --sim->queued;
    if (buffer == nullptr || next->length > capacity) {
        std::fprintf(stderr,
                     "tarn: link simulator dropping a %u-byte datagram into a %u-byte buffer — this is a caller bug, "
                     "not simulated loss\n",
                     static_cast<unsigned>(next->length), static_cast<unsigned>(capacity));
        return 0;
    }
    std::memcpy(buffer, next->data, next->length);
    if (from != nullptr) *from = next->from;
    return static_cast<int>(next->length);
}

void tarn_netsim_heartbeat(TarnNetSim* sim, uint64_t now_ms) {
    if (sim == nullptr || now_ms < sim->next_report_ms) return;
    log_engaged(sim);
    // Counted from now rather than from the missed deadline, so a long pause gives one report, not
    // a burst.
    sim->next_report_ms = now_ms + kReportEveryMs;
}

void tarn_netsim_get_stats(const TarnNetSim* sim, TarnNetSimStats* out) {
    if (out == nullptr) return;
    *out = TarnNetSimStats{};
    // Without a simulator the caller gets all zeros, not stale values.
    if (sim == nullptr) return;
    out->settings = sim->settings;
    out->held = sim->held;
    out->dropped = sim->dropped;
    out->overflow = sim->overflow;
    out->queued = sim->queued;
    out->peak = sim->peak;
}

}  // extern "C"
