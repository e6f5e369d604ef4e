# Our own programs and libraries link with lld (LLVM's linker, in its MinGW
# mode): the link step of a full build (about 290 programs and libraries)
# takes half the CPU time of ld.bfd (docs/building.md). The dependency builds
# (scripts/in-chroot/deps*.sh) keep ld.bfd: the OpenXR loader's and SDL's
# own builds do not link with lld. target_runtime_image_test compares what the
# loader and the plug-ins see of the runtime library with the recorded lists.
#
# The mingw g++ runs "<triple>-ld.lld" for -fuse-ld=lld and, when no such
# program is on its path, silently keeps ld.bfd; the chroot makes that name
# (scripts/chroot.sh). Configure asks the driver which linker it gets and
# stops when it is not lld, rather than measure or ship the other one.
# HVN_LLD=OFF links with ld.bfd.
option(HVN_LLD "Link our own targets with lld" ON)
if(NOT HVN_LLD)
  return()
endif()

execute_process(COMMAND ${CMAKE_CXX_COMPILER} -fuse-ld=lld -Wl,--version
  OUTPUT_VARIABLE hvn_lld_version ERROR_VARIABLE hvn_lld_version RESULT_VARIABLE hvn_lld_rc)
if(NOT hvn_lld_rc EQUAL 0 OR NOT hvn_lld_version MATCHES "LLD [0-9]+\\.[0-9]+")
  message(FATAL_ERROR "-fuse-ld=lld does not reach lld (${CMAKE_CXX_COMPILER} -fuse-ld=lld -Wl,--version "
    "answered: ${hvn_lld_version}). The compiler runs ${HVN_TRIPLE}-ld.lld: scripts/chroot.sh ensure "
    "links it to ld.lld in the chroot. -DHVN_LLD=OFF links with ld.bfd.")
endif()
# ld.bfd reserves 2 MiB of stack for a program's threads, lld 1 MiB: keep
# what the code was written against (a long std::regex match in the logging
# tests needs more than 1 MiB).
add_link_options(-fuse-ld=lld LINKER:--stack,0x200000)

# CMake's whole-archive form for a GNU-style linker wraps the archives in
# --push-state/--pop-state when the default linker (ld.bfd) offers them; lld
# has no such options. The plain pair leaves the same state behind: nothing
# after an archive group is linked whole.
foreach(lang C CXX)
  set(CMAKE_${lang}_LINK_LIBRARY_USING_WHOLE_ARCHIVE
    "LINKER:--whole-archive" "<LINK_ITEM>" "LINKER:--no-whole-archive")
  set(CMAKE_${lang}_LINK_LIBRARY_USING_WHOLE_ARCHIVE_SUPPORTED TRUE)
endforeach()
set(CMAKE_LINK_LIBRARY_USING_WHOLE_ARCHIVE
  "LINKER:--whole-archive" "<LINK_ITEM>" "LINKER:--no-whole-archive")
set(CMAKE_LINK_LIBRARY_USING_WHOLE_ARCHIVE_SUPPORTED TRUE)

# The toolchain file's DLL flags (the dependency builds keep them) take the
# whole of winpthread into each DLL, its version resource too; lld refuses a
# DLL that has a version resource of its own besides (the weaver's). Our DLLs
# take what they use of winpthread from its static library, as our programs
# do: no MinGW runtime DLL either way (build_mingw_runtime_imports_test,
# target_runtime_image_test).
set(CMAKE_SHARED_LINKER_FLAGS "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS "${CMAKE_SHARED_LINKER_FLAGS}")
