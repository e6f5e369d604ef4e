# A server record with real client threads and a counting system-devices
# fake, for the server's tests and the client proxies' tests. Its users link
# the handlers themselves.
add_library(hvn_test_ipc_server_record STATIC ${CMAKE_CURRENT_LIST_DIR}/ipc_server_record.cpp)
target_include_directories(hvn_test_ipc_server_record PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(hvn_test_ipc_server_record
  PUBLIC hvn_ipc_server hvn_test_ipc_pipe hvn_ipc_client_generated
  PRIVATE hvn_warnings)

# The server's own rules and threads without a system: the client cap, the
# active client, admission into slots, the teardown of client threads and
# the system handlers.
hvn_add_gtest(ipc_server_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ipc_server_test.cpp
  LIBS hvn_ipc_server_handlers hvn_ipc_server_handlers_not_built
       hvn_comp_d3d11_service_not_built hvn_test_ipc_server_record hvn_test_log_capture
  TIMEOUT 90)
