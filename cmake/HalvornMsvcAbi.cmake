# Code with the Microsoft C++ ABI, built by Debian's clang
# (--target=x86_64-pc-windows-msvc) and lld-link without any Microsoft
# runtime: the structured-exception guard at the boundary to the maker's SDK
# (linked into mingw modules as an object) and, for tests, SDK stand-ins
# built the way the maker builds the SDK.
include_guard(DIRECTORY)

find_program(HVN_MSVC_CLANG NAMES clang clang-19 REQUIRED)
find_program(HVN_LLD_LINK NAMES lld-link lld-link-19 REQUIRED)
find_program(HVN_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-19 REQUIRED)
find_program(HVN_MINGW_DLLTOOL NAMES x86_64-w64-mingw32-dlltool REQUIRED)
find_library(HVN_MINGW_KERNEL32 kernel32 REQUIRED)
find_library(HVN_MINGW_USER32 user32 REQUIRED)

set(HVN_MSVC_C_FLAGS --target=x86_64-pc-windows-msvc -O2 -fno-stack-protector -ffreestanding -fms-extensions
    -Wall -Wno-unused-parameter)
set(HVN_MSVC_CXX_FLAGS ${HVN_MSVC_C_FLAGS} -std=c++20 -nostdinc++ -fno-rtti -fno-exceptions)
# For code that throws real Microsoft C++ exceptions.
set(HVN_MSVC_CXX_THROW_FLAGS ${HVN_MSVC_C_FLAGS} -std=c++20 -nostdinc++ -frtti -fexceptions -fcxx-exceptions)

# hvn_msvc_object(<out-var> <source> [THROWS] [GNU] [FLAGS ...] [INCLUDES ...]):
# compiles one C or C++ source for the Microsoft ABI (THROWS: with C++
# exceptions; GNU: for the mingw target instead, for what GNU as cannot
# spell); the object's path goes to <out-var>.
function(hvn_msvc_object out source)
  cmake_parse_arguments(A "THROWS;GNU" "" "FLAGS;INCLUDES;DEPENDS" ${ARGN})
  get_filename_component(abs ${source} ABSOLUTE)
  get_filename_component(name ${source} NAME_WE)
  get_filename_component(ext ${source} EXT)
  if(ext STREQUAL ".c")
    set(flags ${HVN_MSVC_C_FLAGS})
  elseif(A_THROWS)
    set(flags ${HVN_MSVC_CXX_THROW_FLAGS})
  else()
    set(flags ${HVN_MSVC_CXX_FLAGS})
  endif()
  if(A_GNU)
    list(TRANSFORM flags REPLACE "x86_64-pc-windows-msvc" "x86_64-w64-windows-gnu")
  endif()
  set(incs)
  foreach(dir ${A_INCLUDES})
    list(APPEND incs -I${dir})
  endforeach()
  string(MD5 tag "${abs};${A_FLAGS}")
  string(SUBSTRING ${tag} 0 8 tag)
  set(obj ${CMAKE_CURRENT_BINARY_DIR}/msvc_abi/${name}_${tag}.obj)
  add_custom_command(OUTPUT ${obj}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/msvc_abi
    COMMAND ${HVN_MSVC_CLANG} ${flags} ${A_FLAGS} ${incs} -c ${abs} -o ${obj}
    DEPENDS ${abs} ${A_DEPENDS}
    COMMENT "Building ${name} for the Microsoft ABI"
    VERBATIM)
  set(${out} ${obj} PARENT_SCOPE)
endfunction()

# hvn_msvc_import_library(<out-var> <def-file> [GNU]): an import library from
# a module definition (what a Microsoft-built DLL exports), for lld-link, or
# with GNU for a mingw link.
function(hvn_msvc_import_library out def)
  cmake_parse_arguments(A "GNU" "" "" ${ARGN})
  get_filename_component(abs ${def} ABSOLUTE)
  get_filename_component(name ${def} NAME_WE)
  if(A_GNU)
    set(lib ${CMAKE_CURRENT_BINARY_DIR}/msvc_abi/lib${name}_gnu.a)
    set(tool ${HVN_MINGW_DLLTOOL} -d ${abs} -l ${lib})
  else()
    set(lib ${CMAKE_CURRENT_BINARY_DIR}/msvc_abi/${name}.lib)
    set(tool ${HVN_LLVM_DLLTOOL} -m i386:x86-64 -d ${abs} -l ${lib})
  endif()
  add_custom_command(OUTPUT ${lib}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/msvc_abi
    COMMAND ${tool}
    DEPENDS ${abs}
    VERBATIM)
  set(${out} ${lib} PARENT_SCOPE)
endfunction()

# hvn_msvc_resource(<out-var> <rc file>): a compiled resource (.res) of a
# resource script, for hvn_msvc_dll's OBJECTS.
function(hvn_msvc_resource out rc)
  get_filename_component(name ${rc} NAME_WE)
  set(res ${CMAKE_CURRENT_BINARY_DIR}/msvc_abi/${name}.res)
  add_custom_command(OUTPUT ${res}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/msvc_abi
    COMMAND ${CMAKE_RC_COMPILER} -O res -i ${rc} -o ${res}
    DEPENDS ${rc}
    VERBATIM)
  set(${out} ${res} PARENT_SCOPE)
endfunction()

# hvn_msvc_dll(<target> OUTPUT <dll path> OBJECTS ... [LIBS ...] [DEF <file>]):
# links a DLL with lld-link, no default libraries, entry _DllMainCRTStartup
# (which the objects supply, as operator new/delete and _purecall); DEF adds
# the exports a module definition names (forwarders among them).
function(hvn_msvc_dll target)
  cmake_parse_arguments(A "" "OUTPUT;DEF" "OBJECTS;LIBS" ${ARGN})
  set(def)
  if(A_DEF)
    get_filename_component(A_DEF ${A_DEF} ABSOLUTE)
    set(def /def:${A_DEF})
  endif()
  add_custom_command(OUTPUT ${A_OUTPUT}
    COMMAND ${HVN_LLD_LINK} /nologo /dll /nodefaultlib /entry:_DllMainCRTStartup /out:${A_OUTPUT}
            /implib:${CMAKE_CURRENT_BINARY_DIR}/msvc_abi/${target}.lib ${def} ${A_OBJECTS} ${A_LIBS}
    DEPENDS ${A_OBJECTS} ${A_LIBS} ${A_DEF}
    COMMENT "Linking ${target} with the Microsoft ABI"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${A_OUTPUT})
endfunction()
