/* Guest loops in the generated form for the idle-loop tests, built with the generated-code
   header as generated units are. */
#include "runtime/generated_code.h"

void idle_form_flag_wait(void);
void idle_form_countdown(void);
void idle_form_vcount_count(void);

/* THUMB at 0x08000B00, waiting for the VBlank interrupt's handler to set a flag in IWRAM: */
/*   0B00  ldr  r0, [r1]      (r1 = the flag) */
/*   0B02  cmp  r0, #0 */
/*   0B04  beq  0x08000B00    (the recognised back-edge) */
/*   0B06  adds r2, #1        (after the loop) */
void idle_form_flag_wait(void) {
L_0B00:
    g_cpu.R[15] = 0x08000B00;
    if (runtime_should_yield()) return;
    g_cpu.R[0] = bus_read_u32(g_cpu.R[1]);
    runtime_tick(3);
    g_cpu.R[15] = 0x08000B02;
    if (runtime_should_yield()) return;
    arm_set_nzcv_sub(g_cpu.R[0], 0, g_cpu.R[0]);
    runtime_tick(1);
    g_cpu.R[15] = 0x08000B04;
    if (runtime_should_yield()) return;
    if (arm_cond_passes(0x0)) {
        runtime_tick(3);
        runtime_idle_backedge(0x08000B00);
        goto L_0B00;
    }
    runtime_tick(1);
    g_cpu.R[15] = 0x08000B06;
    if (runtime_should_yield()) return;
    g_cpu.R[2] += 1;
    runtime_tick(1);
}

/* THUMB at 0x08000C00, counting down in EWRAM until it reaches zero: it writes RAM each time, */
/* so it is never skipped. */
/*   0C00  ldr  r0, [r1] */
/*   0C02  subs r0, #1 */
/*   0C04  str  r0, [r1] */
/*   0C06  bne  0x08000C00 */
void idle_form_countdown(void) {
L_0C00:
    g_cpu.R[15] = 0x08000C00;
    if (runtime_should_yield()) return;
    g_cpu.R[0] = bus_read_u32(g_cpu.R[1]);
    runtime_tick(3);
    g_cpu.R[15] = 0x08000C02;
    if (runtime_should_yield()) return;
    arm_set_nzcv_sub(g_cpu.R[0], 1, g_cpu.R[0] - 1);
    g_cpu.R[0] -= 1;
    runtime_tick(1);
    g_cpu.R[15] = 0x08000C04;
    if (runtime_should_yield()) return;
    bus_write_u32(g_cpu.R[1], g_cpu.R[0]);
    runtime_tick(2);
    g_cpu.R[15] = 0x08000C06;
    if (runtime_should_yield()) return;
    if (!arm_cond_passes(0x0)) {
        runtime_tick(3);
        runtime_idle_backedge(0x08000C00);
        goto L_0C00;
    }
    runtime_tick(1);
}

/* THUMB at 0x08000D00 (the image idle_test.cpp writes), counting its passes while it waits */
/* for VCOUNT to reach 3 and then to leave it, r7 = VCOUNT: */
/*   0D00  ldrh r2, [r7] */
/*   0D02  adds r3, #1 */
/*   0D04  cmp  r2, #3 */
/*   0D06  bne  0x08000D00 */
/*   0D08  ldrh r2, [r7] */
/*   0D0A  cmp  r2, #3 */
/*   0D0C  bne  0x08000D14 */
/*   0D0E  adds r3, #1 */
/*   0D10  b    0x08000D08 */
void idle_form_vcount_count(void) {
L_0D00:
    g_cpu.R[15] = 0x08000D00;
    if (runtime_should_yield()) return;
    g_cpu.R[2] = bus_read_u16(g_cpu.R[7]);
    runtime_tick(3);
    g_cpu.R[15] = 0x08000D02;
    if (runtime_should_yield()) return;
    arm_set_nzcv_add(g_cpu.R[3], 1, g_cpu.R[3] + 1);
    g_cpu.R[3] += 1;
    runtime_tick(1);
    g_cpu.R[15] = 0x08000D04;
    if (runtime_should_yield()) return;
    arm_set_nzcv_sub(g_cpu.R[2], 3, g_cpu.R[2] - 3);
    runtime_tick(1);
    g_cpu.R[15] = 0x08000D06;
    if (runtime_should_yield()) return;
    if (arm_cond_passes(0x1)) {
        runtime_tick(3);
        runtime_idle_backedge(0x08000D00);
        goto L_0D00;
    }
    runtime_tick(1);
L_0D08:
    g_cpu.R[15] = 0x08000D08;
    if (runtime_should_yield()) return;
    g_cpu.R[2] = bus_read_u16(g_cpu.R[7]);
    runtime_tick(3);
    g_cpu.R[15] = 0x08000D0A;
    if (runtime_should_yield()) return;
    arm_set_nzcv_sub(g_cpu.R[2], 3, g_cpu.R[2] - 3);
    runtime_tick(1);
    g_cpu.R[15] = 0x08000D0C;
    if (runtime_should_yield()) return;
    if (arm_cond_passes(0x1)) {
        runtime_tick(3);
        g_cpu.R[15] = 0x08000D14;
        return;
    }
    runtime_tick(1);
    g_cpu.R[15] = 0x08000D0E;
    if (runtime_should_yield()) return;
    arm_set_nzcv_add(g_cpu.R[3], 1, g_cpu.R[3] + 1);
    g_cpu.R[3] += 1;
    runtime_tick(1);
    g_cpu.R[15] = 0x08000D10;
    if (runtime_should_yield()) return;
    runtime_tick(3);
    runtime_idle_backedge(0x08000D08);
    goto L_0D08;
}
