# System, session lifecycle, frame timing and graphics bindings over the test
# system; the neighbouring subsystems' functions come from the fixture.
hvn_add_gtest(test_oxr_system
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/oxr_system_test.cpp
  LIBS hvn_oxr_fixture_session hvn_oxr hvn_test_fakes hvn_aux hvn_test_system hvn_test_child
  NO_MAIN)
hvn_add_gtest(test_oxr_session
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/oxr_session_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/oxr_gfx_test.cpp
  LIBS hvn_oxr_fixture_session hvn_oxr hvn_test_fakes hvn_aux hvn_test_system
  TIMEOUT 240
  NO_MAIN)
