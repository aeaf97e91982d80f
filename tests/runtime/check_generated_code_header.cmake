# Compiles generated_code_check.c with tcc, gcc as C11 and g++ as C++20, warnings as errors,
# each with the header's inline paths and with plain calls.
# -DSOURCE=... -DINCLUDE=... -DTCC=... -DGCC=... -DGXX=... -DOUT=<scratch folder>
file(MAKE_DIRECTORY "${OUT}")
if(NOT TCC)
  message(FATAL_ERROR "tcc not found (scripts/install-deps.sh installs it)")
endif()
set(tcc_command "${TCC}" -Wall -Werror)
set(gcc_command "${GCC}" -std=c11 -Wall -Wextra -Werror -pedantic)
set(g++_command "${GXX}" -x c++ -std=c++20 -Wall -Wextra -Werror)
foreach(name tcc gcc g++)
  foreach(mode inline plain)
    set(defines "")
    if(mode STREQUAL "plain")
      set(defines "-DVANTLE_PLAIN_RUNTIME_CALLS")
    endif()
    execute_process(COMMAND ${${name}_command} ${defines} "-I${INCLUDE}" -c "${SOURCE}" -o "${OUT}/${name}_${mode}.o"
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "${name} (${mode}) rejects the generated-code header:\n${out}${err}")
    endif()
    message(STATUS "${name} (${mode}): ok")
  endforeach()
endforeach()
