/* The city stand-in: code low in the cartridge, the game's routines at the addresses the game
   layer hooks, the program's own variables in the upper half of IWRAM (the lower half holds
   the game variables the scene is read from), nothing in EWRAM (the scene fills all of it). */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(_start)

MEMORY {
    rom   (rx)  : ORIGIN = 0x08000000, LENGTH = 1M
    iwram (rwx) : ORIGIN = 0x03004000, LENGTH = 16K - 256
}

SECTIONS {
    .header : { KEEP(*(.header)) } > rom
    .text : {
        KEEP(*(.text.crt0))
        *(.text .text.*)
        *(.glue_7) *(.glue_7t) *(.v4_bx)
    } > rom
    .rodata : ALIGN(4) { *(.rodata .rodata.*) . = ALIGN(4); } > rom

    .cull_a 0x08009832 : { KEEP(*(.cull_a)) } > rom
    .cull_b 0x0800A0C0 : { KEEP(*(.cull_b)) } > rom
    .draw_b 0x0800DB64 : { KEEP(*(.draw_b)) } > rom
    .sort_done 0x0800E3E4 : { KEEP(*(.sort_done)) } > rom
    .draw_a 0x0800FDEC : { KEEP(*(.draw_a)) } > rom
    .cull_c 0x08010110 : { KEEP(*(.cull_c)) } > rom
    .flip 0x080127EC : { KEEP(*(.flip)) } > rom
    .sprite_check 0x08014650 : { KEEP(*(.sprite_check)) } > rom

    .iwram 0x03004000 : ALIGN(4) {
        __iwram_start = .;
        *(.iwram .iwram.*)
        *(.data .data.*)
        . = ALIGN(4);
        __iwram_end = .;
    } > iwram AT > rom
    __iwram_lma = LOADADDR(.iwram);

    .bss (NOLOAD) : ALIGN(4) {
        __bss_start = .;
        *(.bss .bss.*) *(COMMON)
        . = ALIGN(4);
        __bss_end = .;
    } > iwram

    __ewram_data_start = 0;
    __ewram_data_end = 0;
    __ewram_data_lma = 0;

    /DISCARD/ : { *(.ARM.exidx*) *(.ARM.attributes) *(.comment) }
}
