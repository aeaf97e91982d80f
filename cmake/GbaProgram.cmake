# Builds the project's own cartridge images from ARM/THUMB sources with Debian's cross
# toolchain. vantle_add_gba_program(NAME SOURCES a.c b.s [FLAGS ...]) makes
# ${VANTLE_GBA_PROGRAM_DIR}/NAME.gba (header complement set) and a target gba_NAME; LINKER_SCRIPT
# replaces the common cartridge layout.
find_program(VANTLE_ARM_GCC arm-none-eabi-gcc)
find_program(VANTLE_ARM_OBJCOPY arm-none-eabi-objcopy)
if(NOT VANTLE_ARM_GCC OR NOT VANTLE_ARM_OBJCOPY)
  message(FATAL_ERROR "arm-none-eabi-gcc not found: install gcc-arm-none-eabi, binutils-arm-none-eabi "
                      "and libnewlib-arm-none-eabi (scripts/install-deps.sh does)")
endif()

set(VANTLE_GBA_PROGRAM_DIR "${CMAKE_BINARY_DIR}/programs" CACHE INTERNAL "")
set(VANTLE_GBA_COMMON_DIR "${CMAKE_SOURCE_DIR}/tests/programs/common" CACHE INTERNAL "")
file(MAKE_DIRECTORY "${VANTLE_GBA_PROGRAM_DIR}")

add_custom_target(gba_programs ALL)

function(vantle_add_gba_program name)
  cmake_parse_arguments(ARG "" "LINKER_SCRIPT" "SOURCES;FLAGS;DEPENDS" ${ARGN})
  set(sources "")
  foreach(src IN LISTS ARG_SOURCES)
    get_filename_component(abs "${src}" ABSOLUTE)
    list(APPEND sources "${abs}")
  endforeach()
  # Headers the sources include: the image is rebuilt when they change.
  set(headers "")
  foreach(header IN LISTS ARG_DEPENDS)
    get_filename_component(abs "${header}" ABSOLUTE)
    list(APPEND headers "${abs}")
  endforeach()
  set(elf "${VANTLE_GBA_PROGRAM_DIR}/${name}.elf")
  set(image "${VANTLE_GBA_PROGRAM_DIR}/${name}.gba")
  set(common "${VANTLE_GBA_COMMON_DIR}")
  set(script "${common}/cart.ld")
  if(ARG_LINKER_SCRIPT)
    get_filename_component(script "${ARG_LINKER_SCRIPT}" ABSOLUTE)
  endif()
  add_custom_command(
    OUTPUT "${image}"
    COMMAND "${VANTLE_ARM_GCC}" -mcpu=arm7tdmi -mthumb-interwork -mthumb -O2 -ffreestanding
            -nostartfiles -Wall -Wextra -I "${common}" ${ARG_FLAGS}
            -T "${script}" "${common}/crt0.s" ${sources}
            -Wl,--gc-sections -o "${elf}"
    COMMAND "${VANTLE_ARM_OBJCOPY}" -O binary "${elf}" "${image}"
    COMMAND gba_fix_header "${image}"
    DEPENDS ${sources} ${headers} "${script}" "${common}/crt0.s" gba_fix_header
    COMMENT "Building cartridge image ${name}.gba"
    VERBATIM)
  add_custom_target(gba_${name} DEPENDS "${image}")
  add_dependencies(gba_programs gba_${name})
endfunction()
