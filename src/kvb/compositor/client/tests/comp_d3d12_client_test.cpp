// The D3D12 client compositor on vkd3d (Wine) over a native compositor of
// the test's own that plays the service: the pattern round trip into the
// service's ring per format and width (a readback buffer with 256-byte row
// pitch in between), the read-back of the released images at the commit
// (order, ids, a second release, a destroyed swapchain, a failed map, and
// the readback buffer kept while a copy queued into it may still run; over
// the client tests' shared fake service, which takes the rings' frames at
// the commit as the service does), the protected flag cleared on the way to
// the service, the typeless images of every accepted format, many frames and
// a service that dies between them.
#include "comp_d3d12_client.hpp"
#include "log_capture.h"

#include "comp_client_fake_service.hpp"

#include <gtest/gtest.h>

#include <d3d12.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

using namespace client_test;

namespace {

struct d3d12_app
{
	ID3D12Device *device = nullptr;
	ID3D12CommandQueue *queue = nullptr;
	ID3D12CommandAllocator *allocator = nullptr;
	ID3D12Fence *fence = nullptr;
	HANDLE event = nullptr;
	uint64_t value = 0;

	d3d12_app()
	{
		if (FAILED(D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_11_0, __uuidof(ID3D12Device),
		                             reinterpret_cast<void **>(&device)))) {
			device = nullptr;
			return;
		}
		D3D12_COMMAND_QUEUE_DESC qd = {};
		qd.Type = D3D12_COMMAND_LIST_TYPE_DIRECT;
		device->CreateCommandQueue(&qd, __uuidof(ID3D12CommandQueue), reinterpret_cast<void **>(&queue));
		device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, __uuidof(ID3D12CommandAllocator),
		                               reinterpret_cast<void **>(&allocator));
		device->CreateFence(0, D3D12_FENCE_FLAG_NONE, __uuidof(ID3D12Fence), reinterpret_cast<void **>(&fence));
		event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
	}
	~d3d12_app()
	{
		if (event != nullptr) {
			CloseHandle(event);
		}
		for (IUnknown *u : {static_cast<IUnknown *>(fence), static_cast<IUnknown *>(allocator),
		                    static_cast<IUnknown *>(queue), static_cast<IUnknown *>(device)}) {
			if (u != nullptr) {
				u->Release();
			}
		}
	}
	bool
	ok() const
	{
		return device != nullptr && queue != nullptr && allocator != nullptr && fence != nullptr;
	}
	// Waits (at most 5 s) for the queue.
	bool
	finish()
	{
		queue->Signal(fence, ++value);
		fence->SetEventOnCompletion(value, event);
		return fence->GetCompletedValue() >= value || WaitForSingleObject(event, 5000) == WAIT_OBJECT_0;
	}

	// Holds the queue by a GPU wait on the test's fence for a value nobody
	// has signalled yet; resume() lets it run and waits for it.
	bool
	hold()
	{
		return SUCCEEDED(queue->Wait(fence, value + 1));
	}
	bool
	resume()
	{
		value++;
		return SUCCEEDED(fence->Signal(value)) && finish();
	}

	// The pattern into the image (in the render-target state) through an
	// upload buffer.
	bool
	write_pattern(ID3D12Resource *image, uint32_t width, uint32_t height, uint32_t bpp)
	{
		return write_pixels(image, width, height, bpp,
		                    [bpp](uint32_t x, uint32_t y, uint8_t *out) { pattern_pixel(x, y, bpp, out); });
	}

	// One RGBA8 colour in every pixel of the image.
	bool
	fill(ID3D12Resource *image, uint32_t width, uint32_t height, uint32_t rgba)
	{
		return write_pixels(image, width, height, 4,
		                    [rgba](uint32_t, uint32_t, uint8_t *out) { std::memcpy(out, &rgba, 4); });
	}

	template <typename Pixel>
	bool
	write_pixels(ID3D12Resource *image, uint32_t width, uint32_t height, uint32_t bpp, Pixel &&pixel)
	{
		D3D12_RESOURCE_DESC desc = image->GetDesc();
		D3D12_PLACED_SUBRESOURCE_FOOTPRINT fp = {};
		UINT64 bytes = 0;
		device->GetCopyableFootprints(&desc, 0, 1, 0, &fp, nullptr, nullptr, &bytes);
		D3D12_HEAP_PROPERTIES heap = {};
		heap.Type = D3D12_HEAP_TYPE_UPLOAD;
		D3D12_RESOURCE_DESC bd = {};
		bd.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
		bd.Width = bytes;
		bd.Height = 1;
		bd.DepthOrArraySize = 1;
		bd.MipLevels = 1;
		bd.SampleDesc.Count = 1;
		bd.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
		ID3D12Resource *upload = nullptr;
		if (FAILED(device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &bd, D3D12_RESOURCE_STATE_GENERIC_READ,
		                                           nullptr, __uuidof(ID3D12Resource),
		                                           reinterpret_cast<void **>(&upload)))) {
			return false;
		}
		uint8_t *p = nullptr;
		upload->Map(0, nullptr, reinterpret_cast<void **>(&p));
		for (uint32_t y = 0; y < height; y++) {
			for (uint32_t x = 0; x < width; x++) {
				pixel(x, y, p + fp.Offset + (size_t)y * fp.Footprint.RowPitch + (size_t)x * bpp);
			}
		}
		upload->Unmap(0, nullptr);
		allocator->Reset();
		ID3D12GraphicsCommandList *list = nullptr;
		device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, allocator, nullptr,
		                          __uuidof(ID3D12GraphicsCommandList), reinterpret_cast<void **>(&list));
		D3D12_RESOURCE_BARRIER b = {};
		b.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
		b.Transition.pResource = image;
		b.Transition.Subresource = D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES;
		b.Transition.StateBefore = D3D12_RESOURCE_STATE_RENDER_TARGET;
		b.Transition.StateAfter = D3D12_RESOURCE_STATE_COPY_DEST;
		list->ResourceBarrier(1, &b);
		D3D12_TEXTURE_COPY_LOCATION to = {};
		to.pResource = image;
		to.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
		D3D12_TEXTURE_COPY_LOCATION from = {};
		from.pResource = upload;
		from.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
		from.PlacedFootprint = fp;
		list->CopyTextureRegion(&to, 0, 0, 0, &from, nullptr);
		std::swap(b.Transition.StateBefore, b.Transition.StateAfter);
		list->ResourceBarrier(1, &b);
		list->Close();
		ID3D12CommandList *lists[] = {list};
		queue->ExecuteCommandLists(1, lists);
		const bool done = finish();
		list->Release();
		upload->Release();
		return done;
	}
};

