// The compositor base's Vulkan swapchain on lavapipe: release-order FIFO,
// use counts and their waits, deferred destruction; and the base's own
// slots.
#include "comp_base.h"
#include "vk_test_device.h"

#include "os_time.h"

#include "log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <climits>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// An 8×8 RGBA8 colour-and-sampled image with one sample and one mip. Face and array counts are
// parameters so cube and array swapchains can reuse it.
kvb_swapchain_create_info
colour_info(uint32_t face_count = 1, uint32_t array_size = 1)
{
	kvb_swapchain_create_info info{};
	info.bits = KVB_SWAPCHAIN_USAGE_COLOR | KVB_SWAPCHAIN_USAGE_SAMPLED;
	info.format = VK_FORMAT_R8G8B8A8_UNORM;
	info.sample_count = 1;
	info.width = 8;
	info.height = 8;
	info.face_count = face_count;
	info.array_size = array_size;
	info.mip_count = 1;
	return info;
}

// Runs on a real Vulkan device. SetUp initialises the garbage list before the shared state.
// TearDown first collects queued swapchains while the shared state still exists, then destroys
// that state, and only then finishes the garbage list.
struct swapchain_fixture : ::testing::Test
{
	vk_test_device dev;
	comp_swapchain_shared cscs{};

	void
	SetUp() override
	{
		ASSERT_TRUE(dev.ok());
		ASSERT_EQ(comp_swapchain_shared_init_garbage(&cscs), 0);
		ASSERT_EQ(comp_swapchain_shared_init(&cscs, &dev.vk), KVB_SUCCESS);
	}

	void
	TearDown() override
	{
		comp_swapchain_shared_garbage_collect(&cscs);
		comp_swapchain_shared_destroy(&cscs, &dev.vk);
		comp_swapchain_shared_fini_garbage(&cscs);
	}

	// Passes the image count the way a compositor's properties would, with the sampled extra bit.
	// It uses EXPECT, so on failure it returns null and callers assert on that.
	kvb_swapchain *
	make(uint32_t images, kvb_swapchain_create_info info = colour_info())
	{
		kvb_swapchain_create_properties props{images, KVB_SWAPCHAIN_USAGE_SAMPLED};
		kvb_swapchain *xsc = nullptr;
		EXPECT_EQ(comp_swapchain_create(&dev.vk, &cscs, &info, &props, &xsc), KVB_SUCCESS);
		return xsc;
	}
};

} // namespace

// A new swapchain hands out 0, 1, 2 in order and then reports no image. After releasing 2 and then
// 0, acquires return 2 and then 0, following release order rather than index order.
TEST_F(swapchain_fixture, AcquireFollowsReleaseOrder)
{
	kvb_swapchain *xsc = make(3);
	ASSERT_NE(xsc, nullptr);
	EXPECT_EQ(xsc->reference, 1u);
	EXPECT_EQ(xsc->image_count, 3u);
	EXPECT_EQ(xsc->barrier_image, nullptr);

	// The 99 sentinel makes sure the acquire writes the index.
	uint32_t index = 99;
	for (uint32_t want = 0; want < 3; want++) {
		ASSERT_EQ(kvb_swapchain_acquire_image(xsc, &index), KVB_SUCCESS);
		EXPECT_EQ(index, want);
	}
	EXPECT_EQ(kvb_swapchain_acquire_image(xsc, &index), KVB_ERROR_NO_IMAGE_AVAILABLE);
	ASSERT_EQ(kvb_swapchain_release_image(xsc, 2), KVB_SUCCESS);
	ASSERT_EQ(kvb_swapchain_release_image(xsc, 0), KVB_SUCCESS);
	EXPECT_EQ(kvb_swapchain_acquire_image(xsc, &index), KVB_SUCCESS);
	EXPECT_EQ(index, 2u);
	EXPECT_EQ(kvb_swapchain_acquire_image(xsc, &index), KVB_SUCCESS);
	EXPECT_EQ(index, 0u);

	// The FIFO holds 15 at most: the 16th release is refused and the
	// contents stay as they were.
	for (uint32_t i = 0; i < 15; i++) {
		// Fifteen releases cycling through 0, 1, 2 fill the FIFO exactly.
		ASSERT_EQ(kvb_swapchain_release_image(xsc, i % 3), KVB_SUCCESS) << i;
	}
	EXPECT_EQ(kvb_swapchain_release_image(xsc, 1), KVB_ERROR_NO_IMAGE_AVAILABLE);
	// The refused 16th release left the contents intact: they come back as the same 0, 1, 2 cycle,
	// and then the FIFO is empty.
	for (uint32_t i = 0; i < 15; i++) {
		ASSERT_EQ(kvb_swapchain_acquire_image(xsc, &index), KVB_SUCCESS);
		EXPECT_EQ(index, i % 3);
	}
	EXPECT_EQ(kvb_swapchain_acquire_image(xsc, &index), KVB_ERROR_NO_IMAGE_AVAILABLE);
	// Dropping the only reference queues the swapchain for the collection in TearDown.
	kvb_swapchain_reference(&xsc, nullptr);
}

