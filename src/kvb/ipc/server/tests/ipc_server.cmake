# The server's own rules and threads without a system: the client cap, the
# active client, admission into slots and the teardown of client threads.
hvn_add_gtest(ipc_server_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ipc_server_test.cpp
  LIBS hvn_ipc_server hvn_ipc_server_handlers hvn_ipc_server_handlers_not_built hvn_comp_d3d11_service_not_built
       hvn_test_ipc_pipe hvn_ipc_client_generated hvn_test_log_capture
  TIMEOUT 90)
