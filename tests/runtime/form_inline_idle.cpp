// form_inline_idle: the idle back-edge of generated code (its inline common path, which only
// records a visit that changed the register changed last time) leaves every record, skip and
// clock exactly as the runtime's own call does, over scripted loops: a counter that stops, a
// register that takes turns between two values, two loops that take turns, shadow mode set
// and cleared without a refresh, a store between visits.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <vector>

#include "runtime/guest_fixture.h"
// Last: its names replace the runtime calls below with the inline paths.
#include "runtime/generated_code.h"

namespace {

constexpr u32 kLoop = 0x08000B00;
constexpr u32 kInner = 0x08000C40;

struct Visit {
    u32 site;
    std::function<void(u32 step)> body;  // changes registers and the console before the back-edge
};

struct EndState {
    u64 cycles, skipped_iters, skipped_cycles, confirmed;
    s64 budget;
    std::map<u32, std::vector<u8>> records;
    bool operator==(const EndState&) const = default;
};

// Runs the visits on a fresh runtime, each back-edge made inline or as a plain call.
EndState run(const std::vector<Visit>& visits, u32 rounds, bool inline_path) {
    vantle::runtime_reset();
    vantle::yield_settings().yield_on_vblank = false;
    Console console;
    g_cpu.cpsr = ARM_MODE_SYS;
    for (u32 step = 0; step < rounds; ++step) {
        for (const Visit& v : visits) {
            if (v.body) v.body(step);
            runtime_tick(7);
            if (inline_path)
                runtime_idle_backedge(v.site);
            else
                (runtime_idle_backedge)(v.site);
        }
    }
    EndState s{};
    const vantle::IdleState& idle = vantle::runtime_state().idle;
    s.cycles = g_runtime_cycles;
    s.budget = vantle::clock_state().event_budget;
    s.skipped_iters = idle.skipped_iters;
    s.skipped_cycles = idle.skipped_cycles;
    s.confirmed = idle.confirmed_sites;
    for (const auto& [site, rec] : idle.sites) {
        const auto* bytes = reinterpret_cast<const u8*>(&rec);
        s.records[site].assign(bytes, bytes + offsetof(RuntimeIdleRecord, changed_register) + 1);
    }
    g_runtime_shadow_tick = 0;
    return s;
}

class FormInlineIdle : public RuntimeTest {};

TEST_F(FormInlineIdle, EndsAsTheRuntimesCall) {
    struct Case {
        const char* what;
        std::vector<Visit> visits;
        u32 rounds;
        bool skips;
    };
    const Case cases[] = {
        {"counter that stops", {{kLoop, [](u32 step) { g_cpu.R[2] = step < 20 ? step : 20; }}}, 40, true},
        {"register taking turns", {{kLoop, [](u32 step) { g_cpu.R[5] = step % 2; }}}, 40, false},
        {"changed register moves",
         {{kLoop,
           [](u32 step) {
               g_cpu.R[1] = step < 10 ? step : 10;
               g_cpu.R[4] = step < 10 ? 0 : step;
           }}},
         40, false},
        {"two loops taking turns",
         {{kInner, [](u32 step) { g_cpu.R[0] = step; }}, {kLoop, [](u32 step) { g_cpu.R[3] = step < 15 ? step : 15; }}},
         40, false},
        {"shadow mode set and cleared directly",
         {{kLoop,
           [](u32 step) {
               g_cpu.R[2] = step < 5 ? step : 5;
               g_runtime_shadow_tick = step >= 8 && step < 12 ? 1 : 0;
           }}},
         40, true},
        {"a store between visits",
         {{kLoop,
           [](u32 step) {
               g_cpu.R[2] = step < 5 ? step : 5;
               if (step % 2 == 0) bus_write_u32(0x02000000, step);
           }}},
         40, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const EndState with = run(c.visits, c.rounds, true);
        const EndState without = run(c.visits, c.rounds, false);
        EXPECT_TRUE(with == without);
        EXPECT_EQ(with.cycles, without.cycles);
        EXPECT_EQ(with.skipped_iters, without.skipped_iters);
        EXPECT_EQ(with.skipped_iters != 0, c.skips);
    }
}

}  // namespace
