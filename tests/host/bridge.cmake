# Tests of the bridge: unit tests of greet and the plug-ins, and integration
# tests that drive the real application through bridge_probe under Xvfb.
# Included by tests/host/CMakeLists.txt.
add_executable(bridge_unit_tests
  ${CMAKE_CURRENT_LIST_DIR}/greet_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plugins_test.cpp)
target_link_libraries(bridge_unit_tests PRIVATE drevanto_lib GTest::gtest_main)
gtest_discover_tests(bridge_unit_tests)

add_executable(bridge_probe ${CMAKE_CURRENT_LIST_DIR}/bridge_probe.cpp)
target_link_libraries(bridge_probe PRIVATE drevanto_lib)

find_package(nlohmann_json 3 REQUIRED)
add_executable(bridge_integration_tests ${CMAKE_CURRENT_LIST_DIR}/bridge_integration_test.cpp)
target_link_libraries(bridge_integration_tests PRIVATE GTest::gtest_main PkgConfig::GLIB nlohmann_json::nlohmann_json)
target_compile_definitions(bridge_integration_tests PRIVATE BRIDGE_PROBE_EXE="$<TARGET_FILE:bridge_probe>")
add_dependencies(bridge_integration_tests bridge_probe)
gtest_discover_tests(bridge_integration_tests TEST_FILTER "-BridgeNativeDrop.*" PROPERTIES TIMEOUT 120)
# The drops move the shared pointer across the screen: run them alone.
gtest_discover_tests(bridge_integration_tests TEST_FILTER "BridgeNativeDrop.*" TEST_PREFIX "serial."
                     PROPERTIES TIMEOUT 120 RUN_SERIAL TRUE)
