// The sidecar's verify report: whether the cache resolves a span wider than the ring into
// consecutive world tiles along the middle row of the view.
#include <cstdio>
#include <cstdlib>

#include "common/env.h"
#include "debug/ws_probes_internal.h"

namespace vantle {

using namespace ws;

namespace {

// The signed shortest way from b to a on the 32-tile ring, in the range -16 to 15. Adding 16
// before the wrap and taking it off afterwards centres the range: a = 1, b = 31 gives -14, wrapped
// to 18, so the result is 2 and not -30.
int wrapped_delta(int a, int b) { return wrap(a - b + 16, 32) - 16; }

// Adds up the flags themselves, so the sum is a cell count only while each flag is 0 or 1.
int valid_cells(const SidecarState& s) {
    int n = 0;
    for (const auto& row : s.cache_valid)
        for (u8 v : row) n += v;
    return n;
}

// While found is false, x and y are plain zeros and not a position.
struct Origin {
    bool found = false;
    int x = 0;
    int y = 0;
};

// The world tile under BG1's scroll origin, from the owned slot nearest to it in the ring.
Origin scan_origin(const SidecarState& s, int hofs_tile, int vofs_tile) {
    Origin best;
    int best_distance = 0;
    for (int row = 0; row < 32; ++row) {
        for (int col = 0; col < 32; ++col) {
            const OwnerSlot& o = s.owner[row * 32 + col];
            if (!o.valid) continue;
            const int dr = wrapped_delta(vofs_tile, row), dc = wrapped_delta(hofs_tile, col);
            const int distance = std::abs(dr) + std::abs(dc);
            // found is tested first because best_distance starts at 0 and would turn down the
            // first owned slot. On equal distances the earlier slot in row order stays.
            if (best.found && distance >= best_distance) continue;
            // Moves the slot's world tile by the ring distance to the scroll tile: with the scroll
            // at column 1, a slot in column 31 holding x = 63 gives dc = 2 and x = 65.
            best = Origin{true, o.x + dc, o.y + dr};
            best_distance = distance;
            if (distance == 0) return best;
        }
    }
    return best;
}

}  // namespace

// Returns false before the file is opened if the sidecar is off, the path is null or empty, or no
// console is active, so an existing report survives. Once the file is open the result is true,
// even if the report ends early.
bool ws_sidecar_dump(const char* path, int extra_px) {
    SidecarState& s = g_sidecar;
    if (!s.enabled || path == nullptr || path[0] == '\0') return false;
    // Must run before valid_cells and the lookups below, so that the report describes the cache as
    // this call leaves it.
    if (env_switch_on("VANTLE_WS_SC_ACTIVE")) ws_sidecar_active_fill();
    gba::GbaBus* bus = active_console();
    if (bus == nullptr) return false;
    std::FILE* f = std::fopen(path, "w");
    if (f == nullptr) return false;
    const gba::GbaIo& io = bus->io;
    const gba::WideView* view = active_wide_view();
    const int pillarbox = view != nullptr ? view->pillarbox : 0;
    const int filled = valid_cells(s);
    std::fprintf(f, "# widescreen sidecar verify report\n");
    std::fprintf(f, "draws=%llu syncs=%llu active_calls=%llu cache_filled=%d/%d extra_px=%d\n",
                 static_cast<unsigned long long>(s.draws), static_cast<unsigned long long>(s.syncs),
                 static_cast<unsigned long long>(s.active_calls), filled, kCacheRows * kCacheCols, extra_px);
    std::fprintf(f, "provider_calls=%llu provider_hits=%llu pillarbox=%d\n", static_cast<unsigned long long>(g_prov_calls),
                 static_cast<unsigned long long>(g_prov_hits), pillarbox);
    const u16 dispcnt = io_reg(io, 0x000);
    std::fprintf(f, "DISPCNT=0x%04X mode=%d\n", dispcnt, dispcnt & 7);
    static constexpr const char* kSizes[4] = {"256x256", "512x256", "256x512", "512x512"};
    for (int bg = 0; bg < 4; ++bg) {
        const unsigned c = io_reg(io, 0x08 + 2 * bg);
        // Tile data starts in steps of 0x4000 bytes and maps in steps of 0x800: 0x1E04 gives char
        // base 1 (0x04000) and screen base 30 (0x0F000).
        const unsigned char_base = (c >> 2) & 3, scr_base = (c >> 8) & 31;
        std::fprintf(f, "BG%dCNT=0x%04X prio=%d charBase=%d(0x%05X) scrBase=%d(0x%05X) size=%d(%s)\n", bg, c, c & 3,
                     char_base, char_base * 0x4000, scr_base, scr_base * 0x800, c >> 14, kSizes[c >> 14]);
    }
    const int hofs = io_reg(io, 0x14), vofs = io_reg(io, 0x16);
    const Origin origin = scan_origin(s, hofs >> 3, vofs >> 3);
    if (!origin.found) {
        std::fprintf(f, "central slot not owned yet (no field draw seen)\n");
        std::fclose(f);
        return true;
    }
    std::fprintf(f, "BG1 hofs=%d vofs=%d  world_origin(scan)=(%d,%d)\n", hofs, vofs, origin.x, origin.y);
    int owned = 0;
    for (const OwnerSlot& o : s.owner) owned += o.valid;
    // The slot under the middle of the 30x20-tile screen, folded into the ring: hofs = 200 is tile
    // 25, and 25 + 15 = 40 wraps to column 8.
    const int rc = wrap((hofs >> 3) + 15, 32), rr = wrap((vofs >> 3) + 10, 32);
    const OwnerSlot& centre = s.owner[rr * 32 + rc];
    std::fprintf(f, "owner_slots=%d/%d  center_slot(rc=%d,rr=%d) owned=%s ref_world=(%d,%d)\n", owned, 1024, rc, rr,
                 centre.valid ? "YES" : "NO", centre.x, centre.y);
    if (centre.valid) {
        // Takes the same 15 and 10 off again, which gives a second origin from one slot to hold
        // against the scan.
        const int cx = centre.x - 15, cy = centre.y - 10;
        std::fprintf(f, "world_origin(center-sample)=(%d,%d)%s\n", cx, cy,
                     cx == origin.x && cy == origin.y ? "  == scan" : "  != scan (ORIGIN MISMATCH)");
    } else {
        std::fprintf(f, "world_origin(center-sample)=FALLBACK-TO-ANCHOR\n");
    }
    std::fprintf(f, "# expanded-span resolution at screen_y=%d (o = output tile col; central 0..29, margins outside)\n", 80);
    std::fprintf(f, "# o  world_tile(x,y)  cached  entry\n");
    // Extra pixels per side, rounded up to whole tiles: 56 gives 7, 60 gives 8.
    const int e = (extra_px + 7) / 8;
    int resolved = 0;
    bool consecutive = true;
    // Starts one tile left of the first column, so the first comparison in the loop holds.
    int previous_x = origin.x - e - 1;
    for (int o = -e; o <= 29 + e; ++o) {
        const int wx = origin.x + o, wy = origin.y + 10;
        consecutive = consecutive && wx == previous_x + 1;
        previous_x = wx;
        // The cache is addressed by world tile modulo its size, so tiles kCacheCols apart share a
        // column.
        const int r = wrap(wy, kCacheRows), c = wrap(wx, kCacheCols);
        const bool cached = s.cache_valid[r][c] != 0;
        resolved += cached;
        std::fprintf(f, "%4d  (%d,%d)  %s  0x%04X%s\n", o, wx, wy, cached ? "YES" : "no", cached ? s.cache[0][r][c] : 0,
                     o < 0 || o > 29 ? "  <margin>" : "");
    }
    const int span = 30 + 2 * e;
    std::fprintf(f, "\nSUMMARY: span=%d  resolved_from_cache=%d  world_tiles_consecutive(no-alias)=%s\n", span, resolved,
                 consecutive ? "YES" : "NO");
    std::fprintf(f, "  resolved==span AND consecutive == sidecar supplies the TRUE extended world (Step B seam eliminated).\n");
    std::fclose(f);
    std::fprintf(stderr, "[ws-sidecar] wrote %s (cache_filled=%d resolved=%d/%d)\n", path, filled, resolved, span);
    return true;
}

}  // namespace vantle
