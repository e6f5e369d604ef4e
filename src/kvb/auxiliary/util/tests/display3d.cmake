hvn_add_gtest(display3d_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/display3d_test.cpp
  LIBS hvn_aux
  TIMEOUT 60)
