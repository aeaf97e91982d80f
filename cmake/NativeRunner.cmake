# Native runners: the headless console linked with one image's generated code.
#
#   vantle_add_generated_bios(TARGET IMAGE bios.bin SEEDS 0:arm,8:arm,...)
#   vantle_add_native_runner(NAME IMAGE file.gba (ELF file.elf | FINDER_SEED addr:arm|thumb)
#                            [BIOS TARGET] [GENERATOR_ARGS --hook P --alu-site P ...])
#
# runs the generator at build time (with the ELF's symbols, or with bounds the finder tool
# finds from the seed), compiles the units as objects (an archive would drop the units that
# only register tables) and links them with the runner's main into the executable NAME.
# With BIOS the runner links that generated BIOS and refuses any other BIOS image.
set(VANTLE_NATIVE_RUNNER_BOUNDS_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/native_runner_bounds.cmake")
set(VANTLE_NATIVE_RUNNER_UNITS 4)

# Generates the units of one image into OUT_DIR and leaves their paths in `${out_var}`.
function(_vantle_generate_units out_var)
  cmake_parse_arguments(ARG "BIOS" "IMAGE;ELF;SEEDS;OUT_DIR;LABEL" "GENERATOR_ARGS" ${ARGN})
  set(files "${ARG_OUT_DIR}/generated_functions.h" "${ARG_OUT_DIR}/dispatch_table.c" "${ARG_OUT_DIR}/symbol_map.c")
  math(EXPR last "${VANTLE_NATIVE_RUNNER_UNITS} - 1")
  foreach(i RANGE ${last})
    list(APPEND files "${ARG_OUT_DIR}/unit_${i}.c")
  endforeach()
  # Cartridge code gets native-region blocks; the emitter gives BIOS and RAM code none.
  set(bios_flag --native-regions)
  set(base 0x08000000)
  if(ARG_BIOS)
    set(bios_flag --bios)
    set(base 0)
  endif()
  if(ARG_ELF)
    add_custom_command(
      OUTPUT ${files}
      COMMAND vantle_recompile --image "${ARG_IMAGE}" --elf "${ARG_ELF}" --out "${ARG_OUT_DIR}"
              --units ${VANTLE_NATIVE_RUNNER_UNITS} ${bios_flag} ${ARG_GENERATOR_ARGS}
      # The ELF comes from the same build step as the image: depending on the image is enough.
      DEPENDS vantle_recompile "${ARG_IMAGE}"
      COMMENT "Generating native code for ${ARG_LABEL}"
      VERBATIM)
  else()
    add_custom_command(
      OUTPUT ${files}
      COMMAND "${CMAKE_COMMAND}" "-DFINDER=$<TARGET_FILE:vantle_finder>" "-DRECOMPILE=$<TARGET_FILE:vantle_recompile>"
              "-DIMAGE=${ARG_IMAGE}" "-DBASE=${base}" "-DSEEDS=${ARG_SEEDS}" "-DOUT_DIR=${ARG_OUT_DIR}"
              "-DUNITS=${VANTLE_NATIVE_RUNNER_UNITS}" "-DBIOS=${ARG_BIOS}"
              -P "${VANTLE_NATIVE_RUNNER_BOUNDS_SCRIPT}"
      DEPENDS vantle_recompile vantle_finder "${ARG_IMAGE}" "${VANTLE_NATIVE_RUNNER_BOUNDS_SCRIPT}"
      COMMENT "Finding functions and generating native code for ${ARG_LABEL}"
      VERBATIM)
  endif()
  set(${out_var} ${files} PARENT_SCOPE)
endfunction()

# The optimisation the generated units need beyond the build's own flags: transfers between
# guest functions must compile to jumps, which takes sibling-call optimisation (-O2, -O3, -Os,
# -Oz, -Ofast). A configuration that names one of those keeps it; any other gets -O2.
function(_vantle_generated_optimisation out_var)
  string(TOUPPER "${CMAKE_BUILD_TYPE}" config)
  string(REGEX MATCHALL "(^| )-O[^ ]*" levels " ${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${config}}")
  set(level "")
  if(levels)
    list(GET levels -1 level)
    string(STRIP "${level}" level)
  endif()
  if(level MATCHES "^-O([23sz]|fast)$")
    set(${out_var} "" PARENT_SCOPE)
  else()
    set(${out_var} -O2 PARENT_SCOPE)
  endif()
endfunction()

# The generated units as an object library: optimised (transfers must become jumps), with
# the instruction-trace call renamed so the runner can count native instructions. The function
# units compile as C++ with native regions on (the tables stay C; the C form of the units is
# checked with tcc by the generator's tests) and RAM code's inline checks of its bytes.
function(_vantle_generated_objects name)
  add_library(${name} OBJECT ${ARGN})
  set(units ${ARGN})
  list(FILTER units INCLUDE REGEX "/unit_[0-9]+\\.c$")
  set_source_files_properties(${units} TARGET_DIRECTORY ${name} PROPERTIES LANGUAGE CXX
                              COMPILE_DEFINITIONS "VANTLE_NATIVE_REGIONS;VANTLE_NATIVE_RAM_CODE_VIEWS"
                              COMPILE_OPTIONS -Wno-shadow)
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/src")
  # The inline paths of the generated-code header must stay inline in long functions. Warnings
  # stay on but for unused locals: an instruction's text declares its operands, addresses and
  # carry whether or not that instruction's form reads them.
  # No address sanitizer on them: its stack redzones turn tail transfers into calls, and a guest
  # loop through two function entries would then grow the host stack on every turn.
  # A frame pointer keeps their call-frame programs short (the many tail exits' register pops no
  # longer move the frame address): a session's end-of-dispatch exception reads the program of
  # the guest frame it crosses up to the call site, twice.
  _vantle_generated_optimisation(optimisation)
  target_compile_options(${name} PRIVATE ${optimisation} -Wall -Wextra -Wpedantic -Wshadow -Wno-unused-variable
                         -Wno-unused-but-set-variable --param=large-function-growth=10000
                         --param=max-inline-insns-single=1000 --param=inline-unit-growth=1000
                         -fno-sanitize=address -fno-omit-frame-pointer)
  target_compile_definitions(${name} PRIVATE runtime_insn_fp=runtime_native_insn_fp)
endfunction()

# The open or any other BIOS generated once, as an object library `name` that runners link.
function(vantle_add_generated_bios name)
  cmake_parse_arguments(ARG "" "IMAGE;SEEDS" "" ${ARGN})
  set(out "${CMAKE_CURRENT_BINARY_DIR}/generated/${name}")
  file(MAKE_DIRECTORY "${out}")
  _vantle_generate_units(bios_files BIOS IMAGE "${ARG_IMAGE}" SEEDS "${ARG_SEEDS}" OUT_DIR "${out}/bios" LABEL ${name})
  _vantle_generated_objects(${name} ${bios_files})
endfunction()

# One cartridge image's generated code as the object library `name`, for programs other than
# the runner that link it (bounds from the image's ELF).
function(vantle_add_generated_image name)
  cmake_parse_arguments(ARG "" "IMAGE;ELF" "" ${ARGN})
  set(out "${CMAKE_CURRENT_BINARY_DIR}/generated/${name}")
  file(MAKE_DIRECTORY "${out}")
  _vantle_generate_units(cart_files IMAGE "${ARG_IMAGE}" ELF "${ARG_ELF}" OUT_DIR "${out}/cart" LABEL ${name})
  _vantle_generated_objects(${name} ${cart_files})
endfunction()

function(vantle_add_native_runner name)
  cmake_parse_arguments(ARG "" "IMAGE;ELF;FINDER_SEED;BIOS" "GENERATOR_ARGS" ${ARGN})
  set(out "${CMAKE_CURRENT_BINARY_DIR}/generated/${name}")
  file(MAKE_DIRECTORY "${out}")
  if(ARG_ELF)
    _vantle_generate_units(cart_files IMAGE "${ARG_IMAGE}" ELF "${ARG_ELF}" OUT_DIR "${out}/cart" LABEL ${name}
                           GENERATOR_ARGS ${ARG_GENERATOR_ARGS})
  else()
    _vantle_generate_units(cart_files IMAGE "${ARG_IMAGE}" SEEDS "${ARG_FINDER_SEED}" OUT_DIR "${out}/cart" LABEL ${name})
  endif()
  _vantle_generated_objects(${name}_code ${cart_files})
  add_executable(${name} $<TARGET_OBJECTS:${name}_code>)
  if(ARG_BIOS)
    target_sources(${name} PRIVATE $<TARGET_OBJECTS:${ARG_BIOS}>)
  endif()
  target_link_libraries(${name} PRIVATE vantle_native_runner)
endfunction()
