// Runtime traces: the event switch and the fatal-condition helper. Events are not recorded
// yet: with the switch off (its only state so far) every instrumented site costs one test.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "runtime/runtime_internal.h"

extern "C" {

int g_runtime_trace_enabled = 0;

void runtime_trace_event(u32 kind, u32 pc, u32 addr, u32 value, u32 aux) {
    (void)kind, (void)pc, (void)addr, (void)value, (void)aux;
}

void runtime_trace_dump_recent(u32 n) { (void)n; }

}  // extern "C"

namespace vantle {

void runtime_fatal(u32 dump_events, const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fflush(stderr);
    runtime_trace_dump_recent(dump_events);
    std::abort();
}

}  // namespace vantle
