// form_loop_region: a native loop region takes its back-edge itself while idle-loop elision
// would only record the visit, and the visits it made reach the back-edge's record when it
// ends. Scripted loops, run once with every back-edge visited by the runtime's call and once
// the way a loop region runs them (iterations inside while RuntimeNativeLoop allows, then the
// record settled and the leaving visit made for real), must end with the same records, skips
// and clock: the back-edge seen last or not, seen before or not, a register that stops
// changing (so the loop turns idle and is skipped), and elision off. A loop region takes a
// record found lately from the runtime's recent slots itself: it must answer as
// runtime_idle_watch would, whatever the slots hold.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "runtime/guest_fixture.h"
#include "runtime/inline_paths.h"
// Last: its names replace the runtime calls below with the inline paths.
#include "runtime/generated_code.h"

namespace {

constexpr u32 kLoop = 0x08000B00;
constexpr u32 kOther = 0x08000C40;  // the same recent slot as kLoop
constexpr u32 kThird = 0x08000D02;  // a slot of its own
constexpr u32 kTick = 7;

// Sets the registers an iteration leaves (only r0-r3 are written by the loop).
using Body = std::function<void(uint32_t* r, u32 step)>;
// The N, Z, C and V bits (as in CPSR) an iteration leaves; none: the flags stay.
using Flags = std::function<u32(u32 step)>;

struct Script {
    const char* what;
    Body body;
    u32 rounds;
    bool visit_other_first;  // another back-edge is the last one seen when the loop starts
    bool seen_before;        // the loop ran once, long ago
    bool elision;
    u32 min_inside;          // back-edges the region must have taken itself
    Flags flags = {};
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
        if (c.flags) g_cpu.cpsr = (g_cpu.cpsr & ~VANTLE_PSR_NZCV) | c.flags(step);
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
            if (c.flags) g_cpu.cpsr = (g_cpu.cpsr & ~VANTLE_PSR_NZCV) | c.flags(step);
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
            if (c.flags) {
                const u32 nzcv = c.flags(step);
                g_cpu.flag_n = nzcv >> 31, g_cpu.flag_z = (nzcv >> 30) & 1u;
                g_cpu.flag_c = (nzcv >> 29) & 1u, g_cpu.flag_v = (nzcv >> 28) & 1u;
            }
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
    const Flags flags = [](u32 step) { return ((step * 0x9u) & 0xFu) << 28; };
    const auto settle = [&](u32 nzcv) -> Flags { return [=](u32 step) { return step < 30 ? flags(step) : nzcv << 28; }; };
    const Script cases[] = {
        {"counter, the loop's back-edge seen last", counter, 200, false, false, true, 150},
        {"counter, another back-edge seen last", counter, 200, true, true, true, 150},
        {"counter, never seen", counter, 200, true, false, true, 150},
        {"a register that stops changing", stops, 200, false, false, true, 20},
        {"a register that stops changing, another seen last", stops, 200, true, true, true, 20},
        {"a register taking turns", turns, 200, true, true, true, 150},
        {"elision off", stops, 200, true, true, false, 150},
        {"counter, the flags changing", counter, 200, true, true, true, 150, flags},
        // The visit the region settles last holds these flags, the real ones after it too:
        // together they tell every flag from the others.
        {"a register that stops changing, then N and Z set", stops, 200, true, true, true, 20, settle(0xCu)},
        {"a register that stops changing, then N and C set", stops, 200, true, true, true, 20, settle(0xAu)},
        {"a register that stops changing, then V set", stops, 200, true, true, true, 20, settle(0x1u)},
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

// The record a loop region over kLoop takes when it begins after `set_up`, against
// runtime_idle_watch's answer in the same state.
struct WatchCase {
    const char* what;
    std::function<void()> set_up;
    u32 mode;
    bool loop_record;  // the answer is kLoop's record of the running console, else null
    bool from_slots;   // found in the recent slots: the last one seen stays as it was
};

void visit(u32 site) {
    g_cpu.R[0] += 1;
    runtime_tick(kTick);
    (runtime_idle_backedge)(site);
}

TEST_F(FormLoopRegion, TakesTheRecordRuntimeIdleWatchWould) {
    std::unique_ptr<vantle::RuntimeState> second;
    vantle::RuntimeState* first = nullptr;
    const auto other_console = [&](bool visits) {
        second = std::make_unique<vantle::RuntimeState>();
        first = vantle::runtime_bind_state(second.get());
        if (visits) {
            visit(kLoop);
            visit(kThird);
        }
    };
    const auto in_slots = [] {
        visit(kLoop);
        visit(kThird);
    };
    using Loop = RuntimeNativeLoop;
    const WatchCase cases[] = {
        {"in the recent slots, with a visit", in_slots, Loop::kWatch, true, true},
        {"in the recent slots, no visit", [&] { in_slots(); vantle::runtime_state().idle.sites.at(kLoop).valid = 0; },
         Loop::kStop, false, true},
        {"the back-edge seen last", [] { visit(kLoop); }, Loop::kWatch, true, false},
        {"never seen", [] { visit(kThird); }, Loop::kStop, false, false},
        {"its slot taken by another back-edge",
         [] {
             visit(kLoop);
             visit(kOther);
             visit(kThird);
         },
         Loop::kWatch, true, false},
        {"the table cleared", [&] { in_slots(); vantle::runtime_state().idle.clear(); }, Loop::kStop, false, false},
        {"the table cleared, the words refreshed",
         [&] {
             in_slots();
             vantle::runtime_state().idle.clear();
             vantle::refresh_inline_paths();
         },
         Loop::kStop, false, false},
        {"another console selected, the loop not seen there", [&] { in_slots(); other_console(false); }, Loop::kStop, false, false},
        {"another console selected, the loop seen there", [&] { in_slots(); other_console(true); }, Loop::kWatch, true, true},
        {"elision off",
         [&] {
             in_slots();
             vantle::g_runtime_switches.idle_elision = false;
             vantle::refresh_idle_site();
         },
         Loop::kFree, false, false},
    };
    for (const WatchCase& c : cases) {
        SCOPED_TRACE(c.what);
        vantle::runtime_reset();
        Console console;
        prepare(Script{c.what, {}, 0, false, false, true, 0});
        c.set_up();
        const vantle::IdleState& idle = vantle::runtime_state().idle;
        const u32 last_site = idle.last_site;
        RuntimeNativeRegion region{};
        region.waits = g_runtime_waits;
        const RuntimeNativeLoop loop(region, kLoop, 3u, 3u, 0u, 0u, 1);
        EXPECT_EQ(loop.mode, c.mode);
        const auto found = idle.sites.find(kLoop);
        const RuntimeIdleRecord* const expected = c.loop_record && found != idle.sites.end() ? &found->second : nullptr;
        EXPECT_EQ(loop.record, expected);
        if (c.from_slots) {
            EXPECT_EQ(idle.last_site, last_site) << "not taken from the recent slots";
        }
        if (c.mode != Loop::kFree) {
            EXPECT_EQ(loop.record, runtime_idle_watch(kLoop)) << "not the call's answer";
        }
        if (first != nullptr) vantle::runtime_bind_state(first);
        first = nullptr;
        second.reset();
        vantle::g_runtime_switches.idle_elision = true;
    }
}

}  // namespace
