# The runtime library's connection to the service: which handle it adopts,
# whom it refuses to talk to, and what a launched service inherits. The
# squatter case creates the service's own pipe name: never with a service.
hvn_add_gtest(ipc_client_connection_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ipc_client_connection_test.cpp
  LIBS hvn_ipc_client_connection hvn_test_ipc_pipe hvn_test_log_capture
  TIMEOUT 90
  PROPERTIES RESOURCE_LOCK halvorn_service)
