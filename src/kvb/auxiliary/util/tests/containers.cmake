hvn_add_gtest(test_util_containers
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/hashmap_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/hashset_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/string_list_test.cpp
  LIBS hvn_aux)
