/* Compiles the runtime's C surface as C11, as an overlay compiler would, and pins the two
   ABI records from the C side. */
#include <stddef.h>

#include "runtime/runtime.h"

_Static_assert(sizeof(ArmCpuState) == 180, "ArmCpuState is 45 words");
_Static_assert(offsetof(ArmCpuState, fiq_r8_r12) == 160, "ArmCpuState field order");
_Static_assert(sizeof(RuntimeWaitTable) == 76, "RuntimeWaitTable is 64 wait bytes, two words and the buffer word");
_Static_assert(offsetof(RuntimeWaitTable, prefetch_head) == 68, "RuntimeWaitTable field order");
_Static_assert(offsetof(RuntimeWaitTable, prefetch_fill) == 73, "RuntimeWaitTable field order");
