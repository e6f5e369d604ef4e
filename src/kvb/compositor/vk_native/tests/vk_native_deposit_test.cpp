// The Vulkan compositor's deposit: its rules as tables, and what the
// compositor does when the deposit is asked for on a device that cannot share
// memory with Direct3D 11 (the test platform's Vulkan has no Win32 external
// memory): the deposit is refused with its reason and the renderer draws into
// an atlas of its own, with the same pixels on screen.
//
// This binary runs with HVN_VK_DEPOSIT=1 (read once per process).
#include "vkn_test_app.h"

#include "comp_vk_deposit.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>
#include <string>

namespace {

/*
 *
 * Rules.
 *
 */

TEST(VkDepositRules, FormatsWithAndWithoutADxgiEquivalent)
{
	struct row
	{
		VkFormat format;
		uint32_t dxgi;
	} rows[] = {
	    {VK_FORMAT_R8_UNORM, 61},
	    {VK_FORMAT_R8G8B8A8_UNORM, 28},
	    {VK_FORMAT_B8G8R8A8_UNORM, 87},
	    {VK_FORMAT_B8G8R8A8_SRGB, 0},
	    {VK_FORMAT_R8G8B8A8_SRGB, 0},
	    {VK_FORMAT_R16G16B16A16_SFLOAT, 0},
	    {VK_FORMAT_UNDEFINED, 0},
	};
	for (const row &r : rows) {
		EXPECT_EQ(comp_vk_deposit_dxgi_format(r.format), r.dxgi) << "VkFormat " << r.format;
	}
}

TEST(VkDepositRules, SynchronisationModeOrRefusal)
{
	const uint32_t importable = VK_EXTERNAL_SEMAPHORE_FEATURE_IMPORTABLE_BIT;
	const uint32_t export_only = VK_EXTERNAL_SEMAPHORE_FEATURE_EXPORTABLE_BIT;
	struct row
	{
		const char *label;
		comp_vk_deposit_sync_inputs in;
		comp_vk_deposit_sync mode;
		const char *note;    // substring, or null for no note
		const char *refusal; // substring, or null for none
	} rows[] = {
	    {"importable fence, timeline app", {true, true, importable, true, false}, COMP_VK_DEPOSIT_SYNC_TIMELINE,
	     nullptr, nullptr},
	    {"importable fence wins over the keyed mutex", {true, true, importable, true, true},
	     COMP_VK_DEPOSIT_SYNC_TIMELINE, nullptr, nullptr},
	    {"no query function counts as importable", {true, false, 0, true, false}, COMP_VK_DEPOSIT_SYNC_TIMELINE,
	     nullptr, nullptr},
	    {"importable fence, no timeline semaphores: no CPU-wait fallback", {true, true, importable, false, true},
	     COMP_VK_DEPOSIT_SYNC_REFUSED, nullptr, "has no VK_KHR_timeline_semaphore"},
	    {"not importable, keyed mutex", {true, true, export_only, true, true}, COMP_VK_DEPOSIT_SYNC_KEYED_MUTEX,
	     "cannot import a D3D12_FENCE timeline semaphore", nullptr},
	    {"no import function, keyed mutex", {false, true, importable, true, true}, COMP_VK_DEPOSIT_SYNC_KEYED_MUTEX,
	     "no vkImportSemaphoreWin32HandleKHR", nullptr},
	    {"neither", {false, false, 0, true, false}, COMP_VK_DEPOSIT_SYNC_REFUSED,
	     "no vkImportSemaphoreWin32HandleKHR", "can import neither a D3D12_FENCE timeline semaphore nor bracket"},
	    {"not importable, no keyed mutex", {true, true, 0, true, false}, COMP_VK_DEPOSIT_SYNC_REFUSED,
	     "cannot import a D3D12_FENCE", "Deposit DISABLED."},
	};
	for (const row &r : rows) {
		const comp_vk_deposit_sync_choice ch = comp_vk_deposit_choose_sync(&r.in);
		EXPECT_EQ(ch.mode, r.mode) << r.label;
		if (r.note == nullptr) {
			EXPECT_EQ(ch.note, nullptr) << r.label;
		} else {
			ASSERT_NE(ch.note, nullptr) << r.label;
			EXPECT_NE(std::strstr(ch.note, r.note), nullptr) << r.label << ": " << ch.note;
		}
		if (r.refusal == nullptr) {
			EXPECT_EQ(ch.refusal, nullptr) << r.label;
		} else {
			ASSERT_NE(ch.refusal, nullptr) << r.label;
			EXPECT_NE(std::strstr(ch.refusal, r.refusal), nullptr) << r.label << ": " << ch.refusal;
		}
	}
	// The features go with the "cannot import" note only.
	const comp_vk_deposit_sync_inputs not_importable = {true, true, export_only, true, true};
	EXPECT_TRUE(comp_vk_deposit_choose_sync(&not_importable).note_features);
	const comp_vk_deposit_sync_inputs no_import = {false, true, 0, true, true};
	EXPECT_FALSE(comp_vk_deposit_choose_sync(&no_import).note_features);
}

// One step per rendered frame; a failed submit gives its value back so the
// next signal reuses it; the counter never goes below zero.
TEST(VkDepositRules, RingAndSignalCounterSequences)
{
	uint32_t slot = 0;
	const uint32_t want_slots[] = {1, 0, 1, 0, 1};
	for (uint32_t expected : want_slots) {
		slot = comp_vk_deposit_ring_next(slot);
		EXPECT_EQ(slot, expected);
	}

	enum op
	{
		NEXT,
		RETURN
	};
	struct row
	{
		op what;
		uint64_t counter_after;
	} steps[] = {
	    {RETURN, 0}, {NEXT, 1}, {NEXT, 2}, {RETURN, 1}, {NEXT, 2}, {NEXT, 3}, {RETURN, 2}, {RETURN, 1}, {RETURN, 0},
	    {RETURN, 0},
	};
	uint64_t counter = 0;
	for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); i++) {
		counter = steps[i].what == NEXT ? comp_vk_deposit_counter_next(counter)
		                                : comp_vk_deposit_counter_return(counter);
		EXPECT_EQ(counter, steps[i].counter_after) << "step " << i;
	}
}

