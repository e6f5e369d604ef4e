# GLSL shaders compiled to SPIR-V at build time, as C headers in the build
# tree. No compiled shader is kept in the repository; a shader that does not
# compile fails the build.
#
#   hvn_add_spirv(<target>
#     SHADERS <file>:<stage>:<symbol> ...   e.g. shaders/blend.vert.glsl:vert:hud_blend_vert
#     [TARGET_ENV vulkan1.0])               SPIR-V 1.0 by default
#
# Each shader becomes <build>/generated/shaders/<target>/<symbol>.h with
# `static const uint32_t <symbol>[]`; the folder is added to the target's
# include path and the target is built after the headers. The compiler writes
# the files each shader #includes to a depfile, so editing an included file
# recompiles the shaders that use it.
include_guard(GLOBAL)

find_program(HVN_GLSLANG_VALIDATOR glslangValidator REQUIRED)

function(hvn_add_spirv target)
  cmake_parse_arguments(S "" "TARGET_ENV" "SHADERS" ${ARGN})
  if(NOT S_TARGET_ENV)
    set(S_TARGET_ENV vulkan1.0)
  endif()
  set(out_dir ${CMAKE_BINARY_DIR}/generated/shaders/${target})
  set(headers)
  foreach(entry ${S_SHADERS})
    string(REPLACE ":" ";" parts "${entry}")
    list(LENGTH parts n)
    if(NOT n EQUAL 3)
      message(FATAL_ERROR "hvn_add_spirv: '${entry}' is not <file>:<stage>:<symbol>")
    endif()
    list(GET parts 0 file)
    list(GET parts 1 stage)
    list(GET parts 2 symbol)
    get_filename_component(src ${file} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    set(header ${out_dir}/${symbol}.h)
    add_custom_command(
      OUTPUT ${header}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
      COMMAND ${HVN_GLSLANG_VALIDATOR} --quiet -V --target-env ${S_TARGET_ENV} -S ${stage}
              --vn ${symbol} --depfile ${header}.d -o ${header} ${src}
      DEPENDS ${src}
      DEPFILE ${header}.d
      COMMENT "Compiling shader ${file} to SPIR-V"
      VERBATIM)
    list(APPEND headers ${header})
  endforeach()
  add_custom_target(${target}_spirv DEPENDS ${headers})
  add_dependencies(${target} ${target}_spirv)
  target_include_directories(${target} PRIVATE ${out_dir})
endfunction()
