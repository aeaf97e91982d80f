/* Entry point of overlay_yield_forms.c: the overlay header's C form of the yield test, run
   against the table given. */
#ifndef VANTLE_TESTS_OVERLAY_YIELD_FORMS_H
#define VANTLE_TESTS_OVERLAY_YIELD_FORMS_H

#include <stdint.h>

#include "common/abi_records.h"

#ifdef __cplusplus
extern "C" {
#endif

int overlay_form_should_yield(const GbaOverlayCallbacks* table);

#ifdef __cplusplus
}
#endif

#endif
