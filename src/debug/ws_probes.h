// Two developer probes for the extended view of a guest field screen drawn metatile by
// metatile into three RAM tilemaps. The provenance probe records which world metatile last
// drew each slot of the 32 x 32 map and reports aliases in a wider span; the sidecar caches
// world tiles, fills the margins of the extended view through the tilemap provider and
// writes a verify report. Both are armed only by environment switches carrying guest
// addresses; unarmed they install no hook and every per-frame call returns at once.
// Everything runs on the thread that executes guest code.
#pragma once

#include <cstdint>

#include "common/types.h"

namespace vantle {

void ws_provenance_init_from_env();
bool ws_provenance_armed();
// False unless armed, `path` non-empty, a console active and the file writable.
bool ws_provenance_dump(const char* path, int extra_px);

void ws_sidecar_init_from_env();
bool ws_sidecar_enabled();
bool ws_sidecar_active_mode();
// Passive fill: copies the entries the guest drew into the cache.
void ws_sidecar_sync_frame();
// Active fill: calls the guest's draw routine for metatiles beyond its ring, leaving the
// guest exactly as it was.
void ws_sidecar_active_fill();
int ws_sidecar_tilemap_entry(int bg, int x, int y, u16* out);
bool ws_sidecar_dump(const char* path, int extra_px);

extern std::uint64_t g_prov_calls;
extern std::uint64_t g_prov_hits;

}  // namespace vantle

extern "C" {
void ws_prov_fn_entry_hook(std::uint32_t pc);
void ws_sidecar_fn_entry_hook(std::uint32_t pc);
int ws_sidecar_provider_adapter(int bg, int x, int y, u16* entry);
}
