// The queue-lock layer between a fake loader link chain and a fake next
// layer. The next layer counts the calls inside each queue command and can
// hold a call inside until released, so a second thread's call is seen to
// wait (one queue) or to run alongside (two queues).

#include "vk_queue_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A dispatchable handle: the first pointer is the loader's dispatch key.
struct handle
{
	// Handles made with one key share it: an instance and its physical device, or a device and its
	// queues. That lets the layer find a queue's device, or a physical device's instance, from the
	// handle alone.
	void *key;
};

// Stands in for the layer below the queue lock. Each QueueLock test owns one, and the free fake
// functions reach it through g_next. Every counter and flag below is guarded by m.
struct fake_next
{
	// Which optional device commands the next layer offers.
	bool has_submit2 = true;
	// When false, fake_gdpa returns null for every row marked optional, as a driver without those
	// commands would.
	bool has_optional = true;
	// Returned as is by fake_CreateInstance and fake_CreateDevice when not VK_SUCCESS, so a test
	// can make creation in the next layer fail.
	VkResult create_result = VK_SUCCESS;

	std::mutex m;
	// Held through unique_ptr so each handle's address, which is what the layer sees as the
	// VkInstance, VkDevice or VkQueue, stays fixed while the vector grows.
	std::vector<std::unique_ptr<handle>> handles;
	// Only the address of each int matters: it is a distinct dispatch key per instance or device.
	std::vector<std::unique_ptr<int>> keys;
	std::map<std::string, int> calls;
	// Number of queue calls currently inside queue_call; with a working lock on one queue it never
	// exceeds 1.
	int inside = 0;
	int most_inside = 0;
	// Reset to 0 by second_call_overlaps, then polled to tell when the first and the second thread
	// have arrived.
	int entered = 0;
	bool hold = false; // the next call that enters stays inside until released
	// Manual-reset event, so once set it stays signalled until second_call_overlaps resets it
	// before the next hold.
	HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);

	~fake_next() { CloseHandle(release); }

	void *new_key()
	{
		std::lock_guard<std::mutex> g(m);
		keys.push_back(std::make_unique<int>(0));
		return keys.back().get();
	}
	// The returned handle points at a handle record whose first pointer is key, so the layer's key
	// lookup reads the given key.
	template <typename T> T new_handle(void *key)
	{
		std::lock_guard<std::mutex> g(m);
		handles.push_back(std::make_unique<handle>(handle{key}));
		return reinterpret_cast<T>(handles.back().get());
	}
	int count(const std::string &name)
	{
		std::lock_guard<std::mutex> g(m);
		return calls[name];
	}
	int entered_now()
	{
		std::lock_guard<std::mutex> g(m);
		return entered;
	}
};

// Set in SetUp and cleared in TearDown; the fake entry points are plain functions and have no
// other way to reach the fixture's fake_next.
fake_next *g_next;

// Shared body of every fake queue command: it records the entry, optionally parks the caller, then
// records the exit, so an overlapping call shows up as inside reaching 2.
void
queue_call(const char *name)
{
	bool stay;
	{
		std::lock_guard<std::mutex> g(g_next->m);
		g_next->calls[name]++;
		g_next->entered++;
		g_next->inside++;
		g_next->most_inside = std::max(g_next->most_inside, g_next->inside);
		// Taking hold and clearing it in one locked step means only the first call to enter is
		// parked; the second thread's call passes straight through.
		stay = g_next->hold;
		g_next->hold = false;
	}
	if (stay) {
		// The 10000 ms limit bounds the wait if release is never set, so a failing test ends
		// instead of hanging.
		WaitForSingleObject(g_next->release, 10000);
	}
	std::lock_guard<std::mutex> g(g_next->m);
	g_next->inside--;
}

