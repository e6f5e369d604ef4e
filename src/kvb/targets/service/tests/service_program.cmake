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

# Test builds of the service program, each halvorn-service.exe in a folder
# of its own: one that records how it was started, one that carries another
# build's version. And the library's connection as a program of its own.
foreach(variant IN ITEMS service_probe service_probe_skewed)
  add_executable(${variant} ${CMAKE_CURRENT_LIST_DIR}/service_probe_main.c)
  target_link_libraries(${variant} PRIVATE
    hvn_ipc_server hvn_ipc_server_handlers hvn_ipc_server_handlers_not_built hvn_comp_d3d11_service_not_built
    hvn_target_system hvn_target_openxr hvn_ipc_client_instance hvn_ipc_client_not_built hvn_aux
    hvn_warnings hvn_platform -static)
  set_target_properties(${variant} PROPERTIES OUTPUT_NAME halvorn-service
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${variant})
endforeach()
target_sources(service_probe_skewed PRIVATE ${CMAKE_CURRENT_LIST_DIR}/service_probe_skewed_version.c)
add_executable(ipc_launch_client ${CMAKE_CURRENT_LIST_DIR}/ipc_launch_client_main.c)
target_link_libraries(ipc_launch_client PRIVATE hvn_ipc_client_connection hvn_warnings hvn_platform -static)

# The runtime library's connection against the real service: the start-up
# exchange, the class quota (also for an application through the OpenXR
# loader), a broker's exported connection adopted, version skew, and a
# service started from a folder with a space in its name.
hvn_add_gtest(service_connection_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/service_connection_test.cpp
  LIBS hvn_test_service hvn_ipc_client_connection hvn_test_log_capture
  TIMEOUT 300
  PROPERTIES RESOURCE_LOCK halvorn_service)
# The OpenXR application registers a display plug-in key of its own.
set_property(TEST service_connection_test APPEND PROPERTY RESOURCE_LOCK registry)
add_dependencies(service_connection_test halvorn-service Halvorn-DorEvodova HalvornClient inproc_loader_client
  service_probe service_probe_skewed ipc_launch_client)