// Each case adds uses to image 1 and waits on it. With no uses the wait returns at once. With uses
// and a 20 ms limit it times out. If another thread drops the uses in time, the wait succeeds. The
// INT64_MAX case checks that the largest limit still ends in success once the uses are dropped.
TEST_F(swapchain_fixture, WaitImageByUseCount)
{
	kvb_swapchain *xsc = make(2);
	ASSERT_NE(xsc, nullptr);
	struct
	{
		const char *label;
		int uses;              // inc_image_use calls before the wait
		int64_t timeout_ns;    // the wait's limit
		int64_t release_after; // ms until another thread drops every use; -1 never
		kvb_result expected;
	} cases[] = {
	    {"unused: at once", 0, 0, -1, KVB_SUCCESS},
	    {"used, short limit: timeout", 1, 20 * 1000 * 1000, -1, KVB_TIMEOUT},
	    {"used twice, released in time", 2, 5LL * 1000 * 1000 * 1000, 30, KVB_SUCCESS},
	    {"largest limit saturates, released", 1, INT64_MAX, 30, KVB_SUCCESS},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		for (int i = 0; i < c.uses; i++) {
			kvb_swapchain_inc_image_use(xsc, 1);
		}
		// A releaser thread is started only when release_after is set. Otherwise the main thread
		// drops the uses after the wait, so the next case starts from zero.
		std::thread releaser;
		if (c.release_after >= 0) {
			releaser = std::thread([&] {
				std::this_thread::sleep_for(std::chrono::milliseconds(c.release_after));
				for (int i = 0; i < c.uses; i++) {
					kvb_swapchain_dec_image_use(xsc, 1);
				}
			});
		}
		const int64_t start = os_monotonic_get_ns();
		EXPECT_EQ(kvb_swapchain_wait_image(xsc, c.timeout_ns, 1), c.expected);
		const int64_t took = os_monotonic_get_ns() - start;
		if (c.expected == KVB_TIMEOUT) {
			// A timed-out wait must have lasted at least its limit.
			EXPECT_GE(took, c.timeout_ns);
		}
		if (releaser.joinable()) {
			releaser.join();
		} else {
			for (int i = 0; i < c.uses; i++) {
				kvb_swapchain_dec_image_use(xsc, 1);
			}
		}
		// Every case must leave the use count at zero, or the next case would start already used.
		EXPECT_EQ(comp_swapchain(xsc)->images[1].use_count, 0);
	}
	kvb_swapchain_reference(&xsc, nullptr);
}

// The last reference only queues the swapchain; the compositor's collection
// frees it.
TEST_F(swapchain_fixture, LastReferenceDefersDestruction)
{
	kvb_swapchain *xsc = make(3);
	ASSERT_NE(xsc, nullptr);
	// A second reference raises the count to 2, so dropping the first one must not queue anything.
	kvb_swapchain *second = nullptr;
	kvb_swapchain_reference(&second, xsc);
	EXPECT_EQ(xsc->reference, 2u);
	// The internal pointer is taken first, because dropping the reference clears xsc.
	struct comp_swapchain *sc = comp_swapchain(xsc);
	kvb_swapchain_reference(&xsc, nullptr);
	EXPECT_EQ(cscs.garbage_count, 0u);
	kvb_swapchain_reference(&second, nullptr);
	ASSERT_EQ(cscs.garbage_count, 1u);
	// The last reference puts exactly this swapchain on the shared garbage list, and its image
	// handle and image views are still valid there.
	EXPECT_EQ(cscs.garbage[0], sc);
	// Still whole: nothing was destroyed yet.
	EXPECT_NE(sc->vkic.images[0].handle, VK_NULL_HANDLE);
	EXPECT_NE(sc->images[0].views_alpha[0], VK_NULL_HANDLE);
	// Only the collection frees it and empties the list.
	comp_swapchain_shared_garbage_collect(&cscs);
	EXPECT_EQ(cscs.garbage_count, 0u);
}