VKAPI_ATTR VkResult VKAPI_CALL
fake_QueueSubmit(VkQueue, uint32_t, const VkSubmitInfo *, VkFence)
{
	queue_call("vkQueueSubmit");
	return VK_SUCCESS;
}
VKAPI_ATTR VkResult VKAPI_CALL
fake_QueueSubmit2(VkQueue, uint32_t, const VkSubmitInfo2 *, VkFence)
{
	queue_call("vkQueueSubmit2");
	return VK_SUCCESS;
}
VKAPI_ATTR VkResult VKAPI_CALL
fake_QueueSubmit2KHR(VkQueue, uint32_t, const VkSubmitInfo2 *, VkFence)
{
	queue_call("vkQueueSubmit2KHR");
	return VK_SUCCESS;
}
VKAPI_ATTR VkResult VKAPI_CALL
fake_QueuePresentKHR(VkQueue, const VkPresentInfoKHR *)
{
	queue_call("vkQueuePresentKHR");
	// A result other than VK_SUCCESS, which the layer's wrapper returns exactly as it receives it.
	return VK_SUBOPTIMAL_KHR;
}
VKAPI_ATTR VkResult VKAPI_CALL
fake_QueueWaitIdle(VkQueue)
{
	queue_call("vkQueueWaitIdle");
	return VK_SUCCESS;
}
VKAPI_ATTR VkResult VKAPI_CALL
fake_QueueBindSparse(VkQueue, uint32_t, const VkBindSparseInfo *, VkFence)
{
	queue_call("vkQueueBindSparse");
	return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL
fake_QueueBeginLabel(VkQueue, const VkDebugUtilsLabelEXT *)
{
	queue_call("vkQueueBeginDebugUtilsLabelEXT");
}
VKAPI_ATTR void VKAPI_CALL
fake_QueueEndLabel(VkQueue)
{
	queue_call("vkQueueEndDebugUtilsLabelEXT");
}
VKAPI_ATTR void VKAPI_CALL
fake_QueueInsertLabel(VkQueue, const VkDebugUtilsLabelEXT *)
{
	queue_call("vkQueueInsertDebugUtilsLabelEXT");
}

// Each device hands out one queue per (family, index), keyed like the device.
std::map<std::pair<VkDevice, uint32_t>, VkQueue> g_queues;

VKAPI_ATTR void VKAPI_CALL
fake_GetDeviceQueue(VkDevice device, uint32_t family, uint32_t index, VkQueue *queue)
{
	// Family and index fold into one number, for example family 0 and index 99 give 99. A repeated
	// call for the same pair returns the same queue, as a driver does.
	auto k = std::make_pair(device, family * 1000 + index);
	auto it = g_queues.find(k);
	if (it == g_queues.end()) {
		// The new queue takes the device's dispatch key, so the layer's lookup by queue finds the
		// device record.
		it = g_queues.emplace(k, g_next->new_handle<VkQueue>(reinterpret_cast<handle *>(device)->key)).first;
	}
	*queue = it->second;
}
VKAPI_ATTR void VKAPI_CALL
fake_GetDeviceQueue2(VkDevice device, const VkDeviceQueueInfo2 *info, VkQueue *queue)
{
	fake_GetDeviceQueue(device, info->queueFamilyIndex, info->queueIndex, queue);
}
VKAPI_ATTR void VKAPI_CALL
fake_DestroyDevice(VkDevice, const VkAllocationCallbacks *)
{
	std::lock_guard<std::mutex> g(g_next->m);
	g_next->calls["vkDestroyDevice"]++;
}
// Only its address is compared by the tests; it is never called, so the empty parameter list never
// matters.
VKAPI_ATTR void VKAPI_CALL
fake_CreateBuffer()
{}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL
fake_gdpa(VkDevice, const char *name)
{
	struct row
	{
		const char *name;
		PFN_vkVoidFunction fn;
		bool optional;
	};
	// vkQueueSubmit2 is not marked optional but hangs on has_submit2 alone. This lets one test
	// remove just that command while the optional rows stay.
	const row rows[] = {
	    {"vkDestroyDevice", (PFN_vkVoidFunction)fake_DestroyDevice, false},
	    {"vkGetDeviceQueue", (PFN_vkVoidFunction)fake_GetDeviceQueue, false},
	    {"vkGetDeviceQueue2", (PFN_vkVoidFunction)fake_GetDeviceQueue2, true},
	    {"vkQueueSubmit", (PFN_vkVoidFunction)fake_QueueSubmit, false},
	    {"vkQueueSubmit2", g_next->has_submit2 ? (PFN_vkVoidFunction)fake_QueueSubmit2 : nullptr, false},
	    {"vkQueueSubmit2KHR", (PFN_vkVoidFunction)fake_QueueSubmit2KHR, true},
	    {"vkQueuePresentKHR", (PFN_vkVoidFunction)fake_QueuePresentKHR, true},
	    {"vkQueueWaitIdle", (PFN_vkVoidFunction)fake_QueueWaitIdle, false},
	    {"vkQueueBindSparse", (PFN_vkVoidFunction)fake_QueueBindSparse, true},
	    {"vkQueueBeginDebugUtilsLabelEXT", (PFN_vkVoidFunction)fake_QueueBeginLabel, true},
	    {"vkQueueEndDebugUtilsLabelEXT", (PFN_vkVoidFunction)fake_QueueEndLabel, true},
	    {"vkQueueInsertDebugUtilsLabelEXT", (PFN_vkVoidFunction)fake_QueueInsertLabel, true},
	    {"vkCreateBuffer", (PFN_vkVoidFunction)fake_CreateBuffer, false},
	};
	for (const row &r : rows) {
		if (strcmp(r.name, name) == 0) {
			// A name found here but switched off returns null at once, and an unknown name falls
			// through to null below.
			return (r.optional && !g_next->has_optional) ? nullptr : r.fn;
		}
	}
	return nullptr;
}

VKAPI_ATTR VkResult VKAPI_CALL
fake_CreateInstance(const VkInstanceCreateInfo *, const VkAllocationCallbacks *, VkInstance *instance)
{
	// Failure returns before any handle is made, so nothing exists for a later destroy to reach.
	if (g_next->create_result != VK_SUCCESS) {
		return g_next->create_result;
	}
	*instance = g_next->new_handle<VkInstance>(g_next->new_key());
	return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL
fake_DestroyInstance(VkInstance, const VkAllocationCallbacks *)
{
	std::lock_guard<std::mutex> g(g_next->m);
	g_next->calls["vkDestroyInstance"]++;
}
VKAPI_ATTR VkResult VKAPI_CALL
fake_CreateDevice(VkPhysicalDevice, const VkDeviceCreateInfo *, const VkAllocationCallbacks *, VkDevice *device)
{
	if (g_next->create_result != VK_SUCCESS) {
		return g_next->create_result;
	}
	*device = g_next->new_handle<VkDevice>(g_next->new_key());
	return VK_SUCCESS;
}
// Never called by the tests; only its address is compared against what the layer forwards for an
// instance.
VKAPI_ATTR VkResult VKAPI_CALL
fake_EnumeratePhysicalDevices(VkInstance, uint32_t *, VkPhysicalDevice *)
{
	return VK_SUCCESS;
}

// The instance argument is ignored, so every lookup gives the same answers with or without an
// instance.
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL
fake_gipa(VkInstance, const char *name)
{
	if (strcmp(name, "vkCreateInstance") == 0)
		return (PFN_vkVoidFunction)fake_CreateInstance;
	if (strcmp(name, "vkDestroyInstance") == 0)
		return (PFN_vkVoidFunction)fake_DestroyInstance;
	if (strcmp(name, "vkCreateDevice") == 0)
		return (PFN_vkVoidFunction)fake_CreateDevice;
	if (strcmp(name, "vkEnumeratePhysicalDevices") == 0)
		return (PFN_vkVoidFunction)fake_EnumeratePhysicalDevices;
	return nullptr;
}

// The layer DLL as the loader sees it: three exports, found by name.
struct layer
{
	HMODULE dll = nullptr;
	PFN_vkNegotiateLoaderLayerInterfaceVersion negotiate = nullptr;
	PFN_vkGetInstanceProcAddr gipa = nullptr;
	PFN_vkGetDeviceProcAddr gdpa = nullptr;
};

const layer &
the_layer()
{
	// Loaded once per process and never freed. The layer's static tables therefore persist from
	// one test to the next, and each test must destroy what it creates.
	static layer l = [] {
		layer r;
		r.dll = LoadLibraryW(L"VkLayer_HVN_queue_lock.dll");
		if (r.dll != nullptr) {
			// GetProcAddress returns a generic FARPROC; the cast through void * turns it into the
			// typed Vulkan pointer.
			r.negotiate = (PFN_vkNegotiateLoaderLayerInterfaceVersion)(void *)GetProcAddress(
			    r.dll, "vkNegotiateLoaderLayerInterfaceVersion");
			r.gipa = (PFN_vkGetInstanceProcAddr)(void *)GetProcAddress(r.dll, "vkGetInstanceProcAddr");
			r.gdpa = (PFN_vkGetDeviceProcAddr)(void *)GetProcAddress(r.dll, "vkGetDeviceProcAddr");
		}
		return r;
	}();
	return l;
}

class QueueLock : public ::testing::Test
{
protected:
	fake_next next;
	// A reference to the process-wide layer, not a copy; every test shares the same DLL state.
	const layer &L = the_layer();

	void SetUp() override
	{
		g_next = &next;
		// Queues cached by a previous test point into handles its fake_next freed, so the cache
		// starts empty for each test.
		g_queues.clear();
		ASSERT_NE(L.dll, nullptr) << "VkLayer_HVN_queue_lock.dll";
		ASSERT_NE(L.negotiate, nullptr);
		ASSERT_NE(L.gipa, nullptr);
		ASSERT_NE(L.gdpa, nullptr);
	}
	// Devices go before instances, the order Vulkan requires; destroying each one also frees its
	// record in the layer for reuse.
	void TearDown() override
	{
		for (VkDevice d : devices)
			destroy_device(d);
		for (VkInstance i : instances)
			destroy_instance(i);
		g_next = nullptr;
	}

	std::vector<VkInstance> instances;
	std::vector<VkDevice> devices;

	VkResult create_instance(VkInstance *out, bool with_link = true)
	{
		VkLayerInstanceLink link = {};
		link.pfnNextGetInstanceProcAddr = fake_gipa;
		VkLayerInstanceCreateInfo chain = {};
		chain.sType = VK_STRUCTURE_TYPE_LOADER_INSTANCE_CREATE_INFO;
		chain.function = VK_LAYER_LINK_INFO;
		chain.u.pLayerInfo = &link;
		VkInstanceCreateInfo ici = {VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
		// Without the loader's link record, the layer's vkCreateInstance returns
		// VK_ERROR_INITIALIZATION_FAILED before it calls the next layer.
		ici.pNext = with_link ? &chain : nullptr;
		// Asked with a null instance, the layer answers from its own table, so this is the layer's
		// create, which then calls fake_gipa through the link.
		auto create = (PFN_vkCreateInstance)L.gipa(VK_NULL_HANDLE, "vkCreateInstance");
		*out = VK_NULL_HANDLE;
		// out was nulled first, so a failed create leaves a null handle. Only successes are kept
		// for TearDown to destroy.
		VkResult r = create(&ici, nullptr, out);
		if (r == VK_SUCCESS)
			instances.push_back(*out);
		return r;
	}
	void destroy_instance(VkInstance i)
	{
		((PFN_vkDestroyInstance)L.gipa(i, "vkDestroyInstance"))(i, nullptr);
	}
	VkResult create_device(VkInstance instance, VkDevice *out, bool with_link = true)
	{
		// The physical device borrows the instance's key; the layer's vkCreateDevice uses that key
		// to find the owning instance and passes its handle to the next vkGetInstanceProcAddr.
		VkPhysicalDevice physical = next.new_handle<VkPhysicalDevice>(reinterpret_cast<handle *>(instance)->key);
		VkLayerDeviceLink link = {};
		link.pfnNextGetInstanceProcAddr = fake_gipa;
		link.pfnNextGetDeviceProcAddr = fake_gdpa;
		VkLayerDeviceCreateInfo chain = {};
		chain.sType = VK_STRUCTURE_TYPE_LOADER_DEVICE_CREATE_INFO;
		chain.function = VK_LAYER_LINK_INFO;
		chain.u.pLayerInfo = &link;
		VkDeviceCreateInfo dci = {VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
		dci.pNext = with_link ? &chain : nullptr;
		auto create = (PFN_vkCreateDevice)L.gipa(instance, "vkCreateDevice");
		*out = VK_NULL_HANDLE;
		VkResult r = create(physical, &dci, nullptr, out);
		if (r == VK_SUCCESS)
			devices.push_back(*out);
		return r;
	}
	void destroy_device(VkDevice d)
	{
		((PFN_vkDestroyDevice)L.gdpa(d, "vkDestroyDevice"))(d, nullptr);
	}
	// EXPECT rather than ASSERT because this helper returns a value; a failure is recorded and the
	// test goes on.
	VkDevice one_device()
	{
		VkInstance i;
		EXPECT_EQ(create_instance(&i), VK_SUCCESS);
		VkDevice d;
		EXPECT_EQ(create_device(i, &d), VK_SUCCESS);
		return d;
	}
	// Always family 0, so the fake hands out one queue per index and equal indices give the same
	// queue.
	VkQueue get_queue(VkDevice d, uint32_t index)
	{
		VkQueue q = VK_NULL_HANDLE;
		((PFN_vkGetDeviceQueue)L.gdpa(d, "vkGetDeviceQueue"))(d, 0, index, &q);
		return q;
	}
};

// Every queue command of the layer, called as an application would.
struct queue_command
{
	const char *name;
	// Casts the generic pointer from vkGetDeviceProcAddr to the command's own type and calls it
	// with zero counts and null infos, which the fakes ignore.
	std::function<void(PFN_vkVoidFunction, VkQueue)> call;
};

const std::vector<queue_command> &
queue_commands()
{
	// Row 0 must stay vkQueueSubmit: second_call_overlaps and several tests use
	// queue_commands()[0] as the submit made by the second thread.
	static const std::vector<queue_command> rows = {
	    {"vkQueueSubmit", [](PFN_vkVoidFunction f, VkQueue q) { ((PFN_vkQueueSubmit)f)(q, 0, nullptr, VK_NULL_HANDLE); }},
	    {"vkQueueSubmit2",
	     [](PFN_vkVoidFunction f, VkQueue q) { ((PFN_vkQueueSubmit2)f)(q, 0, nullptr, VK_NULL_HANDLE); }},
	    {"vkQueueSubmit2KHR",
	     [](PFN_vkVoidFunction f, VkQueue q) { ((PFN_vkQueueSubmit2KHR)f)(q, 0, nullptr, VK_NULL_HANDLE); }},
	    {"vkQueuePresentKHR", [](PFN_vkVoidFunction f, VkQueue q) { ((PFN_vkQueuePresentKHR)f)(q, nullptr); }},
	    {"vkQueueWaitIdle", [](PFN_vkVoidFunction f, VkQueue q) { ((PFN_vkQueueWaitIdle)f)(q); }},
	    {"vkQueueBindSparse",
	     [](PFN_vkVoidFunction f, VkQueue q) { ((PFN_vkQueueBindSparse)f)(q, 0, nullptr, VK_NULL_HANDLE); }},
	    {"vkQueueBeginDebugUtilsLabelEXT",
	     [](PFN_vkVoidFunction f, VkQueue q) { ((PFN_vkQueueBeginDebugUtilsLabelEXT)f)(q, nullptr); }},
	    {"vkQueueEndDebugUtilsLabelEXT",
	     [](PFN_vkVoidFunction f, VkQueue q) { ((PFN_vkQueueEndDebugUtilsLabelEXT)f)(q); }},
	    {"vkQueueInsertDebugUtilsLabelEXT",
	     [](PFN_vkVoidFunction f, VkQueue q) { ((PFN_vkQueueInsertDebugUtilsLabelEXT)f)(q, nullptr); }},
	};
	return rows;
}

bool
wait_until(const std::function<bool()> &done, std::chrono::milliseconds limit)
{
	auto end = std::chrono::steady_clock::now() + limit;
	// done is checked before the clock, so a condition already true returns at once; otherwise it
	// polls every 2 ms until the limit passes.
	while (!done()) {
		if (std::chrono::steady_clock::now() > end)
			return false;
		std::this_thread::sleep_for(2ms);
	}
	return true;
}

// Thread A enters `held` on queue a and is kept inside the next layer; thread
// B then submits on queue b. Returns whether B got inside while A was still
// there. Both threads are joined before returning.
bool
second_call_overlaps(fake_next &next, const layer &L, VkDevice device, const queue_command &held, VkQueue a,
                     VkQueue b)
{
	// The event may still be set by the previous round, and a set manual-reset event would let the
	// held call through at once.
	ResetEvent(next.release);
	{
		std::lock_guard<std::mutex> g(next.m);
		next.hold = true;
		// Zeroing entered makes the counts below relative to this round: 1 means A is inside, 2
		// means B arrived too.
		next.entered = 0;
	}
	PFN_vkVoidFunction held_fn = L.gdpa(device, held.name);
	PFN_vkVoidFunction submit_fn = L.gdpa(device, "vkQueueSubmit");
	EXPECT_NE(held_fn, nullptr) << held.name;
	EXPECT_NE(submit_fn, nullptr);
	// Without both functions there are no threads to run. The EXPECTs above have already failed
	// the test, so the false returned here carries no verdict.
	if (held_fn == nullptr || submit_fn == nullptr)
		return false;

	std::thread ta([&] { held.call(held_fn, a); });
	// Thread B must not start until A is inside the next layer, where it holds the queue's lock;
	// otherwise B could enter first and be the one held.
	bool a_inside = wait_until([&] { return next.entered_now() == 1; }, 5000ms);
	EXPECT_TRUE(a_inside) << held.name << ": the first call never reached the next layer";
	std::thread tb([&] { queue_commands()[0].call(submit_fn, b); });
	// Long enough for an unlocked call to arrive many times over.
	bool overlapped = wait_until([&] { return next.entered_now() == 2; }, 400ms);
	SetEvent(next.release);
	ta.join();
	tb.join();
	// After release, B must come through even on a locked queue; a count below 2 means B's call
	// was lost, not just delayed.
	EXPECT_EQ(next.entered_now(), 2) << held.name << ": the second call never arrived";
	return overlapped;
}

TEST(QueueLockNegotiation, AcceptsInterfaceTwoAndAboveAndAnswersTwo)
{
	const layer &L = the_layer();
	ASSERT_NE(L.negotiate, nullptr);
	struct row
	{
		const char *label;
		VkNegotiateLayerStructType type;
		uint32_t offered;
		VkResult result;
	};
	const row rows[] = {
	    {"loader version 1", LAYER_NEGOTIATE_INTERFACE_STRUCT, 1, VK_ERROR_INITIALIZATION_FAILED},
	    {"loader version 2", LAYER_NEGOTIATE_INTERFACE_STRUCT, 2, VK_SUCCESS},
	    {"loader version 3", LAYER_NEGOTIATE_INTERFACE_STRUCT, 3, VK_SUCCESS},
	    {"foreign record", LAYER_NEGOTIATE_UNINTIALIZED, 2, VK_ERROR_INITIALIZATION_FAILED},
	};
	for (const row &r : rows) {
		VkNegotiateLayerInterface rec = {};
		rec.sType = r.type;
		rec.loaderLayerInterfaceVersion = r.offered;
		// Set to a non-null value so the check below shows that an accepted negotiation clears it.
		rec.pfnGetPhysicalDeviceProcAddr = (PFN_GetPhysicalDeviceProcAddr)fake_gipa;
		EXPECT_EQ(L.negotiate(&rec), r.result) << r.label;
		if (r.result == VK_SUCCESS) {
			EXPECT_EQ(rec.loaderLayerInterfaceVersion, 2u) << r.label;
			EXPECT_EQ(rec.pfnGetInstanceProcAddr, L.gipa) << r.label;
			EXPECT_EQ(rec.pfnGetDeviceProcAddr, L.gdpa) << r.label;
			EXPECT_EQ(rec.pfnGetPhysicalDeviceProcAddr, nullptr) << r.label;
		} else {
			// A refused negotiation must leave the loader's record untouched, so the offered
			// version is still there.
			EXPECT_EQ(rec.loaderLayerInterfaceVersion, r.offered) << r.label << ": refused but written";
		}
	}
	EXPECT_EQ(L.negotiate(nullptr), VK_ERROR_INITIALIZATION_FAILED);
}

TEST_F(QueueLock, MarkerAndOptionalCommandsResolveByDeviceAndInstance)
{
	// The device's next layer then lacks vkQueueSubmit2, so the layer must hide that name when
	// asked with this device.
	next.has_submit2 = false;
	VkDevice d = one_device();
	VkInstance i = instances.back();

	auto marker = (PFN_vkGetQueueLockMarkerHVN)L.gdpa(d, HVN_QUEUE_LOCK_MARKER_NAME);
	ASSERT_NE(marker, nullptr);
	EXPECT_EQ(marker(), 1u);
	// The layer resolves names through its own tables before looking up any instance, so the
	// marker is served with and without an instance, as the same function.
	EXPECT_EQ((PFN_vkVoidFunction)marker, L.gipa(VK_NULL_HANDLE, HVN_QUEUE_LOCK_MARKER_NAME));
	EXPECT_EQ((PFN_vkVoidFunction)marker, L.gipa(i, HVN_QUEUE_LOCK_MARKER_NAME));

	struct row
	{
		const char *label;
		const char *name;
		bool by_device;
		bool expect_layer; // the layer's own function
		bool expect_null;
	};
	// By device, a wrapped name depends on the next layer having it. By instance, every wrapped
	// name is served and the layer's own is returned. Unwrapped names are passed to the next
	// layer's lookup.
	const row rows[] = {
	    {"submit2 the driver lacks, by device", "vkQueueSubmit2", true, false, true},
	    {"submit2 without a device, by instance", "vkQueueSubmit2", false, true, false},
	    {"submit2KHR the driver has, by device", "vkQueueSubmit2KHR", true, true, false},
	    {"submit, by device", "vkQueueSubmit", true, true, false},
	    {"other device command, by device", "vkCreateBuffer", true, false, false},
	    {"own device proc, by instance", "vkGetDeviceProcAddr", false, true, false},
	    {"other instance command, by instance", "vkEnumeratePhysicalDevices", false, false, false},
	    {"unknown name, by device", "vkNoSuchCommand", true, false, true},
	};
	for (const row &r : rows) {
		PFN_vkVoidFunction f = r.by_device ? L.gdpa(d, r.name) : L.gipa(i, r.name);
		if (r.expect_null) {
			EXPECT_EQ(f, nullptr) << r.label;
			continue;
		}
		ASSERT_NE(f, nullptr) << r.label;
		// Asking the fake directly gives the pointer an unwrapped lookup must equal; for a wrapped
		// name the layer's pointer must differ from it.
		PFN_vkVoidFunction from_next = r.by_device ? fake_gdpa(d, r.name) : fake_gipa(i, r.name);
		if (r.expect_layer) {
			EXPECT_NE(f, from_next) << r.label << ": handed the next layer's function past the lock";
		} else {
			EXPECT_EQ(f, from_next) << r.label;
		}
	}
	// A name with no instance goes nowhere.
	EXPECT_EQ(L.gipa(VK_NULL_HANDLE, "vkEnumeratePhysicalDevices"), nullptr);
}

TEST_F(QueueLock, EveryQueueCommandHoldsTheQueueAgainstASubmitOnTheSameQueue)
{
	VkDevice d = one_device();
	VkQueue q = get_queue(d, 0);
	ASSERT_NE(q, nullptr);
	for (const queue_command &c : queue_commands()) {
		// Each command is held on q while a submit on q tries to enter, so every wrapper, labels
		// and wait included, must take the queue's lock.
		EXPECT_FALSE(second_call_overlaps(next, L, d, c, q, q)) << c.name << " let a submit on its queue in";
		EXPECT_GE(next.count(c.name), 1) << c.name << " never reached the next layer";
	}
	// Across all nine rounds no two calls were ever inside together.
	EXPECT_EQ(next.most_inside, 1);
}

TEST_F(QueueLock, TwoQueuesOfOneDeviceRunSideBySide)
{
	VkDevice d = one_device();
	VkQueue a = get_queue(d, 0);
	VkQueue b = get_queue(d, 1);
	// Indices 0 and 1 are distinct fake queues, so the layer gives each its own slot and lock.
	ASSERT_NE(a, b);
	EXPECT_TRUE(second_call_overlaps(next, L, d, queue_commands()[0], a, b));
	// 2 proves both threads were inside the next layer at once, not merely that neither blocked.
	EXPECT_EQ(next.most_inside, 2);
}

TEST_F(QueueLock, QueuesTheLayerNeverHandedOutOrBeyondSixteenAreLocked)
{
	VkDevice d = one_device();
	// A queue of the device the application got without the layer's
	// vkGetDeviceQueue (same dispatch key as the device).
	VkQueue unfetched = next.new_handle<VkQueue>(reinterpret_cast<handle *>(d)->key);
	// The first use of a queue the layer never handed out still takes a slot, so it is locked like
	// any other queue.
	EXPECT_FALSE(second_call_overlaps(next, L, d, queue_commands()[0], unfetched, unfetched)) << "unfetched queue";

	std::vector<VkQueue> qs;
	for (uint32_t i = 0; i < 20; i++)
		qs.push_back(get_queue(d, 10 + i));
	// The unfetched queue holds the first slot, so queues 10 to 24 fill the other 15 of the first
	// chunk. qs[15] lands in slot 0 of a second chunk, qs[16] in its slot 1, and qs[19] in its
	// slot 4.
	for (size_t i : {size_t(15), size_t(16), size_t(19)}) {
		EXPECT_FALSE(second_call_overlaps(next, L, d, queue_commands()[0], qs[i], qs[i]))
		    << "queue " << i + 1 << " of the device";
	}
	// And through vkGetDeviceQueue2.
	VkDeviceQueueInfo2 info = {VK_STRUCTURE_TYPE_DEVICE_QUEUE_INFO_2};
	// queueFamilyIndex stays 0 from the zeroed struct, so the fake hands out a new queue under
	// index 99.
	info.queueIndex = 99;
	VkQueue q2 = VK_NULL_HANDLE;
	((PFN_vkGetDeviceQueue2)L.gdpa(d, "vkGetDeviceQueue2"))(d, &info, &q2);
	ASSERT_NE(q2, nullptr);
	EXPECT_FALSE(second_call_overlaps(next, L, d, queue_commands()[0], q2, q2)) << "queue from vkGetDeviceQueue2";
}

TEST_F(QueueLock, NinthInstanceAndDeviceAreServedAndDestroyed)
{
	VkInstance last_instance = VK_NULL_HANDLE;
	// The layer's tables start with eight entries, so nine live instances and nine devices at once
	// exceed that first size.
	for (int n = 0; n < 9; n++)
		ASSERT_EQ(create_instance(&last_instance), VK_SUCCESS) << "instance " << n + 1;
	EXPECT_NE(L.gipa(last_instance, "vkEnumeratePhysicalDevices"), nullptr) << "ninth instance not served";

	VkDevice last_device = VK_NULL_HANDLE;
	for (int n = 0; n < 9; n++)
		ASSERT_EQ(create_device(instances[n], &last_device), VK_SUCCESS) << "device " << n + 1;
	// A lookup through the ninth device still finds the layer's marker, so that device is known to
	// the layer.
	EXPECT_NE(L.gdpa(last_device, HVN_QUEUE_LOCK_MARKER_NAME), nullptr);
	VkQueue q = get_queue(last_device, 0);
	ASSERT_NE(q, nullptr);
	auto submit = (PFN_vkQueueSubmit)L.gdpa(last_device, "vkQueueSubmit");
	EXPECT_EQ(submit(q, 0, nullptr, VK_NULL_HANDLE), VK_SUCCESS) << "ninth device's queue lost";
	EXPECT_FALSE(second_call_overlaps(next, L, last_device, queue_commands()[0], q, q));

	for (VkDevice dv : devices)
		destroy_device(dv);
	devices.clear();
	// Every destroy was forwarded once; the vectors were cleared above so that TearDown does not
	// destroy them a second time.
	EXPECT_EQ(next.count("vkDestroyDevice"), 9);
	for (VkInstance i : instances)
		destroy_instance(i);
	instances.clear();
	EXPECT_EQ(next.count("vkDestroyInstance"), 9);

	// A destroyed device is forgotten: its name look-ups no longer reach the
	// next layer, and its queues are not served.
	EXPECT_EQ(L.gdpa(last_device, "vkCreateBuffer"), nullptr);
	// The submit pointer is the layer's own static function and stays valid, but no device record
	// now has q's key, so the wrapper reports the device lost.
	EXPECT_EQ(submit(q, 0, nullptr, VK_NULL_HANDLE), VK_ERROR_DEVICE_LOST);
}

TEST_F(QueueLock, ReusedDeviceEntryStartsWithItsOwnQueues)
{
	VkDevice first = one_device();
	VkQueue old_queue = get_queue(first, 0);
	// The layer clears the record, and the next device creation takes that same record before it
	// allocates another.
	destroy_device(first);
	devices.clear();
	VkDevice second;
	ASSERT_EQ(create_device(instances.back(), &second), VK_SUCCESS);
	VkQueue q = get_queue(second, 0);
	EXPECT_FALSE(second_call_overlaps(next, L, second, queue_commands()[0], q, q));
	auto submit = (PFN_vkQueueSubmit)L.gdpa(second, "vkQueueSubmit");
	// The reused record was emptied, so a queue carrying the destroyed device's key belongs to no
	// device and is refused.
	EXPECT_EQ(submit(old_queue, 0, nullptr, VK_NULL_HANDLE), VK_ERROR_DEVICE_LOST) << "old device's queue served";
}

TEST_F(QueueLock, CreationFailuresRecordNothing)
{
	struct row
	{
		const char *label;
		bool with_link;
		VkResult next_result;
		VkResult expect;
	};
	const row rows[] = {
	    {"no loader link", false, VK_SUCCESS, VK_ERROR_INITIALIZATION_FAILED},
	    {"next layer fails", true, VK_ERROR_OUT_OF_DEVICE_MEMORY, VK_ERROR_OUT_OF_DEVICE_MEMORY},
	};
	VkInstance good;
	ASSERT_EQ(create_instance(&good), VK_SUCCESS);
	for (const row &r : rows) {
		// Both fake creates read this flag; it is reset after each row so the next row starts from
		// success.
		next.create_result = r.next_result;
		VkInstance i = VK_NULL_HANDLE;
		EXPECT_EQ(create_instance(&i, r.with_link), r.expect) << r.label << " (instance)";
		VkDevice d = VK_NULL_HANDLE;
		EXPECT_EQ(create_device(good, &d, r.with_link), r.expect) << r.label << " (device)";
		next.create_result = VK_SUCCESS;
	}
	// Nothing left behind: destroying what failed reaches nobody.
	EXPECT_EQ(next.count("vkDestroyInstance"), 0);
	// Only the good instance is in instances, and TearDown runs after these checks, so any count
	// here would come from a failed creation.
	EXPECT_EQ(next.count("vkDestroyDevice"), 0);
}

} // namespace

namespace {

// The manifest beside the DLL is what the loader reads: the layer's name as
// the runtime enables it, and a library path with a directory separator (the
// command-line tool's self-test rejects a bare file name) that resolves to
// the built DLL.
TEST(QueueLockManifest, NamesTheLayerAndALibraryPathBesideIt)
{
	wchar_t exe[MAX_PATH];
	DWORD n = GetModuleFileNameW(nullptr, exe, MAX_PATH);
	ASSERT_GT(n, 0u);
	std::wstring dir(exe, n);
	// Keeps everything up to and including the last separator, so the file names appended below
	// land in the executable's directory.
	dir.resize(dir.find_last_of(L"\\/") + 1);

	FILE *f = _wfopen((dir + L"VkLayer_HVN_queue_lock.json").c_str(), L"rb");
	ASSERT_NE(f, nullptr) << "VkLayer_HVN_queue_lock.json beside the tests";
	std::string text;
	char buf[512];
	size_t got;
	// The file is read whole in 512-byte pieces; rb keeps the bytes as they are.
	while ((got = fread(buf, 1, sizeof(buf), f)) > 0)
		text.append(buf, got);
	fclose(f);

	// A small scan, not a JSON parser. It finds the quoted key, then the first quote after the
	// colon that follows it, and returns the text up to the next quote. A missing key gives an
	// empty string.
	auto value_of = [&](const char *key) {
		size_t k = text.find(std::string("\"") + key + "\"");
		if (k == std::string::npos)
			return std::string();
		size_t open = text.find('"', text.find(':', k) + 1);
		size_t close = text.find('"', open + 1);
		return text.substr(open + 1, close - open - 1);
	};
	EXPECT_EQ(value_of("name"), HVN_QUEUE_LOCK_LAYER_NAME);
	std::string path = value_of("library_path");
	// JSON escapes the backslash: undo it for the file-system check.
	std::string plain;
	// A backslash is dropped and the character after it kept, so the JSON text a\\b becomes a\b; a
	// lone backslash at the end is kept.
	for (size_t i = 0; i < path.size(); i++) {
		if (path[i] == '\\' && i + 1 < path.size())
			i++;
		plain += path[i];
	}
	EXPECT_NE(plain.find_first_of("\\/"), std::string::npos) << "library_path without a separator: " << plain;
	std::wstring full = dir + std::wstring(plain.begin(), plain.end());
	// GetFileAttributesW returns INVALID_FILE_ATTRIBUTES when nothing exists at the path, so this
	// checks that the manifest's path, taken from the test directory, reaches a real file.
	EXPECT_NE(GetFileAttributesW(full.c_str()), INVALID_FILE_ATTRIBUTES) << plain << " does not resolve to the DLL";
}

} // namespace
