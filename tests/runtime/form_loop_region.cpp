// form_loop_region: a native loop region takes its back-edge itself while idle-loop elision
// would only record the visit, and the visits it made reach the back-edge's record when it
// ends. Scripted loops, run once with every back-edge visited by the runtime's call and once
// the way a loop region runs them (iterations inside while RuntimeNativeLoop allows, then the
// record settled and the leaving visit made for real), must end with the same records, skips
// and clock: the back-edge seen last or not, seen before or not, a register that stops
// changing (so the loop turns idle and is skipped), and elision off.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <vector>

#include "runtime/guest_fixture.h"
#include "runtime/inline_paths.h"
// Last: its names replace the runtime calls below with the inline paths.
#include "runtime/generated_code.h"

namespace {

constexpr u32 kLoop = 0x08000B00;
constexpr u32 kOther = 0x08000C40;
constexpr u32 kTick = 7;

// Sets the registers an iteration leaves (only r0-r3 are written by the loop).
using Body = std::function<void(uint32_t* r, u32 step)>;

struct Script {
    const char* what;
    Body body;
    u32 rounds;
    bool visit_other_first;  // another back-edge is the last one seen when the loop starts
    bool seen_before;        // the loop ran once, long ago
    bool elision;
    u32 min_inside;          // back-edges the region must have taken itself
};

struct EndState {
    u64 cycles, skipped_iters, skipped_cycles, confirmed;
    std::map<u32, std::vector<u8>> records;
    bool operator==(const EndState&) const = default;
};

EndState end_state() {
    EndState s{};
    const vantle::IdleState& idle = vantle::runtime_state().idle;
    s.cycles = g_runtime_cycles;
    s.skipped_iters = idle.skipped_iters;
    s.skipped_cycles = idle.skipped_cycles;
    s.confirmed = idle.confirmed_sites;
    for (const auto& [site, rec] : idle.sites) {
        const auto* bytes = reinterpret_cast<const u8*>(&rec);
        // changed_register is a search hint, not state.
        s.records[site].assign(bytes, bytes + offsetof(RuntimeIdleRecord, changed_register));
    }
    return s;
}

// After runtime_reset() and with the console in place.
void prepare(const Script& c) {
    vantle::yield_settings().yield_on_vblank = false;
    vantle::g_runtime_switches.idle_elision = c.elision;
    vantle::refresh_idle_site();
    g_cpu.cpsr = ARM_MODE_SYS | ARM_PSR_I;
    runtime_tick(1);  // past the sound unit's first event, one cycle after reset
    runtime_resync_horizon();
    runtime_refresh_region_floor();
    if (c.seen_before) {
        g_cpu.R[0] = 0xDEAD;
        runtime_tick(kTick);
        (runtime_idle_backedge)(kLoop);
    }
    if (c.visit_other_first) {
        runtime_tick(kTick);
        (runtime_idle_backedge)(kOther);
    }
}

EndState run_visits(const Script& c) {
    vantle::runtime_reset();
    Console console;
    prepare(c);
    for (u32 step = 0; step < c.rounds; ++step) {
        c.body(g_cpu.R, step);
        runtime_tick(kTick);
        (runtime_idle_backedge)(kLoop);
    }
    const EndState s = end_state();
    vantle::g_runtime_switches.idle_elision = true;
    return s;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"

EndState run_region(const Script& c, u32& inside) {
    vantle::runtime_reset();
    Console console;
    prepare(c);
    inside = 0;
    u32 step = 0;
    while (step < c.rounds) {
        RuntimeNativeRegion _region;
        if (!runtime_native_region_begin(&_region, 3u, kLoop, 0u)) {
            // No room: one iteration by the per-instruction path.
            c.body(g_cpu.R, step++);
            runtime_tick(kTick);
            (runtime_idle_backedge)(kLoop);
            continue;
        }
        auto& g_cpu = _region.cpu;
        RuntimeNativeLoop _loop(_region, kLoop, 3u, 3u, 0u, 0u, 1);
        uint32_t lv[4];
        for (u32 r = 0; r < 4; ++r) lv[r] = _loop.last_visit(r, g_cpu.R[r]);
        bool again = true;
        while (again) {
            c.body(g_cpu.R, step++);
            _region.runtime_tick(kTick);
            const bool changed = g_cpu.R[0] != lv[0] || g_cpu.R[1] != lv[1] || g_cpu.R[2] != lv[2] || g_cpu.R[3] != lv[3];
            again = step < c.rounds && _loop.again(_region, changed);
            if (again) {
                for (u32 r = 0; r < 4; ++r) lv[r] = g_cpu.R[r];
                ++inside;
            }
        }
        _region.commit();
        if (_loop.visits) {
            _loop.record_visit(_region);
            for (u32 r = 0; r < 4; ++r) _loop.record->registers[r] = lv[r];
        }
        (runtime_idle_backedge)(kLoop);
    }
    const EndState s = end_state();
    vantle::g_runtime_switches.idle_elision = true;
    return s;
}

#pragma GCC diagnostic pop

class FormLoopRegion : public RuntimeTest {};

TEST_F(FormLoopRegion, VisitsInsideEndAsTheRuntimesCalls) {
    const Body counter = [](uint32_t* r, u32 step) { r[0] = step; };
    const Body stops = [](uint32_t* r, u32 step) {
        r[1] = step < 30 ? step * 3 : 90;
        r[2] = 5;
    };
    const Body turns = [](uint32_t* r, u32 step) { r[3] = step % 2; };
    const Script cases[] = {
        {"counter, the loop's back-edge seen last", counter, 200, false, false, true, 150},
        {"counter, another back-edge seen last", counter, 200, true, true, true, 150},
        {"counter, never seen", counter, 200, true, false, true, 150},
        {"a register that stops changing", stops, 200, false, false, true, 20},
        {"a register that stops changing, another seen last", stops, 200, true, true, true, 20},
        {"a register taking turns", turns, 200, true, true, true, 150},
        {"elision off", stops, 200, true, true, false, 150},
    };
    for (const Script& c : cases) {
        SCOPED_TRACE(c.what);
        u32 inside = 0;
        const EndState visits = run_visits(c);
        const EndState region = run_region(c, inside);
        EXPECT_TRUE(visits == region);
        EXPECT_EQ(visits.cycles, region.cycles);
        EXPECT_EQ(visits.skipped_iters, region.skipped_iters);
        EXPECT_GE(inside, c.min_inside) << "the region took few back-edges itself";
    }
}

}  // namespace