// A flat swapchain with array size 3 gets 3 views per image. A cube with 6 faces and array size 2
// gets 2 views, one per array layer rather than per face, each in an alpha and a no-alpha variant.
TEST_F(swapchain_fixture, ViewsPerLayerAndCubeFaces)
{
	kvb_swapchain *flat = make(2, colour_info(1, 3));
	ASSERT_NE(flat, nullptr);
	EXPECT_EQ(comp_swapchain(flat)->images[1].view_count, 3u);
	kvb_swapchain *cube = make(1, colour_info(6, 2));
	ASSERT_NE(cube, nullptr);
	const struct comp_swapchain *sc = comp_swapchain(cube);
	EXPECT_EQ(sc->images[0].view_count, 2u);
	EXPECT_NE(sc->images[0].views_alpha[1], VK_NULL_HANDLE);
	EXPECT_NE(sc->images[0].views_no_alpha[1], VK_NULL_HANDLE);
	kvb_swapchain_reference(&flat, nullptr);
	kvb_swapchain_reference(&cube, nullptr);
}

// Protected content, and a BC1 format that cannot be a colour attachment, are both refused with
// the valid-but-unsupported error and leave the output null. Only the protected case writes its
// log line, once.
TEST_F(swapchain_fixture, RefusedCreationsLeaveTheHolderAlone)
{
	log_capture log;
	struct
	{
		const char *label;
		kvb_swapchain_create_info info;
		kvb_result expected;
	} cases[] = {
	    {"protected content", colour_info(), KVB_ERROR_SWAPCHAIN_FLAG_VALID_BUT_UNSUPPORTED},
	    {"usage the format lacks", colour_info(), KVB_ERROR_SWAPCHAIN_FLAG_VALID_BUT_UNSUPPORTED},
	};
	cases[0].info.create = KVB_SWAPCHAIN_CREATE_PROTECTED_CONTENT;
	cases[1].info.format = VK_FORMAT_BC1_RGB_UNORM_BLOCK; // cannot be a colour attachment
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		kvb_swapchain_create_properties props{3, 0};
		kvb_swapchain *xsc = nullptr;
		EXPECT_EQ(comp_swapchain_create(&dev.vk, &cscs, &c.info, &props, &xsc), c.expected);
		EXPECT_EQ(xsc, nullptr);
	}
	EXPECT_EQ(log.count_containing("doesn't support creating protected content swapchains"), 1u);
}

/*
 *
 * The base's own slots.
 *
 */

namespace {

// The fakes reach the test through this record. marked_ns and marked_frame start at sentinels so
// the test can see that the mark slot was called.
struct paced_base
{
	struct comp_base cb;
	int64_t wake_up_ns = 0;
	int64_t marked_ns = -1;
	int64_t marked_frame = -2;
};

// A global is needed because the fakes receive only the compositor pointer.
paced_base *g_paced = nullptr;

// Fixed predictions (frame 17, display 1000, period 16666666) that wait_frame must pass straight
// through. The wake-up time is set per case.
kvb_result
fake_predict(kvb_compositor *, int64_t *out_frame_id, int64_t *out_wake_up_time_ns, int64_t *out_gpu_ns,
             int64_t *out_display_ns, int64_t *out_period_ns)
{
	*out_frame_id = 17;
	*out_wake_up_time_ns = g_paced->wake_up_ns;
	*out_gpu_ns = 0;
	*out_display_ns = 1000;
	*out_period_ns = 16666666;
	return KVB_SUCCESS;
}

// Records the frame and time it was called with. Only point 0 succeeds.
kvb_result
fake_mark(kvb_compositor *, int64_t frame_id, uint32_t point, int64_t when_ns)
{
	g_paced->marked_frame = frame_id;
	g_paced->marked_ns = when_ns;
	return point == 0 ? KVB_SUCCESS : KVB_ERROR_VULKAN;
}

} // namespace

