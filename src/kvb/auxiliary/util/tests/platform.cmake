# Process-wide state: each check of a first value needs a fresh process, so
# these cases live in an executable of their own.
hvn_add_gtest(test_util_process_state
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/process_state_test.cpp
  LIBS hvn_aux)

hvn_add_gtest(test_util_win32
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/handles_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/com_guard_test.cpp
  LIBS hvn_aux)

# Runs itself as a child that faults, with and without the guard.
hvn_add_gtest(test_util_crash_guard
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/crash_guard_test.cpp
  LIBS hvn_aux hvn_test_child
  NO_MAIN
  TIMEOUT 180)
# The export test loads the runtime library from the same folder.
add_dependencies(test_util_process_state HalvornClient)
