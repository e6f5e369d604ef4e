# Debug descriptions of views and relations.
hvn_add_gtest(test_oxr_debug_print
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/oxr_debug_print_test.cpp
  LIBS hvn_oxr hvn_test_fakes hvn_aux)

# Display controls, visibility masks and hand trackers on the test system.
hvn_add_gtest(test_oxr_display NO_MAIN
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/oxr_display_test.cpp
  LIBS hvn_oxr hvn_test_fakes hvn_aux hvn_test_system hvn_test_child)
