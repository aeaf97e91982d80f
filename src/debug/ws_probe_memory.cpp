// Guest memory as the widescreen probes read it, and the probes' records.
#include "debug/ws_probes_internal.h"
#include "gba/ppu.h"
#include "runtime/runtime_state.h"

namespace vantle::ws {

ProvenanceState g_provenance;
SidecarState g_sidecar;

// Clears the records and counters; the runtime's entry hook and a view's tilemap provider stay as
// they are.
void reset_for_tests() {
    g_provenance = ProvenanceState{};
    g_sidecar = SidecarState{};
    g_prov_calls = 0;
    g_prov_hits = 0;
}

gba::GbaBus* active_console() { return runtime_state().console.bus; }

gba::WideView* active_wide_view() {
    gba::GbaBus* bus = active_console();
    return bus != nullptr && bus->io.ppu != nullptr ? &bus->io.ppu->wide_view : nullptr;
}

u8* host_bytes(gba::GbaBus& bus, u32 address, u32 size) {
    struct Region {
        u32 base;
        u32 bytes;
        u8* data;
    };
    const Region regions[] = {
        {0x02000000u, gba::GbaBus::kEwramBytes, bus.ewram},
        {0x03000000u, gba::GbaBus::kIwramBytes, bus.iwram},
        {0x06000000u, gba::GbaBus::kVramBytes, bus.vram},
    };
    for (const Region& r : regions) {
        // Subtracting instead of adding keeps the test from wrapping; `size` must not exceed the
        // region. A halfword at 0x0203FFFF has offset 0x3FFFF, above 0x3FFFE, and gives null.
        if (address >= r.base && address - r.base <= r.bytes - size) return r.data + (address - r.base);
    }
    return nullptr;
}

}  // namespace vantle::ws

namespace vantle {
// Counts the sidecar's tilemap lookups, refused ones included; `g_prov_hits` counts those answered
// from the cache.
std::uint64_t g_prov_calls = 0;
std::uint64_t g_prov_hits = 0;
}  // namespace vantle
