# SDL2 and Dear ImGui from the dependency build (scripts/in-chroot/deps.sh).
#
# hvn_sdl2: SDL2's headers and a run-time binding of SDL2.dll instead of its
#   import library, so that nothing that links it imports SDL2.dll at load
#   time; hvn_sdl2_load() (hvn_sdl2_bind.h) loads it. SDL2.dll is copied into
#   the folder of our binaries.
# hvn_imgui: Dear ImGui with its SDL2 and OpenGL3 back ends (the OpenGL3 back
#   end loads opengl32.dll itself at run time).
include_guard(GLOBAL)

if(NOT HVN_DEPS_PREFIX)
  set(HVN_DEPS_PREFIX /opt/halvorn-deps/mingw)
endif()
set(HVN_SDL2_INCLUDE_DIR ${HVN_DEPS_PREFIX}/include/SDL2)
set(HVN_SDL2_DLL ${HVN_DEPS_PREFIX}/bin/SDL2.dll)
set(HVN_SDL2_EXPORTS ${HVN_DEPS_PREFIX}/lib/SDL2.exports)
set(HVN_IMGUI_DIR ${HVN_DEPS_PREFIX}/share/imgui)
foreach(f ${HVN_SDL2_INCLUDE_DIR}/SDL.h ${HVN_SDL2_DLL} ${HVN_SDL2_EXPORTS} ${HVN_IMGUI_DIR}/imgui.h)
  if(NOT EXISTS ${f})
    message(FATAL_ERROR "SDL2/Dear ImGui dependency missing: ${f} (scripts/in-chroot/deps.sh builds it)")
  endif()
endforeach()

find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(HVN_SDL2_BIND_C ${CMAKE_BINARY_DIR}/generated/sdl2/hvn_sdl2_bind.c)
add_custom_command(
  OUTPUT ${HVN_SDL2_BIND_C}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated/sdl2
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/sdl2_bind_generate.py ${HVN_SDL2_EXPORTS} ${HVN_SDL2_BIND_C}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/sdl2_bind_generate.py ${HVN_SDL2_EXPORTS}
  COMMENT "Generating the run-time binding of SDL2.dll"
  VERBATIM)
add_library(hvn_sdl2 STATIC ${HVN_SDL2_BIND_C})
target_include_directories(hvn_sdl2 PUBLIC ${HVN_SDL2_INCLUDE_DIR} ${CMAKE_CURRENT_LIST_DIR})
# SDL.h would otherwise rename main.
target_compile_definitions(hvn_sdl2 PUBLIC SDL_MAIN_HANDLED)

# SDL2.dll beside our executables and libraries.
add_custom_command(
  OUTPUT ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/SDL2.dll
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${HVN_SDL2_DLL} ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/SDL2.dll
  DEPENDS ${HVN_SDL2_DLL}
  VERBATIM)
add_custom_target(hvn_sdl2_dll DEPENDS ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/SDL2.dll)
add_dependencies(hvn_sdl2 hvn_sdl2_dll)

# Dear ImGui 1.90.1 (Debian's source; no docking branch). The test-engine
# hooks are compiled in and stay off until a probe turns them on
# (gui_item_probe.h).
add_library(hvn_imgui STATIC
  ${HVN_IMGUI_DIR}/imgui.cpp
  ${HVN_IMGUI_DIR}/imgui_draw.cpp
  ${HVN_IMGUI_DIR}/imgui_tables.cpp
  ${HVN_IMGUI_DIR}/imgui_widgets.cpp
  ${HVN_IMGUI_DIR}/imgui_demo.cpp
  ${HVN_IMGUI_DIR}/backends/imgui_impl_sdl2.cpp
  ${HVN_IMGUI_DIR}/backends/imgui_impl_opengl3.cpp)
target_include_directories(hvn_imgui SYSTEM PUBLIC ${HVN_IMGUI_DIR} ${HVN_IMGUI_DIR}/backends)
target_compile_definitions(hvn_imgui PUBLIC IMGUI_DISABLE_OBSOLETE_FUNCTIONS PRIVATE IMGUI_ENABLE_TEST_ENGINE)
target_link_libraries(hvn_imgui PUBLIC hvn_sdl2 PRIVATE imm32)
