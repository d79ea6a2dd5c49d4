# Tests of the bridge: unit tests of greet and the plug-ins, the GTK dialogs on
# a display, and integration tests that drive the real application through
# bridge_probe under Xvfb.
# Included by tests/host/CMakeLists.txt.
add_executable(bridge_unit_tests
  ${CMAKE_CURRENT_LIST_DIR}/fs_write_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/greet_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plugins_test.cpp)
target_link_libraries(bridge_unit_tests PRIVATE drevanto_lib GTest::gtest_main)
# Writes for the syscall recorder (strace) that a test of the writes runs it under.
add_executable(write_steps ${CMAKE_CURRENT_LIST_DIR}/write_steps_main.cpp)
target_link_libraries(write_steps PRIVATE drevanto_lib)
target_compile_definitions(bridge_unit_tests PRIVATE WRITE_STEPS_EXE="$<TARGET_FILE:write_steps>")
add_dependencies(bridge_unit_tests write_steps)
gtest_discover_tests(bridge_unit_tests DISCOVERY_TIMEOUT ${DREVANTO_TEST_DISCOVERY_TIMEOUT} PROPERTIES TIMEOUT ${DREVANTO_UNIT_TEST_TIMEOUT} LABELS unit)

# The production presenter's real dialogs: in-process GTK, so a display but no web view.
add_executable(gtk_dialog_tests ${CMAKE_CURRENT_LIST_DIR}/gtk_presenter_test.cpp)
target_link_libraries(gtk_dialog_tests PRIVATE drevanto_lib GTest::gtest_main)
gtest_discover_tests(gtk_dialog_tests DISCOVERY_TIMEOUT ${DREVANTO_TEST_DISCOVERY_TIMEOUT} PROPERTIES TIMEOUT ${DREVANTO_UNIT_TEST_TIMEOUT} LABELS gtk)

add_executable(bridge_probe ${CMAKE_CURRENT_LIST_DIR}/bridge_probe.cpp)
target_link_libraries(bridge_probe PRIVATE drevanto_lib)

drevanto_integration_test(bridge_integration_tests ${CMAKE_CURRENT_LIST_DIR}/bridge_integration_test.cpp
                          PROGRAMS bridge_probe drevanto_probe)
drevanto_integration_test(bridge_drop_tests ${CMAKE_CURRENT_LIST_DIR}/bridge_drop_test.cpp SERIAL
                          PROGRAMS bridge_probe drevanto_probe)
# A write that ends its own process during a staged copy, for a test of the next start.
add_executable(cut_write ${CMAKE_CURRENT_LIST_DIR}/cut_write_main.cpp)
target_link_libraries(cut_write PRIVATE drevanto_lib)
drevanto_integration_test(bridge_write_tests ${CMAKE_CURRENT_LIST_DIR}/bridge_write_test.cpp
                          PROGRAMS bridge_probe drevanto_probe cut_write)
drevanto_integration_test(transport_integration_tests ${CMAKE_CURRENT_LIST_DIR}/transport_integration_test.cpp
                          PROGRAMS bridge_probe drevanto_probe)
drevanto_integration_test(web_view_integration_tests ${CMAKE_CURRENT_LIST_DIR}/web_view_integration_test.cpp SERIAL
                          PROGRAMS bridge_probe drevanto_probe)
target_link_libraries(web_view_integration_tests PRIVATE PkgConfig::WEBKIT)
drevanto_integration_test(bridge_road_tests ${CMAKE_CURRENT_LIST_DIR}/bridge_road_test.cpp
                          PROGRAMS bridge_probe drevanto_probe)
