hvn_add_gtest(math_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/math_test.cpp
  LIBS hvn_aux
  TIMEOUT 60)