namespace {

// The device's own functions, and what passed through the wrappers.
struct image_life
{
	// The device's real functions, kept so the wrappers can forward to them and the test can put
	// the table back.
	PFN_vkWaitForFences wait = nullptr;
	PFN_vkCreateImage create_image = nullptr;
	PFN_vkDestroyImage destroy_image = nullptr;
	PFN_vkAllocateMemory allocate = nullptr;
	PFN_vkFreeMemory free_memory = nullptr;
	PFN_vkCreateFence create_fence = nullptr;
	PFN_vkDestroyFence destroy_fence = nullptr;
	// Every image and allocation that succeeded is recorded. Fences are removed again when
	// destroyed, so what remains were never destroyed.
	std::vector<VkImage> images;
	std::vector<VkDeviceMemory> memories;
	std::vector<VkFence> fences; // made and not destroyed
	int destroyed_images = 0;
	int freed_memories = 0;
};
// A global is needed because the Vulkan function pointers carry no user data.
image_life g_life;

// Every fence wait times out, so the new swapchain's one-shot barrier wait never sees the
// submission finish.
VKAPI_ATTR VkResult VKAPI_CALL
never_drains(VkDevice, uint32_t, const VkFence *, VkBool32, uint64_t)
{
	return VK_TIMEOUT;
}

// A creation through the device's own function, noting what it made.
template <typename Info, typename Handle>
VkResult
noted_create(VkResult (*create)(VkDevice, const Info *, const VkAllocationCallbacks *, Handle *),
             std::vector<Handle> &made,
             VkDevice device,
             const Info *info,
             const VkAllocationCallbacks *a,
             Handle *out)
{
	// Only successful creations are recorded, so every recorded handle is real.
	VkResult r = create(device, info, a, out);
	if (r == VK_SUCCESS) {
		made.push_back(*out);
	}
	return r;
}

VKAPI_ATTR VkResult VKAPI_CALL
noted_create_image(VkDevice device, const VkImageCreateInfo *info, const VkAllocationCallbacks *a, VkImage *out)
{
	return noted_create(g_life.create_image, g_life.images, device, info, a, out);
}

VKAPI_ATTR VkResult VKAPI_CALL
noted_allocate(VkDevice device, const VkMemoryAllocateInfo *info, const VkAllocationCallbacks *a, VkDeviceMemory *out)
{
	return noted_create(g_life.allocate, g_life.memories, device, info, a, out);
}

VKAPI_ATTR VkResult VKAPI_CALL
noted_create_fence(VkDevice device, const VkFenceCreateInfo *info, const VkAllocationCallbacks *a, VkFence *out)
{
	return noted_create(g_life.create_fence, g_life.fences, device, info, a, out);
}

VKAPI_ATTR void VKAPI_CALL
noted_destroy_fence(VkDevice device, VkFence fence, const VkAllocationCallbacks *a)
{
	// Erase-remove drops every matching entry before forwarding to the real destroy.
	g_life.fences.erase(std::remove(g_life.fences.begin(), g_life.fences.end(), fence), g_life.fences.end());
	g_life.destroy_fence(device, fence, a);
}

VKAPI_ATTR void VKAPI_CALL
noted_destroy_image(VkDevice device, VkImage image, const VkAllocationCallbacks *a)
{
	g_life.destroyed_images++;
	g_life.destroy_image(device, image, a);
}

VKAPI_ATTR void VKAPI_CALL
noted_free(VkDevice device, VkDeviceMemory memory, const VkAllocationCallbacks *a)
{
	g_life.freed_memories++;
	g_life.free_memory(device, memory, a);
}

} // namespace

