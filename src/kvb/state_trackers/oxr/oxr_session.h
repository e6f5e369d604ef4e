// The session: creation against the runtime system, the OpenXR session state
// machine, the runtime session's events, loss, exit and destruction; the
// frame loop's waiting and beginning; the graphics bindings' compositors.
#pragma once

#include "oxr_api_funcs.h"

#include <stdbool.h>
#include <stdint.h>

#include "kvb_compiler.h"
#include "kvb_compositor.h"
#include "oxr_logger.h"

KVB_EXTERN_C_BEGIN

struct oxr_instance;
struct oxr_session;
struct oxr_system;
struct oxr_handle_base;
struct oxr_frame_sync;

/*
 *
 * Lifecycle.
 *
 */

XrResult
oxr_session_create(struct oxr_logger *log,
                   struct oxr_system *sys,
                   const XrSessionCreateInfo *createInfo,
                   struct oxr_session **out_session);

XrResult
oxr_session_create_impl(struct oxr_logger *log,
                        struct oxr_system *sys,
                        const XrSessionCreateInfo *createInfo,
                        const kvb_session_info *xsi,
                        struct oxr_session **out_session);

XrResult
oxr_session_allocate(struct oxr_logger *log, struct oxr_system *sys, int gfx_kind, struct oxr_session **out_session);

XrResult
oxr_session_begin(struct oxr_logger *log, struct oxr_session *sess, const XrSessionBeginInfo *beginInfo);

XrResult
oxr_session_end(struct oxr_logger *log, struct oxr_session *sess);

XrResult
oxr_session_request_exit(struct oxr_logger *log, struct oxr_session *sess);

// Queues the state event and stores the state; time 0 means now. The same
// state again queues nothing and warns.
void
oxr_session_change_state(struct oxr_logger *log, struct oxr_session *sess, XrSessionState state, XrTime time);

// The session's state lock (recursive). Take it around any sequence that
// reads the state or the visibility flags and changes them, so that two
// threads never queue one transition twice.
void
oxr_session_state_lock(struct oxr_session *sess);
void
oxr_session_state_unlock(struct oxr_session *sess);

// The current state, read under the state lock.
XrSessionState
oxr_session_get_state(struct oxr_session *sess);

// Turns the session's pending runtime events into OpenXR events.
XrResult
oxr_session_poll(struct oxr_logger *log, struct oxr_session *sess);

// Adds a session at the tail of its instance's session list.
void
oxr_session_list_add(struct oxr_instance *inst, struct oxr_session *sess);

// The session kind's destroy function.
XrResult
oxr_session_destroy(struct oxr_logger *log, struct oxr_handle_base *hb);

// The synchronise step of frame end: the first frame end moves the session to
// SYNCHRONIZED.
void
oxr_session_first_frame_end_step(struct oxr_logger *log, struct oxr_session *sess);

// XR_SESSION_LOSS_PENDING in that state, else XR_SUCCESS.
XrResult
oxr_session_success_result(const struct oxr_session *sess);

// Turns a failed compositor call into the OpenXR result: -1 marks the session
// lost and gives XR_ERROR_INSTANCE_LOST, anything else
// XR_ERROR_RUNTIME_FAILURE, both with "Call to <name> failed".
XrResult
oxr_session_compositor_failure(struct oxr_logger *log, struct oxr_session *sess, kvb_result ret, const char *name);

bool
oxr_session_workspace_active(struct oxr_session *sess);

// The compositor's swapchain formats for xrEnumerateSwapchainFormats
// (two-call idiom); none without a compositor.
XrResult
oxr_session_enumerate_formats(struct oxr_logger *log,
                              struct oxr_session *sess,
                              uint32_t formatCapacityInput,
                              uint32_t *formatCountOutput,
                              int64_t *formats);

// The common check of a session parameter; attaches the instance to the
// logger.
XrResult
oxr_session_verify(struct oxr_logger *log, XrSession session, struct oxr_session **out_sess);

/*
 *
 * Frame timing.
 *
 */

int
oxr_frame_sync_init(struct oxr_frame_sync *fs);
int
oxr_frame_sync_begin_session(struct oxr_frame_sync *fs);
int
oxr_frame_sync_end_session(struct oxr_frame_sync *fs);
bool
oxr_frame_sync_is_running(struct oxr_frame_sync *fs);
int
oxr_frame_sync_wait(struct oxr_frame_sync *fs);
int
oxr_frame_sync_release(struct oxr_frame_sync *fs);
void
oxr_frame_sync_fini(struct oxr_frame_sync *fs);

XrResult
oxr_session_frame_wait(struct oxr_logger *log, struct oxr_session *sess, XrFrameState *frameState);

XrResult
oxr_session_frame_begin(struct oxr_logger *log, struct oxr_session *sess);

XrResult
oxr_session_frame_end(struct oxr_logger *log, struct oxr_session *sess, const XrFrameEndInfo *frameEndInfo);

double
oxr_session_now_ms(struct oxr_session *sess);

/*
 *
 * Graphics bindings (the compositor of the session).
 *
 */

XrResult
oxr_d3d11_check_device(struct oxr_logger *log, struct oxr_system *sys, struct ID3D11Device *device);

XrResult
oxr_d3d12_check_device(struct oxr_logger *log, struct oxr_system *sys, struct ID3D12Device *device);

bool
oxr_gl_native_compositor_supported(struct oxr_system *sys);
bool
oxr_vk_native_compositor_supported(struct oxr_system *sys, void *window_handle);
bool
oxr_d3d11_native_compositor_supported(struct oxr_system *sys, void *window_handle);
bool
oxr_d3d12_native_compositor_supported(struct oxr_system *sys, void *window_handle);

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

XrResult
oxr_session_populate_gl_win32(struct oxr_logger *log,
                              const XrGraphicsBindingOpenGLWin32KHR *next,
                              struct oxr_session *sess);

XrResult
oxr_session_populate_vk(struct oxr_logger *log,
                        struct oxr_system *sys,
                        const XrGraphicsBindingVulkanKHR *next,
                        struct oxr_session *sess);

XrResult
oxr_session_populate_d3d11(struct oxr_logger *log, const XrGraphicsBindingD3D11KHR *next, struct oxr_session *sess);

XrResult
oxr_session_populate_d3d12(struct oxr_logger *log, const XrGraphicsBindingD3D12KHR *next, struct oxr_session *sess);

// The D3D requirements: the adapter the application must create its device
// on, and the minimum feature level.
XrResult
oxr_d3d_get_requirements(struct oxr_logger *log,
                         struct oxr_system *sys,
                         LUID *adapter_luid,
                         D3D_FEATURE_LEVEL *min_feature_level);

XrResult
oxr_d3d_check_luid(struct oxr_logger *log, struct oxr_system *sys, LUID *adapter_luid);

// HVN_MODE_FLOOR (default on), read once per process: the rendering-mode
// floor of legacy sessions.
bool
oxr_mode_floor_enabled(void);

KVB_EXTERN_C_END
