# The game program's own generated code: the cartridge a build runs, found and generated at
# build time and linked into the program.
#
#   vantle_add_game_code(NAME IMAGE file.gba [EXPECTED_SHA1 hex] POINTS_TOOL target)
#
# checks the image's SHA-1 (when one is expected), lists its functions with the finder from
# the header entry and the game layer's code points (POINTS_TOOL prints them as finder
# arguments), generates VANTLE_GAME_CODE_UNITS units under build/<preset>/generated/cart and
# compiles them into the object library NAME. Files whose text is unchanged keep their time,
# so a generator rebuilt without a change of output recompiles nothing.
include(NativeRunner)
set(VANTLE_GAME_CODE_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/game_code_generate.cmake")
set(VANTLE_GAME_CODE_UNITS 16 CACHE STRING "Units the cartridge's generated code is split into (one compiler job each)")

function(vantle_add_game_code name)
  cmake_parse_arguments(ARG "" "IMAGE;EXPECTED_SHA1;POINTS_TOOL" "" ${ARGN})
  set(out "${CMAKE_BINARY_DIR}/generated/cart")
  set(files "${out}/generated_functions.h" "${out}/dispatch_table.c" "${out}/symbol_map.c")
  math(EXPR last "${VANTLE_GAME_CODE_UNITS} - 1")
  foreach(i RANGE ${last})
    list(APPEND files "${out}/unit_${i}.c")
  endforeach()
  set(stamp "${CMAKE_BINARY_DIR}/generated/cart.stamp")
  add_custom_command(
    OUTPUT "${stamp}"
    BYPRODUCTS ${files}
    COMMAND "${CMAKE_COMMAND}" "-DROM=${ARG_IMAGE}" "-DEXPECTED_SHA1=${ARG_EXPECTED_SHA1}"
            "-DPOINTS=$<TARGET_FILE:${ARG_POINTS_TOOL}>" "-DFINDER=$<TARGET_FILE:vantle_finder>"
            "-DRECOMPILE=$<TARGET_FILE:vantle_recompile>" "-DOUT_DIR=${out}" "-DUNITS=${VANTLE_GAME_CODE_UNITS}"
            "-DSTAMP=${stamp}" -P "${VANTLE_GAME_CODE_SCRIPT}"
    DEPENDS "${ARG_IMAGE}" vantle_finder vantle_recompile ${ARG_POINTS_TOOL} "${VANTLE_GAME_CODE_SCRIPT}"
    COMMENT "Finding the functions of ${ARG_IMAGE} and generating its code"
    VERBATIM)
  add_custom_target(${name}_sources DEPENDS "${stamp}")
  _vantle_generated_objects(${name} ${files})
  add_dependencies(${name} ${name}_sources)
endfunction()
