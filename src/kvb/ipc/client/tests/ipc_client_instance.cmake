# The service client's instance and proxies against a server of the test's
# own (real client threads and handlers, a counting system-devices fake).
hvn_add_gtest(ipc_client_instance_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ipc_client_instance_test.cpp
  LIBS hvn_ipc_client_instance hvn_ipc_client_not_built hvn_ipc_server_handlers hvn_ipc_server_handlers_not_built
       hvn_comp_d3d11_service_not_built hvn_test_ipc_server_record hvn_test_log_capture
  TIMEOUT 90)
