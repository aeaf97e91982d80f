# Writes OUT with the engine revision of SOURCE_DIR (see EngineRevision.cmake); run with cmake -P.
set(revision "")
find_program(GIT git)
if(GIT)
  execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" rev-parse HEAD
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(rc EQUAL 0 AND out MATCHES "^[0-9a-f]+$")
    string(SUBSTRING "${out}" 0 12 revision)
  endif()
endif()
file(WRITE "${OUT}.tmp" "#pragma once\n#define VANTLE_ENGINE_REVISION \"${revision}\"\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
