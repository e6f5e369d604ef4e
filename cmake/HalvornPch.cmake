# Precompiled headers for the product libraries whose sources spend nearly all
# of their compile time parsing the same headers (the state tracker's sources
# each include the Windows, D3D11, D3D12, OpenGL, Vulkan and OpenXR headers
# through oxr_platform.h; the service compositor's sources its internal header
# with the C++ library and D3D11). Each library listed in HVN_PCH_TABLE
# precompiles its shared header once, and its sources of that language start
# from it instead of parsing it again.
#
# A precompiled header is included before the first line of a source, so a
# source that defines or undefines a macro before its first #include (to
# configure what the headers declare, e.g. COBJMACROS) keeps its own parse;
# so do sources of the other language and sources generated at build time.
# The compiler checks that each .gch matches the source's options and parses
# the headers itself when it does not (a warning, never an error), so a
# mismatch costs time, never a build.
#
# The .gch differs per build folder and ccache serves sources compiled with
# it only to the folder that made it; scripts/in-chroot/configure.sh therefore
# turns HVN_PCH on only when the compiler cache is cold (a fresh machine), so
# a warm-cache build compiles and caches exactly as before. A build folder
# configured before this option existed takes the test programs' choice.
if(DEFINED HVN_TEST_PCH)
  set(hvn_pch_default ${HVN_TEST_PCH})
else()
  set(hvn_pch_default ON)
endif()
option(HVN_PCH "Precompile the shared headers of the largest product libraries" ${hvn_pch_default})

# target  language  header (relative to the top source folder). Measured on
# two cores with no compiler cache (summed compile seconds without -> with):
# hvn_oxr 348 -> 245, hvn_comp_d3d11_service 311 -> 187, hvn_comp_d3d11_impl
# 71 -> 56, hvn_comp_d3d12_impl 49 -> 36; the bridge and the Vulkan
# compositor gained nothing measurable and are not listed. The objects are
# the same with and without (code and data compared section by section).
set(HVN_PCH_TABLE
  hvn_oxr                   C   src/kvb/state_trackers/oxr/oxr_platform.h
  hvn_comp_d3d11_service    CXX src/kvb/compositor/d3d11_service/system/comp_d3d11_service_internal.h
  hvn_comp_d3d11_impl       CXX src/kvb/compositor/d3d11/comp_d3d11_compositor_record.h
  hvn_comp_d3d12_impl       CXX src/kvb/compositor/d3d12/comp_d3d12_compositor_record.h
)

# hvn_source_path(out dir source): a target's source as its list names it
# (relative to the target's folder dir, or absolute), as an absolute path.
function(hvn_source_path out dir source)
  if(IS_ABSOLUTE "${source}")
    set(${out} "${source}" PARENT_SCOPE)
  else()
    set(${out} "${dir}/${source}" PARENT_SCOPE)
  endif()
endfunction()

# A source that defines or undefines a macro before an #include: before its
# first (which = FIRST; a precompiled header is read before the first line)
# or before any (ANY; a unity file's earlier sources may have read the header
# already). A source that cannot be read counts as one.
function(hvn_source_configures_headers path which out)
  set(${out} FALSE PARENT_SCOPE)
  if(NOT EXISTS "${path}")
    set(${out} TRUE PARENT_SCOPE)
    return()
  endif()
  file(STRINGS "${path}" lines REGEX "^[ \t]*#[ \t]*(include|define|undef)")
  set(seen_define FALSE)
  foreach(line IN LISTS lines)
    if(line MATCHES "^[ \t]*#[ \t]*include")
      if(seen_define)
        set(${out} TRUE PARENT_SCOPE)
        return()
      elseif(which STREQUAL "FIRST")
        return()
      endif()
    elseif(which STREQUAL "FIRST")
      set(${out} TRUE PARENT_SCOPE)
      return()
    else()
      set(seen_define TRUE)
    endif()
  endforeach()
endfunction()

# hvn_pch_apply(target language header): precompile header for the target's
# sources of language; the others are left alone.
function(hvn_pch_apply target lang header)
  get_target_property(dir ${target} SOURCE_DIR)
  get_target_property(sources ${target} SOURCES)
  if(lang STREQUAL "C")
    set(ext_re "\\.c$")
  else()
    set(ext_re "\\.(cpp|cc|cxx)$")
  endif()
  set(users 0)
  foreach(source IN LISTS sources)
    hvn_source_path(path "${dir}" "${source}")
    set(skip TRUE)
    if(source MATCHES "${ext_re}")
      get_source_file_property(generated "${path}" TARGET_DIRECTORY ${target} GENERATED)
      if(NOT generated)
        hvn_source_configures_headers("${path}" FIRST skip)
      endif()
    endif()
    if(skip)
      set_source_files_properties("${path}" TARGET_DIRECTORY ${target} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    else()
      math(EXPR users "${users} + 1")
    endif()
  endforeach()
  if(users GREATER 1)
    target_precompile_headers(${target} PRIVATE "$<$<COMPILE_LANGUAGE:${lang}>:${CMAKE_SOURCE_DIR}/${header}>")
    # A source whose options differ from the header's is warned about
    # (-Winvalid-pch) and parses the headers itself; that is no error.
    target_compile_options(${target} PRIVATE "$<$<COMPILE_LANGUAGE:${lang}>:-Wno-error=invalid-pch>")
  endif()
endfunction()

# Called once, after every product folder is added.
function(hvn_product_pch)
  if(NOT HVN_PCH)
    return()
  endif()
  set(table ${HVN_PCH_TABLE})
  list(LENGTH table n)
  set(i 0)
  while(i LESS n)
    list(GET table ${i} target)
    math(EXPR j "${i} + 1")
    list(GET table ${j} lang)
    math(EXPR j "${i} + 2")
    list(GET table ${j} header)
    if(TARGET ${target})
      hvn_pch_apply(${target} ${lang} ${header})
    endif()
    math(EXPR i "${i} + 3")
  endwhile()
endfunction()
