// hvn_xr_cube's shared state: the OpenXR objects every graphics API uses, the
// Vulkan objects of the Vulkan part, the D3D11 part's own record, and the
// table through which the frame road reaches the chosen API's part.
#pragma once

// C calls of the COM interfaces (IUnknown_Release and the like).
#define COBJMACROS
#include <windows.h>
#include <unknwn.h> // IUnknown, for the Win32 part of openxr_platform.h

#define VK_NO_PROTOTYPES
#include <vulkan/vulkan.h>

#include <d3d11.h>

#include <GL/gl.h>
#include <GL/glext.h>

#define XR_USE_PLATFORM_WIN32
#define XR_USE_GRAPHICS_API_VULKAN
#define XR_USE_GRAPHICS_API_D3D11
#define XR_USE_GRAPHICS_API_OPENGL
#include <openxr/openxr.h>
#include <openxr/openxr_platform.h>

#include <stdbool.h>
#include <stdint.h>

#define MAX_VIEWS 4
#define MAX_IMAGES 8
#define MAX_FRAME_TIMES 4096
#define MAX_STATES 32
// A session that makes no progress for this long is given up.
#define STALL_LIMIT_MS 10000

struct app;
struct d3d11_part;
struct gl_part;

// One graphics API's part of the application, chosen once from --api. Every
// int-returning operation answers 0, or 1 after printing its "FAILED:" line.
struct gfx_api
{
	const char *name;      // "vulkan", "d3d11"
	const char *extension; // the instance extension the API needs
	// After xrCreateInstance: resolves the extension's functions.
	int (*load)(struct app *a);
	// The device through the runtime's graphics requirements.
	int (*create_device)(struct app *a);
	// The graphics binding to chain into XrSessionCreateInfo.
	const void *(*session_binding)(struct app *a);
	// The swapchain format to use among the runtime's (sRGB preferred).
	int64_t (*pick_format)(const int64_t *formats, uint32_t count);
	// Shaders and fixed state, before the swapchains.
	int (*create_pipeline)(struct app *a);
	// The views of swapchain view's images, right after its creation.
	int (*setup_images)(struct app *a, uint32_t view);
	// Draws every view into its acquired image; returns when drawn.
	int (*render)(struct app *a, const XrView *views, double t, const uint32_t *image_index);
	// Before the swapchains are destroyed.
	void (*destroy_images)(struct app *a);
	// After the session is destroyed.
	void (*destroy_device)(struct app *a);
	// --conform: the API's own format of each of the count images of sc
	// (a D3D texture's DXGI format, an OpenGL texture's internal format);
	// NULL when the API cannot tell (Vulkan).
	int (*image_formats)(struct app *a, XrSwapchain sc, uint32_t count, int64_t *out);
	// --conform: the depth formats among the runtime's list, 0-terminated.
	const int64_t *depth_formats;
	// --conform: the format the images of a swapchain of format must have;
	// NULL: that very format.
	int64_t (*image_format_of)(int64_t format);
};

extern const struct gfx_api gfx_vulkan;
extern const struct gfx_api gfx_d3d11;
extern const struct gfx_api gfx_d3d12; // xr_cube_d3d12.c
extern const struct gfx_api gfx_opengl; // xr_cube_gl.c

struct view_target
{
	XrSwapchain swapchain;
	int32_t width, height;
	uint32_t image_count;
	VkImage images[MAX_IMAGES];
	VkImageView views[MAX_IMAGES];
	VkFramebuffer framebuffers[MAX_IMAGES];
};

struct app
{
	// Options.
	uint32_t frame_goal;
	bool no_session;
	const char *hold_file;
	const struct gfx_api *gfx;
	// --capture-atlas: the prefix, and XR_HVN_atlas_capture's entry point.
	const char *atlas_prefix;
	PFN_xrVoidFunction capture_atlas;
	bool atlas_captured;
	// --conform: check the session's visibility masks and swapchain formats
	// before the frame loop (xr_cube_conform.c).
	bool conform;
	// --still: the cube does not turn.
	bool still;