// The layout barrier of a new swapchain that the GPU does not finish within
// the one-shot wait is left running (its command buffer leaked): the images
// and memory it writes must stay alive with it, not be freed by the failed
// creation.
TEST_F(swapchain_fixture, ImagesOfAnUndrainedBarrierOutliveTheFailedCreation)
{
	// The swapchain code calls through dev.vk, so swapping these entries puts the wrappers on its
	// path for the whole creation.
	g_life = image_life{};
	g_life.wait = dev.vk.vkWaitForFences;
	g_life.create_image = dev.vk.vkCreateImage;
	g_life.destroy_image = dev.vk.vkDestroyImage;
	g_life.allocate = dev.vk.vkAllocateMemory;
	g_life.free_memory = dev.vk.vkFreeMemory;
	g_life.create_fence = dev.vk.vkCreateFence;
	g_life.destroy_fence = dev.vk.vkDestroyFence;
	dev.vk.vkWaitForFences = never_drains;
	dev.vk.vkCreateFence = noted_create_fence;
	dev.vk.vkDestroyFence = noted_destroy_fence;
	dev.vk.vkCreateImage = noted_create_image;
	dev.vk.vkDestroyImage = noted_destroy_image;
	dev.vk.vkAllocateMemory = noted_allocate;
	dev.vk.vkFreeMemory = noted_free;

	kvb_swapchain_create_info info = colour_info();
	kvb_swapchain_create_properties props{3, KVB_SWAPCHAIN_USAGE_SAMPLED};
	kvb_swapchain *xsc = nullptr;
	log_capture log;
	// The failed wait fails the creation with a Vulkan error and no swapchain.
	EXPECT_EQ(comp_swapchain_create(&dev.vk, &cscs, &info, &props, &xsc), KVB_ERROR_VULKAN);
	EXPECT_EQ(xsc, nullptr);

	// The real table is restored before the checks, so the cleanup below goes straight to the
	// driver and leaves the counters unchanged.
	dev.vk.vkWaitForFences = g_life.wait;
	dev.vk.vkCreateImage = g_life.create_image;
	dev.vk.vkDestroyImage = g_life.destroy_image;
	dev.vk.vkAllocateMemory = g_life.allocate;
	dev.vk.vkFreeMemory = g_life.free_memory;
	dev.vk.vkCreateFence = g_life.create_fence;
	dev.vk.vkDestroyFence = g_life.destroy_fence;

	// All three images were made, none destroyed and no memory freed. The single fence of the
	// running submission is the one left alive.
	EXPECT_EQ(g_life.images.size(), 3u);
	EXPECT_EQ(g_life.destroyed_images, 0) << "an image the GPU may still write was destroyed";
	EXPECT_EQ(g_life.freed_memories, 0) << "memory the GPU may still write was freed";
	EXPECT_EQ(log.count_containing("still in use by an undrained submission"), 1u);
	EXPECT_EQ(g_life.fences.size(), 1u) << "the fence of the submission still running is kept with it";

	// The barrier has long finished on this device: release what was kept.
	dev.vk.vkDeviceWaitIdle(dev.vk.device);
	for (VkImage image : g_life.images) {
		dev.vk.vkDestroyImage(dev.vk.device, image, nullptr);
	}
	for (VkDeviceMemory memory : g_life.memories) {
		dev.vk.vkFreeMemory(dev.vk.device, memory, nullptr);
	}
	for (VkFence fence : g_life.fences) {
		dev.vk.vkDestroyFence(dev.vk.device, fence, nullptr);
	}
}

// comp_base_init runs on zeroed memory. By default it answers 3 images with the sampled extra bit,
// and 1 image when the static bit is set. Of the layer slots checked, it fills only layer_quad.
TEST(CompBase, SwapchainPropertiesByStaticBit)
{
	auto base = std::make_unique<struct comp_base>();
	std::memset(base.get(), 0, sizeof(struct comp_base));
	ASSERT_EQ(comp_base_init(base.get()), KVB_SUCCESS);
	kvb_compositor *xc = &base->base.base;
	kvb_swapchain_create_info info = colour_info();
	kvb_swapchain_create_properties props{};
	EXPECT_EQ(xc->get_swapchain_create_properties(xc, &info, &props), KVB_SUCCESS);
	EXPECT_EQ(props.image_count, 3u);
	EXPECT_EQ(props.extra_bits, uint32_t{KVB_SWAPCHAIN_USAGE_SAMPLED});
	info.create = KVB_SWAPCHAIN_CREATE_STATIC_IMAGE;
	EXPECT_EQ(xc->get_swapchain_create_properties(xc, &info, &props), KVB_SUCCESS);
	EXPECT_EQ(props.image_count, 1u);
	// Slots the concrete compositor fills stay empty.
	EXPECT_EQ(xc->layer_window_space, nullptr);
	EXPECT_EQ(xc->layer_local_2d, nullptr);
	EXPECT_EQ(xc->layer_zone_3d, nullptr);
	EXPECT_EQ(xc->layer_passthrough, nullptr);
	EXPECT_EQ(xc->layer_commit, nullptr);
	EXPECT_NE(xc->layer_quad, nullptr);
	comp_base_fini(base.get());
}

