// A stand-in rollback driver for the admission scheduler: gates over plain fields, a clock the
// test moves by hand, crafted session statistics, and stderr captured around a call.
#pragma once

#include "netcode/tarn_sched.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace netcode_test {

struct FakeDriver {
    uint32_t clock = 100000;
    uint32_t rtt = 0;
    bool episode = false;
    bool tiphold = false;
    bool lockstep = false;
    const char* lockstep_text = "lockstep_pinned";
    bool hold = false;
    const char* hold_text = nullptr;
    int delay = 3;
    int prediction = 4;
    int slot = 0;
    int floor_raise = 1;
    TarnSession* session = nullptr;

    static FakeDriver* of(void* user) { return static_cast<FakeDriver*>(user); }

    // Binds with every gate set (rtt included, so a measured 0 is still a measurement).
    void bind(int raised_delay_floor = 0) {
        TarnSchedGates g{};
        g.session = &session;
        g.input_delay = &delay;
        g.prediction = &prediction;
        g.local_slot = &slot;
        g.raised_delay_floor = raised_delay_floor;
        g.delay_floor_raise = &floor_raise;
        g.user = this;
        g.now_ms = [](void* u) { return of(u)->clock; };
        g.rtt_ms = [](void* u) { return of(u)->rtt; };
        g.episode_active = [](void* u) { return of(u)->episode; };
        g.tip_holding = [](void* u) { return of(u)->tiphold; };
        g.lockstep_no_invent = [](void* u) { return of(u)->lockstep; };
        g.lockstep_tag = [](void* u) { return of(u)->lockstep_text; };
        g.desync_hold = [](void* u) { return of(u)->lockstep; };
        g.pre_admit_hold = [](void* u, uint32_t, uint32_t, const char** tag) {
            *tag = of(u)->hold_text;
            return of(u)->hold;
        };
        tarn_sched_bind(&g);
    }
    ~FakeDriver() { tarn_sched_bind(nullptr); }
};

// What the session would report with the remote tip at `tip` while `sim` is next.
inline TarnSessionStats stats_for(uint32_t sim, uint32_t tip) {
    TarnSessionStats s{};
    s.sim_tick = sim;
    s.highest_remote_tick = tip;
    s.remote_lead = tip - sim;
    return s;
}

struct MissAnswer {
    int stall;
    std::string reason;
};

inline MissAnswer miss(int slot, uint32_t sim, uint32_t wire, uint32_t tip, int prediction) {
    const TarnSessionStats st = stats_for(sim, tip);
    const char* reason = nullptr;
    const int r = tarn_sched_on_remote_miss(slot, sim, wire, &st, prediction, &reason);
    return {r, reason != nullptr ? reason : ""};
}

// The first millisecond (from now, stepping 1 ms) at which the miss is invented; -1 when it still
// stalls after `limit_ms`. Every stall before has to carry `stall_reason`.
inline int ms_until_invent(FakeDriver& d, uint32_t sim, uint32_t wire, uint32_t tip, const char* stall_reason,
                           int limit_ms = 1000, std::string* invent_reason = nullptr) {
    const uint32_t start = d.clock;
    for (int waited = 0; waited <= limit_ms; ++waited) {
        d.clock = start + static_cast<uint32_t>(waited);
        const MissAnswer a = miss(1, sim, wire, tip, d.prediction);
        if (a.stall == 0) {
            if (invent_reason != nullptr) *invent_reason = a.reason;
            return waited;
        }
        EXPECT_EQ(a.reason, stall_reason) << "at " << waited << " ms";
        if (a.reason != stall_reason) return -2;
    }
    return -1;
}

// A side running ahead of its peer: new ticks every 17 ms with the remote tip two behind. True
// when some pre-admit check stalled "timesync_pace".
inline bool runs_ahead_and_paces(FakeDriver& d, uint32_t ticks) {
    bool paced = false;
    for (uint32_t sim = 100; sim < 100 + ticks; ++sim) {
        d.clock += 17;
        const TarnSessionStats st = stats_for(sim, sim - 2);
        for (int poll = 0; poll < 10; ++poll, ++d.clock) {
            if (tarn_sched_pre_admit(sim, tarn_sched_wire_for_sim(sim), &st) == 0) break;
            if (std::string(tarn_sched_admit_stall_tag()) == "timesync_pace") paced = true;
        }
    }
    return paced;
}

}  // namespace netcode_test
