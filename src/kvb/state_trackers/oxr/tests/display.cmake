# Debug descriptions of views and relations.
hvn_add_gtest(test_oxr_debug_print
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/oxr_debug_print_test.cpp
  LIBS hvn_oxr hvn_aux)
