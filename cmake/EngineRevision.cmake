# Gives a target the header "debug/engine_revision.h", which defines VANTLE_ENGINE_REVISION as
# the first 12 hexadecimal digits of the checked-out commit ("" without git). The header is
# refreshed at every build and rewritten only when the commit changed.
set(VANTLE_ENGINE_REVISION_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/engine_revision_write.cmake")

function(vantle_engine_revision target)
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/generated")
  set(header "${dir}/debug/engine_revision.h")
  add_custom_target(${target}_revision
    COMMAND "${CMAKE_COMMAND}" "-DSOURCE_DIR=${PROJECT_SOURCE_DIR}" "-DOUT=${header}"
            -P "${VANTLE_ENGINE_REVISION_SCRIPT}"
    BYPRODUCTS "${header}"
    COMMENT "Checking the engine revision"
    VERBATIM)
  add_dependencies(${target} ${target}_revision)
  target_include_directories(${target} PRIVATE "${dir}")
endfunction()
