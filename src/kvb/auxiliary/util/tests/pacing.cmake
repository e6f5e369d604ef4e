# Frame pacing, metrics file, configuration files and desktop monitors.

# Build pieces of hvn_aux that need more than the source glob; see the files.
include(${CMAKE_CURRENT_LIST_DIR}/../u_metrics.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/../u_json.cmake)

hvn_add_gtest(util_pacing_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pacing_test.cpp
  LIBS hvn_aux)

# The pacers' options come from the environment once per process.
add_test(NAME util_pacing_options_test
  COMMAND util_pacing_test --gtest_color=no --gtest_also_run_disabled_tests --gtest_filter=*DISABLED_FromEnvironment*)
set_tests_properties(util_pacing_options_test PROPERTIES TIMEOUT 120
  ENVIRONMENT "U_PACING_COMP_TIME_FRACTION_PERCENT=5;U_PACING_COMP_MIN_TIME_MS=2.5;U_PACING_COMP_PRESENT_TO_DISPLAY_OFFSET_MS=6;U_PACING_LIVE_STATS=1;U_PACING_APP_MIN_TIME_MS=9;U_PACING_APP_MIN_MARGIN_MS=4;U_PACING_APP_USE_MIN_FRAME_PERIOD=1;U_PACING_APP_IMMEDIATE_WAIT_FRAME_RETURN=yes")

# Metrics: one process per state of KVB_METRICS_FILE, which is read once.
set(HVN_METRICS_TEST_DIR ${CMAKE_BINARY_DIR}/test-output/metrics)
file(MAKE_DIRECTORY ${HVN_METRICS_TEST_DIR})
hvn_add_gtest(util_metrics_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/metrics_test.cpp
  LIBS hvn_aux)
set_tests_properties(util_metrics_test PROPERTIES
  ENVIRONMENT "KVB_METRICS_FILE=Z:${HVN_METRICS_TEST_DIR}/records.bin"
  FIXTURES_SETUP metrics_file)
foreach(variant Unset Unopenable)
  add_test(NAME util_metrics_${variant}_test
    COMMAND util_metrics_test --gtest_color=no --gtest_also_run_disabled_tests --gtest_filter=*DISABLED_${variant}*)
endforeach()
set_tests_properties(util_metrics_Unset_test PROPERTIES TIMEOUT 120)
set_tests_properties(util_metrics_Unopenable_test PROPERTIES TIMEOUT 120
  ENVIRONMENT "KVB_METRICS_FILE=Z:${HVN_METRICS_TEST_DIR}/no-such-folder/records.bin")

# The written stream decodes record by record with protoc and the schema.
find_program(HVN_PROTOC protoc)
if(HVN_PROTOC)
  add_test(NAME util_metrics_decode_test
    COMMAND ${HVN_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/metrics_decode.py
            ${HVN_PROTOC} ${CMAKE_CURRENT_LIST_DIR}/.. ${HVN_METRICS_TEST_DIR}/records.bin)
  set_tests_properties(util_metrics_decode_test PROPERTIES TIMEOUT 60 FIXTURES_REQUIRED metrics_file)
endif()

hvn_add_gtest(util_config_json_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/config_json_test.cpp
  LIBS hvn_aux
  PROPERTIES ENVIRONMENT "KVB_LOG=info")
add_test(NAME util_config_json_override_test
  COMMAND util_config_json_test --gtest_color=no --gtest_also_run_disabled_tests --gtest_filter=*DISABLED_Override*)
set_tests_properties(util_config_json_override_test PROPERTIES TIMEOUT 120
  ENVIRONMENT "KVB_LOG=info;P_OVERRIDE_ACTIVE_CONFIG=remote")
add_test(NAME util_config_json_bad_override_test
  COMMAND util_config_json_test --gtest_color=no --gtest_also_run_disabled_tests --gtest_filter=*DISABLED_BadOverride*)
set_tests_properties(util_config_json_bad_override_test PROPERTIES TIMEOUT 120
  ENVIRONMENT "KVB_LOG=info;P_OVERRIDE_ACTIVE_CONFIG=Remote")

hvn_add_gtest(util_display_desktop_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/display_desktop_test.cpp
  LIBS hvn_aux)

# The exports plug-ins and tools resolve by name from HalvornClient.dll.
hvn_add_gtest(util_pacing_exports_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pacing_exports_test.cpp)
add_dependencies(util_pacing_exports_test HalvornClient)
