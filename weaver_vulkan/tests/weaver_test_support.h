// What the weaver's tests share: the weaver DLL of this build and the SDK
// stand-in's controls (both loaded at run time, never imported), a real
// Vulkan device (lavapipe under Wine) with the images a weave reads and
// writes, and the panel serial block a test can publish as the display
// service would.
#pragma once

// The device helpers first: they include Vulkan with its Windows platform.
#include "vk_test_device.h"

#include "pq_sdk_control.h"
#include "pq_vulkan_weaver.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#ifdef PQ_VULKAN_WEAVER_EARLIER_BUILD
#define WEAVER_TEST_DLL L"ParallumeVulkanBeta.dll"
#else
#define WEAVER_TEST_DLL L"ParallumeVulkan.dll"
#endif

// The weaver library and the stand-in's controls, loaded once per process.
struct weaver_library
{
	pq_create_vulkan_weaver_fn create = nullptr;
	void (*trovane_set)(const pq_sdk_trovane_config *) = nullptr;
	void (*last_snap)(pq_sdk_snap_call *) = nullptr;
	int (*serial_count)() = nullptr;
	void (*set_eyes)(const double *, const double *) = nullptr;
	uint64_t (*last_eye_latency)() = nullptr;
	int (*max_concurrent_predictions)() = nullptr;
	int (*log_count)(const char *) = nullptr;
	void (*log_clear)() = nullptr;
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
	PQ::IVulkanWeaver1 *
	create(HWND window = nullptr);

	// Records setters and weave into one command buffer, submits and waits.
	// Returns the exception's text when weave threw, else "".
	std::string
	weave(PQ::IVulkanWeaver1 *w, bool two_views, bool with_framebuffer = true);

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
