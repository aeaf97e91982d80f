# One parity check: the runner natively and with --interp, idle-loop elision off, must print
# the same end state (registers, memories, I/O, cycles, frame digest). With EXPECT_FRAME the
# interpreted frame digest must be the listed one (the check fails otherwise); the native run
# must then give it too. On a mismatch both runs are repeated with the instruction trace and the first
# differing "GFP1" record is named. With -DSECOND=idle the second run is native too, with
# idle-loop elision on: elided loop iterations must not change the end state. With
# EXPECT_RESULTS (words "DONE" and after, "-" for any) the program's result words are printed
# as part of the end state and the native run's must match.
# Usage: cmake -DRUNNER= -DROM= [-DARGS=a|b] [-DEXPECT_FRAME=sha1] [-DSECOND=idle] [-DEXPECT_RESULTS=w|w|-|...]
#              -DWORK=dir -P compare_runs.cmake
set(ENV{VANTLE_IDLE_ELISION} 0)
string(REPLACE "|" ";" ARGS "${ARGS}")
string(REPLACE "|" ";" EXPECT_RESULTS "${EXPECT_RESULTS}")
if(EXPECT_RESULTS)
  list(LENGTH EXPECT_RESULTS words)
  math(EXPR after_done "${words} - 1")
  list(APPEND ARGS --results ${after_done})
endif()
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
  # (Not REGEX REPLACE "^...": CMake applies an anchored pattern again after each match.)
  string(FIND "${out_${mode}}" "\n" first_end)
  math(EXPR first_end "${first_end} + 1")
  string(SUBSTRING "${out_${mode}}" ${first_end} -1 state_${mode})
endforeach()
if(EXPECT_RESULTS)
  if(NOT state_native MATCHES "results=([0-9A-F ]+)")
    message(FATAL_ERROR "the native run printed no result words:\n${state_native}")
  endif()
  string(REPLACE " " ";" got "${CMAKE_MATCH_1}")
  foreach(want got_word IN ZIP_LISTS EXPECT_RESULTS got)
    if(NOT want STREQUAL "-" AND NOT want STREQUAL got_word)
      message(FATAL_ERROR "result words ${CMAKE_MATCH_1}\nexpected ${EXPECT_RESULTS}")
    endif()
  endforeach()
endif()
if(EXPECT_FRAME AND NOT state_interp MATCHES "frame_sha1=${EXPECT_FRAME}")
  message(FATAL_ERROR "the interpreted run does not show the listed picture ${EXPECT_FRAME}:\n${state_interp}")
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
