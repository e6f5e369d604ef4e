# Failure-injection switches (src/kvb/auxiliary/util/u_test_switches.h).
#
# They act only when HVN_TEST_SWITCHES is on, which the tests' build is by
# default; a build without tests (what ships) leaves them off. The readers
# never see the option: the whole difference is one object,
# u_test_switches.c, compiled as hvn_test_switches with the build's choice
# and, in a build with tests, once more as hvn_test_switches_shipped with the
# switches off. HalvornClient takes the former; bin/shipped/HalvornClient.dll
# is the same library linked with the latter ahead of it, so that its
# definitions win, and the test that the shipped library ignores every switch
# loads that copy. halvorn-service gets the same twin,
# bin/shipped/halvorn-service.exe: the service program as it ships, linked
# the same way, which tests/switches runs with every switch set.
#
# include() once before add_subdirectory(src) (defines the objects) and
# once after it with HVN_TEST_SWITCHES_LINK set (attaches them).

set(hvn_test_switches_source ${CMAKE_SOURCE_DIR}/src/kvb/auxiliary/util/u_test_switches.c)

if(NOT HVN_TEST_SWITCHES_LINK)
  option(HVN_TEST_SWITCHES "Failure-injection switches act (for test builds only)" ${HVN_BUILD_TESTS})
  if(HVN_TEST_SWITCHES AND NOT HVN_BUILD_TESTS)
    message(WARNING "HVN_TEST_SWITCHES is on in a build without tests: this runtime obeys failure-injection switches")
  endif()

  add_library(hvn_test_switches STATIC ${hvn_test_switches_source})
  target_compile_definitions(hvn_test_switches PRIVATE HVN_BUILDING_AUX HVN_TEST_SWITCHES_ACT=$<BOOL:${HVN_TEST_SWITCHES}>)
  target_link_libraries(hvn_test_switches PRIVATE hvn_aux hvn_warnings)
  if(HVN_BUILD_TESTS)
    add_library(hvn_test_switches_shipped STATIC ${hvn_test_switches_source})
    target_compile_definitions(hvn_test_switches_shipped PRIVATE HVN_BUILDING_AUX HVN_TEST_SWITCHES_ACT=0)
    target_link_libraries(hvn_test_switches_shipped PRIVATE hvn_aux hvn_warnings)
  endif()
  return()
endif()

# Every reader links the helpers.
target_link_libraries(hvn_aux PUBLIC hvn_test_switches)

if(HVN_BUILD_TESTS)
  get_target_property(client_dir HalvornClient SOURCE_DIR)
  get_target_property(client_sources HalvornClient SOURCES)
  get_target_property(client_includes HalvornClient INCLUDE_DIRECTORIES)
  get_target_property(client_libs HalvornClient LINK_LIBRARIES)
  list(TRANSFORM client_sources PREPEND ${client_dir}/)
  add_library(HalvornClientShipped SHARED ${client_sources})
  set_target_properties(HalvornClientShipped PROPERTIES
    OUTPUT_NAME HalvornClient
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin/shipped
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin/shipped
    ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib/shipped)
  if(client_includes)
    target_include_directories(HalvornClientShipped PRIVATE ${client_includes})
  endif()
  target_link_libraries(HalvornClientShipped PRIVATE
    "$<LINK_LIBRARY:WHOLE_ARCHIVE,hvn_test_switches_shipped>" ${client_libs})

  get_target_property(service_dir halvorn-service SOURCE_DIR)
  get_target_property(service_sources halvorn-service SOURCES)
  get_target_property(service_libs halvorn-service LINK_LIBRARIES)
  list(TRANSFORM service_sources PREPEND ${service_dir}/)
  add_executable(HalvornServiceShipped WIN32 ${service_sources})
  set_target_properties(HalvornServiceShipped PROPERTIES
    OUTPUT_NAME halvorn-service
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin/shipped)
  target_link_libraries(HalvornServiceShipped PRIVATE
    "$<LINK_LIBRARY:WHOLE_ARCHIVE,hvn_test_switches_shipped>" ${service_libs})
endif()
# The reader is exported from the runtime library whichever flavour it is.
target_link_libraries(HalvornClient PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,hvn_test_switches>")
