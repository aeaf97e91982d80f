// Checks at main what the generated units' static initialisers registered: the symbol map
// names a pc, and a dispatch into a copy of the RAM template enters it at the right offset.
#include <cstdio>
#include <cstring>
#include <memory>

#include "gba/bus.h"
#include "gba/console_wiring.h"
#include "gba/ppu.h"
#include "runtime/runtime_internal.h"

extern "C" {
extern uint32_t g_registration_entered_base;
extern uint32_t g_registration_entered_resume;
}

namespace {

int failures = 0;

void expect(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "registration: %s\n", what);
    ++failures;
}

}  // namespace

int main() {
    u32 offset = 0;
    const char* name = gba_symbol_lookup(0x08000106, &offset);
    expect(name != nullptr && std::strcmp(name, "gf_tfunc_08000100") == 0, "the symbol map names 0x08000106");
    expect(offset == 6, "the offset from the function entry is 6");
    expect(gba_symbol_lookup(0x080000FE, &offset) == nullptr, "no name below the first function");

    const auto bus = std::make_unique<gba::GbaBus>();
    const auto ppu = std::make_unique<gba::GbaPpu>();
    gba::wire_console(*bus, *ppu);
    vantle::set_active_bus(bus.get());
    vantle::set_active_ppu(ppu.get());
    // The template's bytes copied to EWRAM at A - 8; the dispatch goes to A.
    const u32 a = 0x02000108;
    for (u32 i = 0; i < 8; ++i) bus_write_u16(a - 8 + 2 * i, 0x3001 + i);
    g_cpu.cpsr = ARM_MODE_USR | ARM_PSR_T;
    g_cpu.R[15] = a;
    runtime_dispatch(a);
    expect(g_registration_entered_base == a - 8, "the template is entered with base A - 8");
    expect(g_registration_entered_resume == 0x03000008, "the template is entered with resume 0x03000008");
    vantle::set_active_ppu(nullptr);
    vantle::set_active_bus(nullptr);
    if (failures == 0) std::printf("registration: ok\n");
    return failures == 0 ? 0 : 1;
}