TEST(D3D12ClientRoundTrip, ThePatternReachesTheServicesRing)
{
	struct
	{
		uint32_t dxgi, bpp, width;
	} cases[] = {
	    {28, 4, 1920}, {28, 4, 1921}, {28, 4, 3840}, {29, 4, 1920}, {29, 4, 1921}, {29, 4, 3840},
	    {87, 4, 1920}, {87, 4, 1921}, {87, 4, 3840}, {10, 8, 1920}, {10, 8, 1921}, {10, 8, 3840},
	};
	for (const auto &tc : cases) {
		SCOPED_TRACE("DXGI " + std::to_string(tc.dxgi) + " width " + std::to_string(tc.width));
		d3d12_app app;
		if (!app.ok()) {
			GTEST_SKIP() << "no D3D12 device";
		}
		fake_service svc;
		svc.ring_format = tc.dxgi;
		client_d3d12_compositor *c =
		    client_d3d12_compositor_create_with_transport(&svc.base, IPC_TRANSPORT_HOST_MEMORY, app.device, app.queue);
		ASSERT_NE(c, nullptr);
		kvb_swapchain_create_info ci = colour_info(tc.dxgi, tc.width);
		kvb_swapchain *xsc = nullptr;
		ASSERT_EQ(c->base.base.create_swapchain(&c->base.base, &ci, &xsc), KVB_SUCCESS);
		auto *sc = reinterpret_cast<client_d3d12_swapchain *>(xsc);
		EXPECT_EQ(sc->footprints[0].Footprint.RowPitch % 256, 0u);
		uint32_t index = 0;
		ASSERT_EQ(xsc->acquire_image(xsc, &index), KVB_SUCCESS);
		ASSERT_EQ(xsc->wait_image(xsc, 1'000'000'000, index), KVB_SUCCESS);
		ASSERT_TRUE(app.write_pattern(sc->images[index], tc.width, kHeight, tc.bpp));
		ASSERT_EQ(xsc->release_image(xsc, index), KVB_SUCCESS);
		ASSERT_EQ(c->base.base.layer_commit(&c->base.base, nullptr), KVB_SUCCESS);
		EXPECT_EQ(take_pattern_frame(svc, c->host_frame_id, tc.width, tc.bpp), "");
		kvb_swapchain_reference(&xsc, nullptr);
		destroy(c);
	}
}

TEST(D3D12ClientSwapchains, AProtectedRequestIsServedWithoutProtection)
{
	d3d12_app app;
	if (!app.ok()) {
		GTEST_SKIP() << "no D3D12 device";
	}
	fake_service svc;
	client_d3d12_compositor *c =
	    client_d3d12_compositor_create_with_transport(&svc.base, IPC_TRANSPORT_HOST_MEMORY, app.device, app.queue);
	ASSERT_NE(c, nullptr);
	kvb_swapchain_create_info ci = colour_info(28, 64);
	ci.create = KVB_SWAPCHAIN_CREATE_PROTECTED_CONTENT | KVB_SWAPCHAIN_CREATE_STATIC_IMAGE;
	kvb_swapchain *xsc = nullptr;
	ASSERT_EQ(c->base.base.create_swapchain(&c->base.base, &ci, &xsc), KVB_SUCCESS);
	ASSERT_EQ(svc.created.size(), 1u);
	EXPECT_EQ(svc.created[0].create, (uint32_t)KVB_SWAPCHAIN_CREATE_STATIC_IMAGE);
	EXPECT_EQ(svc.created[0].format, 37) << "the service hears the Vulkan format";
	kvb_swapchain_reference(&xsc, nullptr);
	destroy(c);
}

// Every format the client accepts gives the application images of the
// typeless member of its family (depth included).
TEST(D3D12ClientSwapchains, ImagesHaveTheTypelessMemberOfTheFormatsFamily)
{
	const struct
	{
		uint32_t format;
		bool depth;
		uint32_t image; // the images' own format
	} cases[] = {
	    {10, false, 9},  {11, false, 9},  {13, false, 9},  {28, false, 27}, {29, false, 27}, {41, false, 39},
	    {87, false, 90}, {91, false, 90}, {20, true, 19},  {40, true, 39},  {45, true, 44},  {55, true, 53},
	};
	d3d12_app app;
	if (!app.ok()) {
		GTEST_SKIP() << "no D3D12 device";
	}
	fake_service svc;
	svc.ring_format = 0;
	client_d3d12_compositor *c =
	    client_d3d12_compositor_create_with_transport(&svc.base, IPC_TRANSPORT_HOST_MEMORY, app.device, app.queue);
	ASSERT_NE(c, nullptr);
	for (const auto &k : cases) {
		SCOPED_TRACE(k.format);
		kvb_swapchain_create_info ci = colour_info(k.format, 64);
		ci.bits = KVB_SWAPCHAIN_USAGE_SAMPLED |
		          (k.depth ? KVB_SWAPCHAIN_USAGE_DEPTH_STENCIL : KVB_SWAPCHAIN_USAGE_COLOR);
		kvb_swapchain *xsc = nullptr;
		ASSERT_EQ(c->base.base.create_swapchain(&c->base.base, &ci, &xsc), KVB_SUCCESS);
		auto *sc = reinterpret_cast<client_d3d12_swapchain *>(xsc);
		ASSERT_GE(xsc->image_count, 1u);
		for (uint32_t i = 0; i < xsc->image_count; i++) {
			ASSERT_NE(sc->images[i], nullptr);
			EXPECT_EQ((uint32_t)sc->images[i]->GetDesc().Format, k.image) << "image " << i;
		}
		kvb_swapchain_reference(&xsc, nullptr);
	}
	destroy(c);
}

TEST(D3D12ClientSwapchains, ManyFramesAndADeadService)
{
	d3d12_app app;
	if (!app.ok()) {
		GTEST_SKIP() << "no D3D12 device";
	}
	fake_service svc;
	client_d3d12_compositor *c =
	    client_d3d12_compositor_create_with_transport(&svc.base, IPC_TRANSPORT_HOST_MEMORY, app.device, app.queue);
	ASSERT_NE(c, nullptr);
	kvb_swapchain_create_info ci = colour_info(28, 256);
	kvb_swapchain *xsc = nullptr;
	ASSERT_EQ(c->base.base.create_swapchain(&c->base.base, &ci, &xsc), KVB_SUCCESS);
	log_capture log;
	// Nobody reads the ring: 100 frames still each find a slot, and the
	// swapchain's allocator is reset after each copy.
	for (int frame = 0; frame < 100; frame++) {
		uint32_t index = 0;
		ASSERT_EQ(xsc->acquire_image(xsc, &index), KVB_SUCCESS);
		ASSERT_EQ(xsc->release_image(xsc, index), KVB_SUCCESS) << "frame " << frame;
		ASSERT_EQ(c->base.base.layer_commit(&c->base.base, nullptr), KVB_SUCCESS) << "frame " << frame;
	}
	EXPECT_EQ(c->host_frame_id, 100u);
	EXPECT_LE(log.count_containing("[#151] d3d12 client acquire_image: OK"), 2u)
	    << "an unchanged outcome is said at most once a second";
	svc.release_result = KVB_ERROR_IPC_FAILURE;
	svc.commit_result = KVB_ERROR_IPC_FAILURE;
	uint32_t index = 0;
	ASSERT_EQ(xsc->acquire_image(xsc, &index), KVB_SUCCESS);
	EXPECT_EQ(xsc->release_image(xsc, index), KVB_ERROR_IPC_FAILURE);
	EXPECT_EQ(c->base.base.layer_commit(&c->base.base, nullptr), KVB_ERROR_IPC_FAILURE);
	kvb_swapchain_reference(&xsc, nullptr);
	destroy(c);
}

// A copy into the readback buffer still queued when the swapchain goes (the
// application's queue held by a GPU wait on a fence of the test's that
// nobody has signalled yet): the release only queued it, and the destroy,
// of the swapchain or of the compositor first, waits 500 ms and then keeps
// the image, the readback buffer, the list and its allocator (one line)
// instead of releasing them under the copy; the compositor keeps its own
// allocators and fence only while the queue is still held.
TEST(D3D12ClientSwapchains, WhatACopyStillQueuedUsesIsLeakedNotFreed)
{
	struct
	{
		const char *what;
		bool compositor_first;
		const char *line;
	} cases[] = {
	    {"the swapchain destroyed", false,
	     "the application's queue did not finish within 500 ms; the swapchain's images, readback buffer and "
	     "command list are leaked"},
	    {"the compositor destroyed first", true,
	     "1 swapchains outlive the compositor and the application's queue did not finish within 500 ms; their "
	     "images, readback buffers and command lists are leaked"},
	};
	for (const auto &tc : cases) {
		SCOPED_TRACE(tc.what);
		d3d12_app app;
		if (!app.ok()) {
			GTEST_SKIP() << "no D3D12 device";
		}
		fake_service svc;
		client_d3d12_compositor *c = client_d3d12_compositor_create_with_transport(
		    &svc.base, IPC_TRANSPORT_HOST_MEMORY, app.device, app.queue);
		ASSERT_NE(c, nullptr);
		kvb_swapchain_create_info ci = colour_info(28, 64);
		kvb_swapchain *xsc = nullptr;
		ASSERT_EQ(c->base.base.create_swapchain(&c->base.base, &ci, &xsc), KVB_SUCCESS);
		auto *sc = reinterpret_cast<client_d3d12_swapchain *>(xsc);
		uint32_t index = 0;
		ASSERT_EQ(xsc->acquire_image(xsc, &index), KVB_SUCCESS);

		ASSERT_TRUE(app.hold());
		log_capture log;
		EXPECT_EQ(xsc->release_image(xsc, index), KVB_SUCCESS) << "the release only queues the copy";
		EXPECT_TRUE(sc->read.pending);
		EXPECT_EQ(c->host_frame_id, 0u) << "no frame was published";
		IUnknown *kept[] = {sc->images[index], sc->readback, sc->list, sc->copy_allocator};
		for (IUnknown *u : kept) {
			ASSERT_NE(u, nullptr);
			u->AddRef();
		}
		if (tc.compositor_first) {
			destroy(c);
			c = nullptr;
			EXPECT_EQ(log.count_containing(tc.line), 1u);
			kvb_swapchain_reference(&xsc, nullptr);
		} else {
			kvb_swapchain_reference(&xsc, nullptr);
			EXPECT_EQ(log.count_containing(tc.line), 1u);
			EXPECT_EQ(c->leaked_copies, 1u);
			EXPECT_EQ(c->pending.first, nullptr) << "the dropped read left the compositor's list";
		}
		for (IUnknown *u : kept) {
			EXPECT_GE(u->Release(), 1u) << "released while the copy could still run";
		}

		// The queue runs again: the copy finishes, and the compositor, finding
		// the queue caught up, releases its own objects.
		EXPECT_TRUE(app.resume());
		destroy(c);
		EXPECT_EQ(log.count_containing("leaked"), 1u) << "one line for the leak";
		EXPECT_EQ(client_test::ready_slots(svc.consumer[0]), 0u) << "the dropped read claimed no slot";
		for (IUnknown *u : kept) {
			u->Release(); // the reference the client left behind
		}
	}
}

TEST(D3D12ClientSwapchains, AFailedImportEndsInAResultNotAnException)
{
	d3d12_app app;
	if (!app.ok()) {
		GTEST_SKIP() << "no D3D12 device";
	}
	// Shared textures, but the service sent no handles: the import throws
	// inside and the caller sees a result.
	fake_service svc;
	svc.ring_format = 0;
	log_capture log;
	client_d3d12_compositor *c =
	    client_d3d12_compositor_create_with_transport(&svc.base, IPC_TRANSPORT_SHARED_KEYED, app.device, app.queue);
	ASSERT_NE(c, nullptr);
	kvb_swapchain_create_info ci = colour_info(28, 64);
	kvb_swapchain *xsc = nullptr;
	EXPECT_EQ(c->base.base.create_swapchain(&c->base.base, &ci, &xsc), KVB_ERROR_SWAPCHAIN_FLAG_VALID_BUT_UNSUPPORTED);
	EXPECT_EQ(xsc, nullptr);
	EXPECT_EQ(log.count_containing("Failed to import D3D11 texture [0] into D3D12"), 1u);
	destroy(c);
}

/*
 * The read-back of released images, deferred to the commit.
 */

// The readback map of the client under test: fails for one readback buffer,
// maps the others as the client would.
struct map_script
{
	static ID3D12Resource *fail_for;
	static long
	map(ID3D12Resource *readback, const D3D12_RANGE *range, void **out)
	{
		if (readback == fail_for) {
			return E_OUTOFMEMORY;
		}
		return hvn::client::k_d3d12_read_ops.map(readback, range, out);
	}
};
ID3D12Resource *map_script::fail_for = nullptr;
const hvn::client::d3d12_read_ops kScriptedRead = {map_script::map};

constexpr uint32_t kReadWidth = 64;

// The colours the steps fill an image with, as RGBA8 pixels.
const uint32_t kPixels[4] = {0xFF0000FFu, 0xFF00FF00u, 0xFFFF0000u, 0xFFFFFFFFu};
enum colour
{
	RED,
	GREEN,
	BLUE,
	WHITE,
};

enum step_kind
{
	DRAW,     // the swapchain's next image acquired and filled with the colour (the queue must run)
	RELEASE,  // the swapchain's oldest drawn image released, answering want
	HOLD,     // the application's queue held by a GPU wait from now on
	RESUME,   // the held queue runs again (the test waits for it)
	DESTROY,  // the swapchain destroyed
	FAIL_MAP, // the swapchain's readback map fails from now on
};

struct step
{
	step_kind kind;
	int sc = 0;
	colour c = RED;
	kvb_result want = KVB_SUCCESS;
};

struct read_case
{
	const char *what;
	std::vector<step> steps; // before the commit, on two swapchains; a queue still held at the commit stays so
	                         // until it returns
	kvb_result service_answer;
	kvb_result want;
	std::vector<arrival> arrivals; // in ring order
	uint64_t frame_id_after;
	uint64_t replaced[2]; // each swapchain's reads replaced unread
};

// The same cases as the D3D11 client's, then the readback buffer's lifetime:
// a read whose copy is still queued at the commit, and a second release
// while the first copy may still write the buffer.
const read_case kReads[] = {
    {"two swapchains arrive whole, in release order",
     {{DRAW, 0, RED}, {RELEASE, 0}, {DRAW, 1, BLUE}, {RELEASE, 1}}, KVB_SUCCESS, KVB_SUCCESS,
     {{0, 1, RED, 1}, {1, 2, BLUE, 1}}, 2, {0, 0}},
    {"released the other way round, the ids follow", {{DRAW, 1, BLUE}, {RELEASE, 1}, {DRAW, 0, RED}, {RELEASE, 0}},
     KVB_SUCCESS, KVB_SUCCESS, {{0, 2, RED, 1}, {1, 1, BLUE, 1}}, 2, {0, 0}},
    {"a second release before the commit replaces the first read",
     {{DRAW, 0, RED}, {RELEASE, 0}, {DRAW, 1, GREEN}, {RELEASE, 1}, {DRAW, 0, BLUE}, {RELEASE, 0}}, KVB_SUCCESS,
     KVB_SUCCESS, {{0, 2, BLUE, 1}, {1, 1, GREEN, 1}}, 2, {1, 0}},
    {"a swapchain destroyed with its read pending claims no slot",
     {{DRAW, 0, RED}, {RELEASE, 0}, {DRAW, 1, WHITE}, {RELEASE, 1}, {DESTROY, 0}}, KVB_SUCCESS, KVB_SUCCESS,
     {{1, 1, WHITE, 1}}, 1, {0, 0}},
    {"a failed map puts nothing in the ring, the commit reports it",
     {{FAIL_MAP, 0}, {DRAW, 0, RED}, {RELEASE, 0}, {DRAW, 1, GREEN}, {RELEASE, 1}}, KVB_SUCCESS, KVB_ERROR_D3D12,
     {{1, 1, GREEN, 1}}, 1, {0, 0}},
    {"the service's refusal of the commit comes before a failed map's error",
     {{FAIL_MAP, 1}, {DRAW, 0, RED}, {RELEASE, 0}, {DRAW, 1, GREEN}, {RELEASE, 1}}, KVB_ERROR_IPC_FAILURE,
     KVB_ERROR_IPC_FAILURE, {{0, 1, RED, 1}}, 1, {0, 0}},
    {"a copy still queued at the commit: its read gives up after a bounded wait, frees its slot, the commit goes",
     {{DRAW, 1, GREEN}, {RELEASE, 1}, {DRAW, 0, RED}, {HOLD}, {RELEASE, 0}}, KVB_SUCCESS, KVB_TIMEOUT,
     {{1, 1, GREEN, 1}}, 1, {0, 0}},
    {"no second copy into a readback buffer its first may still write: that frame is dropped, the first read stays",
     {{DRAW, 0, RED}, {DRAW, 0, BLUE}, {HOLD}, {RELEASE, 0}, {RELEASE, 0, RED, KVB_TIMEOUT}, {RESUME}}, KVB_SUCCESS,
     KVB_SUCCESS, {{0, 1, RED, 1}}, 1, {0, 0}},
};

class D3D12ClientRead : public ::testing::TestWithParam<read_case>
{};

TEST_P(D3D12ClientRead, ReleasedImagesReachTheServiceAtTheCommit)
{
	const read_case &k = GetParam();
	d3d12_app app;
	if (!app.ok()) {
		GTEST_SKIP() << "no D3D12 device";
	}
	fake_service svc;
	svc.take_at_commit = true;
	svc.commit_result = k.service_answer;
	client_d3d12_compositor *c =
	    client_d3d12_compositor_create_with_transport(&svc.base, IPC_TRANSPORT_HOST_MEMORY, app.device, app.queue);
	ASSERT_NE(c, nullptr);
	c->read = &kScriptedRead;
	map_script::fail_for = nullptr;
	kvb_compositor *xc = &c->base.base;
	kvb_swapchain *xsc[2] = {};
	kvb_swapchain_create_info ci = colour_info(28, kReadWidth);
	for (kvb_swapchain *&x : xsc) {
		ASSERT_EQ(xc->create_swapchain(xc, &ci, &x), KVB_SUCCESS);
	}
	ASSERT_EQ(svc.consumer.size(), 2u);

	std::deque<uint32_t> drawn[2];
	bool held = false;
	int releases = 0;
	for (const step &st : k.steps) {
		auto *sc = reinterpret_cast<client_d3d12_swapchain *>(xsc[st.sc]);
		switch (st.kind) {
		case DRAW: {
			uint32_t index = 99;
			ASSERT_EQ(xsc[st.sc]->acquire_image(xsc[st.sc], &index), KVB_SUCCESS);
			ASSERT_EQ(xsc[st.sc]->wait_image(xsc[st.sc], INT64_MAX, index), KVB_SUCCESS);
			ASSERT_TRUE(app.fill(sc->images[index], kReadWidth, kHeight, kPixels[st.c]));
			drawn[st.sc].push_back(index);
			break;
		}
		case RELEASE:
			ASSERT_FALSE(drawn[st.sc].empty());
			EXPECT_EQ(xsc[st.sc]->release_image(xsc[st.sc], drawn[st.sc].front()), st.want)
			    << "the read waits for the commit";
			drawn[st.sc].pop_front();
			releases++;
			break;
		case HOLD:
			ASSERT_TRUE(app.hold());
			held = true;
			break;
		case RESUME:
			ASSERT_TRUE(app.resume());
			held = false;
			break;
		case DESTROY: kvb_swapchain_reference(&xsc[st.sc], nullptr); break;
		case FAIL_MAP: map_script::fail_for = sc->readback; break;
		}
	}
	EXPECT_EQ(svc.releases, releases) << "every release reached the service";
	for (size_t i = 0; i < svc.consumer.size(); i++) {
		EXPECT_EQ(client_test::ready_slots(svc.consumer[i]), 0u) << "ring " << i << ": nothing read at a release";
	}
	for (int i = 0; i < 2; i++) {
		if (xsc[i] != nullptr) {
			EXPECT_EQ(reinterpret_cast<client_d3d12_swapchain *>(xsc[i])->read.replaced, k.replaced[i]) << i;
		}
	}

	kvb_layer_frame_data fd = {};
	ASSERT_EQ(xc->layer_begin(xc, &fd), KVB_SUCCESS);
	EXPECT_EQ(xc->layer_commit(xc, nullptr), k.want);
	if (held) {
		EXPECT_TRUE(app.resume());
	}
	EXPECT_EQ(svc.commits, 1) << "the commit reached the service whatever the reads did";
	ASSERT_NO_FATAL_FAILURE(expect_arrivals(svc, k.arrivals, kPixels, kReadWidth, kHeight));
	EXPECT_EQ(c->host_frame_id, k.frame_id_after);

	// Each read was done once: the next commit finds none.
	svc.commit_result = KVB_SUCCESS;
	EXPECT_EQ(xc->layer_commit(xc, nullptr), KVB_SUCCESS);
	EXPECT_EQ(svc.taken.size(), k.arrivals.size());
	EXPECT_EQ(c->host_frame_id, k.frame_id_after);

	for (kvb_swapchain *&x : xsc) {
		kvb_swapchain_reference(&x, nullptr);
	}
	destroy(c);
}

INSTANTIATE_TEST_SUITE_P(Cases, D3D12ClientRead, ::testing::ValuesIn(kReads),
                         [](const ::testing::TestParamInfo<read_case> &i) { return "case" + std::to_string(i.index); });

TEST(D3D12ClientRead, ASwapchainThatOutlivesItsCompositorKeepsNoPendingRead)
{
	d3d12_app app;
	if (!app.ok()) {
		GTEST_SKIP() << "no D3D12 device";
	}
	fake_service svc;
	client_d3d12_compositor *c =
	    client_d3d12_compositor_create_with_transport(&svc.base, IPC_TRANSPORT_HOST_MEMORY, app.device, app.queue);
	ASSERT_NE(c, nullptr);
	kvb_swapchain_create_info ci = colour_info(28, kReadWidth);
	kvb_swapchain *xsc = nullptr;
	ASSERT_EQ(c->base.base.create_swapchain(&c->base.base, &ci, &xsc), KVB_SUCCESS);
	uint32_t index = 99;
	ASSERT_EQ(xsc->acquire_image(xsc, &index), KVB_SUCCESS);
	ASSERT_EQ(xsc->release_image(xsc, index), KVB_SUCCESS);
	auto *sc = reinterpret_cast<client_d3d12_swapchain *>(xsc);
	ASSERT_TRUE(sc->read.pending);
	log_capture log;
	destroy(c);
	EXPECT_FALSE(sc->read.pending) << "its destroy would reach into the gone compositor";
	EXPECT_EQ(sc->c, nullptr);
	EXPECT_FALSE(sc->orphan_leak) << "the queue had finished: nothing to leak";
	kvb_swapchain_reference(&xsc, nullptr);
	EXPECT_EQ(log.count_containing("leaked"), 0u);
	EXPECT_EQ(client_test::ready_slots(svc.consumer[0]), 0u);
}

} // namespace
