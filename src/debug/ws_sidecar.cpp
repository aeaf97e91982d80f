// The widescreen sidecar: a 64 x 32 cache of world tiles per layer, filled from the guest's
// own draws and by calling its draw routine for metatiles beyond the ring, and served to the
// extended view's margins through the tilemap provider.
#include <cstdio>
#include <cstring>

#include "common/env.h"
#include "debug/ws_probes_internal.h"
#include "runtime/runtime.h"

namespace vantle {

using namespace ws;

namespace {

constexpr u32 kFillReturn = 0xF0000001u;

// A variable set to 0 counts as unset and gives the fallback.
int env_or(const char* name, int fallback) {
    const u32 v = env_number(name);
    return v == 0 ? fallback : static_cast<int>(v);
}

// Packs the low 16 bits of each coordinate: row 3, column -1 gives 0x0003FFFF. The cast to u16
// keeps a negative column from spilling into the row half.
u32 world_tag(int row, int col) { return (static_cast<u32>(row) << 16) | static_cast<u16>(col); }

// The cache is a ring in both directions: row -1 lands in row 31, and columns 6 and 70 share a
// cell. One valid flag serves all three layers, so `cache_fills` counts a cell once, not once per
// layer.
void store_cell(SidecarState& s, int layer, int row, int col, u16 entry) {
    const int r = wrap(row, kCacheRows), c = wrap(col, kCacheCols);
    s.cache[layer][r][c] = entry;
    if (s.cache_valid[r][c] == 0) {
        s.cache_valid[r][c] = 1;
        ++s.cache_fills;
    }
}

// Outside the field callback the margins cannot be drawn from the field's world.
bool outside_field(SidecarState& s, gba::GbaBus& bus) {
    // Without both addresses the callback cannot be judged, and the guest is taken to be in the
    // field.
    if (s.main_state == 0 || s.overworld_cb == 0) return false;
    return (rd32(bus, s.main_state + 4) & ~1u) != s.overworld_cb;
}

// Places the camera's top left corner in world tiles. The old position is invalidated first, so
// after a failed attempt the provider refuses lookups until a later call succeeds.
bool set_camera(SidecarState& s, gba::GbaBus& bus) {
    s.cam_valid = false;
    if (s.curcoords == 0) return false;
    // The guest's coordinates are signed metatiles, doubled into tiles: x = 10 with center 14 puts
    // the left edge at tile 6.
    const int x = 2 * static_cast<s16>(rd16(bus, s.curcoords));
    const int y = 2 * static_cast<s16>(rd16(bus, s.curcoords + 2));
    if (rd32(bus, s.mapheader) == 0) return false;
    s.cam_w0x = x - s.center_x;
    s.cam_w0y = y - s.center_y;
    s.io_raw = bus.io.regs;
    s.cam_valid = true;
    return true;
}

// One call of the guest's draw routine for metatile (mx, my), drawing into the scratch maps
// at slots 0, 1, 32 and 33, then copied into the cache under its world tiles.
void fill_metatile(SidecarState& s, gba::GbaBus& bus, u32 layout, int mx, int my) {
    // Selects Thumb state for the call, matching the low bit set in the dispatch address.
    g_cpu.cpsr |= 0x20u;
    g_cpu.R[0] = layout;
    // Slot 0 makes the routine write slots 0, 1, 32 and 33, the ones copied below and covered by
    // the scratch backup.
    g_cpu.R[1] = 0;
    g_cpu.R[2] = static_cast<u32>(mx);
    g_cpu.R[3] = static_cast<u32>(my);
    g_cpu.R[14] = kFillReturn;
    // The link register, the pushed return and the cancel must all carry the same value.
    runtime_call_push_return(kFillReturn);
    runtime_dispatch(s.dm_pc | 1u);
    runtime_call_cancel_return(kFillReturn);
    ++s.active_calls;
    static constexpr int kSlots[4][2] = {{0, 0}, {1, 0}, {32, 1}, {33, 1}};  // slot, row offset
    for (const auto& [slot, dy] : kSlots) {
        // Slots 32 and 33 are the lower row, and the slot's low bit is the column. Metatile (5, 3)
        // puts slot 33 at row 7, column 11.
        const int row = 2 * my + dy, col = 2 * mx + (slot & 1);
        for (int layer = 0; layer < 3; ++layer) store_cell(s, layer, row, col, rd16(bus, kScratch[layer] + 2u * slot));
        // The tag records which world tile the ring cell now holds; lookups and the next fill
        // compare against it.
        s.cache_world[wrap(row, kCacheRows)][wrap(col, kCacheCols)] = world_tag(row, col);
    }
}

}  // namespace

// Reads the switches, then arms only with both the draw routine and the pointer array. The
// remaining addresses are optional: without the map header or the coordinates the active fill does
// nothing.
void ws_sidecar_init_from_env() {
    SidecarState& s = g_sidecar;
    if (s.enabled || env_number("VANTLE_WS_SIDECAR") == 0) return;
    s.dm_pc = env_number("VANTLE_WS_SC_DRAWMETATILE") & ~1u;
    s.tilemap_ptrs = env_number("VANTLE_WS_SC_TILEMAP_PTRS");
    s.mapheader = env_number("VANTLE_WS_SC_MAPHEADER");
    s.main_state = env_number("VANTLE_WS_SC_MAIN_STATE");
    s.overworld_cb = env_number("VANTLE_WS_SC_OVERWORLD_CB") & ~1u;
    s.active_mode = env_switch_on("VANTLE_WS_SC_ACTIVE");
    s.log_dm = env_switch_on("VANTLE_WS_SC_LOGDM");
    s.curcoords = env_number("VANTLE_WS_SC_CURCOORDS");
    s.center_x = env_or("VANTLE_WS_SC_CENTERX", s.center_x);
    s.center_y = env_or("VANTLE_WS_SC_CENTERY", s.center_y);
    s.center_x_c2 = env_or("VANTLE_WS_SC_C2X", s.center_x_c2);
    s.center_y_c2 = env_or("VANTLE_WS_SC_C2Y", s.center_y_c2);
    if (s.dm_pc == 0 || s.tilemap_ptrs == 0) {
        std::fprintf(stderr, "[ws-sidecar] NOT armed: need VANTLE_WS_SC_DRAWMETATILE and _TILEMAP_PTRS\n");
        return;
    }
    s.owner = OwnerGrid{};
    std::memset(s.cache, 0, sizeof s.cache);
    std::memset(s.cache_valid, 0, sizeof s.cache_valid);
    // Zero would be the tag of world tile (0, 0), so empty cells need a different mark.
    for (auto& row : s.cache_world)
        for (u32& tag : row) tag = kNoTag;
    if (g_runtime_fn_entry_hook != nullptr && g_runtime_fn_entry_hook != ws_sidecar_fn_entry_hook)
        std::fprintf(stderr, "[ws-sidecar] WARNING: fn-entry hook already installed by another probe; sidecar overriding\n");
    g_runtime_fn_entry_hook = ws_sidecar_fn_entry_hook;
    s.enabled = true;
    // The provider is attached only if a console with a picture unit is active at this point.
    if (gba::WideView* view = active_wide_view()) view->tilemap_provider = ws_sidecar_provider_adapter;
    std::fprintf(stderr, "[ws-sidecar] armed: metatile_draw=0x%08X tilemap_ptrs=0x%08X cache=%dx%d\n", s.dm_pc,
                 s.tilemap_ptrs, kCacheCols, kCacheRows);
}

bool ws_sidecar_enabled() { return g_sidecar.enabled; }
bool ws_sidecar_active_mode() { return g_sidecar.active_mode; }

void ws_sidecar_sync_frame() {
    SidecarState& s = g_sidecar;
    gba::GbaBus* bus = active_console();
    if (!s.enabled || bus == nullptr) return;
    u32 buffers[3];
    // The pointers are read anew on each sync, so buffers the guest has moved are followed.
    for (u32 k = 0; k < 3; ++k) buffers[k] = rd32(*bus, s.tilemap_ptrs + 4 * k);
    if (buffers[0] == 0) return;
    for (u32 slot = 0; slot < 1024; ++slot) {
        const OwnerSlot& o = s.owner[slot];
        if (!o.valid) continue;
        // Owners are in world tiles and map entries are two bytes wide, so slot 33 is read at byte
        // 66 of each layer's buffer.
        for (int k = 0; k < 3; ++k) store_cell(s, k, o.y, o.x, rd16(*bus, buffers[k] + 2 * slot));
    }
    ++s.syncs;
}

// Points the guest's tilemap pointers at scratch VRAM, calls its draw routine for missing margin
// metatiles and puts everything back. All refusals come before the first write to guest memory, so
// an early return has nothing to undo.
void ws_sidecar_active_fill() {
    SidecarState& s = g_sidecar;
    gba::GbaBus* bus = active_console();
    if (!s.enabled || s.mapheader == 0 || bus == nullptr) return;
    gba::WideView* view = active_wide_view();
    const bool outside = outside_field(s, *bus);
    // Written on every call that gets this far, so the flag also clears when the guest returns to
    // the field.
    if (view != nullptr) view->pillarbox = outside ? 1 : 0;
    if (outside) return;
    if (!set_camera(s, *bus)) return;
    const u32 layout = rd32(*bus, s.mapheader);
    // Flooring keeps a camera left of the world origin on the right metatile: tile -3 is in
    // metatile -2, where plain division gives -1.
    const int mx0 = floor_div(s.cam_w0x, 2), my0 = floor_div(s.cam_w0y, 2);

    // The routine draws through the pointer array; redirecting only some of the pointers would
    // let it draw into the guest's live buffers, so a fill needs all three in IWRAM.
    u32 saved_ptrs[3];
    for (u32 k = 0; k < 3; ++k) {
        saved_ptrs[k] = rd32(*bus, s.tilemap_ptrs + 4 * k);
        if (!in_iwram(s.tilemap_ptrs + 4 * k, 4)) {
            if (!s.warned_pointers)
                std::fprintf(stderr, "[ws-sidecar] WARNING: tilemap pointers not in IWRAM; active fill skipped\n");
            s.warned_pointers = true;
            return;
        }
    }
    // The draw calls change the guest's registers and flags; this copy is put back last.
    const ArmCpuState saved_cpu = g_cpu;
    u8 saved_scratch[3][128];
    for (u32 k = 0; k < 3; ++k) {
        std::memcpy(bus->iwram + (s.tilemap_ptrs + 4 * k - 0x03000000u), &kScratch[k], 4);
        // 128 bytes are two map rows of 32 two-byte entries, enough for slots 0 to 33.
        std::memcpy(saved_scratch[k], bus->vram + (kScratch[k] - 0x06000000u), 128);
    }
    const int saved_shadow_tick = g_runtime_shadow_tick;
    const u64 saved_shadow_cycles = g_runtime_shadow_cycles;
    g_runtime_shadow_tick = 1;
    // Makes the entry hook ignore these calls; otherwise margin metatiles would be recorded as
    // owners of slots 0, 1, 32 and 33 of the guest's real map.
    s.in_active_fill = true;

    // The area is 24 x 13 metatiles, or 48 x 26 tiles. It must stay within the 64 x 32 cache, or
    // metatiles of one fill would overwrite each other.
    for (int my = my0 - 1; my <= my0 + 11; ++my) {
        for (int mx = mx0 - 4; mx <= mx0 + 19; ++mx) {
            // Fifteen metatiles span the 240-pixel view and are skipped. That leaves four on the
            // left and five on the right, at most 117 calls per fill.
            if (mx >= mx0 && mx <= mx0 + 14) continue;
            const int r = wrap(2 * my, kCacheRows), c = wrap(2 * mx, kCacheCols);
            // Checking the top left tile is enough because `fill_metatile` tags all four together.
            if (s.cache_valid[r][c] != 0 && s.cache_world[r][c] == world_tag(2 * my, 2 * mx)) continue;
            fill_metatile(s, *bus, layout, mx, my);
        }
    }

    s.in_active_fill = false;
    g_runtime_shadow_tick = saved_shadow_tick;
    g_runtime_shadow_cycles = saved_shadow_cycles;
    // The pointers go back before guest code runs again, so its own drawing reaches its real
    // buffers.
    for (u32 k = 0; k < 3; ++k) {
        std::memcpy(bus->iwram + (s.tilemap_ptrs + 4 * k - 0x03000000u), &saved_ptrs[k], 4);
        std::memcpy(bus->vram + (kScratch[k] - 0x06000000u), saved_scratch[k], 128);
    }
    g_cpu = saved_cpu;
}

// Turns a screen position on layer 1 to 3 into a world tile and returns 1 with its entry, or 0
// when the cache does not hold that tile. Layer `bg` uses cache index `bg - 1`.
int ws_sidecar_tilemap_entry(int bg, int x, int y, u16* out) {
    const SidecarState& s = g_sidecar;
    ++g_prov_calls;
    if (!s.enabled || bg < 1 || bg > 3 || out == nullptr || s.io_raw == nullptr || !s.cam_valid) return 0;
    const int hofs = s.io_raw[0x10 + 4 * bg] | (s.io_raw[0x11 + 4 * bg] << 8);
    const int vofs = s.io_raw[0x12 + 4 * bg] | (s.io_raw[0x13 + 4 * bg] << 8);
    // The scroll gives the tile only modulo 32, so h is moved in steps of 32 to within 16 tiles of
    // the camera. With HOFS 72 and the default center it starts at 9 + 12 = 21; for a camera at
    // 100 it becomes 53, then 85.
    int h = ((hofs & 0xFF) >> 3) + s.center_x_c2;
    while (h - s.cam_w0x > 16) h -= 32;
    while (s.cam_w0x - h > 16) h += 32;
    int v = ((vofs & 0xFF) >> 3) + s.center_y_c2;
    while (v - s.cam_w0y > 16) v -= 32;
    while (s.cam_w0y - v > 16) v += 32;
    // Counts the tiles crossed from the scroll position, including the part-tile offset. For x =
    // -8 and HOFS 4 the first quotient floors to -1 and the second is 0, one tile to the left.
    const int col = h + floor_div(x + hofs, 8) - floor_div(hofs, 8);
    const int row = v + floor_div(y + vofs, 8) - floor_div(vofs, 8);
    const int r = wrap(row, kCacheRows), c = wrap(col, kCacheCols);
    // Cells are shared by tiles 64 columns or 32 rows apart; the tag rejects a cell that holds
    // another one.
    if (s.cache_valid[r][c] == 0 || s.cache_world[r][c] != world_tag(row, col)) return 0;
    *out = s.cache[bg - 1][r][c];
    ++g_prov_hits;
    return 1;
}

}  // namespace vantle

