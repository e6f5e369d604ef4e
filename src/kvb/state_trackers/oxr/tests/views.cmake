# Spaces, view location, view rig and camera profiles.
hvn_add_gtest(test_oxr_views
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/oxr_camera_profile_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/oxr_view_compute_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/oxr_space_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/oxr_locate_views_test.cpp
  LIBS hvn_oxr_fixture_views hvn_oxr hvn_test_fakes hvn_test_system hvn_aux hvn_test_log_capture)
