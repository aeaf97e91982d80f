@ One BIOS call that a direct start emulates (Div), then one it cannot (VBlankIntrWait, which
@ needs the BIOS's interrupt code). Started without a BIOS image the runner performs the first
@ and stops at the second with a line naming --bios. (The interrupt is never enabled, so with
@ a BIOS image the wait would never end: run it only without one.)
    .syntax unified
    .include "results.inc"

    .text
    .arm
    .global main
main:
    results_begin
    mov     r0, #100
    mov     r1, #7
    swi     0x060000                @ Div
    result  r0                      @ expect 14
    result  r1                      @ expect 2
    swi     0x050000                @ VBlankIntrWait
    results_done
