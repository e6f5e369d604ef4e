# Real Vulkan and D3D11 sessions through the Khronos loader on the shipped
# runtime library, with the simulated display registered (by the program, in
# the test prefix): creation and frame-end refusals with both APIs, two
# threads on one D3D11 swapchain and a second D3D11 session on one instance.
add_library(hvn_xr_loader_app STATIC ${CMAKE_CURRENT_LIST_DIR}/xr_loader_app.c)
target_include_directories(hvn_xr_loader_app PUBLIC ${CMAKE_CURRENT_LIST_DIR} ${HVN_DEPS_PREFIX}/include)
target_link_libraries(hvn_xr_loader_app PUBLIC ${HVN_DEPS_PREFIX}/lib/libopenxr_loader.dll.a d3d11 dxgi dxguid
  hvn_platform PRIVATE hvn_warnings)
add_dependencies(hvn_xr_loader_app HalvornClient Halvorn-DorEvodova)
add_custom_command(TARGET hvn_xr_loader_app POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${HVN_DEPS_PREFIX}/bin/openxr_loader.dll
    ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/openxr_loader.dll)

add_executable(oxr_real_session_test ${CMAKE_CURRENT_LIST_DIR}/oxr_real_session_test.c)
target_link_libraries(oxr_real_session_test PRIVATE hvn_xr_loader_app hvn_warnings)
add_test(NAME oxr_real_session_test COMMAND oxr_real_session_test WORKING_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
set_tests_properties(oxr_real_session_test PROPERTIES TIMEOUT 240 RESOURCE_LOCK registry RUN_SERIAL TRUE
  PASS_REGULAR_EXPRESSION "PASS" FAIL_REGULAR_EXPRESSION "FAILED")
set_property(TEST oxr_real_session_test APPEND PROPERTY RESOURCE_LOCK desktop)
