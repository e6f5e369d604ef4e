# Test helpers. Every test runs under Wine through the cross-compiling
# emulator (scripts/wine-run.sh); the harness (scripts/in-chroot/test.sh)
# provides the X display, the Wine prefix and the persistent wineserver.
find_package(GTest CONFIG REQUIRED)

set(HVN_DEFAULT_TEST_TIMEOUT 120 CACHE STRING "Seconds before a test is stopped")

# Every ctest name reads <area>_<what>_test (util_options_test,
# oxr_frames_test), so `ctest -R <area>` picks an area. hvn_test_name gives
# the ctest name of an executable named either way (test_oxr_frames or
# oxr_frames_test).
function(hvn_test_name out name)
  string(REGEX REPLACE "^test_" "" n "${name}")
  if(NOT n MATCHES "_test$")
    string(APPEND n "_test")
  endif()
  set(${out} ${n} PARENT_SCOPE)
endfunction()

# hvn_add_gtest(name SOURCES a.cpp b.cpp LIBS x y [TIMEOUT s] [NO_MAIN])
# One executable per behaviour group; one Wine process runs all its cases.
function(hvn_add_gtest name)
  cmake_parse_arguments(T "NO_MAIN" "TIMEOUT" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  # Test programs are built for a short build, not a fast run: most of their
  # time goes to parsing the test framework, and the code under test comes
  # optimised from its libraries.
  target_compile_options(${name} PRIVATE -O0 -g0)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock hvn_warnings hvn_platform)
  if(NOT T_NO_MAIN)
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT ${HVN_DEFAULT_TEST_TIMEOUT})
  endif()
  hvn_test_name(test_name ${name})
  add_test(NAME ${test_name} COMMAND ${name} --gtest_color=no)
  set_tests_properties(${test_name} PROPERTIES TIMEOUT ${T_TIMEOUT} ${T_PROPERTIES})
endfunction()
