# Swapchains and frame end over the test system's journaling compositor.
hvn_add_gtest(test_oxr_frames
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/oxr_swapchain_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/oxr_frame_end_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/oxr_zones_test.cpp
  LIBS hvn_oxr_fixture_frames hvn_oxr_fixture_fake_instance hvn_oxr hvn_test_fakes hvn_aux hvn_test_system)

# The pose-error limiter keeps process-wide counts: its own process.
hvn_add_gtest(test_oxr_layer_error_limiter
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/oxr_layer_error_limiter_test.cpp
  LIBS hvn_oxr_fixture_frames hvn_oxr_fixture_fake_instance hvn_oxr hvn_test_fakes hvn_aux hvn_test_system)
