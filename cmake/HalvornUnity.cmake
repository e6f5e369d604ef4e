# Unity builds of the product libraries whose sources allow it: CMake
# compiles a listed library's sources of one language in batches, each batch
# one translation unit including them in turn, so the headers they share are
# parsed and their inline functions compiled once per batch instead of once
# per source.
#
# A source joins its library's batches only when being compiled after another
# cannot change it:
#   - a source that defines or undefines a macro before its last #include
#     (to configure what a header declares) keeps its own compile, since the
#     header may already have been read by an earlier source of the batch;
#   - generated sources keep their own;
#   - the sources named in HVN_UNITY_APART keep their own (a reason each);
# and a library is listed only when no two of its joined sources share a
# file-scope name: in C two file-scope `static int x;` of one name would
# silently become one variable (two definitions with a value, two functions
# or two C++ names fail the compile instead), and no source tests a macro
# that another of its library defines (a macro of one source stays defined
# for the next). Libraries left out for that: hvn_qwerty (`g_platform` in its
# SDL and Win32 sources), hvn_sim_display_core (its GL and Vulkan processors'
# `g_logged_*` flags), hvn_gui (gui_logic.c's GUI_GL_RGB/GUI_GL_RGBA, tested
# by gui_ogl.c); and those where most sources share helper names
# (hvn_comp_client_others, hvn_comp_d3d12_impl and hvn_comp_d3d12_render).
# hvn_kelvra_core's processors and PQ back-ends name their file-local helpers
# after their graphics API (d3d11_dp_of, gl_factory_impl, ...) so that none
# of them can become another's overload. hvn_oxr's sources name theirs after
# their file where two met (binding_path_text, view_pose_from_xr, ...).
#
# A unity object also makes a larger archive member: a library of which tests
# replace one object's symbols with their own (hvn_d3d's getRenderAdapter,
# hvn_ipc_shared's ipc_shm_version) or link programs that need only some of
# its objects (hvn_ipc_server, whose other objects then call into libraries
# the IPC tests do not link) stays out. hvn_oxr's one such call is
# kvb_instance_create, which the runtime or a test fixture defines: its test
# programs that create no instance link the scripted one
# (hvn_oxr_fixture_fake_instance) for it.
#
# A unity file includes its sources by absolute path, so ccache serves it to
# one checkout only: like the precompiled headers, HVN_UNITY is on for a build
# folder that starts with a cold compiler cache (scripts/in-chroot/configure.sh)
# and off when the cache is warm.
option(HVN_UNITY "Compile the listed product libraries as unity builds" ${HVN_PCH})

# Sources per unity translation unit: a library still spreads over two cores.
set(HVN_UNITY_BATCH 8)

set(HVN_UNITY_TARGETS
  hvn_aux
  hvn_aux_vk
  hvn_comp_d3d11_service
  hvn_comp_d3d11_service_rules
  hvn_comp_d3d11_impl
  hvn_comp_vk_native_impl
  hvn_comp_split
  hvn_comp_pacing
  hvn_comp_xbridge
  hvn_comp_client_d3d11
  hvn_comp_gl_impl
  hvn_cli
  hvn_ipc_server_handlers
  hvn_oxr
  hvn_kelvra_core
)

# target:source (file name): kept out of the target's unity files because
# a file-scope name of its is also one of another joined source's (a second
# definition of one name fails the compile, but two C++ functions of one name
# and other parameters would silently become overloads).
set(HVN_UNITY_APART
  hvn_comp_d3d11_service:comp_d3d11_service_pipeline.cpp     # client_window, claim_each
  hvn_comp_d3d11_service:comp_d3d11_service_commit.cpp       # client_window
  hvn_comp_d3d11_service:comp_d3d11_service_multi_steps.cpp  # slot_pose, write_png
  hvn_comp_d3d11_service:comp_d3d11_service_flip.cpp         # mode_count
  hvn_comp_d3d11_service:comp_d3d11_service_window_capture.cpp # upload
  hvn_comp_d3d11_service:comp_d3d11_service_render.cpp       # g_fake_removal_spent
  hvn_comp_d3d11_impl:comp_d3d11_direct.cpp                  # from
  hvn_comp_d3d11_impl:comp_d3d11_zones.cpp                   # scoped_lock
  hvn_comp_vk_native_impl:comp_vk_native_direct.c            # from_native
  hvn_comp_vk_native_impl:comp_vk_native_handoff.c           # client_size
  hvn_comp_gl_impl:comp_gl_zones.c                           # from
  hvn_comp_client_d3d11:comp_d3d11_keyed_mutex.cpp           # debug_line
)

# hvn_unity_apart(out list target): the file names that an apart list
# (entries "<target>:<file name>  # the clashing name") keeps out of the
# target's unity batches.
function(hvn_unity_apart out list target)
  set(apart)
  foreach(entry IN LISTS ${list})
    if(entry MATCHES "^${target}:(.+)$")
      list(APPEND apart ${CMAKE_MATCH_1})
    endif()
  endforeach()
  set(${out} ${apart} PARENT_SCOPE)
endfunction()

function(hvn_unity_apply target)
  get_target_property(dir ${target} SOURCE_DIR)
  get_target_property(sources ${target} SOURCES)
  hvn_unity_apart(apart HVN_UNITY_APART ${target})
  foreach(source IN LISTS sources)
    if(NOT source MATCHES "\\.(c|cpp|cc|cxx)$")
      continue()
    endif()
    hvn_source_path(path "${dir}" "${source}")
    get_filename_component(name "${path}" NAME)
    get_source_file_property(generated "${path}" TARGET_DIRECTORY ${target} GENERATED)
    set(keep_apart ${generated})
    if(NOT keep_apart)
      hvn_source_configures_headers("${path}" ANY keep_apart)
    endif()
    if(name IN_LIST apart)
      set(keep_apart TRUE)
    endif()
    if(keep_apart)
      set_source_files_properties("${path}" TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH
    UNITY_BUILD_BATCH_SIZE ${HVN_UNITY_BATCH})
  # A class with a member of a type from an unnamed namespace is fine in its
  # own source, but the compiler warns once that source is included by the
  # unity file (as it would for a header): the class still has one source.
  target_compile_options(${target} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>")
endfunction()

# Called once, after every product folder is added.
function(hvn_product_unity)
  if(NOT HVN_UNITY)
    return()
  endif()
  foreach(target IN LISTS HVN_UNITY_TARGETS)
    if(TARGET ${target})
      hvn_unity_apply(${target})
    endif()
  endforeach()
endfunction()
