# Build-time step of vantle_add_native_runner for an image without symbols: the finder tool
# lists its functions from the seeds, the generator turns image and listing into units.
# Usage: cmake -DFINDER= -DRECOMPILE= -DIMAGE= -DBASE= -DSEEDS=a:arm,b:thumb -DOUT_DIR= -DUNITS= [-DBIOS=ON]
# (cartridge code gets native-region blocks; a BIOS gets none)
string(REPLACE "," ";" seed_list "${SEEDS}")
set(seed_args "")
foreach(seed IN LISTS seed_list)
  list(APPEND seed_args --seed "${seed}")
endforeach()
set(listing "${OUT_DIR}.functions.txt")
execute_process(COMMAND "${FINDER}" --image "${IMAGE}" --base "${BASE}" ${seed_args}
                OUTPUT_FILE "${listing}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the finder failed on ${IMAGE}")
endif()
set(bios_flag --native-regions)
if(BIOS)
  set(bios_flag --bios)
endif()
execute_process(COMMAND "${RECOMPILE}" --image "${IMAGE}" --base "${BASE}" --functions "${listing}" --out "${OUT_DIR}"
                        --units "${UNITS}" ${bios_flag}
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the generator failed on ${IMAGE}")
endif()
