# Every executable that hosts the self-heal compiler ships the overlay header and the records
# header it includes in overlay_toolchain/include beside itself, where the compiler's include
# flags look for them.
function(vantle_overlay_toolchain target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${CMAKE_COMMAND}" -E make_directory "$<TARGET_FILE_DIR:${target}>/overlay_toolchain/include"
    COMMAND "${CMAKE_COMMAND}" -E copy_if_different "${PROJECT_SOURCE_DIR}/src/runtime/overlay_runtime_arm.h"
            "$<TARGET_FILE_DIR:${target}>/overlay_toolchain/include/overlay_runtime_arm.h"
    COMMAND "${CMAKE_COMMAND}" -E copy_if_different "${PROJECT_SOURCE_DIR}/src/common/abi_records.h"
            "$<TARGET_FILE_DIR:${target}>/overlay_toolchain/include/abi_records.h"
    VERBATIM)
endfunction()
