# Every executable that hosts the self-heal compiler ships the overlay header in
# overlay_toolchain/include beside itself, where the compiler's include flags look for it.
function(vantle_overlay_toolchain target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${CMAKE_COMMAND}" -E make_directory "$<TARGET_FILE_DIR:${target}>/overlay_toolchain/include"
    COMMAND "${CMAKE_COMMAND}" -E copy_if_different "${PROJECT_SOURCE_DIR}/src/runtime/overlay_runtime_arm.h"
            "$<TARGET_FILE_DIR:${target}>/overlay_toolchain/include/overlay_runtime_arm.h"
    VERBATIM)
endfunction()
