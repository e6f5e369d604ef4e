include_guard(GLOBAL)
# stb (Debian's libstb-dev): the headers stay where the package put them and
# the implementation is compiled once, in u_stb.c inside hvn_aux. Only the
# stb folder is added to the include path, never /usr/include as a whole,
# so the mingw build keeps seeing its own C library headers.
set(HVN_STB_INCLUDE_DIR /usr/include/stb CACHE PATH "Folder of stb_image_write.h, stb_image.h and stb_truetype.h")
if(NOT EXISTS ${HVN_STB_INCLUDE_DIR}/stb_image_write.h OR NOT EXISTS ${HVN_STB_INCLUDE_DIR}/stb_image.h)
  message(FATAL_ERROR "stb headers not found in ${HVN_STB_INCLUDE_DIR} (Debian package libstb-dev)")
endif()
add_library(hvn_stb INTERFACE)
target_include_directories(hvn_stb SYSTEM INTERFACE ${HVN_STB_INCLUDE_DIR})
# Users include the headers through hvn_stb and link hvn_aux for the code.
target_link_libraries(hvn_aux PRIVATE hvn_stb)
