hvn_add_gtest(test_os_time
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/time_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/sleeper_test.cpp
  LIBS hvn_aux)
hvn_add_gtest(test_os_threading
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/threading_test.cpp
  LIBS hvn_aux)
