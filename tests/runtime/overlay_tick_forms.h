/* Entry points of overlay_tick_forms.c: the overlay header's C forms of the tick and the yield
   test, run against the table given. */
#ifndef VANTLE_TESTS_OVERLAY_TICK_FORMS_H
#define VANTLE_TESTS_OVERLAY_TICK_FORMS_H

#include <stdint.h>

#include "common/abi_records.h"

#ifdef __cplusplus
extern "C" {
#endif

void overlay_form_tick(const GbaOverlayCallbacks* table, uint32_t cycles);
int overlay_form_should_yield(const GbaOverlayCallbacks* table);

#ifdef __cplusplus
}
#endif

#endif
