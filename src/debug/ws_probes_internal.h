// Shared by the widescreen probe files: the probes' process-wide records, guest memory read
// straight from the console's arrays, and the switch readers. Tests reach the records here.
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>

#include "common/types.h"
#include "debug/ws_probes.h"
#include "gba/bus.h"
#include "gba/wide_view.h"

namespace vantle::ws {

// One map slot's last writer, in world units (metatiles for the probe, tiles for the sidecar).
struct OwnerSlot {
    s16 x = 0;
    s16 y = 0;
    u8 valid = 0;
};
using OwnerGrid = std::array<OwnerSlot, 1024>;

struct ProvenanceState {
    u32 dm_pc = 0;
    u32 fieldcamera_addr = 0;
    u32 main_state_addr = 0;
    u32 overworld_cb = 0;
    bool armed = false;
    u64 draws = 0;
    OwnerGrid owner{};
};

inline constexpr int kCacheRows = 32;
inline constexpr int kCacheCols = 64;
inline constexpr u32 kNoTag = 0xFFFFFFFFu;
inline constexpr u32 kScratch[3] = {0x0600C000u, 0x0600C800u, 0x0600D000u};

struct SidecarState {
    u32 dm_pc = 0;
    u32 tilemap_ptrs = 0;
    u32 mapheader = 0;
    u32 main_state = 0;
    u32 overworld_cb = 0;
    u32 curcoords = 0;
    int center_x = 14;
    int center_y = 9;
    int center_x_c2 = 12;
    int center_y_c2 = 14;
    bool enabled = false;
    bool active_mode = false;
    bool log_dm = false;
    bool in_active_fill = false;
    bool warned_pointers = false;
    OwnerGrid owner{};
    u16 cache[3][kCacheRows][kCacheCols] = {};
    u8 cache_valid[kCacheRows][kCacheCols] = {};
    u32 cache_world[kCacheRows][kCacheCols] = {};
    bool cam_valid = false;
    int cam_w0x = 0;
    int cam_w0y = 0;
    const u8* io_raw = nullptr;
    u64 draws = 0;
    u64 syncs = 0;
    u64 active_calls = 0;
    u64 cache_fills = 0;
};

extern ProvenanceState g_provenance;
extern SidecarState g_sidecar;

// Both records back to their unarmed start (tests only: nothing disarms a probe in a run).
void reset_for_tests();

inline int floor_div(int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
inline int wrap(int a, int n) { return ((a % n) + n) % n; }

// Unsigned with base detection; unset or empty is 0.
inline u32 env_number(const char* name) {
    const char* text = std::getenv(name);
    if (text == nullptr || text[0] == '\0') return 0;
    return static_cast<u32>(std::strtoul(text, nullptr, 0));
}

// The console the runtime drives, or null.
gba::GbaBus* active_console();
// The extended-view record of the active console's picture unit, or null.
gba::WideView* active_wide_view();

// A guest halfword from EWRAM, IWRAM or VRAM when both bytes lie inside one of them, else 0.
// Mirrors are not followed: these reads serve diagnostics, never the guest.
u8* host_bytes(gba::GbaBus& bus, u32 address, u32 size);
inline u16 rd16(gba::GbaBus& bus, u32 address) {
    const u8* p = host_bytes(bus, address, 2);
    return p == nullptr ? u16{0} : static_cast<u16>(p[0] | (p[1] << 8));
}
inline u32 rd32(gba::GbaBus& bus, u32 address) {
    return rd16(bus, address) | (static_cast<u32>(rd16(bus, address + 2)) << 16);
}
// An I/O register as the guest last wrote it.
inline u16 io_reg(const gba::GbaIo& io, u32 offset) { return static_cast<u16>(io.regs[offset] | (io.regs[offset + 1] << 8)); }
inline bool in_iwram(u32 address, u32 size) {
    return address >= 0x03000000u && address - 0x03000000u + size <= gba::GbaBus::kIwramBytes;
}

}  // namespace vantle::ws
