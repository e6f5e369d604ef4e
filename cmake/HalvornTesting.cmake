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

# Test programs are built for a short build, not a fast run: the code under
# test comes optimised from its libraries, and their own sources are compiled
# without optimisation or debug information.
set(HVN_TEST_COMPILE_OPTIONS -O0 -g0)

# Parsing the test framework's headers was most of the time spent compiling a
# test source. They are precompiled once, by hvn_test_pch, and every C++
# source of every test program reuses that header (REUSE_FROM): one .gch for
# the whole tree instead of one parse per source. A consumer must be compiled
# with the options the header was made with (the ones above, the warnings and
# the platform definitions); gcc checks it and, for a source whose options
# differ, warns (-Winvalid-pch, never an error) and parses the headers
# instead, so a mismatch costs time, not a build. HVN_TEST_PCH=OFF turns it
# off.
option(HVN_TEST_PCH "Precompile the test framework's headers once for every test program" ON)

# Most test sources also reach windows.h, and a third the D3D11/DXGI/D3D12
# headers, through our own headers and the shared fixtures; parsing those was
# the next largest part of their compile. Two richer headers are therefore
# precompiled next to the framework's one, and each C++ source takes the
# richest one whose system headers it reaches anyway (found by following its
# includes through the tree's headers, cmake/HalvornTestPchScan.cmake):
#   hvn_test_pch      the test framework
#   hvn_test_pch_win  + windows.h and the C++ library headers tests use most
#   hvn_test_pch_d3d  + the D3D11, DXGI and D3D12 headers
# A source that configures what those headers declare (a macro defined before
# its first include, initguid.h, COBJMACROS and the like anywhere on its way)
# takes the framework's header only, as a source that reaches none of them.
if(HVN_TEST_PCH)
  set(hvn_test_pch_headers <gtest/gtest.h>)
  set(hvn_test_pch_win_headers ${hvn_test_pch_headers} <windows.h>
    <algorithm> <array> <atomic> <chrono> <cmath> <condition_variable> <cstdint> <cstdio> <cstring>
    <functional> <map> <memory> <mutex> <optional> <sstream> <string> <thread> <vector>)
  set(hvn_test_pch_d3d_headers ${hvn_test_pch_win_headers} <d3d11_4.h> <dxgi1_6.h> <d3d12.h>)
  foreach(pch_target hvn_test_pch hvn_test_pch_win hvn_test_pch_d3d)
    add_library(${pch_target} STATIC ${CMAKE_CURRENT_LIST_DIR}/hvn_test_pch.cpp)
    target_compile_options(${pch_target} PRIVATE ${HVN_TEST_COMPILE_OPTIONS})
    target_link_libraries(${pch_target} PRIVATE GTest::gtest GTest::gmock hvn_warnings hvn_platform)
    target_precompile_headers(${pch_target} PRIVATE ${${pch_target}_headers})
  endforeach()
endif()
include(${CMAKE_CURRENT_LIST_DIR}/HalvornTestPchScan.cmake)

# hvn_test_use_pch(target): the C++ sources of a test program (or of a
# fixture library compiled like one) take a precompiled header. C sources
# keep their own compile. The choice per source is made once every folder is
# added (hvn_test_pch_choose, below), when the tree's headers are all known.
function(hvn_test_use_pch target)
  if(NOT HVN_TEST_PCH)
    return()
  endif()
  set_property(GLOBAL APPEND PROPERTY HVN_TEST_PCH_TARGETS ${target})
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-error=invalid-pch>)
endfunction()

