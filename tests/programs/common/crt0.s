@ Start-up code of the project's test programs: cartridge header, stacks, data copy,
@ bss clear, then a jump to main (THUMB or ARM, by the symbol's bit 0).
    .section .header, "ax"
    .arm
    .global _start
_start:
    b       reset
    .fill   156, 1, 0               @ logo area: blank is fine for a direct cartridge start
    .ascii  "VANTLE TEST "          @ title, 12 bytes
    .ascii  "VTST"                  @ game code
    .ascii  "00"                    @ maker code
    .byte   0x96                    @ fixed value
    .byte   0x00                    @ main unit code
    .fill   8, 1, 0                 @ device type, reserved
    .byte   0x00                    @ version
    .byte   0x00                    @ complement, set by gba_fix_header
    .fill   2, 1, 0

    .section .text.crt0, "ax"
    .arm
reset:
    mov     r0, #0x12               @ IRQ mode
    msr     cpsr_c, r0
    ldr     sp, =0x03007FA0
    mov     r0, #0x1F               @ System mode
    msr     cpsr_c, r0
    ldr     sp, =0x03007F00

    ldr     r0, =__iwram_lma        @ copy IWRAM code and data from ROM
    ldr     r1, =__iwram_start
    ldr     r2, =__iwram_end
1:  cmp     r1, r2
    ldrlo   r3, [r0], #4
    strlo   r3, [r1], #4
    blo     1b

    ldr     r0, =__ewram_data_lma   @ copy EWRAM data from ROM
    ldr     r1, =__ewram_data_start
    ldr     r2, =__ewram_data_end
2:  cmp     r1, r2
    ldrlo   r3, [r0], #4
    strlo   r3, [r1], #4
    blo     2b

    ldr     r1, =__bss_start        @ clear bss
    ldr     r2, =__bss_end
    mov     r3, #0
3:  cmp     r1, r2
    strlo   r3, [r1], #4
    blo     3b

    ldr     r0, =main
    mov     lr, pc
    bx      r0
4:  b       4b
    .pool
