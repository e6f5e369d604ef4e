# The state tracker's test fixtures, each compiled once and linked by the test
# programs that use it. Each brings the kvb_instance_create of its own test
# system, so they are object libraries: a program gets exactly the fixture it
# names, never whichever archive member a linker happens to pick. Built like
# the test programs: for a short build, not a fast run.
foreach(fixture fake_instance frames input session views)
  if(fixture STREQUAL "fake_instance")
    set(source ${CMAKE_CURRENT_LIST_DIR}/oxr_fake_instance.cpp)
  else()
    set(source ${CMAKE_CURRENT_LIST_DIR}/oxr_${fixture}_fixture.cpp)
  endif()
  add_library(hvn_oxr_fixture_${fixture} OBJECT ${source})
  target_compile_options(hvn_oxr_fixture_${fixture} PRIVATE -O0 -g0)
  target_include_directories(hvn_oxr_fixture_${fixture} PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(hvn_oxr_fixture_${fixture}
    PUBLIC hvn_oxr hvn_test_fakes hvn_test_system hvn_aux GTest::gtest
    PRIVATE hvn_warnings hvn_platform)
endforeach()
