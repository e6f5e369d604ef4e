# Legacy camera profiles seeding the simulated camera at session creation,
# each case in a child process.
hvn_add_gtest(test_oxr_camera_seeding NO_MAIN
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/oxr_camera_seeding_test.cpp
  LIBS hvn_oxr_fixture_session hvn_oxr hvn_test_fakes hvn_aux hvn_test_system hvn_test_child
  TIMEOUT 240)

# Hand-joint location, the workspace view rig and space descriptions over the
# test system, with the view neighbours' fakes.
hvn_add_gtest(test_oxr_hands NO_MAIN
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/oxr_hands_test.cpp
  LIBS hvn_oxr_fixture_views hvn_oxr hvn_test_fakes hvn_aux hvn_test_system hvn_test_child)
