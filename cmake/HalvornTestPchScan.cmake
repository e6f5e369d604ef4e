# Which precompiled header a test source can take (cmake/HalvornTesting.cmake).
#
# hvn_test_pch_level(path out) follows the source's #include lines through
# the tree's own headers (found by name: every header of the checkout's
# source folders is indexed once) and sets out to
#   hvn_test_pch_d3d  it reaches a D3D11, D3D12 or DXGI header,
#   hvn_test_pch_win  it reaches windows.h (and none of those; a header that
#                     asks the Vulkan header for its Win32 part counts),
#   hvn_test_pch      it reaches neither, or it configures them: a macro
#                     defined or undefined before its first #include, or,
#                     anywhere on its way, initguid.h or a definition of a
#                     macro the Windows headers read (COBJMACROS, INITGUID,
#                     WIN32_LEAN_AND_MEAN, NOGDI, ...). Such a source must
#                     see those headers after its own definitions, which a
#                     header included before its first line cannot give.
# An include found nowhere in the tree (the C++ library, a dependency, a
# generated header) counts by its name only.
include_guard(GLOBAL)

set(hvn_test_scan_d3d_re "^(d3d1[0-2][a-z0-9_]*|dxgi[a-z0-9_]*|d3dcommon|d3dcompiler)\\.h$")
set(hvn_test_scan_win_re "^windows\\.h$")
set(hvn_test_scan_cfg_include_re "^initguid\\.h$")
set(hvn_test_scan_cfg_define_re
  "^[ \t]*#[ \t]*(define|undef)[ \t]+(COBJMACROS|CINTERFACE|INITGUID|WIN32_[A-Z_]+|_WIN32_[A-Z_]+|WINVER|NTDDI_VERSION|NOMINMAX|STRICT|_?UNICODE|NO[A-Z]+|D3D[0-9]*_NO_HELPERS|WIDL_[A-Z_]+|__?CRT_[A-Z_]+)([ \t(]|$)")

function(hvn_test_scan_index)
  get_property(done GLOBAL PROPERTY HVN_TEST_SCAN_INDEXED)
  if(done)
    return()
  endif()
  set(globs)
  foreach(top src tests weaver_vulkan modules layers glimvex bench)
    foreach(ext h hpp hxx inl)
      list(APPEND globs ${CMAKE_SOURCE_DIR}/${top}/*.${ext})
    endforeach()
  endforeach()
  file(GLOB_RECURSE headers LIST_DIRECTORIES false ${globs})
  foreach(header IN LISTS headers)
    get_filename_component(name "${header}" NAME)
    set_property(GLOBAL APPEND PROPERTY "HVN_TEST_SCAN_NAME_${name}" "${header}")
  endforeach()
  set_property(GLOBAL PROPERTY HVN_TEST_SCAN_INDEXED TRUE)
endfunction()

# Ranks: 0 none, 1 windows.h, 2 D3D, 3 configures (takes the framework only).
function(hvn_test_scan_file path out)
  get_property(known GLOBAL PROPERTY "HVN_TEST_SCAN_FILE_${path}" SET)
  if(known)
    get_property(rank GLOBAL PROPERTY "HVN_TEST_SCAN_FILE_${path}")
    set(${out} ${rank} PARENT_SCOPE)
    return()
  endif()
  # A header reached again while it is being followed adds nothing new.
  set_property(GLOBAL PROPERTY "HVN_TEST_SCAN_FILE_${path}" 0)
  set(rank 0)
  file(STRINGS "${path}" lines REGEX "^[ \t]*#[ \t]*(include|define|undef)")
  foreach(line IN LISTS lines)
    if(line MATCHES "${hvn_test_scan_cfg_define_re}")
      set(rank 3)
      break()
    endif()
    if(line MATCHES "^[ \t]*#[ \t]*define[ \t]+VK_USE_PLATFORM_WIN32_KHR")
      # The Vulkan header then includes windows.h itself.
      if(rank LESS 1)
        set(rank 1)
      endif()
      continue()
    endif()
    if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]+)[>\"]")
      continue()
    endif()
    set(included "${CMAKE_MATCH_1}")
    get_filename_component(name "${included}" NAME)
    string(TOLOWER "${name}" lower)
    if(lower MATCHES "${hvn_test_scan_cfg_include_re}")
      set(rank 3)
      break()
    elseif(lower MATCHES "${hvn_test_scan_d3d_re}")
      if(rank LESS 2)
        set(rank 2)
      endif()
      continue()
    elseif(lower MATCHES "${hvn_test_scan_win_re}")
      if(rank LESS 1)
        set(rank 1)
      endif()
      continue()
    endif()
    get_property(candidates GLOBAL PROPERTY "HVN_TEST_SCAN_NAME_${name}")
    foreach(candidate IN LISTS candidates)
      if(NOT candidate MATCHES "/${included}$" AND NOT included MATCHES "^\\.")
        continue()
      endif()
      hvn_test_scan_file("${candidate}" sub)
      if(sub GREATER rank)
        set(rank ${sub})
      endif()
    endforeach()
    if(rank EQUAL 3)
      break()
    endif()
  endforeach()
  set_property(GLOBAL PROPERTY "HVN_TEST_SCAN_FILE_${path}" ${rank})
  set(${out} ${rank} PARENT_SCOPE)
endfunction()

function(hvn_test_pch_level path out)
  hvn_test_scan_index()
  hvn_source_configures_headers("${path}" FIRST configures)
  if(configures)
    set(${out} hvn_test_pch PARENT_SCOPE)
    return()
  endif()
  hvn_test_scan_file("${path}" rank)
  if(rank EQUAL 1)
    set(${out} hvn_test_pch_win PARENT_SCOPE)
  elseif(rank EQUAL 2)
    set(${out} hvn_test_pch_d3d PARENT_SCOPE)
  else()
    set(${out} hvn_test_pch PARENT_SCOPE)
  endif()
endfunction()
