/* The overlay header's C form of the yield test, built as tcc builds an overlay (the table's
   words as function locals), for form_overlay_yield.cpp to hold against the inline test of
   generated code. The table pointer is overlay_flag_forms.c's. */
#include "runtime/overlay_yield_forms.h"

#define VANTLE_OVL_LOCAL_TABLE
#include "runtime/overlay_runtime_arm.h"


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
