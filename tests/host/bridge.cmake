# Tests of the bridge: unit tests of greet and the plug-ins, and integration
# tests that drive the real application through bridge_probe under Xvfb.
# Included by tests/host/CMakeLists.txt.
add_executable(bridge_unit_tests
  ${CMAKE_CURRENT_LIST_DIR}/greet_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plugins_test.cpp)
target_link_libraries(bridge_unit_tests PRIVATE drevanto_lib GTest::gtest_main)
gtest_discover_tests(bridge_unit_tests)
