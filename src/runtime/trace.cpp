// Runtime traces: the event switch and the fatal-condition helper. Events, logs and the
// fingerprint ring are not recorded yet: with the switch off (its only state so far) every
// instrumented site costs one test.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "runtime/runtime_internal.h"

extern "C" {

int g_runtime_trace_enabled = 0;
void (*g_runtime_fn_entry_hook)(u32 pc) = nullptr;

void runtime_trace_event(u32 kind, u32 pc, u32 addr, u32 value, u32 aux) {
    (void)kind, (void)pc, (void)addr, (void)value, (void)aux;
}

void runtime_trace_dump_recent(u32 n) { (void)n; }

// The interrupt and software-interrupt logs and the fingerprint ring are not kept yet.
void runtime_irq_log_record(u32 src, u32 ret, u32 cpsr) { (void)src, (void)ret, (void)cpsr; }

void runtime_swi_log_record(u32 imm, u32 ret, u32 r0, u32 r1, u32 r2, u32 lr, u32 iwflags) {
    (void)imm, (void)ret, (void)r0, (void)r1, (void)r2, (void)lr, (void)iwflags;
}

u32 runtime_fp_save_file(const char* path) {
    (void)path;
    return 0;
}

int g_runtime_insn_trace = 0;

void runtime_insn_fp(void) {}

u32 runtime_irq_log_copy_recent(RuntimeIrqLogEntry* out, u32 n) {
    (void)out, (void)n;
    return 0;
}

}  // extern "C"

namespace vantle {

// Only the heading of the dump so far: what the guest was doing when it stopped halting.
void runtime_write_hang_dump(const char* reason) {
    std::fprintf(stderr, "\n[hang-watchdog] %s\n  pc=0x%08X cpsr=0x%08X cycles=%llu vblank_starts=%llu\n", reason,
                 g_cpu.R[15], g_cpu.cpsr, static_cast<unsigned long long>(g_runtime_cycles),
                 static_cast<unsigned long long>(g_runtime_vblank_starts));
}

void runtime_vfatal(u32 dump_events, const char* format, std::va_list args) {
    std::vfprintf(stderr, format, args);
    std::fflush(stderr);
    runtime_trace_dump_recent(dump_events);
    std::abort();
}

void runtime_fatal(u32 dump_events, const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    runtime_vfatal(dump_events, format, args);
}

}  // namespace vantle
