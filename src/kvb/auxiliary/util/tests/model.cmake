# Tests of the runtime model: record layouts, devices, system and sessions,
# space overseer, variable tracking, frames and sinks.

hvn_add_gtest(model_layout_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/model_layout_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/model_layout_c.c
  LIBS hvn_aux)

hvn_add_gtest(model_device_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/model_device_test.cpp
  LIBS hvn_aux hvn_test_system hvn_test_log_capture)

hvn_add_gtest(model_system_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/model_system_test.cpp
  LIBS hvn_aux hvn_test_system hvn_test_log_capture)

hvn_add_gtest(model_session_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/model_session_test.cpp
  LIBS hvn_aux hvn_test_log_capture)

hvn_add_gtest(model_space_overseer_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/model_space_overseer_test.cpp
  LIBS hvn_aux hvn_test_system hvn_test_log_capture)

# Tracking is decided once per process: one process with it forced on, one
# with it left off.
hvn_add_gtest(model_var_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/model_var_test.cpp
  LIBS hvn_aux)
hvn_add_gtest(model_var_off_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/model_var_off_test.cpp
  LIBS hvn_aux)

hvn_add_gtest(model_frame_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/model_frame_test.cpp
  LIBS hvn_aux hvn_test_log_capture
  TIMEOUT 60)

# Loads HalvornClient.dll from the same folder, as a plug-in does.
hvn_add_gtest(model_var_export_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/model_var_export_test.cpp
  LIBS hvn_aux)
add_dependencies(model_var_export_test HalvornClient)