	// OpenXR.
	XrInstance instance;
	XrSystemId system;
	XrSession session;
	XrSpace space;
	XrSessionState state;
	bool running;
	bool exit_requested;
	uint32_t view_count;
	XrViewConfigurationView config_views[MAX_VIEWS];
	struct view_target targets[MAX_VIEWS];
	int64_t format;
	PFN_xrGetVulkanGraphicsRequirements2KHR get_requirements;
	PFN_xrCreateVulkanInstanceKHR create_vk_instance;
	PFN_xrGetVulkanGraphicsDevice2KHR get_vk_device;
	PFN_xrCreateVulkanDeviceKHR create_vk_device;

	// Vulkan.
	HMODULE vulkan_lib;
	PFN_vkGetInstanceProcAddr gipa;
	VkInstance vk_instance;
	VkPhysicalDevice physical;
	VkDevice device;
	uint32_t family;
	VkQueue queue;
	VkCommandPool pool;
	VkCommandBuffer cmd;
	VkFence fence;
	VkRenderPass render_pass;
	VkPipelineLayout layout;
	VkPipeline pipeline;
	XrGraphicsBindingVulkan2KHR vk_binding;

	// D3D11 (xr_cube_d3d11.c).
	struct d3d11_part *d3d11;

	// OpenGL (xr_cube_gl.c).
	struct gl_part *gl;

	// What happened.
	uint32_t frames_submitted;
	uint32_t frames_rendered;
	XrSessionState states[MAX_STATES];
	uint32_t state_count;
	LARGE_INTEGER first_frame;
	LARGE_INTEGER last_frame;
	// The time between successive xrEndFrame returns, for the median and
	// 95th percentile of the summary (the first MAX_FRAME_TIMES frames).
	float frame_ms[MAX_FRAME_TIMES];
	uint32_t frame_ms_count;
	LARGE_INTEGER last_progress;
	LARGE_INTEGER hold_since;
};

// --conform's checks on the created session; 0 when all hold, 1 after
// printing a "FAILED:" line for each fault.
int
conform_checks(struct app *a);

// The TYPELESS member of a DXGI format's family, the format itself when the
// family has none: what the images of a Direct3D swapchain are made of.
int64_t
conform_dxgi_typeless(int64_t format);

// Prints "FAILED: <what>: <result>[ — hint]" and returns 1.
int
fail_xr(struct app *a, const char *what, XrResult r, const char *hint);

// Prints "FAILED: " and the message; returns 1.
int
fail_msg(const char *fmt, ...);

// Column-major 4x4, as GLSL and HLSL (column_major, mul(m, v)) read it.
typedef struct
{
	float m[16];
} mat4;

// What the cube shaders take: the same 112 bytes as push constants (Vulkan)
// and as a constant buffer (D3D11).
struct push_params
{
	mat4 mvp;
	float eye[4];
	float light[4];
	float colour[4];
};

// Clip space of the API: Vulkan's y points down, D3D's up; both keep depth
// from 0 to 1.
enum clip_y
{
	CLIP_Y_DOWN = 0,
	CLIP_Y_UP = 1,
};

// The cube's parameters for view view_index seen from eye at time t.
void
cube_params(const struct app *a,
            const XrView *views,
            double t,
            const XrPosef *eye,
            uint32_t view_index,
            enum clip_y clip,
            struct push_params *out);

// Per-eye cues: the left view (and every even one) warm on dark red, the
// right view (and every odd one) cool on dark blue.
extern const float k_cube_colour[2][3];
extern const float k_clear_colour[2][4];

// The DXGI depth formats (xr_cube_d3d11.c), shared by the D3D11 and D3D12
// parts; 0-terminated.
extern const int64_t k_dxgi_depth_formats[];

// The cube in HLSL (xr_cube_d3d11.c), shared by the D3D11 and D3D12 parts:
// vs_main and ps_main over cbuffer Params (struct push_params) at b0.
extern const char k_cube_hlsl[];
