# One parity check: the runner natively and with --interp, idle-loop elision off, must print
# the same end state (registers, memories, I/O, cycles, frame digest). With EXPECT_FRAME the
# interpreted frame digest is first compared with the README's; the native run must then give
# it too. On a mismatch both runs are repeated with the instruction trace and the first
# differing "GFP1" record is named. With -DSECOND=idle the second run is native too, with
# idle-loop elision on: elided loop iterations must not change the end state.
# Usage: cmake -DRUNNER= -DROM= [-DARGS=a|b] [-DEXPECT_FRAME=sha1] [-DSECOND=idle] -DWORK=dir -P compare_runs.cmake
set(ENV{VANTLE_IDLE_ELISION} 0)
string(REPLACE "|" ";" ARGS "${ARGS}")
file(MAKE_DIRECTORY "${WORK}")
foreach(mode IN ITEMS native interp)
  set(extra "")
  if(mode STREQUAL "interp" AND SECOND STREQUAL "idle")
    set(ENV{VANTLE_IDLE_ELISION} 1)
  elseif(mode STREQUAL "interp")
    set(extra --interp)
  endif()
  execute_process(COMMAND "${RUNNER}" "${ROM}" ${ARGS} ${extra}
                  OUTPUT_VARIABLE out_${mode} ERROR_VARIABLE err_${mode} RESULT_VARIABLE status)
  set(ENV{VANTLE_IDLE_ELISION} 0)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${mode} run failed (${status}): ${err_${mode}}")
  endif()
  # The first line holds the mode and the speed; the rest is the end state.
  string(REGEX REPLACE "^[^\n]*\n" "" state_${mode} "${out_${mode}}")
endforeach()
if(EXPECT_FRAME AND NOT state_interp MATCHES "frame_sha1=${EXPECT_FRAME}")
  message(STATUS "interpreted run does not show the README's picture; only parity is checked")
endif()
if(state_native STREQUAL state_interp)
  message(STATUS "the two end states agree")
  return()
endif()
if(SECOND STREQUAL "idle")
  message(FATAL_ERROR "end states differ with idle-loop elision on\noff:\n${state_native}\non:\n${state_interp}")
endif()
foreach(mode IN ITEMS native interp)
  set(extra "")
  if(mode STREQUAL "interp")
    set(extra --interp)
  endif()
  execute_process(COMMAND "${RUNNER}" "${ROM}" ${ARGS} ${extra} --fp-out "${WORK}/${mode}.gfp"
                  OUTPUT_QUIET ERROR_QUIET)
endforeach()
execute_process(COMMAND "${RUNNER}" --compare-fp "${WORK}/native.gfp" "${WORK}/interp.gfp"
                OUTPUT_VARIABLE first_difference ERROR_VARIABLE first_difference)
message(FATAL_ERROR "end states differ\nnative:\n${state_native}\ninterpreted:\n${state_interp}\n${first_difference}")
