# Build-time step of vantle_add_game_code.
# Usage: cmake -DROM= -DEXPECTED_SHA1= -DPOINTS= -DFINDER= -DRECOMPILE= -DOUT_DIR= -DUNITS= -DSTAMP= -P
file(SHA1 "${ROM}" actual)
if(NOT EXPECTED_SHA1 STREQUAL "" AND NOT actual STREQUAL EXPECTED_SHA1)
  message(FATAL_ERROR "the cartridge ${ROM} has SHA-1 ${actual}, not the expected ${EXPECTED_SHA1}")
endif()

execute_process(COMMAND "${POINTS}" OUTPUT_VARIABLE points RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the game layer's code points could not be listed")
endif()
string(STRIP "${points}" points)
string(REPLACE "\n" ";" points "${points}")

# Whole-image discovery: the header's entry branch, the interrupt vector the code stores
# (the walk follows it), and the game layer's code points as hints.
set(listing "${OUT_DIR}.functions.txt")
set(args_file "${OUT_DIR}.generator-args.txt")
execute_process(COMMAND "${FINDER}" --image "${ROM}" --base 0x08000000 --seed 0x08000000:arm ${points}
                        --generator-args "${args_file}"
                OUTPUT_FILE "${listing}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the finder failed on ${ROM}")
endif()
file(STRINGS "${args_file}" generator_args)

set(fresh "${OUT_DIR}.new")
file(REMOVE_RECURSE "${fresh}")
execute_process(COMMAND "${RECOMPILE}" --image "${ROM}" --functions "${listing}" --out "${fresh}" --units "${UNITS}"
                        --native-regions ${generator_args}
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the generator cannot take ${ROM} (its line above says where)")
endif()
file(GLOB generated RELATIVE "${fresh}" "${fresh}/*")
file(MAKE_DIRECTORY "${OUT_DIR}")
foreach(name IN LISTS generated)
  file(COPY_FILE "${fresh}/${name}" "${OUT_DIR}/${name}" ONLY_IF_DIFFERENT)
endforeach()
file(REMOVE_RECURSE "${fresh}")
list(LENGTH generated count)
file(WRITE "${STAMP}" "${actual} ${count} files\n")
