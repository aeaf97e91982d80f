# Warnings for the project's own targets; third-party code is left alone.
add_library(vantle_warnings INTERFACE)
target_compile_options(vantle_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
  -Wcast-align -Wunused -Woverloaded-virtual -Wnull-dereference
  -Wdouble-promotion -Wformat=2 -Werror)
# -Wold-style-cast and friends are C++ only.
target_compile_options(vantle_warnings INTERFACE
  $<$<COMPILE_LANGUAGE:C>:-Wno-old-style-cast -Wno-non-virtual-dtor -Wno-overloaded-virtual>)
