/* The overlay header's C forms of the tick and the yield test, built as tcc builds an
   overlay (the table's words as function locals), for form_overlay_tick.cpp to hold against
   the inline paths of generated code. The table pointer is overlay_flag_forms.c's. */
#include "runtime/overlay_tick_forms.h"

#define VANTLE_OVL_LOCAL_TABLE
#include "runtime/overlay_runtime_arm.h"


void overlay_form_tick(const GbaOverlayCallbacks* table, uint32_t cycles) {
    g_ovl = table;
    {
        VANTLE_OVL_FUNCTION_LOCALS;
        runtime_tick(cycles);
    }
    g_ovl = 0;
}

int overlay_form_should_yield(const GbaOverlayCallbacks* table) {
    int yield;
    g_ovl = table;
    {
        VANTLE_OVL_FUNCTION_LOCALS;
        yield = runtime_should_yield();
    }
    g_ovl = 0;
    return yield;
}
