/* Linker script of the project's test programs: header and code in ROM, data and .iwram
   code copied to IWRAM at start, bss in IWRAM, .ewram (NOLOAD) and .ewram_data in EWRAM. */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(_start)

MEMORY {
    rom   (rx)  : ORIGIN = 0x08000000, LENGTH = 32M
    iwram (rwx) : ORIGIN = 0x03000000, LENGTH = 32K - 256
    ewram (rwx) : ORIGIN = 0x02001000, LENGTH = 256K - 4K
}

SECTIONS {
    .header : { KEEP(*(.header)) } > rom
    .text : {
        KEEP(*(.text.crt0))
        *(.text .text.*)
        *(.glue_7) *(.glue_7t) *(.v4_bx)
    } > rom
    .rodata : ALIGN(4) { *(.rodata .rodata.*) . = ALIGN(4); } > rom

    .iwram : ALIGN(4) {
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

    .ewram_data : ALIGN(4) {
        __ewram_data_start = .;
        *(.ewram_data .ewram_data.*)
        . = ALIGN(4);
        __ewram_data_end = .;
    } > ewram AT > rom
    __ewram_data_lma = LOADADDR(.ewram_data);

    .ewram (NOLOAD) : ALIGN(4) { *(.ewram .ewram.*) } > ewram

    /DISCARD/ : { *(.ARM.exidx*) *(.ARM.attributes) *(.comment) }
}
