/*
 * Measures the callback table's layout and runs an overlay entry against a stub table. The
 * recording dispatch takes only a target, so its results pass through file-level variables that
 * run_entry clears before each run.
 */
#include "overlay_header.h"

#include "runtime/overlay_runtime_arm.h"

namespace overlay_header {

namespace {

std::uint32_t g_dispatched = 0;
int g_dispatches = 0;

void record_dispatch(std::uint32_t target) {
    g_dispatched = target;
    ++g_dispatches;
}

}  // namespace

Layout layout() {
    return {sizeof(GbaOverlayCallbacks),
            offsetof(GbaOverlayCallbacks, cpu),
            offsetof(GbaOverlayCallbacks, dispatch),
            offsetof(GbaOverlayCallbacks, should_yield),
            offsetof(GbaOverlayCallbacks, fn_entry_hook),
            offsetof(GbaOverlayCallbacks, native_ram_base)};
}

EntryRun run_entry(void* overlay_init, void* entry, std::uint32_t r0, std::uint32_t lr) {
    ArmCpuState cpu{};
    cpu.R[0] = r0;
    cpu.R[14] = lr;
    GbaOverlayCallbacks table{};
    table.version = 8;
    table.cpu = &cpu;
    table.dispatch = &record_dispatch;
    g_dispatched = 0;
    g_dispatches = 0;
    // Init must come before the entry, which reaches registers and dispatch through the table;
    // both locals outlive the call.
    reinterpret_cast<void (*)(const GbaOverlayCallbacks*)>(overlay_init)(&table);
    reinterpret_cast<void (*)()>(entry)();
    return {cpu.R[0], g_dispatched, g_dispatches};
}

}  // namespace overlay_header
