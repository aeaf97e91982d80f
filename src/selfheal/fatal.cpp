// The self-heal layer's fatal stop: the message on standard error, the recent trace, abort.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "runtime/runtime.h"
#include "selfheal/selfheal_internal.h"

namespace vantle {

void fatal_abort(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fflush(stderr);
    runtime_trace_dump_recent(96);
    std::abort();
}

// Proposal and coverage files are not written yet: misses are kept in the table only.
void self_heal_persist(const char*) {}

}  // namespace vantle
