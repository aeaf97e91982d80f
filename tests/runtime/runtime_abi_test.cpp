// The register file and the wait table are read in place by generated code and overlays:
// their size and field offsets are an interface. A change here breaks every generated file.
#include <cstddef>

#include "runtime/runtime.h"

static_assert(sizeof(ArmCpuState) == 180);
static_assert(offsetof(ArmCpuState, R) == 0);
static_assert(offsetof(ArmCpuState, cpsr) == 64);
static_assert(offsetof(ArmCpuState, bank_sp) == 68);
static_assert(offsetof(ArmCpuState, bank_lr) == 92);
static_assert(offsetof(ArmCpuState, bank_spsr) == 116);
static_assert(offsetof(ArmCpuState, usr_r8_r12) == 140);
static_assert(offsetof(ArmCpuState, fiq_r8_r12) == 160);

static_assert(sizeof(RuntimeWaitTable) == 76);
static_assert(offsetof(RuntimeWaitTable, N16) == 0);
static_assert(offsetof(RuntimeWaitTable, S16) == 16);
static_assert(offsetof(RuntimeWaitTable, N32) == 32);
static_assert(offsetof(RuntimeWaitTable, S32) == 48);
static_assert(offsetof(RuntimeWaitTable, prefetch_on) == 64);
static_assert(offsetof(RuntimeWaitTable, prefetch_head) == 68);
static_assert(offsetof(RuntimeWaitTable, prefetch_buffered) == 72);
static_assert(offsetof(RuntimeWaitTable, prefetch_fill) == 73);
