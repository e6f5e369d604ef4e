// What the weaver's tests share: the weaver DLL of this build and the SDK
// stand-in's controls (both loaded at run time, never imported), a real
// Vulkan device (lavapipe under Wine) with the images a weave reads and
// writes, and the panel serial block a test can publish as the display
// service would.
#pragma once

// The device helpers first: they include Vulkan with its Windows platform.
#include "vk_test_device.h"

#include "pq_sdk.h"
#include "pq_sdk_control.h"
#include "pq_sdk_guard.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#ifdef PQ_VULKAN_WEAVER_EARLIER_BUILD
#define WEAVER_TEST_DLL L"ParallumeVulkanBeta.dll"
#else
#define WEAVER_TEST_DLL L"ParallumeVulkan.dll"
#endif

// A weaver as its callers reach it (the model of pq_sdk.h): the build's
// PQ::IVulkanWeaver1 table, and the virtual bases through the virtual-base
// table. What the weaver throws is stopped by the SDK guard.
class weaver_handle
{
public:
#ifdef PQ_VULKAN_WEAVER_EARLIER_BUILD
	using vulkan_vtbl = pq_vulkan_weaver_earlier_vtbl;
#else
	using vulkan_vtbl = pq_vulkan_weaver_vtbl;
#endif
	explicit weaver_handle(pq_vulkan_weaver *w) : w_(w) {}

	pq_vulkan_weaver *
	object() const
	{
		return w_;
	}
	pq_weaver_base *
	base() const
	{
		return pq_sdk_weaver_base(w_);
	}
	void *
	queryInterface(const pq_sdk_type_info &type) const
	{
		auto *q = static_cast<pq_query_interface *>(pq_sdk_virtual_base(w_, PQ_SDK_VBASE_QUERY_INTERFACE));
		return q->vtbl->query_interface(q, &type);
	}
	pq_weaver_settings *
	settings() const
	{
		return static_cast<pq_weaver_settings *>(queryInterface(type(PQ_SDK_TYPE_IWEAVERSETTINGS1)));
	}
	static pq_sdk_type_info
	type(const char *decorated_name);

	void
	setInputViewTexture(VkImageView view, VkImageView second, int width, int height, VkFormat format)
	{
		vt()->set_input_view_textures(w_, view, second, width, height, format);
	}
	void
	setOutputFrameBuffer(VkFramebuffer framebuffer, int width, int height, VkFormat format)
	{
		vt()->set_output_frame_buffer(w_, framebuffer, width, height, format);
	}
	void
	setCommandBuffer(VkCommandBuffer cmd)
	{
		vt()->set_command_buffer(w_, cmd);
	}
	void
	setViewport(const pq_recti &r)
	{
		vt()->set_viewport(w_, &r);
	}
	void
	setScissorRect(const pq_recti &r)
	{
		vt()->set_scissor_rect(w_, &r);
	}
	// "" when the weave returned, else what it threw (its decorated type
	// into *type when given).
	std::string
	weave(std::string *type = nullptr);
	void
	setLatency(uint64_t us)
	{
		base()->vtbl->set_latency(base(), us);
	}
	void
	setLatencyInFrames(uint64_t frames)
	{
		base()->vtbl->set_latency_in_frames(base(), frames);
	}
	uint64_t
	getLatency()
	{
		return base()->vtbl->get_latency(base());
	}
	void
	getPredictedEyePositions(pq_vec3f &left, pq_vec3f &right)
	{
		base()->vtbl->get_predicted_eye_positions(base(), &left, &right);
	}
	// Destroys the weaver through IDestroyable and this handle with it.
	void
	destroy();

private:
	const vulkan_vtbl *
	vt() const
	{
		return static_cast<const vulkan_vtbl *>(w_->vtbl);
	}
	pq_vulkan_weaver *w_;
};

// The weaver library and the stand-in's controls, loaded once per process.
struct weaver_library
{
	pq_sdk_create_vulkan_weaver_fn create = nullptr;
	void (*trovane_set)(const pq_sdk_trovane_config *) = nullptr;
	void (*last_snap)(pq_sdk_snap_call *) = nullptr;
	int (*serial_count)() = nullptr;
	void (*set_eyes)(const double *, const double *) = nullptr;
	uint64_t (*last_eye_latency)() = nullptr;
	int (*max_concurrent_predictions)() = nullptr;
	int (*log_count)(const char *) = nullptr;
	void (*log_clear)() = nullptr;
	// The SDK's window objects (PQ::Window2) and their control blocks alive.
	long (*live_windows)() = nullptr;
	long (*live_window_blocks)() = nullptr;
};

// Null (with a test failure) when the DLLs cannot be loaded.
const weaver_library *
weaver_lib();

// A device, a command pool on its queue, and the weaver's output image with
// a framebuffer; the left view red and the right view green.
class weaver_fixture
{
public:
	static constexpr uint32_t kWidth = 16;
	static constexpr uint32_t kHeight = 4;

	weaver_fixture();
	~weaver_fixture();

	bool
	ok() const
	{
		return ok_;
	}

	// A weaver on the fixture's device (null window: the old constructor).
	weaver_handle *
	create(HWND window = nullptr);

	// Records setters and weave into one command buffer, submits and waits.
	// Returns the exception's text when weave threw, else "" (its decorated
	// type into *type when given).
	std::string
	weave(weaver_handle *w, bool two_views, bool with_framebuffer = true, std::string *type = nullptr);

	// Output pixels, RGBA8, row-major.
	std::vector<uint8_t>
	read_output();
	void
	clear_output(const float rgba[4]);

	vk_test_device dev;
	VkCommandPool pool = VK_NULL_HANDLE;
	VkRenderPass pass = VK_NULL_HANDLE;
	vk_test_image output;
	vk_test_image side_by_side; // left half red, right half green
	vk_test_image left;         // red
	vk_test_image right;        // green

private:
	bool ok_ = false;
};

// While alive, the Vulkan loader's vkGetDeviceProcAddr (the export of
// vulkan-1.dll through which the weaver finds its device functions) answers
// a vkCreateImageView that fails the next `fail_next` calls with
// VK_ERROR_OUT_OF_HOST_MEMORY and passes the others on. Only weavers created
// while it lives are affected.
class image_view_failures
{
public:
	image_view_failures();
	~image_view_failures();
	image_view_failures(const image_view_failures &) = delete;
	image_view_failures &operator=(const image_view_failures &) = delete;

	bool
	ok() const
	{
		return slot_ != nullptr;
	}
	void
	fail_next(int calls);
	// Calls that failed so far.
	int
	failed() const;

private:
	uint32_t *slot_ = nullptr; // the export's address entry
	uint32_t original_ = 0;
	void *trampoline_ = nullptr;
};

// What a column of the output shows.
enum class column_shows
{
	left,
	right,
	other,
};

std::vector<column_shows>
columns_of(const std::vector<uint8_t> &rgba, uint32_t width, uint32_t height);
std::string
describe(const std::vector<column_shows> &columns);

// The panel serial block as the display service publishes it, held by the
// test for its lifetime. available() is false when another process already
// holds the block (then the test must not write into it).
class serial_publisher
{
public:
	serial_publisher();
	~serial_publisher();
	bool
	available() const
	{
		return memory_ != nullptr;
	}
	void
	publish(const std::vector<std::string> &serials);

private:
	HANDLE memory_ = nullptr;
	HANDLE mutex_ = nullptr;
	uint8_t *view_ = nullptr;
};

// Waits up to `timeout_ms` for `done`, checking every 10 ms.
bool
weaver_wait_until(const std::function<bool()> &done, int timeout_ms);
