# The real service program under the test harness: answers over its pipe,
# the second instance, the exit options, the client cap and a bounded run of
# random messages. One pipe per wineserver: these tests never run together.
hvn_add_gtest(service_program_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/service_program_test.cpp
  LIBS hvn_test_service hvn_test_ipc_journal hvn_ipc_client_generated
  TIMEOUT 240
  PROPERTIES RESOURCE_LOCK halvorn_service)
add_dependencies(service_program_test halvorn-service Halvorn-DorEvodova HalvornClient)

# The launcher that later runs use for a client against the real service.
add_test(NAME service_run_launcher_test
  COMMAND hvn_service_run --env KVB_COMPOSITOR_NULL=1 -- ipc_channel_test.exe --gtest_filter=IpcChannelMessages.*)
set_tests_properties(service_run_launcher_test PROPERTIES TIMEOUT 180 RESOURCE_LOCK halvorn_service)

# The runtime library's connection against the real service: the start-up
# exchange, the class quota and a broker's exported connection adopted.
hvn_add_gtest(service_connection_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/service_connection_test.cpp
  LIBS hvn_test_service hvn_ipc_client_connection hvn_test_log_capture
  TIMEOUT 240
  PROPERTIES RESOURCE_LOCK halvorn_service)
add_dependencies(service_connection_test halvorn-service Halvorn-DorEvodova)