// The shared fence under an adversarial schedule: the Vulkan queue runs a
// submit as soon as its wait is met, the D3D context runs its queued signals
// as late as it may (a frame later). Whatever the order, the fence must only
// climb, and a Vulkan submit waiting for a D3D mark must find that D3D signal
// already run, not be released by Vulkan's own later signal.
struct fence_model
{
	struct queued
	{
		uint64_t wait;   // fence value to reach first (0: none)
		uint64_t signal; // value signalled when run
	};
	std::vector<queued> vk, d3d;
	std::set<uint64_t> d3d_run;
	uint64_t fence = 0;
	bool stepped_back = false;
	bool met_by_vulkan = false;

	void signal(uint64_t v)
	{
		if (v < fence) {
			stepped_back = true;
		}
		fence = v;
	}
	// Runs every Vulkan submit whose wait is met, in queue order.
	void run_vk()
	{
		while (!vk.empty() && fence >= vk.front().wait) {
			for (uint64_t v = 1; v <= vk.front().wait; v++) {
				if (d3d_values.count(v) != 0 && d3d_run.count(v) == 0) {
					met_by_vulkan = true;
				}
			}
			signal(vk.front().signal);
			vk.erase(vk.begin());
		}
	}
	// Runs the D3D queue up to its first blocked entry.
	void run_d3d()
	{
		while (!d3d.empty() && fence >= d3d.front().wait) {
			signal(d3d.front().signal);
			d3d_run.insert(d3d.front().signal);
			d3d.erase(d3d.begin());
			run_vk();
		}
	}
	std::set<uint64_t> d3d_values;
};

