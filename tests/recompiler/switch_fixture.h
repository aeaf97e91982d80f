// The gcc -O2 THUMB six-case switch fixture, run through the straight-line driver. Shared by
// the jump-table tests and the per-switch processes.
#pragma once

#include "recompiler/finder_fixture.h"

namespace finder_test {

struct SwitchRun {
    GuestFixture fixture = load_fixture("switch_thumb");
    vantle::FunctionFinder finder{fixture.image.data(), fixture.image.size(), fixture.base};
    u32 start = fixture.functions.at("dispatch") & ~1u;
    // The literal pool behind the function's code holds the table's address.
    u32 pool = first_data_after(start);
    u32 table = finder.read_u32(pool);
    StraightLineDriver driver{finder, start, CpuMode::thumb};

    u32 first_data_after(u32 addr) const {
        for (const auto& [where, kind] : fixture.mapping) {
            if (where > addr && kind == 'd') return where;
        }
        return static_cast<u32>(fixture.base + fixture.image.size());
    }
    void run() { driver.run(start, pool); }
};

}  // namespace finder_test
