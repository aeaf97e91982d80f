# Every executable that hosts the self-heal compiler ships the overlay header and the headers it
# includes in overlay_toolchain/include beside itself, where the compiler's include flags look
# for them: the records header by name, the generated-code header with the native-region blocks
# and the wait-table arithmetic under the folders they are included by.
function(vantle_overlay_toolchain target)
  set(include "$<TARGET_FILE_DIR:${target}>/overlay_toolchain/include")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${include}/runtime" "${include}/common"
    COMMAND "${CMAKE_COMMAND}" -E copy_if_different "${PROJECT_SOURCE_DIR}/src/runtime/overlay_runtime_arm.h"
            "${include}/overlay_runtime_arm.h"
    COMMAND "${CMAKE_COMMAND}" -E copy_if_different "${PROJECT_SOURCE_DIR}/src/common/abi_records.h"
            "${include}/abi_records.h"
    COMMAND "${CMAKE_COMMAND}" -E copy_if_different "${PROJECT_SOURCE_DIR}/src/common/abi_records.h"
            "${PROJECT_SOURCE_DIR}/src/common/wait_table.h" "${include}/common"
    COMMAND "${CMAKE_COMMAND}" -E copy_if_different "${PROJECT_SOURCE_DIR}/src/runtime/generated_code.h"
            "${PROJECT_SOURCE_DIR}/src/runtime/native_region.h"
            "${PROJECT_SOURCE_DIR}/src/runtime/native_region_records.h" "${include}/runtime"
    VERBATIM)
endfunction()