TEST(VkDepositRules, SharedFenceOnlyClimbsWhateverTheQueueOrder)
{
	enum step
	{
		VK_OK,   // a Vulkan submit that lands
		VK_FAIL, // a Vulkan submit that fails and gives its value back
		D3D_OK,  // a D3D "done reading" mark
		D3D_FAIL,
		FRAME_END, // the D3D context's queued work reaches the GPU
	};
	struct row
	{
		const char *label;
		std::vector<step> script;
	} rows[] = {
	    {"atlas and planes every frame",
	     {VK_OK, VK_OK, D3D_OK, D3D_OK, FRAME_END, VK_OK, VK_OK, D3D_OK, D3D_OK, FRAME_END, VK_OK, VK_OK, D3D_OK,
	      D3D_OK, FRAME_END, VK_OK, D3D_OK, FRAME_END}},
	    {"window-space submit between the marks", {VK_OK, D3D_OK, VK_OK, D3D_OK, VK_OK, FRAME_END, VK_OK, FRAME_END}},
	    {"failed submits on both sides",
	     {VK_OK, D3D_OK, VK_FAIL, VK_OK, D3D_FAIL, D3D_OK, FRAME_END, VK_FAIL, VK_OK, D3D_OK, FRAME_END, VK_OK,
	      FRAME_END}},
	    {"marks pile up before the next Vulkan submit", {VK_OK, D3D_OK, D3D_OK, D3D_OK, VK_OK, FRAME_END, VK_OK}},
	};
	for (const row &r : rows) {
		comp_vk_deposit_fence_book book = {};
		fence_model m;
		uint64_t last_vk = 0;
		std::vector<fence_model::queued> held; // D3D work queued, not yet at the GPU
		for (step st : r.script) {
			switch (st) {
			case VK_OK:
			case VK_FAIL: {
				uint64_t wait = 0;
				const uint64_t v = comp_vk_deposit_fence_claim_vk(&book, &wait);
				EXPECT_GT(v, book.d3d_high) << r.label;
				if (st == VK_FAIL) {
					comp_vk_deposit_fence_unclaim(&book, v);
					break;
				}
				comp_vk_deposit_fence_signalled(&book, v, false);
				m.vk.push_back({wait, v});
				last_vk = v;
				m.run_vk();
				break;
			}
			case D3D_OK:
			case D3D_FAIL: {
				const uint64_t v = comp_vk_deposit_fence_claim_d3d(&book);
				if (st == D3D_FAIL) {
					comp_vk_deposit_fence_unclaim(&book, v);
					break;
				}
				comp_vk_deposit_fence_signalled(&book, v, true);
				m.d3d_values.insert(v);
				// The bridge's reads wait for the last Vulkan value first.
				held.push_back({last_vk, v});
				break;
			}
			case FRAME_END:
				m.d3d.insert(m.d3d.end(), held.begin(), held.end());
				held.clear();
				m.run_d3d();
				break;
			}
		}
		m.d3d.insert(m.d3d.end(), held.begin(), held.end());
		m.run_d3d();
		EXPECT_FALSE(m.stepped_back) << r.label;
		EXPECT_FALSE(m.met_by_vulkan) << r.label;
		EXPECT_TRUE(m.vk.empty() && m.d3d.empty()) << r.label << ": a queue never drained";
		EXPECT_EQ(book.vk_high, last_vk) << r.label;
	}
}

TEST(VkDepositRules, PlaneReuseOrReallocation)
{
	const VkFormat bgra = VK_FORMAT_B8G8R8A8_UNORM;
	const VkFormat r8 = VK_FORMAT_R8_UNORM;
	struct row
	{
		const char *label;
		bool exists;
		uint32_t have_w, have_h;
		VkFormat have_format;
		uint32_t index, w, h;
		VkFormat format;
		comp_vk_deposit_plane_action action;
	} rows[] = {
	    {"first use", false, 0, 0, VK_FORMAT_UNDEFINED, 0, 640, 360, bgra, COMP_VK_DEPOSIT_PLANE_CREATE},
	    {"unchanged", true, 640, 360, bgra, 0, 640, 360, bgra, COMP_VK_DEPOSIT_PLANE_REUSE},
	    {"new width", true, 640, 360, bgra, 1, 800, 360, bgra, COMP_VK_DEPOSIT_PLANE_REPLACE},
	    {"new height", true, 640, 360, bgra, 1, 640, 400, bgra, COMP_VK_DEPOSIT_PLANE_REPLACE},
	    {"new format", true, 640, 360, bgra, 2, 640, 360, r8, COMP_VK_DEPOSIT_PLANE_REPLACE},
	    {"mask plane", false, 0, 0, VK_FORMAT_UNDEFINED, 2, 64, 32, r8, COMP_VK_DEPOSIT_PLANE_CREATE},
	    {"index past the planes", false, 0, 0, VK_FORMAT_UNDEFINED, 3, 64, 32, r8, COMP_VK_DEPOSIT_PLANE_REFUSE},
	    {"zero width", true, 640, 360, bgra, 0, 0, 360, bgra, COMP_VK_DEPOSIT_PLANE_REFUSE},
	    {"zero height", false, 0, 0, VK_FORMAT_UNDEFINED, 0, 640, 0, bgra, COMP_VK_DEPOSIT_PLANE_REFUSE},
	    {"no DXGI format keeps the old plane", true, 640, 360, bgra, 0, 640, 360, VK_FORMAT_B8G8R8A8_SRGB,
	     COMP_VK_DEPOSIT_PLANE_REFUSE},
	};
	for (const row &r : rows) {
		EXPECT_EQ(comp_vk_deposit_plane_decide(r.exists, r.have_w, r.have_h, r.have_format, r.index, r.w, r.h,
		                                       r.format),
		          r.action)
		    << r.label;
	}
}

