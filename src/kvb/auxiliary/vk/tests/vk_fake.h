// A fake Vulkan device behind the bundle's real function table: the helpers
// call it exactly as they call a driver. Handles are pointers to small
// records, and every call the tests care about is counted or scripted.
#pragma once

#include "vk_helpers.h"

#include <deque>
#include <string>
#include <vector>

struct fake_payload
{
	bool signalled = false;
};

struct fake_fence
{
	bool signalled = false;
	fake_payload *payload = nullptr; // after an import that takes the payload
	bool destroyed = false;
};

struct fake_vk
{
	vk_bundle vk{};

	// vkWaitForFences: scripted results, then VK_SUCCESS (or the fence state
	// when use_fence_state is set).
	std::deque<VkResult> wait_results;
	bool use_fence_state = false;
	int wait_calls = 0;

	VkResult submit_result = VK_SUCCESS;
	int submits = 0;
	int submits_without_lock = 0; // submits made while the queue mutex was free
	int idle_waits_without_lock = 0;

	std::vector<fake_fence *> fences;
	int fences_destroyed = 0;
	std::vector<VkFenceCreateFlags> fence_flags;
	std::vector<VkFenceImportFlags> import_flags;
	fake_payload *import_payload = nullptr;
	// When set, an import leaves the fence's own state in charge (a driver
	// whose import does not take over the payload).
	bool import_keeps_state = false;

	int cmd_allocated = 0;
	int cmd_freed = 0;
	int semaphores_created = 0;

	// Format features answered for every format.
	VkFormatFeatureFlags optimal_features = 0;

	// Descriptor pools: the pool-size count of the last creation.
	uint32_t last_pool_size_count = 99;

	// Device queue handles handed out.
	int queues_fetched = 0;

	fake_vk();
	~fake_vk();

	// Adds the Win32 fence commands (absent by default, as under Wine).
	void
	enable_fence_win32();
};

// The fake the functions talk to (one at a time).
extern fake_vk *g_fake;
