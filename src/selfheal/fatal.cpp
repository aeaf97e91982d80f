// The self-heal layer's fatal stop: the message on standard error, the recent trace, abort.
#include <cstdarg>

#include "runtime/runtime_internal.h"
#include "selfheal/selfheal_internal.h"

namespace vantle {

void fatal_abort(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    runtime_vfatal(96, format, args);
}

// Proposal and coverage files are not written yet: misses are kept in the table only.
void self_heal_persist(const char*) {}

}  // namespace vantle
