// The compositor of a session with a graphics binding: which native
// compositors the system supports, and the session's compositor made for the
// binding's API.
#pragma once

#include "oxr_platform.h"

#include <stdbool.h>
#include <stdint.h>

#include "kvb_compiler.h"
#include "oxr_logger.h"

// Everything declared inside this block gets C linkage, so C++ callers link to the C definitions.
KVB_EXTERN_C_BEGIN

struct oxr_session;
// Only pointers to these types are used here, so forward declarations are enough.
struct oxr_system;

// Each support check returns false in service mode and otherwise follows its environment option.
// Where a window handle is taken, it only shows in the log.
bool
oxr_gl_native_compositor_supported(struct oxr_system *sys);
bool
oxr_vk_native_compositor_supported(struct oxr_system *sys, void *window_handle);
bool
oxr_d3d11_native_compositor_supported(struct oxr_system *sys, void *window_handle);
bool
oxr_d3d12_native_compositor_supported(struct oxr_system *sys, void *window_handle);

// The native populate functions create the API's compositor in process and make it the session's
// compositor. They return XR_ERROR_INITIALIZATION_FAILED when creation fails.
XrResult
oxr_session_populate_gl_native(struct oxr_logger *log,
                               struct oxr_system *sys,
                               void *window_handle,
                               void *rendering_context,
                               void *device_context,
                               void *shared_texture_handle,
                               bool exclude_from_capture,
                               struct oxr_session *sess);

XrResult
oxr_session_populate_vk_native(struct oxr_logger *log,
                               struct oxr_system *sys,
                               const XrGraphicsBindingVulkanKHR *next,
                               void *window_handle,
                               bool reserved_flag,
                               void *shared_texture_handle,
                               bool exclude_from_capture,
                               struct oxr_session *sess);

XrResult
oxr_session_populate_d3d11_native(struct oxr_logger *log,
                                  struct oxr_system *sys,
                                  const XrGraphicsBindingD3D11KHR *next,
                                  void *window_handle,
                                  void *shared_texture_handle,
                                  bool exclude_from_capture,
                                  struct oxr_session *sess);

XrResult
oxr_session_populate_d3d12_native(struct oxr_logger *log,
                                  struct oxr_system *sys,
                                  const XrGraphicsBindingD3D12KHR *next,
                                  void *window_handle,
                                  void *shared_texture_handle,
                                  bool exclude_from_capture,
                                  struct oxr_session *sess);

// The client populate functions wrap the session's existing native compositor in a client
// compositor for the app's binding and set the matching swapchain creator.
XrResult
oxr_session_populate_gl_win32(struct oxr_logger *log,
                              const XrGraphicsBindingOpenGLWin32KHR *next,
                              struct oxr_session *sess);

// For Vulkan, timeline semaphores, image format lists and debug utils are chosen from system
// flags, instance extensions and debug options.
XrResult
oxr_session_populate_vk(struct oxr_logger *log,
                        struct oxr_system *sys,
                        const XrGraphicsBindingVulkanKHR *next,
                        struct oxr_session *sess);

XrResult
oxr_session_populate_d3d11(struct oxr_logger *log, const XrGraphicsBindingD3D11KHR *next, struct oxr_session *sess);

XrResult
oxr_session_populate_d3d12(struct oxr_logger *log, const XrGraphicsBindingD3D12KHR *next, struct oxr_session *sess);

// The Vulkan API versions the client compositor works with.
void
oxr_gfx_vk_api_versions(XrVersion *out_min, XrVersion *out_max);

KVB_EXTERN_C_END
