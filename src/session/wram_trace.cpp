/*
 * Finds memory writes by comparing the console's live memories with a private copy once per frame.
 * The constructor opens the file and keeps pointers into the bus, so the bus must outlive the
 * trace; dump_frame does the comparing and writing.
 */
#include "session/wram_trace.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vantle::session {

namespace {

constexpr u32 kIoTraceBytes = 1024;

// C library unsigned conversion in any base; beyond 32 bits is the top of the address space.
u32 address_from(const char* text, u32 fallback) {
    if (text == nullptr) return fallback;
    // Base 0 reads "0x" as hexadecimal and a leading 0 as octal. Text without a number gives 0,
    // not the fallback.
    const unsigned long long value = std::strtoull(text, nullptr, 0);
    return static_cast<u32>(std::min<unsigned long long>(value, 0xFFFFFFFFull));
}

}  // namespace

std::unique_ptr<WramTrace> WramTrace::from_environment(gba::GbaBus& bus) {
    const char* path = std::getenv("VANTLE_WRAM_TRACE");
    if (path == nullptr) return nullptr;
    return std::make_unique<WramTrace>(bus, path[0] != '\0' ? path : "vantle_trace.jsonl",
                                       address_from(std::getenv("VANTLE_WRAM_TRACE_LO"), 0),
                                       address_from(std::getenv("VANTLE_WRAM_TRACE_HI"), 0xFFFFFFFFu));
}

WramTrace::WramTrace(gba::GbaBus& bus, const char* path, u32 low, u32 high) : low_(low), high_(high) {
    static_assert(sizeof bus.io.regs >= kIoTraceBytes);
    const struct {
        u32 base;
        const u8* live;
        u32 size;
    } memories[] = {
        {0x02000000, bus.ewram, sizeof bus.ewram},      {0x03000000, bus.iwram, sizeof bus.iwram},
        {0x04000000, bus.io.regs, kIoTraceBytes},       {0x05000000, bus.palette, sizeof bus.palette},
        {0x06000000, bus.vram, sizeof bus.vram},        {0x07000000, bus.oam, sizeof bus.oam},
    };
    for (const auto& m : memories) {
        // A memory that overlaps the window is copied whole; the exact bounds are tested per byte
        // in dump_frame.
        if (m.base <= high && low < u64{m.base} + m.size) regions_.push_back({m.base, m.live, std::vector<u8>(m.size)});
    }
    errno = 0;
    file_ = std::fopen(path, "w");
    if (file_ == nullptr) {
        std::fprintf(stderr, "[vantle:runtime] cannot open write trace %s: %s\n", path,
                     errno != 0 ? std::strerror(errno) : "open failed");
    }
}

WramTrace::~WramTrace() {
    if (file_ != nullptr) std::fclose(file_);
}

void WramTrace::dump_frame(u64 frame) {
    if (file_ == nullptr || frame == last_frame_) return;
    last_frame_ = frame;
    for (Region& r : regions_) {
        for (u32 k = 0; k < r.snapshot.size(); ++k) {
            const u8 live = r.live[k];
            if (live == r.snapshot[k]) continue;
            const u32 address = r.base + k;
            // The snapshot starts as zeros, so without armed_ the first pass would report every
            // non-zero byte. The frame written is the count of dumps, not the caller's number, so
            // the earliest lines carry 1.
            if (armed_ && address >= low_ && address <= high_) {
                std::fprintf(file_, "{\"f\":%llu,\"adr\":\"0x%08x\",\"old\":\"0x%02x\",\"val\":\"0x%02x\"}\n",
                             static_cast<unsigned long long>(trace_frames_), address, r.snapshot[k], live);
            }
            r.snapshot[k] = live;
        }
    }
    armed_ = true;
    ++trace_frames_;
    // Flushed at every dump so that a run that ends abruptly keeps its lines.
    std::fflush(file_);
}

}  // namespace vantle::session
