// The D3D12 client compositor on vkd3d (Wine) over a native compositor of
// the test's own that plays the service: the pattern round trip into the
// service's ring per format and width (a readback buffer with 256-byte row
// pitch in between), the protected flag cleared on the way to the service,
// many releases on the allocator pair, and a service that dies between
// frames.
#include "comp_d3d12_client.hpp"
#include "log_capture.h"

#include "comp_client_fake_service.hpp"

#include <gtest/gtest.h>

#include <d3d12.h>

#include <string>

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

	// The pattern into the image (in the render-target state) through an
	// upload buffer.
	bool
	write_pattern(ID3D12Resource *image, uint32_t width, uint32_t height, uint32_t bpp)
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
				pattern_pixel(x, y, bpp, p + fp.Offset + (size_t)y * fp.Footprint.RowPitch + (size_t)x * bpp);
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

TEST(D3D12ClientSwapchains, ManyReleasesOnTheAllocatorPairAndADeadService)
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
	// Nobody reads the ring: 100 releases still each find a slot, and the
	// two allocators are reset in turn after their fences.
	for (int frame = 0; frame < 100; frame++) {
		uint32_t index = 0;
		ASSERT_EQ(xsc->acquire_image(xsc, &index), KVB_SUCCESS);
		ASSERT_EQ(xsc->release_image(xsc, index), KVB_SUCCESS) << "frame " << frame;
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
// nobody has signalled yet): release gives up after its bounded wait,
// destroy waits 500 ms more and then keeps the images, the readback buffer
// and the list (one line) instead of releasing them under the copy; the
// compositor keeps its allocators and fence only while the queue is still
// held.
TEST(D3D12ClientSwapchains, DestroyLeaksWhatACopyStillQueuedUses)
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
	kvb_swapchain *xsc = nullptr;
	ASSERT_EQ(c->base.base.create_swapchain(&c->base.base, &ci, &xsc), KVB_SUCCESS);
	auto *sc = reinterpret_cast<client_d3d12_swapchain *>(xsc);
	uint32_t index = 0;
	ASSERT_EQ(xsc->acquire_image(xsc, &index), KVB_SUCCESS);

	const uint64_t held_at = app.value + 1;
	ASSERT_TRUE(SUCCEEDED(app.queue->Wait(app.fence, held_at)));
	log_capture log;
	EXPECT_EQ(xsc->release_image(xsc, index), KVB_TIMEOUT);
	EXPECT_EQ(c->host_frame_id, 0u) << "no frame was published";
	IUnknown *kept[] = {sc->images[index], sc->readback, sc->list};
	for (IUnknown *u : kept) {
		ASSERT_NE(u, nullptr);
		u->AddRef();
	}
	kvb_swapchain_reference(&xsc, nullptr);
	EXPECT_EQ(log.count_containing("the application's queue did not finish within 500 ms; the swapchain's images, "
	                               "readback buffer and command list are leaked"),
	          1u);
	EXPECT_EQ(c->leaked_copies, 1u);
	for (IUnknown *u : kept) {
		EXPECT_GE(u->Release(), 1u) << "released while the copy could still run";
	}

	// The queue runs again: the copy finishes, and the compositor, finding
	// the queue caught up, releases its own objects.
	app.value = held_at;
	ASSERT_TRUE(SUCCEEDED(app.fence->Signal(held_at)));
	EXPECT_TRUE(app.finish());
	destroy(c);
	EXPECT_EQ(log.count_containing("leaked"), 1u) << "one line for the leak";
	for (IUnknown *u : kept) {
		u->Release(); // the reference the client left behind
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

} // namespace
