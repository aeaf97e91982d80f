// The out-of-line side of native-region blocks: the begin test for callers without the
// generated-code header's inline form, and the bus settlement of a committed region (its idle
// disturbances and the access context its last load left). Guest thread only.
#define VANTLE_PLAIN_RUNTIME_CALLS 1
#include "runtime/generated_code.h"

#include "gba/bus.h"
#include "runtime/runtime_internal.h"

extern "C" {

int runtime_native_region_begin(RuntimeNativeRegion* region, u32 count, u32 address, u32 thumb) {
    // The emitted block tests these three before it calls.
    if (region == nullptr || count == 0 || g_runtime_native_region_context == 0 || g_runtime_shadow_tick != 0 ||
        g_force_interp != 0)
        return 0;
    gba::GbaBus* bus = vantle::active_bus();
    if (bus == nullptr || vantle_native_region_begin(*region, count, address, thumb) == 0) return 0;
    region->bus = bus;
    return 1;
}

u32 runtime_native_region_instruction_count(const RuntimeNativeRegion* region) {
    return region != nullptr ? region->instruction_count : 0;
}

void runtime_native_region_settle_bus(u32 disturbances, u32 bus_pc, u32 bus_pc_valid) {
    vantle::clock_state().idle_disturb_epoch += disturbances;
    gba::GbaBus* bus = vantle::active_bus();
    if (bus_pc_valid == 0 || bus == nullptr) return;
    // As the runtime's work-RAM load leaves it: the loading instruction, never the BIOS.
    bus->cpu_pc = bus_pc;
    bus->bios_readable = false;
    bus->cpu_thumb = (g_cpu.cpsr & ARM_PSR_T) != 0;
}

}  // extern "C"
