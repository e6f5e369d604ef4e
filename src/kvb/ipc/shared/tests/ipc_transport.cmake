# The frame transport: choice and transport word, the probe against a
# scripted device and on Wine's, the security of shared objects, the ring's
# state logic on both ends, a hostile header, and a producer process whose
# frames arrive untorn.
hvn_add_gtest(ipc_transport_test NO_MAIN
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ipc_transport_test.cpp
  LIBS hvn_ipc_transport hvn_d3d hvn_test_child hvn_test_log_capture advapi32
  TIMEOUT 90)