# The target takes the level most of its C++ sources want (REUSE_FROM); a
# source that wants another level includes that header itself (the compiler
# finds the .gch next to it) and skips the target's.
function(hvn_test_pch_apply target)
  get_target_property(dir ${target} SOURCE_DIR)
  get_target_property(sources ${target} SOURCES)
  set(cxx)
  foreach(level hvn_test_pch hvn_test_pch_win hvn_test_pch_d3d)
    set(count_${level} 0)
  endforeach()
  foreach(source IN LISTS sources)
    hvn_source_path(path "${dir}" "${source}")
    cmake_path(NORMAL_PATH path)
    if(NOT source MATCHES "\\.(cpp|cc|cxx)$")
      set_source_files_properties(${path} TARGET_DIRECTORY ${target} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
      continue()
    endif()
    get_source_file_property(generated "${path}" TARGET_DIRECTORY ${target} GENERATED)
    if(generated)
      set(level hvn_test_pch)
    else()
      hvn_test_pch_level("${path}" level)
    endif()
    list(APPEND cxx "${path}|${level}")
    set_property(GLOBAL APPEND_STRING PROPERTY HVN_TEST_PCH_REPORT "${level} ${path}\n")
    math(EXPR count_${level} "${count_${level}} + 1")
  endforeach()
  set(main hvn_test_pch)
  foreach(level hvn_test_pch_win hvn_test_pch_d3d)
    if(count_${level} GREATER count_${main})
      set(main ${level})
    endif()
  endforeach()
  # The sources of a unity batch share one header: the richest one any of
  # them wants (a source that wants less reads those headers in the batch
  # anyway, once an earlier source has included them).
  get_property(joined GLOBAL PROPERTY HVN_TEST_UNITY_JOINED_${target})
  list(LENGTH joined n_joined)
  if(n_joined GREATER 1)
    set(main hvn_test_pch)
    foreach(entry IN LISTS cxx)
      string(REPLACE "|" ";" entry "${entry}")
      list(GET entry 0 path)
      list(GET entry 1 level)
      if(path IN_LIST joined AND (level STREQUAL "hvn_test_pch_d3d" OR (level STREQUAL "hvn_test_pch_win" AND main STREQUAL "hvn_test_pch")))
        set(main ${level})
      endif()
    endforeach()
  endif()
  target_precompile_headers(${target} REUSE_FROM ${main})
  foreach(entry IN LISTS cxx)
    string(REPLACE "|" ";" entry "${entry}")
    list(GET entry 0 path)
    list(GET entry 1 level)
    if(n_joined GREATER 1 AND path IN_LIST joined)
      continue()
    endif()
    if(NOT level STREQUAL main)
      get_target_property(pch_dir ${level} BINARY_DIR)
      set_source_files_properties(${path} TARGET_DIRECTORY ${target} PROPERTIES
        SKIP_PRECOMPILE_HEADERS ON
        COMPILE_OPTIONS "-include;${pch_dir}/CMakeFiles/${level}.dir/cmake_pch.hxx")
      add_dependencies(${target} ${level})
    endif()
  endforeach()
endfunction()

function(hvn_test_pch_choose)
  get_property(targets GLOBAL PROPERTY HVN_TEST_PCH_TARGETS)
  foreach(target IN LISTS targets)
    hvn_test_pch_apply(${target})
  endforeach()
  # Which header each source took, for a look when a source compiles slowly.
  get_property(report GLOBAL PROPERTY HVN_TEST_PCH_REPORT)
  file(WRITE ${CMAKE_BINARY_DIR}/test_pch_levels.txt "${report}")
endfunction()

# Unity builds of the test programs (HVN_UNITY, cmake/HalvornUnity.cmake):
# the C++ sources of one program are compiled as one translation unit
# including them in turn (HVN_TEST_UNITY_BATCH sources a unit, 0 for all of
# a program's), so the tree's own headers they share are parsed, and the test
# framework's templates they instantiate compiled, once per program instead
# of once per source. They share the richest precompiled header any of them
# wants. A case keeps the source file it names (__FILE__ of an included
# source is its own path), so hvn_add_gtest_group still picks each test's
# cases by file.
#
# A source joins its program's unit only when nothing it does can change
# another: it defines or undefines no macro before an #include (the header
# may have been read by an earlier source of the unit), no header on its way
# configures the Windows headers, it is not generated, and it is not named in
# HVN_TEST_UNITY_APART (a file-local name it shares with another joined
# source of its program: two definitions of one name fail the compile, but
# two C++ functions of one name and other parameters would silently become
# overloads). The group programs' main and the exit pause are compiled once
# for every program (below).
# Measured on the whole tree: docs/building.md.
set(HVN_TEST_UNITY_BATCH 0 CACHE STRING "C++ sources per unity translation unit of a test program (0: all of a program)")
set(HVN_TEST_UNITY_APART
  util_tests:rear_budget_test.cpp                      # kMs, kT0
  util_tests:pacing_test.cpp                           # kMs
  d3d11_tests:d3d11_zones_test.cpp                     # fill_table, fake_factory, g_dp, self
  d3d11_tests:d3d11_capture_test.cpp                   # g_dp, set_env
  d3d12_tests:d3d12_zones_test.cpp                     # fill_table, fake_factory, g_dp, self
  comp_d3d11_service_rules_tests:comp_d3d11_service_round_rules_test.cpp # kMs
  comp_d3d11_service_test:comp_d3d11_service_standalone_test.cpp # kRed, kGreen, kBlue
  gl_compositor_test:gl_output_test.cpp                # expect_near
  comp_vk_native_pacing_test:vk_native_bridge_test.cpp # MS, fake_now, fake_wait
  comp_vk_native_pacing_test:vk_native_repaint_test.cpp # MS, fake_now, fake_clock
  comp_vk_native_tests:vk_native_hud_test.cpp          # RED, GREEN, image
  comp_xbridge_tests:comp_xbridge_books_test.cpp       # kName, kS
  comp_xbridge_tests:comp_xbridge_ingress_test.cpp     # kMs
  qwerty_tests:qwerty_sdl_test.cpp                     # fake_platform
  sim_display_tests:sim_display_d3d12_test.cpp         # golden_cases
  sim_display_tests:sim_display_vk_test.cpp            # golden_cases
  sim_display_tests:sim_display_hmd_test.cpp           # lookup
  ipc_client_tests:ipc_client_workspace_test.cpp       # client, fake_service, request
  ipc_server_tests:ipc_shared_memory_test.cpp          # fake_system
  ipc_server_tests:ipc_server_compositor_handlers_test.cpp # fake_compositor
  ipc_server_tests:ipc_server_weave_handlers_test.cpp  # handle_open
  ipc_server_tests:ipc_server_workspace_race_test.cpp  # kZeros, kController
  oxr_frames_tests:oxr_frame_end_test.cpp              # no_config
  test_oxr_views:oxr_xdev_space_test.cpp               # kIdentity
  # its headers ask the Vulkan header for its Win32 part, which an earlier
  # source of the batch may have read without
  comp_client_tests:comp_client_rules_test.cpp
  comp_client_tests:comp_vk_client_test.cpp
  comp_client_tests:comp_gl_client_test.cpp           # colour_info
)

# The sources of a test program that may share its unity batches, into the
# global HVN_TEST_UNITY_JOINED_<target> (set only when there are two or more).
function(hvn_test_unity_choose target)
  get_target_property(dir ${target} SOURCE_DIR)
  get_target_property(sources ${target} SOURCES)
  hvn_unity_apart(apart HVN_TEST_UNITY_APART ${target})
  hvn_test_scan_index()
  set(joined)
  foreach(source IN LISTS sources)
    hvn_source_path(path "${dir}" "${source}")
    cmake_path(NORMAL_PATH path)
    get_filename_component(name "${path}" NAME)
    if(NOT source MATCHES "\\.(cpp|cc|cxx)$" OR name IN_LIST apart)
      continue()
    endif()
    get_source_file_property(generated "${path}" TARGET_DIRECTORY ${target} GENERATED)
    if(generated)
      continue()
    endif()
    hvn_source_configures_headers("${path}" ANY configures)
    if(configures)
      continue()
    endif()
    # A header on its way that configures the Windows headers
    # (HalvornTestPchScan.cmake) must come before them, as in its own compile.
    hvn_test_scan_file("${path}" rank)
    if(rank EQUAL 3)
      continue()
    endif()
    list(APPEND joined "${path}")
  endforeach()
  list(LENGTH joined n)
  if(n GREATER 1)
    set_property(GLOBAL PROPERTY HVN_TEST_UNITY_JOINED_${target} ${joined})
  endif()
endfunction()

function(hvn_test_unity_apply target)
  get_property(joined GLOBAL PROPERTY HVN_TEST_UNITY_JOINED_${target})
  if(NOT joined)
    return()
  endif()
  get_target_property(dir ${target} SOURCE_DIR)
  get_target_property(sources ${target} SOURCES)
  foreach(source IN LISTS sources)
    hvn_source_path(path "${dir}" "${source}")
    cmake_path(NORMAL_PATH path)
    if(NOT path IN_LIST joined)
      set_source_files_properties("${path}" TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH
    UNITY_BUILD_BATCH_SIZE ${HVN_TEST_UNITY_BATCH})
  # A class with a member of a type from an unnamed namespace is fine in its
  # own source but warned about once the unity file includes that source.
  target_compile_options(${target} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>")
  list(JOIN joined "\n${target} " lines)
  set_property(GLOBAL APPEND_STRING PROPERTY HVN_TEST_UNITY_REPORT "${target} ${lines}\n")
endfunction()

# After every folder is added: which sources share unity batches, then the
# precompiled headers (a batch takes one), then the unity builds.
function(hvn_test_programs_finish)
  # HVN_TEST_UNITY (cache, default HVN_UNITY) turns the test programs' unity
  # builds on or off alone, for a comparison.
  if(DEFINED CACHE{HVN_TEST_UNITY})
    set(HVN_UNITY ${HVN_TEST_UNITY})
  endif()
  get_property(targets GLOBAL PROPERTY HVN_TEST_PROGRAMS)
  if(HVN_UNITY)
    foreach(target IN LISTS targets)
      hvn_test_unity_choose(${target})
    endforeach()
  endif()
  if(HVN_TEST_PCH)
    hvn_test_pch_choose()
  endif()
  if(HVN_UNITY)
    foreach(target IN LISTS targets)
      hvn_test_unity_apply(${target})
    endforeach()
    # Which sources share a translation unit, for a look when a name clashes.
    get_property(report GLOBAL PROPERTY HVN_TEST_UNITY_REPORT)
    file(WRITE ${CMAKE_BINARY_DIR}/test_unity_sources.txt "${report}")
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL hvn_test_programs_finish)

# Every test program pauses briefly after main returns (see the file). The
# file is compiled once for all of them, an object library whose object each
# program links whole (its one static object is referenced by nothing, so an
# archive would drop it). Compiled per program, it took the program's
# precompiled header with it and cost 2.1 to 2.8 CPU s a program, as did the
# group programs' main (127 and 27 copies).
add_library(hvn_test_exit_settle OBJECT ${CMAKE_CURRENT_LIST_DIR}/hvn_test_exit_settle.cpp)
target_compile_options(hvn_test_exit_settle PRIVATE ${HVN_TEST_COMPILE_OPTIONS})
target_link_libraries(hvn_test_exit_settle PRIVATE hvn_warnings hvn_platform)

# hvn_add_gtest(name SOURCES a.cpp b.cpp LIBS x y [TIMEOUT s] [NO_MAIN])
# One executable per behaviour group; one Wine process runs all its cases.
function(hvn_add_gtest name)
  cmake_parse_arguments(T "NO_MAIN" "TIMEOUT" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_compile_options(${name} PRIVATE ${HVN_TEST_COMPILE_OPTIONS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock hvn_warnings hvn_platform
    hvn_test_exit_settle)
  hvn_test_use_pch(${name})
  set_property(GLOBAL APPEND PROPERTY HVN_TEST_PROGRAMS ${name})
  if(NOT T_NO_MAIN)
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT ${HVN_DEFAULT_TEST_TIMEOUT})
  endif()
  hvn_test_name(test_name ${name})
  add_test(NAME ${test_name} COMMAND ${name} --gtest_color=no)
  set_property(GLOBAL APPEND PROPERTY HVN_TEST_PROGRAM_TESTS ${test_name})
  set_tests_properties(${test_name} PROPERTIES TIMEOUT ${T_TIMEOUT} ${T_PROPERTIES})
endfunction()

# hvn_add_gtest_group(program LIBS x y
#                     TEST <area>_<what>_test SOURCES a_test.cpp [helper.c ...]
#                          [TIMEOUT s] [ENVIRONMENT A=1 B=2 ...]
#                          [PROPERTIES name value ...]
#                     TEST ...)
# One executable for several ctest tests of an area whose cases need no
# process of their own beyond the one ctest starts: the area links once
# instead of once per test. Each TEST keeps its ctest name and its cases: it
# runs the program on the cases defined in its own C++ sources (their file
# names, cmake/hvn_test_group_main.cpp), in a process of its own as before,
# so per-test properties (environment, locks, timeouts) still apply to it
# alone. A file naming no case of the program fails that test. The sources of
# one program must not share a file name; one source may serve several tests
# (each narrowing its cases further by a GTEST_FILTER of its environment, say).
# A TEST's own TIMEOUT (default HVN_DEFAULT_TEST_TIMEOUT), ENVIRONMENT (one
# argument per variable) and PROPERTIES (set_tests_properties pairs of one
# value each) apply to that test alone.
# Compiled once for every group program, as the pause above.
add_library(hvn_test_group_main OBJECT ${CMAKE_CURRENT_LIST_DIR}/hvn_test_group_main.cpp)
target_compile_options(hvn_test_group_main PRIVATE ${HVN_TEST_COMPILE_OPTIONS})
target_link_libraries(hvn_test_group_main PRIVATE GTest::gtest hvn_warnings hvn_platform)
function(hvn_add_gtest_group program)
  unset(current)
  set(mode)
  set(libs)
  set(tests)
  set(all_sources)
  foreach(arg IN LISTS ARGN)
    if(arg MATCHES "^(LIBS|TEST|SOURCES|TIMEOUT|ENVIRONMENT|PROPERTIES)$")
      if(arg MATCHES "^(TIMEOUT|ENVIRONMENT|PROPERTIES)$" AND NOT DEFINED current)
        message(FATAL_ERROR "hvn_add_gtest_group(${program}): ${arg} before any TEST")
      endif()
      set(mode ${arg})
    elseif(mode STREQUAL "LIBS")
      list(APPEND libs ${arg})
    elseif(mode STREQUAL "TEST")
      set(current ${arg})
      list(APPEND tests ${arg})
      set(files_${arg})
      set(timeout_${arg} ${HVN_DEFAULT_TEST_TIMEOUT})
      set(environment_${arg})
      set(properties_${arg})
      set(mode)
    elseif(mode STREQUAL "TIMEOUT")
      set(timeout_${current} ${arg})
      set(mode)
    elseif(mode STREQUAL "ENVIRONMENT")
      list(APPEND environment_${current} "${arg}")
    elseif(mode STREQUAL "PROPERTIES")
      list(APPEND properties_${current} "${arg}")
    elseif(mode STREQUAL "SOURCES" AND DEFINED current)
      list(APPEND all_sources ${arg})
      if(arg MATCHES "\\.(cpp|cc|cxx)$")
        get_filename_component(file ${arg} NAME)
        get_filename_component(path ${arg} ABSOLUTE)
        if(DEFINED path_of_${file} AND NOT path_of_${file} STREQUAL path)
          message(FATAL_ERROR "${program}: two sources named ${file}")
        endif()
        set(path_of_${file} ${path})
        list(APPEND files_${current} ${file})
      endif()
    else()
      message(FATAL_ERROR "hvn_add_gtest_group(${program}): unexpected ${arg}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES all_sources)
  add_executable(${program} ${all_sources})
  target_compile_options(${program} PRIVATE ${HVN_TEST_COMPILE_OPTIONS})
  target_link_libraries(${program} PRIVATE ${libs} GTest::gtest GTest::gmock hvn_warnings hvn_platform
    hvn_test_group_main hvn_test_exit_settle)
  hvn_test_use_pch(${program})
  set_property(GLOBAL APPEND PROPERTY HVN_TEST_PROGRAMS ${program})
  foreach(t IN LISTS tests)
    if(NOT files_${t})
      message(FATAL_ERROR "${program}: ${t} has no C++ source")
    endif()
    string(JOIN "," chosen ${files_${t}})
    add_test(NAME ${t} COMMAND ${program} --gtest_color=no --hvn_sources=${chosen})
    set_property(GLOBAL APPEND PROPERTY HVN_TEST_PROGRAM_TESTS ${t})
    set_tests_properties(${t} PROPERTIES TIMEOUT ${timeout_${t}} ${properties_${t}})
    if(environment_${t})
      set_tests_properties(${t} PROPERTIES ENVIRONMENT "${environment_${t}}")
    endif()
  endforeach()
endfunction()

# The test platform's D3D12 (vkd3d) backs each descriptor heap with Vulkan
# descriptor sets by default, and lavapipe fills a set of a large heap slowly:
# a D3D12 device or SDL's D3D12 backend spent most of its creation there (the
# renderer's atlas cases ran more than 15 times longer, one PQ probe run about
# five times). Every test
# gets vkd3d's own CPU-side heaps instead, a choice inside the translation
# layer that leaves the D3D12 calls our code makes, and what they must do,
# unchanged. HVN_TEST_VKD3D_CONFIG empty leaves the variable to the caller.
set(HVN_TEST_VKD3D_CONFIG "virtual_heaps" CACHE STRING "VKD3D_CONFIG of every test (empty: the caller's)")

# Every test of the tree, as "<folder>|<name>", once every folder has added
# its tests.
function(hvn_tests_in dir out)
  set(found)
  get_property(tests DIRECTORY ${dir} PROPERTY TESTS)
  foreach(t IN LISTS tests)
    list(APPEND found "${dir}|${t}")
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    hvn_tests_in(${sub} sub_found)
    list(APPEND found ${sub_found})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Each test's CPU seconds: every Windows program of a test runs through
# scripts/wine-run.sh, which, given the test's name and this folder, runs it
# under scripts/test-cost-launch.py (that also counts the processes Wine
# detaches) and adds its figures to the test's file here;
# scripts/in-chroot/test-cost.py makes the table of the last run from them
# (scripts/ctest-cost.txt).
set(HVN_TEST_COST_DIR ${CMAKE_BINARY_DIR}/Testing/Temporary/test-cost)

# A test that owns the screen (the resource lock "desktop": its windows,
# focus and foreground, what it reads back from the screen) takes one of the
# run's test desktops instead (the resource "desktops", see
# scripts/in-chroot/test.sh), so such tests run side by side, each alone on
# its own desktop. A desktop has an X display, a Wine prefix and a server of
# its own and serves one test at a time, so the locks on what a prefix or its
# server holds (the registry, the service's pipe, the display maker's
# stand-in's named block and keys) go too, and a test that ran every other
# test aside (RUN_SERIAL) for those alone needs that no longer.
# scripts/test-desktop.sh moves the test onto the desktop it was given: the
# test programs get it through scripts/wine-run.sh; a script test that
# starts Wine itself runs its COMMAND through it (HVN_TEST_ON_DESKTOP first)
# and is named to hvn_test_takes_desktop, as is an executable of our own
# whose test add_test made directly (it runs through wine-run.sh too). Tests
# that run alone (RUN_SERIAL) keep the lock on the run's own desktop.
set(HVN_TEST_PREFIX_LOCKS desktop registry halvorn_service parallume_standin)
set(HVN_TEST_ON_DESKTOP ${CMAKE_SOURCE_DIR}/scripts/test-desktop.sh)
function(hvn_test_takes_desktop)
  set_property(GLOBAL APPEND PROPERTY HVN_TEST_DESKTOP_MOVABLE ${ARGN})
endfunction()
function(hvn_test_desktop dir t)
  get_property(programs GLOBAL PROPERTY HVN_TEST_PROGRAM_TESTS)
  get_property(movable GLOBAL PROPERTY HVN_TEST_DESKTOP_MOVABLE)
  get_property(lock TEST ${t} DIRECTORY ${dir} PROPERTY RESOURCE_LOCK)
  get_property(serial TEST ${t} DIRECTORY ${dir} PROPERTY RUN_SERIAL)
  if(t IN_LIST movable AND (serial OR NOT "desktop" IN_LIST lock))
    message(FATAL_ERROR "${t} is to take a test desktop but runs alone or holds no lock on the desktop")
  endif()
  if(NOT "desktop" IN_LIST lock OR serial OR NOT (t IN_LIST programs OR t IN_LIST movable))
    return()
  endif()
  list(REMOVE_ITEM lock ${HVN_TEST_PREFIX_LOCKS})
  set_property(TEST ${t} DIRECTORY ${dir} PROPERTY RESOURCE_LOCK ${lock})
  set_property(TEST ${t} DIRECTORY ${dir} PROPERTY RESOURCE_GROUPS "desktops:1")
  set_property(TEST ${t} DIRECTORY ${dir} APPEND PROPERTY ENVIRONMENT_MODIFICATION "HVN_TEST_DESKTOP=set:1")
endfunction()

function(hvn_test_properties)
  hvn_tests_in(${CMAKE_SOURCE_DIR} all)
  get_property(movable GLOBAL PROPERTY HVN_TEST_DESKTOP_MOVABLE)
  foreach(entry IN LISTS all)
    string(REPLACE "|" ";" entry "${entry}")
    list(GET entry 0 dir)
    list(GET entry 1 t)
    hvn_test_desktop(${dir} ${t})
    list(REMOVE_ITEM movable ${t})
    set_property(TEST ${t} DIRECTORY ${dir} APPEND PROPERTY ENVIRONMENT_MODIFICATION
      "HVN_CTEST_NAME=set:${t}" "HVN_TEST_COST_DIR=set:${HVN_TEST_COST_DIR}")
    if(NOT HVN_TEST_VKD3D_CONFIG STREQUAL "")
      set_property(TEST ${t} DIRECTORY ${dir} APPEND PROPERTY ENVIRONMENT_MODIFICATION
        "VKD3D_CONFIG=set:${HVN_TEST_VKD3D_CONFIG}")
    endif()
  endforeach()
  # A renamed test must not drop out of its desktop silently.
  if(movable)
    message(FATAL_ERROR "hvn_test_takes_desktop names tests that do not exist: ${movable}")
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL hvn_test_properties)
