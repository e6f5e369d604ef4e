# The service compositor's rules without a device.
hvn_add_gtest(comp_d3d11_service_rules_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/comp_d3d11_service_rules_test.cpp
  LIBS hvn_comp_d3d11_service_rules)

# The service compositor on Wine's device: the system compositor, sessions,
# the per-client operations and frames through the host-memory ring, also
# from a child process.
hvn_add_gtest(comp_d3d11_service_test NO_MAIN
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/comp_d3d11_service_test.cpp
  LIBS hvn_comp_d3d11_service hvn_comp_d3d11_service_parts_not_built hvn_test_child hvn_test_log_capture
  TIMEOUT 120
  PROPERTIES ENVIRONMENT "KVB_LOG=info")

# The real service program with its D3D11 compositor. One service pipe per
# wineserver: runs alone.
hvn_add_gtest(comp_d3d11_service_program_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/comp_d3d11_service_program_test.cpp
  LIBS hvn_test_service hvn_test_ipc_journal hvn_ipc_client_generated
  TIMEOUT 180
  PROPERTIES RESOURCE_LOCK halvorn_service)
add_dependencies(comp_d3d11_service_program_test halvorn-service Halvorn-DorEvodova)
