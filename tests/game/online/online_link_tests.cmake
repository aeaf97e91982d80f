# Two qel_link processes playing a match through the test room server: included where qel_link is
# made (game/), so that the program's path is known; the server helpers come from this folder.
if(TARGET qel_online_test_support)
  find_package(GTest REQUIRED)
  include(GoogleTest)
  add_executable(qel_link_online_tests "${CMAKE_CURRENT_LIST_DIR}/online_link_test.cpp")
  target_link_libraries(qel_link_online_tests PRIVATE qel_online_test_support GTest::gtest_main vantle_warnings)
  target_compile_definitions(qel_link_online_tests PRIVATE
                             VANTLE_QEL_LINK="$<TARGET_FILE:qel_link>"
                             VANTLE_LINK_ROM="${VANTLE_GBA_PROGRAM_DIR}/link_play.gba"
                             VANTLE_OPEN_BIOS="${VANTLE_TESTROMS_DIR}/open-bios/bios.bin"
                             VANTLE_ONLINE_WORK="${CMAKE_CURRENT_BINARY_DIR}/online_pairs")
  add_dependencies(qel_link_online_tests qel_link)
  gtest_discover_tests(qel_link_online_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS netplay)
endif()
