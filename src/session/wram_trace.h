// The memory write trace of VANTLE_WRAM_TRACE: once per frame, every byte of the console's
// memories inside an address window that changed since the previous frame is written as one
// JSON line {"f":frame,"adr":address,"old":before,"val":after}. The first frame only takes the
// snapshot. Session thread; the step loop calls it when the frame count moves.
#pragma once

#include <cstdio>
#include <memory>
#include <vector>

#include "common/types.h"
#include "gba/bus.h"

namespace vantle::session {

class WramTrace {
public:
    // The trace the environment asks for, or null when VANTLE_WRAM_TRACE is unset. Set but
    // empty, the file is "vantle_trace.jsonl"; VANTLE_WRAM_TRACE_LO and _HI bound the window
    // (default the whole address space). A file that cannot be opened is reported once and
    // gives a trace that writes nothing.
    static std::unique_ptr<WramTrace> from_environment(gba::GbaBus& bus);

    WramTrace(gba::GbaBus& bus, const char* path, u32 low, u32 high);
    ~WramTrace();
    WramTrace(const WramTrace&) = delete;
    WramTrace& operator=(const WramTrace&) = delete;

    // Writes the bytes changed since the previous dump and takes a new snapshot; the frame
    // number of the previous dump again does nothing.
    void dump_frame(u64 frame);

private:
    struct Region {
        u32 base = 0;
        const u8* live = nullptr;
        std::vector<u8> snapshot;
    };

    std::FILE* file_ = nullptr;
    u32 low_ = 0;
    u32 high_ = 0;
    std::vector<Region> regions_;
    bool armed_ = false;
    u64 trace_frames_ = 0;
    u64 last_frame_ = ~u64{0};
};

}  // namespace vantle::session