TEST(VkDepositRules, KeyedMutexRecordBracketsTheSlotOnce)
{
	VkDeviceMemory memory = reinterpret_cast<VkDeviceMemory>(uintptr_t{0x1234});
	VkTimelineSemaphoreSubmitInfo earlier = {VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO};
	VkSubmitInfo si = {VK_STRUCTURE_TYPE_SUBMIT_INFO};
	si.pNext = &earlier;
	comp_vk_deposit_keyed_mutex_record rec;
	std::memset(&rec, 0xcd, sizeof(rec));
	comp_vk_deposit_keyed_mutex_fill(&rec, memory, &si);

	ASSERT_EQ(si.pNext, &rec.info);
	EXPECT_EQ(rec.info.sType, VK_STRUCTURE_TYPE_WIN32_KEYED_MUTEX_ACQUIRE_RELEASE_INFO_KHR);
	EXPECT_EQ(rec.info.pNext, &earlier) << "the rest of the chain stays behind the record";
	ASSERT_EQ(rec.info.acquireCount, 1u);
	ASSERT_EQ(rec.info.releaseCount, 1u);
	EXPECT_EQ(rec.info.pAcquireSyncs[0], memory);
	EXPECT_EQ(rec.info.pReleaseSyncs[0], memory);
	EXPECT_EQ(rec.info.pAcquireKeys[0], 0u);
	EXPECT_EQ(rec.info.pReleaseKeys[0], 0u);
	EXPECT_EQ(rec.info.pAcquireTimeouts[0], 512u);
}

// A render submit signals the next value and waits only for a slot the D3D
// side has released; without a semaphore the submit stays as it was.
TEST(VkDepositRules, TimelineSignalAndSlotWait)
{
	const VkSemaphore sem = reinterpret_cast<VkSemaphore>(uintptr_t{0x5e});
	const VkPipelineStageFlags stages = VK_PIPELINE_STAGE_TRANSFER_BIT | VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
	struct row
	{
		const char *label;
		VkSemaphore semaphore;
		uint64_t signal, wait;
		bool chained;
		uint32_t waits;
	} rows[] = {
	    {"no deposit semaphore", VK_NULL_HANDLE, 0, 0, false, 0},
	    {"slot never consumed", sem, 1, 0, true, 0},
	    {"slot consumed at 6", sem, 9, 6, true, 1},
	};
	for (const row &r : rows) {
		VkSubmitInfo si = {VK_STRUCTURE_TYPE_SUBMIT_INFO};
		VkWin32KeyedMutexAcquireReleaseInfoKHR earlier = {VK_STRUCTURE_TYPE_WIN32_KEYED_MUTEX_ACQUIRE_RELEASE_INFO_KHR};
		si.pNext = &earlier;
		comp_vk_deposit_timeline_record rec;
		comp_vk_deposit_timeline_fill(&rec, r.semaphore, r.signal, r.wait, &si);
		if (!r.chained) {
			EXPECT_EQ(si.pNext, &earlier) << r.label;
			EXPECT_EQ(si.signalSemaphoreCount, 0u) << r.label;
			EXPECT_EQ(si.waitSemaphoreCount, 0u) << r.label;
			continue;
		}
		ASSERT_EQ(si.pNext, &rec.info) << r.label;
		EXPECT_EQ(rec.info.pNext, &earlier) << r.label;
		ASSERT_EQ(si.signalSemaphoreCount, 1u) << r.label;
		EXPECT_EQ(si.pSignalSemaphores[0], sem) << r.label;
		ASSERT_EQ(rec.info.signalSemaphoreValueCount, 1u) << r.label;
		EXPECT_EQ(rec.info.pSignalSemaphoreValues[0], r.signal) << r.label;
		ASSERT_EQ(si.waitSemaphoreCount, r.waits) << r.label;
		ASSERT_EQ(rec.info.waitSemaphoreValueCount, r.waits) << r.label;
		if (r.waits == 1) {
			EXPECT_EQ(si.pWaitSemaphores[0], sem) << r.label;
			EXPECT_EQ(rec.info.pWaitSemaphoreValues[0], r.wait) << r.label;
			EXPECT_EQ(si.pWaitDstStageMask[0], stages) << r.label;
		}
	}
}

