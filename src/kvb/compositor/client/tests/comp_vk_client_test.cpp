// The Vulkan client compositor on lavapipe over a native compositor of the
// test's own that plays the service: creation on both roads (the refusal
// without Win32 memory, the import or staging line), the pattern round trip
// into the service's ring per format and width with and without
// VK_EXT_external_memory_host, image barriers, the wait on a read-done
// semaphore (a local timeline semaphore stands in for the imported one),
// and a service that dies between frames.
#include "comp_vk_client.h"
#include "log_capture.h"
#include "vk_test_device.h"

#include "comp_client_fake_service.hpp"
#include "comp_vk_client_fixture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace client_test;

namespace {

// Extension list given to the test device only when host import is wanted.
const char *const k_host_ext[] = {"VK_EXT_external_memory_host"};

// Test device plus a way to build a client compositor over the fake service on either transport.
// Each client() call creates a new compositor, which the caller destroys.
struct vk_app
{
	vk_test_device dev;
	explicit vk_app(bool host_ext) : dev(host_ext ? k_host_ext : nullptr, host_ext ? 1u : 0u) {}

	client_vk_compositor *
	client(fake_service &svc, ipc_transport_kind transport)
	{
		vk_bundle &vk = dev.vk;
		const client_vk_device_desc d = vk_client_desc_of(vk);
		return client_vk_compositor_create_with_transport(&svc.base, transport, &d);
	}
};

// Writes the pattern into the client's image index (which the acquire
// barrier left in COLOR_ATTACHMENT_OPTIMAL) through a staging buffer.
bool
write_pattern(vk_test_device &dev, VkImage image, uint32_t width, uint32_t height, uint32_t bpp)
{
	vk_bundle &vk = dev.vk;
	// Tightly packed rows, the same layout the service-side check reads back.
	const VkDeviceSize size = (VkDeviceSize)width * height * bpp;
	VkBufferCreateInfo bi = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
	bi.size = size;
	bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
	VkBuffer buffer = VK_NULL_HANDLE;
	if (vk.vkCreateBuffer(vk.device, &bi, nullptr, &buffer) != VK_SUCCESS) {
		return false;
	}
	VkMemoryRequirements req;
	vk.vkGetBufferMemoryRequirements(vk.device, buffer, &req);
	uint32_t type = 0;
	vk_get_memory_type(&vk, req.memoryTypeBits,
	                   VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, &type);
	VkMemoryAllocateInfo ai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
	ai.allocationSize = req.size;
	ai.memoryTypeIndex = type;
	VkDeviceMemory memory = VK_NULL_HANDLE;
	vk.vkAllocateMemory(vk.device, &ai, nullptr, &memory);
	vk.vkBindBufferMemory(vk.device, buffer, memory, 0);
	uint8_t *p = nullptr;
	vk.vkMapMemory(vk.device, memory, 0, size, 0, reinterpret_cast<void **>(&p));
	// Buffer row y is copied to image row y, so the pattern's row 0 lands in the image's first
	// row.
	for (uint32_t y = 0; y < height; y++) {
		for (uint32_t x = 0; x < width; x++) {
			pattern_pixel(x, y, bpp, p + ((size_t)y * width + x) * bpp);
		}
	}
	vk.vkUnmapMemory(vk.device, memory);
	const VkImageSubresourceRange range = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
	// Moves the image from COLOR_ATTACHMENT_OPTIMAL to TRANSFER_DST for the copy, then back to
	// COLOR_ATTACHMENT_OPTIMAL. The image leaves in the layout it had on entry.
	const bool ok = dev.run([&](VkCommandBuffer cmd) {
		vk_cmd_image_barrier_gpu(&vk, cmd, image, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
		                         VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, range);
		VkBufferImageCopy region = {};
		region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
		region.imageExtent = {width, height, 1};
		vk.vkCmdCopyBufferToImage(cmd, buffer, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
		vk_cmd_image_barrier_gpu(&vk, cmd, image, VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
		                         VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, range);
	});
	vk.vkDestroyBuffer(vk.device, buffer, nullptr);
	vk.vkFreeMemory(vk.device, memory, nullptr);
	return ok;
}

TEST(VulkanClientCreation, SharedHandlesNeedWin32MemoryOnTheDevice)
{
	vk_app app(false);
	if (!app.dev.ok()) {
		GTEST_SKIP() << "no Vulkan device";
	}
	// The shared-keyed road needs VK_KHR_external_memory_win32 on the app's device; this device is
	// asserted to lack it, so refusal is the expected outcome.
	ASSERT_FALSE(vk_has_external_memory_win32(&app.dev.vk)) << "Wine offers no Win32 memory";
	fake_service svc;
	log_capture log;
	EXPECT_EQ(app.client(svc, IPC_TRANSPORT_SHARED_KEYED), nullptr);
	EXPECT_EQ(log.count_containing(
	              "IPC Vulkan client: VK_KHR_external_memory_win32 is not enabled on the app's VkDevice - the "
	              "out-of-process compositor cannot hand over swapchain images without it. Enable the extension "
	              "returned by xrGetVulkanDeviceExtensionsKHR, or run in-process (this device may not support "
	              "cross-process sharing at all)."),
	          1u);
}

TEST(VulkanClientCreation, HostMemorySaysHowFramesAreCopied)
{
	struct
	{
		bool host_ext;
		const char *line;
	} cases[] = {
	    {true, "ring slots imported with VK_EXT_external_memory_host"},
	    {false, "a staging buffer and one memcpy per frame"},
	};
	// A skip inside the loop ends the whole test, including any case not yet run.
	for (const auto &tc : cases) {
		vk_app app(tc.host_ext);
		if (!app.dev.ok()) {
			GTEST_SKIP() << "no Vulkan device";
		}
		fake_service svc;
		log_capture log;
		client_vk_compositor *c = app.client(svc, IPC_TRANSPORT_HOST_MEMORY);
		ASSERT_NE(c, nullptr);
		// host_import follows exactly whether the device was created with
		// VK_EXT_external_memory_host.
		EXPECT_EQ(c->host_import, tc.host_ext);
		// The staging line is said once per process; the import line per client.
		if (tc.host_ext) {
			EXPECT_EQ(log.count_containing(tc.line), 1u);
		}
		EXPECT_EQ(log.count_containing("server reported no workspace_sync_fence"), 1u);
		EXPECT_EQ(log.count_containing("service reported no read_done fence"), 1u);
		// Unlike the GL client, the Vulkan client passes the service's Vulkan format list through
		// unchanged.
		EXPECT_EQ(c->base.base.info.format_count, svc.base.base.info.format_count) << "Vulkan formats unchanged";
		destroy(c);
	}
}

// A Vulkan format, the DXGI format the fake service's ring uses for it, its bytes per pixel, and
// the image width.
struct round_trip_case
{
	int64_t vk_format;
	uint32_t dxgi;
	uint32_t bpp;
	uint32_t width;
};

// Acquire, barrier to the application, the pattern, release; then the
// service's end of the ring must hold it.
void
round_trip(bool host_ext, const round_trip_case &tc)
{
	vk_app app(host_ext);
	if (!app.dev.ok()) {
		// GTEST_SKIP and ASSERT here return only from this helper; the calling loop moves on to
		// the next case, which skips the same way.
		GTEST_SKIP() << "no Vulkan device";
	}
	fake_service svc;
	svc.ring_format = tc.dxgi;
	client_vk_compositor *c = app.client(svc, IPC_TRANSPORT_HOST_MEMORY);
	ASSERT_NE(c, nullptr);
	ASSERT_EQ(c->host_import, host_ext);
	kvb_swapchain_create_info ci = colour_info(tc.vk_format, tc.width);
	ci.bits |= KVB_SWAPCHAIN_USAGE_TRANSFER_DST; // the pattern goes in by a copy
	kvb_swapchain *xsc = nullptr;
	ASSERT_EQ(c->base.base.create_swapchain(&c->base.base, &ci, &xsc), KVB_SUCCESS);
	ASSERT_NE(xsc, nullptr);
	auto *sc = reinterpret_cast<client_vk_swapchain *>(xsc);
	EXPECT_EQ(xsc->image_count, svc.image_count) << "the native swapchain's count";
	// Imported slots get their own buffers from the first slot on; the staging road leaves
	// slot_buffer null.
	EXPECT_EQ(sc->slot_buffer[0] != VK_NULL_HANDLE, host_ext);
	uint32_t index = 0;
	ASSERT_EQ(xsc->acquire_image(xsc, &index), KVB_SUCCESS);
	ASSERT_EQ(xsc->wait_image(xsc, 1'000'000'000, index), KVB_SUCCESS);
	ASSERT_EQ(xsc->barrier_image(xsc, KVB_BARRIER_TO_APP, index), KVB_SUCCESS);
	ASSERT_TRUE(write_pattern(app.dev, sc->images[index], tc.width, kHeight, tc.bpp));
	// Drains the client's queue so the pattern copy has finished before the image is handed back
	// to the compositor.
	vk_queue_wait_idle_locked(&c->vk, c->pool.queue);
	ASSERT_EQ(xsc->barrier_image(xsc, KVB_BARRIER_TO_COMP, index), KVB_SUCCESS);
	ASSERT_EQ(xsc->release_image(xsc, index), KVB_SUCCESS);
	// The release reached the fake service exactly once.
	EXPECT_EQ(svc.releases, 1);
	ASSERT_EQ(c->base.base.layer_commit(&c->base.base, nullptr), KVB_SUCCESS);

	EXPECT_EQ(take_pattern_frame(svc, c->host_frame_id, tc.width, tc.bpp), "");
	kvb_swapchain_reference(&xsc, nullptr);
	destroy(c);
}

// Four Vulkan/DXGI pairs, matching the pairs of the D3D format table, each at an even width, an
// odd width and a 4K width.
const round_trip_case k_round_trips[] = {
    {37, 28, 4, 1920},  {37, 28, 4, 1921},  {37, 28, 4, 3840},  {43, 29, 4, 1920}, {43, 29, 4, 1921},
    {43, 29, 4, 3840},  {44, 87, 4, 1920},  {44, 87, 4, 1921},  {44, 87, 4, 3840}, {97, 10, 8, 1920},
    {97, 10, 8, 1921},  {97, 10, 8, 3840},
};

// Every case on the road that imports ring slots with VK_EXT_external_memory_host.
TEST(VulkanClientRoundTrip, ImportedSlots)
{
	for (const auto &tc : k_round_trips) {
		SCOPED_TRACE("format " + std::to_string(tc.vk_format) + " width " + std::to_string(tc.width));
		round_trip(true, tc);
	}
}

// The same cases through a staging buffer and a memcpy.
TEST(VulkanClientRoundTrip, StagingBuffer)
{
	for (const auto &tc : k_round_trips) {
		SCOPED_TRACE("format " + std::to_string(tc.vk_format) + " width " + std::to_string(tc.width));
		round_trip(false, tc);
	}
}

TEST(VulkanClientFrames, BarrierDirectionsOtherThanOneAndTwoAreRefused)
{
	vk_app app(true);
	if (!app.dev.ok()) {
		GTEST_SKIP() << "no Vulkan device";
	}
	fake_service svc;
	client_vk_compositor *c = app.client(svc, IPC_TRANSPORT_HOST_MEMORY);
	ASSERT_NE(c, nullptr);
	kvb_swapchain_create_info ci = colour_info(37, 64);
	kvb_swapchain *xsc = nullptr;
	ASSERT_EQ(c->base.base.create_swapchain(&c->base.base, &ci, &xsc), KVB_SUCCESS);
	struct
	{
		uint32_t direction, index;
		kvb_result want;
	} cases[] = {
	    {1, 0, KVB_SUCCESS},      {2, 0, KVB_SUCCESS},      {0, 0, KVB_ERROR_VULKAN},
	    {3, 0, KVB_ERROR_VULKAN}, {0xFFFFFFFFu, 0, KVB_ERROR_VULKAN}, {1, 3, KVB_ERROR_VULKAN},
	};
	// Directions 1 and 2 succeed with image 0. Directions 0, 3 and all-ones are refused, and image
	// 3 is refused even with a valid direction. No case may log a failed vkQueueSubmit.
	for (const auto &tc : cases) {
		log_capture log;
		EXPECT_EQ(submit_image_barrier(xsc, tc.direction, tc.index), tc.want)
		    << "direction " << tc.direction << " index " << tc.index;
		EXPECT_EQ(log.count_containing("vkQueueSubmit"), 0u);
	}
	// The two accepted barriers were submitted, so the queue must drain before the swapchain goes.
	vk_queue_wait_idle_locked(&c->vk, c->pool.queue);
	kvb_swapchain_reference(&xsc, nullptr);
	destroy(c);
}

TEST(VulkanClientFrames, AServiceThatDiedFailsReleaseAndCommitAtOnce)
{
	vk_app app(true);
	if (!app.dev.ok()) {
		GTEST_SKIP() << "no Vulkan device";
	}
	fake_service svc;
	client_vk_compositor *c = app.client(svc, IPC_TRANSPORT_HOST_MEMORY);
	ASSERT_NE(c, nullptr);
	kvb_swapchain_create_info ci = colour_info(37, 64);
	kvb_swapchain *xsc = nullptr;
	ASSERT_EQ(c->base.base.create_swapchain(&c->base.base, &ci, &xsc), KVB_SUCCESS);
	// From here on the service fails every release and commit, as a dead process would.
	svc.release_result = KVB_ERROR_IPC_FAILURE;
	svc.commit_result = KVB_ERROR_IPC_FAILURE;
	// Nobody reads the ring any more: every release still finds a slot.
	for (int frame = 0; frame < 10; frame++) {
		uint32_t index = 0;
		ASSERT_EQ(xsc->acquire_image(xsc, &index), KVB_SUCCESS);
		ASSERT_EQ(xsc->barrier_image(xsc, KVB_BARRIER_TO_APP, index), KVB_SUCCESS);
		EXPECT_EQ(xsc->release_image(xsc, index), KVB_ERROR_IPC_FAILURE);
		EXPECT_EQ(c->base.base.layer_commit(&c->base.base, nullptr), KVB_ERROR_IPC_FAILURE);
	}
	// The frame id still advances once per frame: 10 frames, 10 ring writes, although the service
	// answered none.
	EXPECT_EQ(c->host_frame_id, 10u) << "each frame still went into the ring";
	kvb_swapchain_reference(&xsc, nullptr);
	destroy(c);
}

// What a swapchain whose copy never finished leaves behind: the test keeps
// the handles, and frees them itself once the queue has drained (freeing
// them twice would be an error of the validation layer's).
struct leaked_swapchain
{
	std::vector<VkImage> images;
	std::vector<VkBuffer> buffers;
	std::vector<VkDeviceMemory> memory;
	VkFence fence = VK_NULL_HANDLE;

	explicit leaked_swapchain(const client_vk_swapchain &sc)
	{
		// Walks the full capacity rather than the image count; unused entries are null and keep()
		// drops them.
		for (uint32_t i = 0; i < KVB_MAX_SWAPCHAIN_IMAGES; i++) {
			keep(images, sc.images[i]);
			keep(memory, sc.mems[i]);
		}
		for (uint32_t i = 0; i < IPC_RING_SLOT_COUNT; i++) {
			keep(buffers, sc.slot_buffer[i]);
			keep(memory, sc.slot_memory[i]);
		}
		keep(buffers, sc.staging);
		keep(memory, sc.staging_memory);
		fence = sc.copy_fence;
	}
	template <typename T>
	static void
	keep(std::vector<T> &v, T h)
	{
		// Null handles are skipped, so free_all only destroys what the swapchain actually created.
		if (h != VK_NULL_HANDLE) {
			v.push_back(h);
		}
	}
	void
	free_all(vk_bundle &vk) const
	{
		for (VkImage i : images) {
			vk.vkDestroyImage(vk.device, i, nullptr);
		}
		for (VkBuffer b : buffers) {
			vk.vkDestroyBuffer(vk.device, b, nullptr);
		}
		for (VkDeviceMemory m : memory) {
			vk.vkFreeMemory(vk.device, m, nullptr);
		}
		// Destroying a null fence is allowed in Vulkan, so this needs no check.
		vk.vkDestroyFence(vk.device, fence, nullptr);
	}
};

// A copy into the ring that is still queued when the swapchain goes (the
// application's queue held by a wait on a timeline semaphore nobody has
// signalled yet): release gives up after its bounded wait, destroy waits
// 500 ms more and then leaks the images, buffers, memory and command pool
// with one line instead of freeing them under the copy; once the queue runs
// again the copy completes into memory that still exists.
TEST(VulkanClientFrames, DestroyLeaksWhatACopyStillQueuedUses)
{
	// Runs the scenario on both roads. A skip on either one ends the whole test.
	for (const bool host_ext : {true, false}) {
		SCOPED_TRACE(host_ext ? "imported slots" : "staging buffer");
		vk_app app(host_ext);
		if (!app.dev.ok()) {
			GTEST_SKIP() << "no Vulkan device";
		}
		fake_service svc;
		client_vk_compositor *c = app.client(svc, IPC_TRANSPORT_HOST_MEMORY);
		ASSERT_NE(c, nullptr);
		vk_bundle &vk = c->vk;
		kvb_swapchain_create_info ci = colour_info(37, 64);
		kvb_swapchain *xsc = nullptr;
		ASSERT_EQ(c->base.base.create_swapchain(&c->base.base, &ci, &xsc), KVB_SUCCESS);
		uint32_t index = 0;
		ASSERT_EQ(xsc->acquire_image(xsc, &index), KVB_SUCCESS);
		ASSERT_EQ(xsc->barrier_image(xsc, KVB_BARRIER_TO_APP, index), KVB_SUCCESS);
		ASSERT_EQ(xsc->barrier_image(xsc, KVB_BARRIER_TO_COMP, index), KVB_SUCCESS);

		// A timeline semaphore at value 0 that nothing signals. The submission below waits for
		// value 1, so the client's queue stalls and any copy queued after it cannot run.
		VkSemaphoreTypeCreateInfo type = {VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO};
		type.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
		VkSemaphoreCreateInfo sci = {VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
		sci.pNext = &type;
		VkSemaphore hold = VK_NULL_HANDLE;
		ASSERT_EQ(vk.vkCreateSemaphore(vk.device, &sci, nullptr, &hold), VK_SUCCESS);
		const uint64_t one = 1;
		VkTimelineSemaphoreSubmitInfo values = {VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO};
		values.waitSemaphoreValueCount = 1;
		values.pWaitSemaphoreValues = &one;
		const VkPipelineStageFlags stage = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
		VkSubmitInfo held = {VK_STRUCTURE_TYPE_SUBMIT_INFO};
		held.pNext = &values;
		held.waitSemaphoreCount = 1;
		held.pWaitSemaphores = &hold;
		held.pWaitDstStageMask = &stage;
		ASSERT_EQ(vk_queue_submit_locked(&vk, c->pool.queue, 1, &held, VK_NULL_HANDLE), VK_SUCCESS);

		auto *sc = reinterpret_cast<client_vk_swapchain *>(xsc);
		log_capture log;
		// Release queues the ring copy behind the held submission and then gives up after its
		// bounded wait.
		const kvb_result released = xsc->release_image(xsc, index);
		if (released == KVB_SUCCESS) {
			// This queue ran the copy past the held submission: nothing to leak.
			VkSemaphoreSignalInfo signal = {VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO};
			signal.semaphore = hold;
			signal.value = 1;
			vk.vkSignalSemaphore(vk.device, &signal);
			vk_queue_wait_idle_locked(&vk, c->pool.queue);
			vk.vkDestroySemaphore(vk.device, hold, nullptr);
			kvb_swapchain_reference(&xsc, nullptr);
			destroy(c);
			GTEST_SKIP() << "the queue does not keep submissions in order behind a wait";
		}
		EXPECT_EQ(released, KVB_TIMEOUT);
		ASSERT_TRUE(sc->copy_pending);
		// The handles are taken before the last reference goes, because destroy leaks them instead
		// of freeing them.
		const leaked_swapchain leaked(*sc);
		const VkCommandPool pool = c->pool.pool;
		// Dropping the last reference destroys the swapchain. That waits a further 500 ms, finds
		// the copy still pending, and leaks.
		kvb_swapchain_reference(&xsc, nullptr);
		EXPECT_EQ(log.count_containing("the last copy did not finish within 500 ms; its images, buffers, memory and "
		                               "command pool are leaked"),
		          1u);
		// The leak path must log no line saying the swapchain was destroyed anyway.
		EXPECT_EQ(log.count_containing("destroying anyway"), 0u);
		EXPECT_EQ(c->leaked_copies, 1u);
		// The compositor is destroyed too; the leaked command pool stays for the test to free.
		destroy(c);

		// The queue runs again: the copy finishes into what was kept.
		vk_bundle &dvk = app.dev.vk;
		VkSemaphoreSignalInfo signal = {VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO};
		signal.semaphore = hold;
		signal.value = 1;
		ASSERT_EQ(dvk.vkSignalSemaphore(dvk.device, &signal), VK_SUCCESS);
		// Once the hold is released, the copy's fence must signal within 5 s, proving the copy ran
		// into memory that still existed.
		EXPECT_EQ(dvk.vkWaitForFences(dvk.device, 1, &leaked.fence, VK_TRUE, 5'000'000'000ull), VK_SUCCESS);
		vk_queue_wait_idle_locked(&dvk, dvk.main_queue);
		leaked.free_all(dvk);
		dvk.vkDestroyCommandPool(dvk.device, pool, nullptr);
		dvk.vkDestroySemaphore(dvk.device, hold, nullptr);
		// Counted over the whole sequence, compositor destroy included: exactly one line mentions
		// the leak.
		EXPECT_EQ(log.count_containing("leaked"), 1u) << "one line for the leak";
	}
}

/*
 * The wait on the service's read of the previous commit.
 */

struct read_done_fixture
{
	// Without the host-memory extension, so frames take the staging road.
	vk_app app{false};
	fake_service svc;
	client_vk_compositor *c = nullptr;
	kvb_swapchain *xsc = nullptr;
	VkSemaphore local = VK_NULL_HANDLE;

	bool
	set_up()
	{
		if (!app.dev.ok()) {
			return false;
		}
		svc.ring_format = 0;
		c = app.client(svc, IPC_TRANSPORT_HOST_MEMORY);
		if (c == nullptr) {
			return false;
		}
		kvb_swapchain_create_info ci = colour_info(37, 64);
		if (c->base.base.create_swapchain(&c->base.base, &ci, &xsc) != KVB_SUCCESS) {
			return false;
		}
		VkSemaphoreTypeCreateInfo type = {VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO};
		type.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
		VkSemaphoreCreateInfo sci = {VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
		sci.pNext = &type;
		vk_bundle &vk = c->vk;
		if (vk.vkCreateSemaphore(vk.device, &sci, nullptr, &local) != VK_SUCCESS) {
			return false;
		}
		// The client now waits on this local timeline semaphore as though the service had
		// signalled it after reading.
		c->read_done_semaphore = local; // the client destroys it
		return true;
	}
	// Drops the swapchain before destroying its compositor.
	~read_done_fixture()
	{
		kvb_swapchain_reference(&xsc, nullptr);
		destroy(c);
	}
};

TEST(VulkanClientReadDone, NothingToWaitForBeforeTheFirstCommit)
{
	read_done_fixture f;
	if (!f.set_up()) {
		GTEST_SKIP() << "no Vulkan device with timeline semaphores";
	}
	// Commit value 0 means nothing has been committed yet, so even a zero timeout succeeds without
	// touching the semaphore.
	f.c->workspace_sync_value = 0;
	log_capture log;
	EXPECT_EQ(f.xsc->wait_image(f.xsc, 0, 0), KVB_SUCCESS);
	EXPECT_EQ(log.count_containing("wait_image timed out"), 0u);
}

TEST(VulkanClientReadDone, ATimeoutOfZeroFailsSilently)
{
	read_done_fixture f;
	if (!f.set_up()) {
		GTEST_SKIP() << "no Vulkan device with timeline semaphores";
	}
	// The semaphore is still at 0, so a wait for value 1 with zero timeout returns KVB_TIMEOUT and
	// logs nothing.
	f.c->workspace_sync_value = 1;
	log_capture log;
	EXPECT_EQ(f.xsc->wait_image(f.xsc, 0, 0), KVB_TIMEOUT);
	EXPECT_EQ(log.count_containing("wait_image timed out"), 0u);
}

TEST(VulkanClientReadDone, TimeoutsWarnAtMostOnceASecond)
{
	read_done_fixture f;
	if (!f.set_up()) {
		GTEST_SKIP() << "no Vulkan device with timeline semaphores";
	}
	f.c->workspace_sync_value = 1;
	log_capture log;
	// Three 1 ms timeouts in quick succession produce only one warning, because the warning is
	// rate-limited to once a second.
	for (int i = 0; i < 3; i++) {
		EXPECT_EQ(f.xsc->wait_image(f.xsc, 1'000'000, 0), KVB_TIMEOUT);
	}
	EXPECT_EQ(log.count_containing("#1215: wait_image timed out waiting for the service's read of commit value 1"),
	          1u);
	// Once the service read it, the wait passes on to the native swapchain.
	VkSemaphoreSignalInfo signal = {VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO};
	signal.semaphore = f.local;
	signal.value = 1;
	// Signalling value 1 stands for the service finishing its read of commit 1.
	ASSERT_EQ(f.c->vk.vkSignalSemaphore(f.c->vk.device, &signal), VK_SUCCESS);
	EXPECT_EQ(f.xsc->wait_image(f.xsc, 1'000'000, 0), KVB_SUCCESS);
}

} // namespace
