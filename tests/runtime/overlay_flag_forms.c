/* The overlay header's condition test and flag updates, built as an overlay builds them, for
   form_inline_flags.cpp to hold against the runtime's own. Only the table's cpu slot is read. */
#include "runtime/overlay_flag_forms.h"

#include "runtime/overlay_runtime_arm.h"

const GbaOverlayCallbacks* g_ovl = 0;

uint32_t overlay_form_set_flags(void* cpu, int op, uint32_t a, uint32_t b, uint32_t carry, uint32_t result) {
    GbaOverlayCallbacks table = {0};
    table.cpu = (ArmCpuState*)cpu;
    g_ovl = &table;
    uint32_t psr = 0;
    switch (op) {
        case OVERLAY_FORM_NZ: psr = arm_set_nz(result); break;
        case OVERLAY_FORM_NZC_LOGIC: psr = arm_set_nzc_logic(result, carry); break;
        case OVERLAY_FORM_NZCV_ADD: psr = arm_set_nzcv_add(a, b, result); break;
        case OVERLAY_FORM_NZCV_ADC: psr = arm_set_nzcv_adc(a, b, carry, result); break;
        case OVERLAY_FORM_NZCV_SUB: psr = arm_set_nzcv_sub(a, b, result); break;
        default: psr = arm_set_nzcv_sbc(a, b, carry, result); break;
    }
    g_ovl = 0;
    return psr;
}

int overlay_form_cond_passes(void* cpu, uint32_t cond) {
    GbaOverlayCallbacks table = {0};
    table.cpu = (ArmCpuState*)cpu;
    g_ovl = &table;
    const int passes = arm_cond_passes(cond);
    g_ovl = 0;
    return passes;
}
