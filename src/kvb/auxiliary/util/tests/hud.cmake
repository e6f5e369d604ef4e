# The HUD: canvas, throttle on a scripted clock, bridge block bounds.
hvn_add_gtest(util_hud_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/hud_test.cpp
  LIBS hvn_aux
  TIMEOUT 60)
