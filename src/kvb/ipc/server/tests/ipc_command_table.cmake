# The command table over a real pipe: the generated client calls against the
# generated dispatch with journaling handlers, malformed requests, the handle
# step, split commands that break off, and the deadlines of both ends.
add_library(hvn_test_ipc_journal STATIC
  ${CMAKE_CURRENT_LIST_DIR}/ipc_journal_fake.cpp
  ${HVN_IPC_JOURNAL_SOURCE})
add_dependencies(hvn_test_ipc_journal hvn_ipc_generate)
target_include_directories(hvn_test_ipc_journal PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(hvn_test_ipc_journal PUBLIC hvn_ipc_server hvn_ipc_client_generated PRIVATE hvn_warnings)

hvn_add_gtest(ipc_command_table_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ipc_command_table_test.cpp
  LIBS hvn_test_ipc_journal hvn_ipc_server hvn_ipc_client_generated hvn_test_ipc_pipe hvn_test_log_capture
  TIMEOUT 90)
