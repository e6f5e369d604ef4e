# The OpenXR state tracker against a scripted runtime instance.
hvn_add_gtest(test_oxr_state_tracker
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/oxr_negotiate_dispatch_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/oxr_instance_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/oxr_handle_path_event_test.cpp
  LIBS hvn_oxr_fixture_fake_instance hvn_oxr hvn_test_fakes hvn_aux)

# The input layer against scripted controllers.
hvn_add_gtest(test_oxr_input
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/oxr_input_test.cpp
  LIBS hvn_oxr_fixture_input hvn_oxr hvn_test_fakes hvn_aux)
