// The overlay layer: natively healed guest functions. Requests from dispatch misses are
// compiled on one worker thread (or at once, for RAM code and under VANTLE_SYNC_OVERLAY_HEAL),
// finished compiles are installed between guest steps by the drain, and the runtime's dispatch
// runs installed ones through overlay_try_dispatch. While a replay is recorded finished
// compiles are parked until a frame boundary adopts them; playback forces the recorded set.
// Everything but the worker's own side runs on the guest thread.
#pragma once

#include <string>
#include <vector>

#include "common/types.h"
#include "gba/bios.h"

namespace vantle {

// A guest function's key: ((pc with bit 0 clear) << 1) | thumb.
inline u64 overlay_key(u32 pc, bool thumb) { return (static_cast<u64>(pc & ~1u) << 1) | (thumb ? 1u : 0u); }

// When finished background compiles become active.
enum class OverlayAdoptionMode : u32 {
    Immediate = 0,  // at the drain
    Park = 1,       // at overlay_adopt_parked (replay recording)
    Replay = 2,     // nothing new is queued; results under way still install (replay playback)
};

// Starts the layer for one session: switches, backend, cache directory for the ROM key
// (normally the cartridge's SHA-1), the BIOS copy, the runtime table, the warm load of cached
// overlays and the worker. Prints one status line. The worker must not be running.
void overlay_loader_init(const std::string& base_dir, const std::string& rom_key, const gba::GbaBios* bios);
// Stops and joins the worker (a compile under way finishes and is installed), drops queued
// requests and switches the layer off. Loaded overlays stay loaded.
void overlay_loader_shutdown();

// Installs finished compiles; one atomic load when there are none.
void overlay_drain_ready();

void overlay_set_adoption_mode(OverlayAdoptionMode mode);
// Installs every parked result; their keys ascending.
std::vector<u64> overlay_adopt_parked();
// The keys of the active healed functions, ascending.
std::vector<u64> overlay_active_keys();
// Makes the active set equal to `keys`, compiling what is missing; false (with *error) when a
// key cannot be made native.
bool overlay_replay_set_active(const std::vector<u64>& keys, std::string* error);

bool overlay_enabled();
bool overlay_was_enabled();
// Stores, for each non-null pointer: healed functions, native calls into them, compiles in
// flight, failed compiles.
void overlay_counters(u64* healed, u64* native_calls, u64* inflight, u64* failed);
// True when a healed function exists for (pc, thumb); then *calls (when not null) is its call count.
bool overlay_query(u32 pc, bool thumb, u64* calls);
// True when the layer is on and would run (pc, thumb) natively.
bool overlay_has_native(u32 pc, bool thumb);
// Compile time spent on the guest thread that the host's frame timings leave out; always 0.
u64 overlay_game_thread_compile_ns();

}  // namespace vantle
