# Device lists, device spaces and action spaces over the test system with
# controllers.
hvn_add_gtest(test_oxr_xdev
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/oxr_xdev_space_test.cpp
  LIBS hvn_oxr_fixture_views hvn_oxr hvn_test_fakes hvn_test_system hvn_aux)
