@ Talks to the cartridge clock by bit-banging the GPIO port (0x080000C4 data, 0xC6 direction,
@ 0xC8 read enable): pin 0 SCK, pin 1 SIO, pin 2 CS. Each bit is set up with SCK low and taken
@ on the rising edge. Run with RECOMP_RTC_EPOCH=0: the clock stands still at 1970-01-01
@ 00:00:00, a Thursday, so every read is exact. A date-time read packs its 7 bytes into two
@ result words (year, month, day, weekday | hour, minute, second).
    .syntax unified
    .include "results.inc"

    .equ    GPIO_DATA, 0x080000C4
    .equ    SCK, 1
    .equ    SIO, 2
    .equ    CS, 4

    .text
    .arm
    .global main
main:
    results_begin
    ldr     r10, =GPIO_DATA
    mov     r0, #1
    strh    r0, [r10, #4]           @ read enable
    @ Upright command 0x65: data bytes arrive least significant bit first.
    mov     r0, #0x65
    mov     r1, #0
    bl      read_datetime           @ expect 0x04010170  1970-01-01, Thursday
                                    @ expect 0x00000012  00:00:00 in 12-hour mode
    @ The same command sent bit-reversed (0xA6): bytes arrive most significant bit first.
    mov     r0, #0xA6
    mov     r1, #1
    bl      read_datetime           @ expect 0x04010170  reversed order: same date
                                    @ expect 0x00000012  reversed order: same time
    mov     r0, #0x63
    mov     r1, #1
    bl      read_bytes
    result  r0                      @ expect 0x00000000  status: 12-hour mode

    @ A date write cut off after 3 of its 7 bytes commits nothing.
    bl      begin
    mov     r0, #0x64
    bl      send_byte
    ldr     r0, =0x00011226
    mov     r1, #3
    bl      send_bytes
    bl      end
    mov     r0, #0x65
    mov     r1, #0
    bl      read_datetime           @ expect 0x04010170  cut-off write: date unchanged
                                    @ expect 0x00000012  cut-off write: time unchanged
    @ The whole write: 2026-12-01, weekday byte ignored, 13:30:45 written as 12-hour 0x81.
    bl      begin
    mov     r0, #0x64
    bl      send_byte
    ldr     r0, =0x07011226
    mov     r1, #4
    bl      send_bytes
    ldr     r0, =0x00453081
    mov     r1, #3
    bl      send_bytes
    bl      end
    mov     r0, #0x65
    mov     r1, #0
    bl      read_datetime           @ expect 0x02011226  2026-12-01, a Tuesday
                                    @ expect 0x00453081  13:30:45, 12-hour mode
    @ 24-hour mode, then the time register alone.
    bl      begin
    mov     r0, #0x62
    bl      send_byte
    mov     r0, #0x40
    mov     r1, #1
    bl      send_bytes
    bl      end
    mov     r0, #0x67
    mov     r1, #0
    bl      read_bytes
    result  r0                      @ expect 0x00453013  time register, 24-hour mode
    bl      begin
    mov     r0, #0x66
    bl      send_byte
    ldr     r0, =0x00585923
    mov     r1, #3
    bl      send_bytes
    bl      end
    mov     r0, #0x65
    mov     r1, #0
    bl      read_datetime           @ expect 0x02011226  a time write keeps the date
                                    @ expect 0x00585923  23:59:58
    @ Reset: 12-hour mode and the host's time again.
    bl      begin
    mov     r0, #0x60
    bl      send_byte
    bl      end
    mov     r0, #0x65
    mov     r1, #0
    bl      read_datetime           @ expect 0x04010170  after reset: the host date
                                    @ expect 0x00000012  after reset: the host time
    results_done

@ Selects the chip: SCK high with CS low, then CS high. Pins 0-2 are outputs.
begin:
    mov     r2, #7
    strh    r2, [r10, #2]
    mov     r2, #SCK
    strh    r2, [r10]
    mov     r2, #SCK | CS
    strh    r2, [r10]
    bx      lr

end:
    mov     r2, #SCK
    strh    r2, [r10]
    bx      lr

@ Sends r0's low byte, most significant bit first. Keeps r0, r1.
send_byte:
    mov     r3, #7
1:  mov     r2, r0, lsr r3
    and     r2, r2, #1
    mov     r2, r2, lsl #1
    orr     r2, r2, #CS
    strh    r2, [r10]               @ SIO set, SCK low
    orr     r2, r2, #SCK
    strh    r2, [r10]               @ rising edge
    subs    r3, r3, #1
    bpl     1b
    bx      lr

@ Sends r1 data bytes from r0 (lowest byte first), each least significant bit first.
send_bytes:
    push    {r4, r5, lr}
    mov     r4, r0
    mov     r5, r1
1:  mov     r3, #0
2:  mov     r2, r4, lsr r3
    and     r2, r2, #1
    mov     r2, r2, lsl #1
    orr     r2, r2, #CS
    strh    r2, [r10]
    orr     r2, r2, #SCK
    strh    r2, [r10]
    add     r3, r3, #1
    cmp     r3, #8
    bne     2b
    mov     r4, r4, lsr #8
    subs    r5, r5, #1
    bne     1b
    pop     {r4, r5, pc}

@ Receives one byte into r0: each rising edge makes the chip drive the next bit on SIO.
@ r1 = 0: the first bit is the least significant; 1: the most significant.
receive_byte:
    push    {r4, lr}
    mov     r0, #0
    mov     r3, #0
1:  mov     r2, #CS
    strh    r2, [r10]
    mov     r2, #CS | SCK
    strh    r2, [r10]
    ldrh    r2, [r10]
    mov     r2, r2, lsr #1
    and     r2, r2, #1              @ SIO
    cmp     r1, #0
    rsbne   r4, r3, #7
    moveq   r4, r3
    orr     r0, r0, r2, lsl r4
    add     r3, r3, #1
    cmp     r3, #8
    bne     1b
    pop     {r4, pc}

@ Sends command r0, then receives bytes into r0 (first byte lowest) in order r1.
read_bytes:
    push    {r4, r5, r6, lr}
    mov     r5, r1
    bl      begin
    bl      send_byte
    mov     r2, #5                  @ SIO becomes an input
    strh    r2, [r10, #2]
    mov     r4, #0
    mov     r6, #0
1:  mov     r1, r5
    bl      receive_byte
    orr     r4, r4, r0, lsl r6
    add     r6, r6, #8
    cmp     r6, #24
    bne     1b
    bl      end
    mov     r0, r4
    pop     {r4, r5, r6, pc}

@ Command r0 (a date-time read), order r1: stores two result words.
read_datetime:
    push    {r4, r5, r6, r7, lr}
    mov     r5, r1
    bl      begin
    bl      send_byte
    mov     r2, #5
    strh    r2, [r10, #2]
    mov     r4, #0
    mov     r6, #0
    mov     r7, #0
1:  mov     r1, r5
    bl      receive_byte
    cmp     r6, #32
    orrlo   r4, r4, r0, lsl r6
    subhs   r2, r6, #32
    orrhs   r7, r7, r0, lsl r2
    add     r6, r6, #8
    cmp     r6, #56
    bne     1b
    bl      end
    result  r4
    result  r7
    pop     {r4, r5, r6, r7, pc}
    .pool

@ The tag that tells the console model this cartridge carries the clock.
    .ascii  "SIIRTC_V"
