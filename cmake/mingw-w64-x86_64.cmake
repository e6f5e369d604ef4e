# Cross toolchain: Windows x64 with the posix-threads mingw-w64 g++.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(HVN_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${HVN_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${HVN_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${HVN_TRIPLE}-windres)
set(CMAKE_AR ${HVN_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${HVN_TRIPLE}-ranlib CACHE FILEPATH "")

# Dependencies built with mingw from Debian sources (scripts/in-chroot/deps.sh).
if(NOT HVN_DEPS_PREFIX)
  set(HVN_DEPS_PREFIX /opt/halvorn-deps/mingw)
endif()
set(CMAKE_FIND_ROOT_PATH /usr/${HVN_TRIPLE} ${HVN_DEPS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# No mingw runtime DLLs on the user's machine: everything static.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT
    "-static-libgcc -static-libstdc++ -Wl,-Bstatic,--whole-archive -lwinpthread -Wl,--no-whole-archive,-Bdynamic")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${CMAKE_SHARED_LINKER_FLAGS_INIT}")
