# Builds the guest function finder's test fixtures: small .s and .c files (C at -O2, THUMB with
# -mthumb -mcpu=arm7tdmi) linked at a chosen base with Debian's arm-none-eabi toolchain.
#
#   vantle_add_finder_fixture(NAME BASE 0x08000000 SOURCES a.c b.s [THUMB] OUT_DIR dir)
#
# writes into OUT_DIR: NAME.bin (the raw image from BASE on), NAME.nm (the
# `arm-none-eabi-nm -n --special-syms` listing, which shows the $a/$t/$d mapping symbols),
# NAME.funcs (the STT_FUNC lines of `arm-none-eabi-readelf -sW`) and NAME.dis (objdump -d).
# It returns the output files in NAME_FIXTURE_FILES in the caller's scope.
find_program(VANTLE_ARM_LD arm-none-eabi-ld REQUIRED)
find_program(VANTLE_ARM_NM arm-none-eabi-nm REQUIRED)
find_program(VANTLE_ARM_READELF arm-none-eabi-readelf REQUIRED)
find_program(VANTLE_ARM_OBJDUMP arm-none-eabi-objdump REQUIRED)

set(VANTLE_FINDER_FIXTURE_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/finder_fixture_build.cmake")
set(VANTLE_FINDER_FIXTURE_LD "${CMAKE_CURRENT_LIST_DIR}/finder_fixture.ld")

function(vantle_add_finder_fixture name)
  cmake_parse_arguments(ARG "THUMB" "BASE;OUT_DIR" "SOURCES" ${ARGN})
  set(sources "")
  foreach(src IN LISTS ARG_SOURCES)
    get_filename_component(abs "${src}" ABSOLUTE)
    list(APPEND sources "${abs}")
  endforeach()
  set(thumb OFF)
  if(ARG_THUMB)
    set(thumb ON)
  endif()
  set(out "${ARG_OUT_DIR}/${name}")
  set(files "${out}.bin" "${out}.nm" "${out}.funcs" "${out}.dis")
  string(REPLACE ";" "|" source_arg "${sources}")
  add_custom_command(
    OUTPUT ${files}
    COMMAND "${CMAKE_COMMAND}" -DNAME=${name} -DBASE=${ARG_BASE} -DTHUMB=${thumb}
            "-DSOURCES=${source_arg}" "-DOUT_DIR=${ARG_OUT_DIR}" "-DLD_SCRIPT=${VANTLE_FINDER_FIXTURE_LD}"
            "-DGCC=${VANTLE_ARM_GCC}" "-DLD=${VANTLE_ARM_LD}" "-DOBJCOPY=${VANTLE_ARM_OBJCOPY}"
            "-DNM=${VANTLE_ARM_NM}" "-DREADELF=${VANTLE_ARM_READELF}" "-DOBJDUMP=${VANTLE_ARM_OBJDUMP}"
            -P "${VANTLE_FINDER_FIXTURE_SCRIPT}"
    DEPENDS ${sources} "${VANTLE_FINDER_FIXTURE_SCRIPT}" "${VANTLE_FINDER_FIXTURE_LD}"
    COMMENT "Building finder fixture ${name}"
    VERBATIM)
  set(${name}_FIXTURE_FILES ${files} PARENT_SCOPE)
endfunction()
