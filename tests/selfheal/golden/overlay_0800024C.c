// AUTO-GENERATED Stage-2 self-heal overlay. Do not edit.
// function 0x0800024C mode=thumb end=0x08000260
#define VANTLE_OVL_LOCAL_TABLE
#include "overlay_runtime_arm.h"

#ifdef _WIN32
#define OVL_DLLEXPORT __declspec(dllexport)
#else
#define OVL_DLLEXPORT __attribute__((visibility("default")))
#endif
#ifdef __cplusplus
#define OVL_EXPORT extern "C" OVL_DLLEXPORT
#else
#define OVL_EXPORT OVL_DLLEXPORT
#endif

const GbaOverlayCallbacks* g_ovl = 0;
OVL_EXPORT uint32_t overlay_abi(void) { return 8u; }
OVL_EXPORT void overlay_init(const GbaOverlayCallbacks* cb) { g_ovl = cb; }

OVL_EXPORT void func_0800024C(void) {
    VANTLE_OVL_FUNCTION_LOCALS;
    g_cpu.R[0] = g_cpu.R[0] + 1u;
    VANTLE_TAIL_DISPATCH(g_cpu.R[14]);
}
