# Atlas captures: the capture mailbox, the path refusals, the trigger files
# in a temporary folder of the test's own.
hvn_add_gtest(util_atlas_capture_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/atlas_capture_test.cpp
  LIBS hvn_aux hvn_test_log_capture
  TIMEOUT 60)
set(HVN_CAPTURE_TEST_DIR ${CMAKE_BINARY_DIR}/test-output/atlas_capture)
file(MAKE_DIRECTORY ${HVN_CAPTURE_TEST_DIR})
set_tests_properties(util_atlas_capture_test PROPERTIES
  ENVIRONMENT "HVN_CAPTURE_TEST_DIR=Z:${HVN_CAPTURE_TEST_DIR}")
