# Test support for the IPC tests: both ends of a pipe of the test's own.
add_library(hvn_test_ipc_pipe STATIC ${CMAKE_CURRENT_LIST_DIR}/ipc_pipe_pair.cpp)
target_include_directories(hvn_test_ipc_pipe PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(hvn_test_ipc_pipe PUBLIC hvn_platform PRIVATE hvn_warnings)

# The message channel over real pipes: messages, handles within this process
# and into a child process, deadlines and the server's stop.
hvn_add_gtest(ipc_channel_test NO_MAIN
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ipc_channel_test.cpp
  LIBS hvn_ipc_shared hvn_test_ipc_pipe hvn_test_child hvn_test_log_capture
  TIMEOUT 90)