extern "C" int ws_sidecar_provider_adapter(int bg, int x, int y, u16* entry) {
    return vantle::ws_sidecar_tilemap_entry(bg, x, y, entry);
}

// Records the guest's own draws. The registers are read at entry, before the routine can change
// them.
extern "C" void ws_sidecar_fn_entry_hook(std::uint32_t pc) {
    using namespace vantle::ws;
    SidecarState& s = g_sidecar;
    if (pc != s.dm_pc || s.in_active_fill) return;
    const u32 slot = g_cpu.R[1] % 1024;
    const int mx = static_cast<int>(g_cpu.R[2]), my = static_cast<int>(g_cpu.R[3]);
    if (s.log_dm) {
        std::fprintf(stderr, "[ws-dm] off=%u col=%u row=%u mtx=%d mty=%d wtileTL=(%d,%d)\n", slot, slot % 32, slot / 32,
                     mx, my, 2 * mx, 2 * my);
        std::fflush(stderr);
    }
    ++s.draws;
    static constexpr u32 kSteps[4] = {0, 1, 32, 33};
    for (u32 i = 0; i < 4; ++i) {
        // The low bit of `i` is the column offset and the next bit the row offset. Metatile (5, 3)
        // at slot 100 marks 100 as (10, 6), 101 as (11, 6), 132 as (10, 7) and 133 as (11, 7).
        s.owner[(slot + kSteps[i]) % 1024] = OwnerSlot{static_cast<s16>(2 * mx + (i & 1)), static_cast<s16>(2 * my + (i >> 1)), 1};
    }
}
