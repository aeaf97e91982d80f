/* The link program's values and result layout, shared with the host test.
   Results, in words after the done word:
     0       the console's id (SIOCNT bits 4-5)
     1       SI as read in multi-player mode (0 on the parent, 1 on the child)
     2-25    per baud rate 0-3: SIOMULTI0-3, busy cycles, serial interrupts
     26-37   per normal round (8-bit 256 kHz, 8-bit 2 MHz, 32-bit 256 kHz, 32-bit 2 MHz):
             received value, serial interrupts, busy cycles (the parent's; 0 on the child)
     38-40   8-bit 2 MHz with the child's start bit clear: the same three
     41-44   the cancelled transfer: SIOMULTI0-1, serial interrupts, busy cycles (parent)
   Built with LINK_PLAY the program then plays: once per frame a multi-player transfer of a halfword from its state and
   keys; the words at LINK_PLAY_BASE hold the frames played, the state folded from the received
   halfwords and the keys, and the last keys. Every 64th frame puts the state's four bytes into
   SRAM at (frames / 64 * 4) modulo 32 KiB. */
#ifndef VANTLE_LINK_PROGRAM_H
#define VANTLE_LINK_PROGRAM_H

#define LINK_PARENT_WORD(baud) (0xA110u + (baud))
#define LINK_CHILD_WORD(baud) (0xC4D0u + (baud))
#define LINK_PARENT_NORMAL(wide, fast) ((wide) ? 0x9ABC0000u + 0x11u * (1u + (fast)) : 0x5Au + (fast))
#define LINK_CHILD_NORMAL(wide, fast) ((wide) ? 0x13570000u + 0x22u * (1u + (fast)) : 0x3Cu + (fast))

#define LINK_RESULT_WORDS 45

#define LINK_PLAY_BASE ((volatile unsigned int*)0x02000200)
#define LINK_PLAY_FRAMES 0
#define LINK_PLAY_STATE 1
#define LINK_PLAY_KEYS 2
#define LINK_PLAY_SEED 0x811C9DC5u
#define LINK_PLAY_PRIME 16777619u
#define LINK_PLAY_SRAM ((volatile unsigned char*)0x0E000000)

#endif
