// A small OpenXR application through the Khronos loader on the runtime
// library beside the program, with the simulated display plug-in registered
// as the display processor: an instance with Vulkan, D3D11, D3D12 and
// OpenGL enabled, a device of any of them as the runtime asks, a session that is begun and run
// until FOCUSED, a LOCAL and a VIEW space and one swapchain per view. Used
// by the real-session tests and by the call-path benchmark; every failure is
// printed as a line beginning "FAILED:".
#pragma once

#define COBJMACROS
#include <windows.h>
#include <unknwn.h>

#define VK_NO_PROTOTYPES
#include <vulkan/vulkan.h>

#include <d3d11.h>
#include <d3d12.h>

#include <GL/gl.h>

#define XR_USE_PLATFORM_WIN32
#define XR_USE_GRAPHICS_API_VULKAN
#define XR_USE_GRAPHICS_API_D3D11
#define XR_USE_GRAPHICS_API_D3D12
#define XR_USE_GRAPHICS_API_OPENGL
#include <openxr/openxr.h>
#include <openxr/openxr_platform.h>

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define XLA_MAX_VIEWS 4

enum xla_api
{
	XLA_VULKAN,
	XLA_D3D11,
	XLA_D3D12,
	XLA_OPENGL,
	XLA_API_COUNT,
};

// "vulkan", "d3d11", "d3d12", "opengl".
const char *
xla_api_name(enum xla_api api);

struct xla_gfx
{
	enum xla_api api;
	// Vulkan.
	HMODULE vulkan_lib;
	PFN_vkGetInstanceProcAddr gipa;
	VkInstance vk_instance;
	VkPhysicalDevice physical;
	VkDevice device;
	uint32_t family;
	XrGraphicsBindingVulkan2KHR vk_binding;
	// D3D11.
	ID3D11Device *d3d11_device;
	ID3D11DeviceContext *d3d11_context;
	XrGraphicsBindingD3D11KHR d3d11_binding;
	// D3D12: the device and the direct queue the session uses.
	ID3D12Device *d3d12_device;
	ID3D12CommandQueue *d3d12_queue;
	XrGraphicsBindingD3D12KHR d3d12_binding;
	// OpenGL: a hidden window of its own and a WGL context, current on the
	// creating thread.
	HWND gl_window;
	HDC gl_dc;
	HGLRC gl_context;
	XrGraphicsBindingOpenGLWin32KHR gl_binding;
};

struct xla_session
{
	XrSession session;
	XrSpace local;
	XrSpace view;
	XrSessionState state;
	uint32_t view_count;
	XrViewConfigurationView config_views[XLA_MAX_VIEWS];
	XrSwapchain swapchains[XLA_MAX_VIEWS];
	int32_t width, height;
	int64_t format; // of every swapchain
	// The display time of the last frame waited (read by other threads).
	volatile XrTime last_display_time;
	// Frames ended with a layer (xla_end_frame), those before FOCUSED
	// included.
	uint32_t layered_frames;
};

struct xla_app
{
	XrInstance instance;
	XrSystemId system;
	struct xla_gfx gfx;
	struct xla_session s;
};

// Makes the runtime beside the program the active one and registers the
// simulated display plug-in beside it; xla_unregister undoes the latter.
bool
xla_register(void);
void
xla_unregister(void);

// Prints "FAILED: what (result)" and returns false for a failed result.
bool
xla_check(XrResult ret, const char *what);

bool
xla_create_instance(struct xla_app *app);

// The device of api as the runtime names it, and its session binding.
bool
xla_create_device(struct xla_app *app, enum xla_api api);

// A session on app's device (or with binding when not null), begun, driven
// by frames until FOCUSED (at most timeout_ms), with its spaces and
// swapchains. The frames it runs are empty.
bool
xla_create_session(struct xla_app *app, struct xla_session *s, uint32_t timeout_ms);

// Drains the event queue, following the session's state.
void
xla_poll(struct xla_app *app, struct xla_session *s);

// One frame with a projection layer of every view: wait, begin, acquire,
// wait and release every swapchain, end. *out_state gets the frame state.
XrResult
xla_frame(struct xla_app *app, struct xla_session *s, XrFrameState *out_state);

// xrEndFrame of the frame for display_time, with a projection layer of
// every view's whole image when with_layer is set.
XrResult
xla_end_frame(struct xla_session *s, XrTime display_time, bool with_layer);

// count frames (xla_frame), the events polled after each; false, after a
// line saying which, at the first that fails.
bool
xla_run_frames(struct xla_app *app, struct xla_session *s, int count);

void
xla_destroy_session(struct xla_session *s);

void
xla_destroy_device(struct xla_app *app);

// Milliseconds since the first call, from the performance counter.
double
xla_now_ms(void);

#ifdef __cplusplus
}
#endif
