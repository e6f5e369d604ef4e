# Tests of logging, log files, options and the settings store, and the
# printers of results and input names.

hvn_add_gtest(util_pretty_print_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pretty_print_test.cpp
  LIBS hvn_aux)

# Options and the settings store; writes HKLM\Software\Halvorn\Settings and
# points the user's local application data folder at a temporary one.
hvn_add_gtest(util_options_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/options_test.cpp
  LIBS hvn_aux hvn_test_child
  NO_MAIN
  PROPERTIES RESOURCE_LOCK registry)

# Console and JSON lines, hex dumps, result reports and the log file; points
# the user's local application data folder at temporary ones.
hvn_add_gtest(util_logging_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/logging_test.cpp
  LIBS hvn_aux hvn_test_child
  NO_MAIN
  TIMEOUT 300
  PROPERTIES RESOURCE_LOCK registry)

# Resolves the exported logging functions from HalvornClient.dll by name,
# without linking any of the runtime.
hvn_add_gtest(util_exports_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/exports_test.cpp)
target_include_directories(util_exports_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
add_dependencies(util_exports_test HalvornClient)
