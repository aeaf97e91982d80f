/* Finder test fixtures: code, then read-only data, at the base the build chooses. */
SECTIONS
{
  . = FIXTURE_BASE;
  .text : { *(.text .text.*) *(.rodata .rodata.*) *(.data .data.*) }
  /DISCARD/ : { *(.comment) *(.note*) *(.bss .bss.*) }
}
