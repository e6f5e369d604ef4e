// What a Vulkan application brings to the Vulkan native compositor, for the
// compositor's tests and benchmark: an instance with the Win32 surface
// extensions, a device with VK_KHR_swapchain and its graphics queue, a plain
// Win32 window, a head device with a 2D and a 2 x 1 3D rendering mode, and
// helpers that drive frames and fill swapchain images.
#pragma once

#include "comp_vk_native_internal.h"

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct vkn_test_app
{
	// Creates everything; ok() tells whether it worked (error() says why).
	vkn_test_app(uint32_t width = 640, uint32_t height = 360);
	~vkn_test_app();
	vkn_test_app(const vkn_test_app &) = delete;
	vkn_test_app &
	operator=(const vkn_test_app &) = delete;

	bool
	ok() const
	{
		return ok_;
	}
	const std::string &
	error() const
	{
		return error_;
	}

	// The compositor over this application's device and window (or, with
	// own_window, a window the compositor makes itself).
	// d3d11_factory weaves on the scanout side when the output-device split
	// engages. The runtime queue is the one the caller offers the
	// compositor for its repaints (-1: none).
	kvb_result
	create_compositor(kvb_dp_factory factory,
	                  kvb_compositor_native **out_xcn,
	                  bool own_window = false,
	                  kvb_dp_factory d3d11_factory = nullptr,
	                  int32_t runtime_family = -1,
	                  int32_t runtime_index = -1);

	uint32_t width;
	uint32_t height;
	HWND hwnd = nullptr;
	VkInstance instance = VK_NULL_HANDLE;
	VkPhysicalDevice physical_device = VK_NULL_HANDLE;
	VkDevice device = VK_NULL_HANDLE;
	uint32_t family = 0;
	PFN_vkGetInstanceProcAddr gipa = nullptr;

	kvb_device head{};
	kvb_hmd_parts hmd{};

private:
	bool ok_ = false;
	std::string error_;
};

// One swapchain of the compositor with every image cleared to rgba (0..1).
kvb_swapchain *
vkn_test_swapchain(kvb_compositor *xc, VkFormat format, uint32_t width, uint32_t height, const float rgba[4]);

// Clears every image of a compositor swapchain (left in COLOR_ATTACHMENT_OPTIMAL).
void
vkn_test_fill(struct comp_vk_native_compositor *c, kvb_swapchain *xsc, const float rgba[4]);

// The atlas of the compositor's last frame to a PNG at path, taken under the
// compositor mutex as a commit takes it; whether it was written.
bool
vkn_test_capture_atlas(struct comp_vk_native_compositor *c, const std::string &path);

// Acquire, wait and release one image as an application does; its index.
uint32_t
vkn_test_cycle_image(kvb_swapchain *xsc);

// A projection layer of n views, view k showing swapchains[k] whole (or a
// rectangle when given).
kvb_layer_data
vkn_test_projection(uint32_t views, uint32_t width, uint32_t height, uint32_t flags = 0);

// wait_frame, begin_frame, layer_begin, the layers, layer_commit; the
// commit's result.
struct vkn_test_layer
{
	kvb_layer_data data;
	std::vector<kvb_swapchain *> swapchains;
};
kvb_result
vkn_test_frame(kvb_compositor *xc, const std::vector<vkn_test_layer> &layers);
// Finishes a frame whose weave layer_commit left on the GPU (presents it),
// as the application's next xrWaitFrame does; nothing when none is pending.
void
vkn_test_finish_frame(kvb_compositor *xc);

// The simulated display's Vulkan processor (anaglyph) behind the display-
// processor table. With g_vkn_sim_tap set, each weave also copies the woven
// target into a host-visible buffer in the weave's own command buffer, so a
// test reads exactly what was presented.
struct sim_dp_vk;
struct vkn_sim_dp
{
	kvb_display_processor base;
	struct vk_bundle *vk;
	sim_dp_vk *sim;
	VkBuffer buffer;
	VkDeviceMemory memory;
	uint32_t width, height;
	uint32_t weaves;
};

// A display-processor factory that always fails (-22).
int32_t
vkn_test_failing_factory(struct vk_bundle *vk, VkCommandPool pool, void *hwnd, VkFormat format, kvb_display_processor **out);

// name in the temporary folder (%TEMP%, else C:\Temp), and whether a file is there.
std::string
vkn_test_temp_file(const char *name);
bool
vkn_test_file_exists(const std::string &path);

// The render pass a fake display processor weaves with: one colour
// attachment of format, cleared (or, with load, loaded from the colour
// attachment layout the compositor hands it in), left ready to present.
VkRenderPass
vkn_test_present_pass(struct vk_bundle *vk, VkFormat format, bool load = false);

// Copies the target (in PRESENT_SRC layout, left so) into a host-visible
// buffer in cmd; the buffer is made at the first call, of that call's size.
void
vkn_test_tap_target(struct vk_bundle *vk,
                    VkCommandBuffer cmd,
                    VkImage target,
                    uint32_t width,
                    uint32_t height,
                    VkBuffer *buffer,
                    VkDeviceMemory *memory,
                    uint32_t *out_width,
                    uint32_t *out_height);

// The last one made (null after its destroy).
extern vkn_sim_dp *g_vkn_sim;
extern bool g_vkn_sim_tap;
int32_t
vkn_sim_factory(struct vk_bundle *vk, VkCommandPool pool, void *hwnd, VkFormat format, kvb_display_processor **out);

// The simulated display's D3D11 processor (anaglyph) behind the D3D11
// display-processor table, for the scanout side of the split. Counts its
// weaves and destroys in g_vkn_sim_d3d11_stats.
struct vkn_sim_d3d11_stats
{
	uint32_t created;
	uint32_t weaves;
	uint32_t destroyed;
};
extern vkn_sim_d3d11_stats g_vkn_sim_d3d11_stats;
int32_t
vkn_sim_d3d11_factory(struct ID3D11Device *device,
                      struct ID3D11DeviceContext *context,
                      void *hwnd,
                      kvb_display_processor_d3d11 **out);

// Puts on the device's main queue an empty submission waiting for the
// timeline semaphore gate to reach 1: the queue is busy until then.
void
vkn_submit_behind(struct vk_bundle *vk, VkSemaphore gate);

// A timeline semaphore the test signals: work submitted behind it stays on
// the GPU until release(). Released, and what waited for it on the main
// queue finished, when it goes.
struct vkn_gpu_gate
{
	struct vk_bundle *vk;
	VkSemaphore sem = VK_NULL_HANDLE;
	bool open = false;

	explicit vkn_gpu_gate(struct vk_bundle *v);
	~vkn_gpu_gate();
	vkn_gpu_gate(const vkn_gpu_gate &) = delete;
	vkn_gpu_gate &
	operator=(const vkn_gpu_gate &) = delete;
	void
	release();
};

// A call made on a thread of its own while the main queue is busy behind
// gate: whether it was still waiting after wait_ms and whether the
// compositor mutex was free meanwhile. The gate is released and the call
// joined before it returns.
struct vkn_gated_call
{
	bool waited;
	bool mutex_free;
};
vkn_gated_call
vkn_test_call_while_gated(struct comp_vk_native_compositor *c,
                          vkn_gpu_gate &gate,
                          const std::function<void()> &call,
                          int wait_ms = 200);
