# Warnings for the project's own targets; third-party code is left alone.
add_library(vantle_warnings INTERFACE)
target_compile_options(vantle_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wcast-align -Wunused
  -Wdouble-promotion -Wformat=2
  $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor -Wold-style-cast -Woverloaded-virtual>)
# Warnings are errors in the presets and CI; other builds (packagers, other compilers) only
# report them.
option(VANTLE_WERROR "Treat warnings in the project's own code as errors" OFF)
if(VANTLE_WERROR)
  target_compile_options(vantle_warnings INTERFACE -Werror)
endif()