// For each wake-up time, wait_frame passes the fake predictions through and calls the mark slot
// with frame 17 and a time between start and end. It must sleep only when the wake-up is well
// ahead. The 19 ms floor for a 20 ms wake-up leaves 1 ms of slack.
TEST(CompBase, WaitFrameSleepsOnlyForWakeUpsAMillisecondAhead)
{
	auto paced = std::make_unique<paced_base>();
	std::memset(&paced->cb, 0, sizeof(paced->cb));
	g_paced = paced.get();
	ASSERT_EQ(comp_base_init(&paced->cb), KVB_SUCCESS);
	kvb_compositor *xc = &paced->cb.base.base;
	xc->predict_frame = fake_predict;
	xc->mark_frame = fake_mark;

	struct
	{
		const char *label;
		int64_t ahead_ns; // wake-up time relative to now
		bool drop_timer;
		int64_t min_ns; // at least this long
	} cases[] = {
	    {"in the past", -5000000, false, 0},
	    {"less than 1 ms ahead", 500000, false, 0},
	    {"20 ms ahead on the timer", 20000000, false, 19000000},
	    {"20 ms ahead without a timer", 20000000, true, 19000000},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		// Clearing the timer tests the sleep taken without one. The saved timer is put back at the
		// end of each case, so comp_base_fini gets the one that init made.
		HANDLE timer = paced->cb.timer;
		if (c.drop_timer) {
			paced->cb.timer = nullptr;
		}
		const int64_t start = os_monotonic_get_ns();
		paced->wake_up_ns = start + c.ahead_ns;
		int64_t frame_id = 0, display = 0, period = 0;
		EXPECT_EQ(xc->wait_frame(xc, &frame_id, &display, &period), KVB_SUCCESS);
		const int64_t end = os_monotonic_get_ns();
		EXPECT_EQ(frame_id, 17);
		EXPECT_EQ(display, 1000);
		EXPECT_EQ(period, 16666666);
		EXPECT_EQ(paced->marked_frame, 17);
		EXPECT_GE(paced->marked_ns, start);
		EXPECT_LE(paced->marked_ns, end);
		EXPECT_GE(end - start, c.min_ns);
		paced->cb.timer = timer;
	}
	comp_base_fini(&paced->cb);
	g_paced = nullptr;
}

// Uses an empty function table. A fence record made without a VkFence waits successfully at once,
// and destroying it clears the pointer.
TEST(CompBase, FenceWithoutVkFenceAndSemaphoreWithoutTimeline)
{
	vk_bundle vk{};
	// A record without a VkFence reports success.
	kvb_compositor_fence *xcf = nullptr;
	ASSERT_EQ(comp_fence_create(&vk, VK_NULL_HANDLE, &xcf), KVB_SUCCESS);
	EXPECT_EQ(kvb_compositor_fence_wait(xcf, 0), KVB_SUCCESS);
	kvb_compositor_fence_destroy(&xcf);
	EXPECT_EQ(xcf, nullptr);
	kvb_native_handle handle = nullptr;
	kvb_compositor_semaphore *sem = nullptr;
	// No timeline feature: refused before any Vulkan call (the table is
	// empty, a call would crash).
	EXPECT_EQ(comp_semaphore_create(&vk, &handle, &sem), KVB_ERROR_VULKAN);
	EXPECT_EQ(sem, nullptr);
	EXPECT_EQ(handle, nullptr);
}