// Without a deposit every operation is inert.
TEST(VkDepositRules, NoDepositDoesNothing)
{
	VkSemaphore sem = reinterpret_cast<VkSemaphore>(uintptr_t{1});
	uint64_t value = 7;
	comp_vk_deposit_next_signal(nullptr, &sem, &value);
	EXPECT_EQ(sem, VK_NULL_HANDLE);
	EXPECT_EQ(value, 0u);
	comp_vk_deposit_desc desc;
	std::memset(&desc, 0xcd, sizeof(desc));
	EXPECT_FALSE(comp_vk_deposit_describe(nullptr, &desc));
	EXPECT_EQ(desc.texture, nullptr) << "a refused description is cleared";
	VkSubmitInfo si = {VK_STRUCTURE_TYPE_SUBMIT_INFO};
	comp_vk_deposit_keyed_mutex_chain(nullptr, &si);
	EXPECT_EQ(si.pNext, nullptr);
	comp_vk_deposit_plane plane;
	EXPECT_FALSE(comp_vk_deposit_plane_get(nullptr, 0, &plane));
	EXPECT_FALSE(comp_vk_deposit_plane_ensure(nullptr, 0, 64, 64, VK_FORMAT_B8G8R8A8_UNORM));
	EXPECT_EQ(comp_vk_deposit_resize(nullptr, 64, 64), KVB_ERROR_VULKAN);
	comp_vk_deposit *none = nullptr;
	comp_vk_deposit_destroy(&none);
}

/*
 *
 * The compositor with the deposit asked for.
 *
 */

TEST(VkDeposit, RefusedWithoutWin32ExternalMemoryAndTheOwnAtlasShowsTheFrame)
{
	ASSERT_TRUE(comp_vk_deposit_wanted()) << "this binary runs with HVN_VK_DEPOSIT=1";
	vkn_test_app app;
	ASSERT_TRUE(app.ok()) << app.error();

	log_capture log;
	g_vkn_sim_tap = true;
	kvb_compositor_native *xcn = nullptr;
	ASSERT_EQ(app.create_compositor(reinterpret_cast<kvb_dp_factory>(vkn_sim_factory), &xcn), KVB_SUCCESS);
	auto *c = reinterpret_cast<comp_vk_native_compositor *>(xcn);
	kvb_compositor *xc = &xcn->base;

	EXPECT_EQ(log.count("vk deposit: VK_KHR_external_memory_win32 not enabled on this VkDevice - deposit "
	                    "unavailable"),
	          1u);
	EXPECT_EQ(log.count_containing("vk deposit: ACTIVE"), 0u);
	ASSERT_NE(c->renderer, nullptr);
	EXPECT_EQ(comp_vk_native_renderer_get_deposit(c->renderer), nullptr);
	EXPECT_FALSE(c->renderer->atlas_is_deposit);
	EXPECT_NE(c->renderer->atlas_memory, VK_NULL_HANDLE) << "the renderer made an atlas of its own";

	const float white[4] = {1, 1, 1, 1};
	const float black[4] = {0, 0, 0, 1};
	kvb_swapchain *left = vkn_test_swapchain(xc, VK_FORMAT_B8G8R8A8_UNORM, 320, 360, white);
	kvb_swapchain *right = vkn_test_swapchain(xc, VK_FORMAT_B8G8R8A8_UNORM, 320, 360, black);
	ASSERT_NE(left, nullptr);
	ASSERT_NE(right, nullptr);
	const VkImage atlas = c->renderer->atlas;
	for (int frame = 0; frame < 2; frame++) {
		vkn_test_cycle_image(left);
		vkn_test_cycle_image(right);
		ASSERT_EQ(vkn_test_frame(xc, {{vkn_test_projection(2, 320, 360), {left, right}}}), KVB_SUCCESS);
		EXPECT_EQ(c->renderer->atlas, atlas) << "no ring: frame " << frame << " draws into the same atlas";
	}
	ASSERT_NE(g_vkn_sim, nullptr);
	ASSERT_EQ(g_vkn_sim->weaves, 2u);
	void *mapped = nullptr;
	ASSERT_EQ(c->vk.vkMapMemory(c->vk.device, g_vkn_sim->memory, 0, VK_WHOLE_SIZE, 0, &mapped), VK_SUCCESS);
	const uint8_t *bgra = static_cast<const uint8_t *>(mapped);
	const uint32_t w = g_vkn_sim->width;
	for (uint32_t x : {10u, w / 2, w - 10}) {
		const uint8_t *p = &bgra[((size_t)(g_vkn_sim->height / 2) * w + x) * 4];
		EXPECT_NEAR(p[2], 255, 2) << "red from the left view, x " << x;
		EXPECT_NEAR(p[1], 0, 2) << "green from the right view, x " << x;
		EXPECT_NEAR(p[0], 0, 2) << "blue from the right view, x " << x;
	}
	c->vk.vkUnmapMemory(c->vk.device, g_vkn_sim->memory);
	EXPECT_EQ(c->present_count, 2u);
	kvb_swapchain_reference(&left, nullptr);
	kvb_swapchain_reference(&right, nullptr);
	xc->destroy(xc);
	g_vkn_sim_tap = false;
}

} // namespace
