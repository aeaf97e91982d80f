# Runs the link program's session natively and interpreted; each must find every result word
# as expected, and both must end in the same state.
#   cmake -DRUNNER=exe -DROM=link.gba -DBIOS=bios.bin -DWORK=dir -P compare_link_runs.cmake
file(MAKE_DIRECTORY "${WORK}")
foreach(mode native interp)
  set(extra "")
  if(mode STREQUAL "interp")
    set(extra --interp)
  endif()
  execute_process(COMMAND "${RUNNER}" "${ROM}" --bios "${BIOS}" --frames 40 --link-check ${extra}
                  OUTPUT_FILE "${WORK}/${mode}.txt" ERROR_VARIABLE err RESULT_VARIABLE rc)
  file(READ "${WORK}/${mode}.txt" out)
  message(STATUS "${mode}: ${err}")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the ${mode} run failed (${rc}):\n${out}${err}")
  endif()
  set(out_${mode} "${out}")
endforeach()
if(NOT out_native STREQUAL out_interp)
  message(FATAL_ERROR "native and interpreted runs end differently:\n--- native\n${out_native}--- interpreted\n${out_interp}")
endif()
message(STATUS "native and interpreted runs agree:\n${out_native}")
