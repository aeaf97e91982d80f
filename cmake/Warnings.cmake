# Warnings for the project's own targets; third-party code is left alone.
add_library(vantle_warnings INTERFACE)
target_compile_options(vantle_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wcast-align -Wunused
  -Wdouble-promotion -Wformat=2 -Werror
  $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor -Wold-style-cast -Woverloaded-virtual>)
