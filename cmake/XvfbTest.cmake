# Tests in a real X window, each under a virtual X server on a display number of its own
# (tests/support/with_xvfb.sh starts the server and stops it however the test ends). They never
# run side by side: the pointer, the keyboard focus and the screen are one per server.
find_program(VANTLE_XVFB Xvfb)

# vantle_add_x11_test(NAME name DISPLAY number SCREEN WxHxD TIMEOUT seconds [NO_LEAK_CHECK]
#                     COMMAND program args...)
# NO_LEAK_CHECK is for SDL programs: SDL's X and D-Bus libraries keep allocations past SDL_Quit.
function(vantle_add_x11_test)
  cmake_parse_arguments(PARSE_ARGV 0 X "NO_LEAK_CHECK" "NAME;DISPLAY;SCREEN;TIMEOUT" "COMMAND")
  add_test(NAME ${X_NAME}
           COMMAND "${PROJECT_SOURCE_DIR}/tests/support/with_xvfb.sh" ${X_DISPLAY} ${X_SCREEN} ${X_COMMAND})
  set_tests_properties(${X_NAME} PROPERTIES RESOURCE_LOCK xvfb TIMEOUT ${X_TIMEOUT})
  if(X_NO_LEAK_CHECK)
    set_tests_properties(${X_NAME} PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
  endif()
endfunction()
