# Pacing between application frames (partition, repaint gate and trace, fill
# shedding), the shared log rate limits and the rear-budget state machine.


hvn_add_gtest(util_repaint_pacing_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/repaint_pacing_test.cpp
  LIBS hvn_aux hvn_test_log_capture)

# The switches are read once per process: one run with them set.
add_test(NAME util_repaint_pacing_env_test
  COMMAND util_repaint_pacing_test --gtest_color=no --gtest_also_run_disabled_tests --gtest_filter=*DISABLED_FromEnvironment*)
set_tests_properties(util_repaint_pacing_env_test PROPERTIES TIMEOUT 120
  ENVIRONMENT "HVN_APP_FRAME_DIVISOR=12;HVN_APP_FRAME_DIVISOR_ANY_TIER=1;HVN_WEAVE_REPAINT_QUIET_PERIODS=2.0;HVN_WEAVE_REPAINT_GATE=fill;HVN_FILL_SHED_FIRE_MS=7")

hvn_add_gtest(util_rear_budget_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rear_budget_test.cpp
  LIBS hvn_aux hvn_test_log_capture)
