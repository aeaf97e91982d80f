/* Hand-written guest functions in the exact form the lowering emits, built twice from
   form_cases.c: once with the generated-code header's inline paths (prefix form_inline_) and
   once with plain runtime calls (prefix form_plain_). Plain C. */
#ifndef VANTLE_TESTS_FORM_CASES_H
#define VANTLE_TESTS_FORM_CASES_H

#include "runtime/runtime.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Guest code of the cases (THUMB unless marked ARM):
   0x08001000  movs r0,#1 / adds r0,#2 / adds r0,#4 / adds r0,#8, a plug-in hook site; then
               falls through to 0x08001008
   0x08002000  bl 0x08002100 (pair) / adds r0,#1; then falls through to 0x08002006
   0x08002100  adds r1,#1 / bx lr (return form)
   0x08003000  bx r2 (plain form)
   0x08004000  adds r0,#1 / subs r3,#1 / bne 0x08004000; then falls through to 0x08004006
   0x08014650  cmp r0,#0xF0 at the ALU-immediate override site; then 0x08014652
   0x08004100  ARM msr cpsr_c,#0x1F / add r0,r0,#1; then falls through to 0x08004108
   0x08005000  ARM b 0x08005100, a direct tail call; 0x08005100 ARM b 0x08005000, by dispatch;
               the pair stops when g_form_chain_left reaches 0
   ram_aot_0   the RAM template adds r0,#1 .. adds r0,#8 (16 bytes)
   cyc_*       single frames for the cycle charges, each returning after its tick:
               0x08006000 adds r0,#1; 0x03006000 adds r0,#1; 0x08006010 b 0x08006100;
               0x08006012 beq 0x08006100; 0x08006020 bx r2; 0x08006030 ldr r0,[r1];
               0x03006040 muls r0,r1; ARM 0x08006050 streq r0,[r1];
               ARM 0x08006060 swp r0,r0,[r1]; template offset 0 adds r0,#1 */
#define FORM_CASE_FUNCTIONS(X) \
    X(tfunc_08001000)          \
    X(tfunc_08002000)          \
    X(tfunc_08002100)          \
    X(tfunc_08003000)          \
    X(tfunc_08004000)          \
    X(tfunc_08014650)          \
    X(ram_aot_0)               \
    X(afunc_08004100)          \
    X(afunc_08005000)          \
    X(afunc_08005100)          \
    X(landing)                 \
    X(cyc_alu_rom)             \
    X(cyc_alu_iwram)           \
    X(cyc_b_rom)               \
    X(cyc_beq_rom)             \
    X(cyc_bx_rom)              \
    X(cyc_ldr_rom)             \
    X(cyc_muls_iwram)          \
    X(cyc_streq_rom)           \
    X(cyc_swp_rom)             \
    X(cyc_alu_template)

#define FORM_DECLARE(name) void form_inline_##name(void); void form_plain_##name(void);
FORM_CASE_FUNCTIONS(FORM_DECLARE)
#undef FORM_DECLARE

/* Transfers the chain still makes; the test defines it. */
extern uint64_t g_form_chain_left;

/* The landing functions record where they were entered; the test defines it. */
void form_note_landing(void);

/* The template's bytes: adds r0,#1 .. adds r0,#8. */
#define FORM_TEMPLATE_LENGTH 16u

#ifdef __cplusplus
}
#endif

#endif /* VANTLE_TESTS_FORM_CASES_H */
