/* Entry points of overlay_flag_forms.c: the overlay header's flag updates and condition test
   run on the CPU record at `cpu`. */
#ifndef VANTLE_TESTS_OVERLAY_FLAG_FORMS_H
#define VANTLE_TESTS_OVERLAY_FLAG_FORMS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    OVERLAY_FORM_NZ,
    OVERLAY_FORM_NZC_LOGIC,
    OVERLAY_FORM_NZCV_ADD,
    OVERLAY_FORM_NZCV_ADC,
    OVERLAY_FORM_NZCV_SUB,
    OVERLAY_FORM_NZCV_SBC
};

uint32_t overlay_form_set_flags(void* cpu, int op, uint32_t a, uint32_t b, uint32_t carry, uint32_t result);
int overlay_form_cond_passes(void* cpu, uint32_t cond);

#ifdef __cplusplus
}
#endif

#endif
