# Spaces, view location, view rig and camera profiles.
hvn_add_gtest(test_oxr_views
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/oxr_camera_profile_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/oxr_view_compute_test.cpp
  LIBS hvn_oxr hvn_aux)
