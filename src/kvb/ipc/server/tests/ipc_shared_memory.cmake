# The per-client shared memory: the block's creation and its contents from a
# small fake system, compared with a golden text of every field written.
hvn_add_gtest(ipc_shared_memory_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ipc_shared_memory_test.cpp
  LIBS hvn_ipc_server hvn_test_log_capture
  TIMEOUT 60)
