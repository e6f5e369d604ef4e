# Binary files turned into C arrays at build time (no copy is kept in the
# repository): the generated source lands in <build>/generated/embed and is
# compiled into the target.
#
#   hvn_embed_binary(<target> FILE <path> SYMBOL <name>)
#
# defines `const unsigned char <name>[]` and `const size_t <name>_size`.
include_guard(GLOBAL)

find_package(Python3 REQUIRED COMPONENTS Interpreter)

function(hvn_embed_binary target)
  cmake_parse_arguments(E "" "FILE;SYMBOL" "" ${ARGN})
  if(NOT E_FILE OR NOT E_SYMBOL)
    message(FATAL_ERROR "hvn_embed_binary: FILE and SYMBOL are required")
  endif()
  if(NOT EXISTS ${E_FILE})
    message(FATAL_ERROR "hvn_embed_binary: ${E_FILE} not found")
  endif()
  set(out_dir ${CMAKE_BINARY_DIR}/generated/embed)
  set(out ${out_dir}/${E_SYMBOL}.c)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/embed_binary.py ${E_FILE} ${E_SYMBOL} ${out}
    DEPENDS ${E_FILE} ${CMAKE_SOURCE_DIR}/cmake/embed_binary.py
    COMMENT "Embedding ${E_FILE} as ${E_SYMBOL}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
