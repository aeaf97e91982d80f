@ The game's routines at the addresses the game layer hooks. Each is a short THUMB entry
@ without a literal pool (so it sits exactly at its address) that calls its body in main.c;
@ a plug-in that replaces one returns through the link register at the entry itself.
    .syntax unified
    .thumb

    .macro routine section, name, body
    .section \section, "ax"
    .align 1
    .global \name
    .thumb_func
\name:
    push    {lr}
    bl      \body
    pop     {r3}
    bx      r3
    .endm

    routine .cull_a, cull_a, cull_body
    routine .cull_b, cull_b, cull_body
    routine .cull_c, cull_c, cull_body
    routine .sort_done, sort_done, sort_done_body
    routine .draw_a, draw_a, draw_a_body
    routine .draw_b, draw_b, draw_b_body
    routine .flip, flip, flip_body

@ int sprite_on_screen(int x): the game's compare of a sprite x against the screen's right
@ edge, 240 unless the right-limit override widens it.
    .section .sprite_check, "ax"
    .align 1
    .global sprite_on_screen
    .thumb_func
sprite_on_screen:
    cmp     r0, #0xF0
    bgt     1f
    movs    r0, #1
    bx      lr
1:  movs    r0, #0
    bx      lr
