# The ramcode_hooks program natively and interpreted: without plug-in and override both give
# the expected result words and the same end state; the plug-in at `skippable` skips it in both;
# the ALU-immediate override answering 0 changes nothing and answering 0x80 changes the two
# override sites natively only (the interpreter has no override sites).
# Usage: cmake -DRUNNER= -DROM= -DELF= -DNM= -P ramcode_hooks.cmake
set(ENV{VANTLE_IDLE_ELISION} 0)
set(expected "454E4F44 000000C3 000000C3 000000C1 000000D2 000000D2 000000C3 00000011 00000001 000000F0")

# Runs the runner with ARGN; leaves the result words in `results` and the end state in `state`.
function(run_program label)
  execute_process(COMMAND "${RUNNER}" "${ROM}" --frames 10 --results 9 ${ARGN}
                  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${label}: the run failed (${status}): ${err}")
  endif()
  if(NOT out MATCHES "results=([0-9A-F ]+)")
    message(FATAL_ERROR "${label}: no result words in\n${out}")
  endif()
  set(results "${CMAKE_MATCH_1}" PARENT_SCOPE)
  # (Not REGEX REPLACE "^...": CMake applies an anchored pattern again after each match.)
  string(FIND "${out}" "\n" first_end)
  math(EXPR first_end "${first_end} + 1")
  string(SUBSTRING "${out}" ${first_end} -1 body)
  set(state "${body}" PARENT_SCOPE)
endfunction()

function(expect label got want)
  if(NOT got STREQUAL want)
    message(FATAL_ERROR "${label}: result words\n  ${got}\nexpected\n  ${want}")
  endif()
  message(STATUS "${label}: ${got}")
endfunction()

run_program(native)
set(native_state "${state}")
expect("native" "${results}" "${expected}")
# Natively the routine's ten instructions run from its template in four calls and in the first
# seven of the call that patches another operation over its eighth; that call's last three
# and the whole call on changed bytes are interpreted.
run_program(counted --count-from 0)
if(NOT state MATCHES "counted native=[0-9]+ interpreted=([0-9]+)\ncounted native_work_ram=([0-9]+)")
  message(FATAL_ERROR "no instruction counts in\n${state}")
endif()
if(NOT CMAKE_MATCH_2 EQUAL 47 OR CMAKE_MATCH_1 LESS 13)
  message(FATAL_ERROR "native work RAM instructions ${CMAKE_MATCH_2} (47 expected), interpreted ${CMAKE_MATCH_1} (13 or more)")
endif()
message(STATUS "native work RAM instructions ${CMAKE_MATCH_2}, interpreted ${CMAKE_MATCH_1}")
run_program(interp --interp)
expect("interpreted" "${results}" "${expected}")
if(NOT state STREQUAL native_state)
  message(FATAL_ERROR "end states differ\nnative:\n${native_state}\ninterpreted:\n${state}")
endif()

execute_process(COMMAND "${NM}" "${ELF}" OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT symbols MATCHES "([0-9a-f]+) T skippable")
  message(FATAL_ERROR "no address for skippable in ${ELF}")
endif()
# nm shows a THUMB function's address without its bit 0; the runner takes it with it.
math(EXPR skippable "0x${CMAKE_MATCH_1} + 1" OUTPUT_FORMAT HEXADECIMAL)
string(REPLACE "00000011" "00000022" skipped "${expected}")
run_program(plugin --skip-function ${skippable})
expect("native, plug-in at ${skippable}" "${results}" "${skipped}")
run_program(plugin_interp --interp --skip-function ${skippable})
expect("interpreted, plug-in at ${skippable}" "${results}" "${skipped}")

# At the EWRAM copy's address the routine's template asks the plug-ins: its four calls return
# at once, with r0 as passed.
set(skipped_copy "454E4F44 000000C3 00000005 00000005 00000005 00000005 000000C3 00000011 00000001 000000F0")
run_program(plugin_ram --skip-function 0x02010000)
expect("native, plug-in at 0x02010000" "${results}" "${skipped_copy}")
run_program(plugin_ram_interp --interp --skip-function 0x02010000)
expect("interpreted, plug-in at 0x02010000" "${results}" "${skipped_copy}")

run_program(answer_0 --alu-answer 0)
expect("native, override answers 0" "${results}" "${expected}")
run_program(answer_80 --alu-answer 0x80)
string(REPLACE "00000001 000000F0" "00000002 00000080" overridden "${expected}")
expect("native, override answers 0x80" "${results}" "${overridden}")
run_program(answer_80_interp --interp --alu-answer 0x80)
expect("interpreted, override answers 0x80" "${results}" "${expected}")
