# Unit tests of the bridge's plain C++ parts: greet and the plug-ins.
# Included by tests/host/CMakeLists.txt.
add_executable(drevanto_bridge_unit_tests
  ${CMAKE_CURRENT_LIST_DIR}/greet_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plugins_test.cpp
  ${PROJECT_SOURCE_DIR}/host/src/lib/greet.cpp)
target_include_directories(drevanto_bridge_unit_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(drevanto_bridge_unit_tests PRIVATE drevanto_plugins GTest::gtest_main)
gtest_discover_tests(drevanto_bridge_unit_tests)
