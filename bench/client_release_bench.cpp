// Release-to-READY of the client compositors' host-memory road, per
// producer, against a bare same-device copy of an image of the same size in
// the same run: the Vulkan client with its ring slots imported as host
// memory and with a staging buffer, the D3D12 client's readback and the
// OpenGL client's pixel-pack buffer. The D3D12 client only queues its copy
// at the release and reads it back at the commit: its release and commit are
// timed together. Each timed release (and commit) must return success and
// leave the service's ring holding that very frame with the pattern's corner
// pixel; otherwise no ratio is printed for that producer.
//
//   client_release_bench [frames]     (default 20 per size, 1920x1080 and 3840x2160)
#include "bench_report.h"
#include "comp_d3d12_client.hpp"
#include "comp_gl_client.h"
#include "comp_vk_client.h"
#include "ogl_loader.h"
#include "vk_test_device.h"

#include "comp_client_fake_service.hpp"
#include "comp_vk_client_fixture.hpp"

#include <d3d12.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

using namespace client_test;

namespace {

// One producer's outcome at one size: the mean timed release (with its commit where there is one),
// the mean baseline copy, and the checks that decide whether `print` shows a ratio.
struct result
{
	// Stays 0 when no frames ran; `print` then shows no ratio.
	double release_ms = 0.0;
	// A value of 0 or less makes `print` refuse the ratio instead of dividing by it.
	double copy_ms = 0.0;
	bench::checks checks;
};

// After a timed release: the service takes the newest frame, which must be
// the one just released and show the pattern's far corner.
void
check_ring(fake_service &svc, uint64_t want_id, uint32_t width, uint32_t height, uint32_t bpp, bench::checks &c)
{
	// Only the first ring of the fake service is read; each client here is given a single
	// swapchain.
	ipc_ring &r = svc.consumer.at(0);
	uint32_t slot = 0;
	uint64_t id = 0;
	const uint8_t *px = nullptr;
	// Anything but a taken frame fails the sample, and there is no slot to give back.
	if (ipc_ring_consumer_take(&r, &slot, &id, &px) != IPC_RING_TAKEN) {
		c.sample(false, "the ring held no frame");
		return;
	}
	// Eight bytes leave room for the largest bpp `pattern_pixel` is asked for here; the callers
	// pass 4.
	uint8_t want[8];
	// The far corner is the last pixel written, so a copy that stops short or uses a wrong row
	// pitch shows up here.
	pattern_pixel(width - 1, height - 1, bpp, want);
	// Both the id and the bytes must match: the right pixels under an older frame's id still fail.
	// The address uses the ring's own row pitch, which may exceed width * bpp.
	const bool same =
	    id == want_id && std::memcmp(px + (size_t)(height - 1) * r.stamp.row_pitch + (size_t)(width - 1) * bpp, want,
	                                 bpp) == 0;
	c.sample(same, "frame " + std::to_string(want_id) + " not in the ring as written");
	// The slot goes back to the ring only after a successful take, so the next release can write
	// it.
	ipc_ring_consumer_release(&r, slot);
}

void
print(const char *name, uint32_t w, uint32_t h, const result &r)
{
	std::printf("%-24s %4ux%-4u release-to-READY %8.3f ms   same-device copy %8.3f ms   ", name, w, h, r.release_ms,
	            r.copy_ms);
	// A failed check, no sample at all or a copy time of 0 all end here; "nothing was checked"
	// covers the last two when no failure text was recorded.
	if (!r.checks.ok() || r.copy_ms <= 0.0) {
		std::printf("NO RATIO: %s\n", !r.checks.first_failure.empty() ? r.checks.first_failure.c_str()
		                                                              : "nothing was checked");
		return;
	}
	// For example, 6.0 ms of release over 1.5 ms of copy prints 4.00x.
	std::printf("ratio %6.2fx  (%d/%d frames checked)\n", r.release_ms / r.copy_ms, r.checks.frames - r.checks.failed,
	            r.checks.frames);
}

// One producer's timed frames, each checked: the image acquired and made
// ready (fill, untimed), the release timed (with the commit of commit_on
// after it, for a client that reads its images back there), then it must
// have succeeded and
// left frame frame_id (read after the release) in the ring with the pattern;
// settle (untimed) readies the baseline, whose copy is timed and must
// succeed (else copy_failure). The means go into res; without a swapchain
// nothing is timed or checked.
template <typename Fill, typename Settle, typename Copy>
void
time_frames(result &res,
            fake_service &svc,
            kvb_swapchain *xsc,
            kvb_compositor *commit_on,
            const uint64_t &frame_id,
            uint32_t w,
            uint32_t h,
            int frames,
            Fill &&fill,
            Settle &&settle,
            Copy &&copy,
            const char *copy_failure)
{
	// Sums over all frames; divided by `frames` at the end, not by the frames that ran.
	double release_total = 0.0, copy_total = 0.0;
	// With no swapchain the loop never runs, so the means stay 0 and no check is recorded, which
	// blocks the ratio.
	for (int f = 0; f < frames && xsc != nullptr; f++) {
		uint32_t index = 0;
		// The acquire's result is not looked at; the image still gets the fill before the timer
		// starts.
		xsc->acquire_image(xsc, &index);
		fill(index);
		// The clock starts after the fill, so only the release and its commit are timed.
		const double t0 = bench::now_ms();
		kvb_result r = xsc->release_image(xsc, index);
		// The commit runs only after a successful release, so a failed release is not masked by
		// the commit's result.
		if (r == KVB_SUCCESS && commit_on != nullptr) {
			r = commit_on->layer_commit(commit_on, nullptr);
		}
		// The time counts even for a failed frame; the failure then stops the ratio.
		release_total += bench::now_ms() - t0;
		res.checks.frame(r == KVB_SUCCESS, commit_on != nullptr ? "a release or its commit failed" : "a release failed");
		// `frame_id` is a reference into the client, read only now so it holds the id the release
		// just gave. The 4 is the bytes per pixel of every RGBA8 swapchain here.
		check_ring(svc, frame_id, w, h, 4, res.checks);

		// Settle runs before the copy clock starts, so its work stays out of the baseline.
		settle();
		const double c0 = bench::now_ms();
		const bool copied = copy();
		copy_total += bench::now_ms() - c0;
		// A failing baseline counts as a failed frame, so the copy time it gave cannot be
		// compared.
		res.checks.frame(copied, copy_failure);
	}
	// Example: 20 frames with 90 ms of release in total give a 4.5 ms mean.
	if (frames > 0) {
		res.release_ms = release_total / frames;
		res.copy_ms = copy_total / frames;
	}
}

// The create info shared by the three producers; `format` is each API's own format value and is
// passed through as is.
kvb_swapchain_create_info
info_of(int64_t format, uint32_t w, uint32_t h)
{
	kvb_swapchain_create_info ci = {};
	// TRANSFER_DST lets the Vulkan fill copy the pattern buffer into a swapchain image.
	ci.bits = KVB_SWAPCHAIN_USAGE_COLOR | KVB_SWAPCHAIN_USAGE_SAMPLED | KVB_SWAPCHAIN_USAGE_TRANSFER_DST;
	ci.format = format;
	ci.sample_count = 1;
	ci.width = w;
	ci.height = h;
	ci.face_count = 1;
	ci.array_size = 1;
	ci.mip_count = 1;
	return ci;
}

/*
 * Vulkan.
 */

struct vk_buffer
{
	VkBuffer buffer = VK_NULL_HANDLE;
	VkDeviceMemory memory = VK_NULL_HANDLE;
};

vk_buffer
pattern_buffer(vk_bundle &vk, uint32_t w, uint32_t h)
{
	// A host-visible buffer holding the pattern, tightly packed, used as the source of the Vulkan
	// fill.
	vk_buffer b;
	VkBufferCreateInfo bi = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
	// Four bytes per pixel with no row padding: 1920 x 1080 needs 8,294,400 bytes.
	bi.size = (VkDeviceSize)w * h * 4;
	bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
	vk.vkCreateBuffer(vk.device, &bi, nullptr, &b.buffer);
	VkMemoryRequirements req;
	vk.vkGetBufferMemoryRequirements(vk.device, b.buffer, &req);
	uint32_t type = 0;
	// Host-coherent memory makes the CPU's pattern writes visible to the copy without a flush.
	vk_get_memory_type(&vk, req.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
	                   &type);
	VkMemoryAllocateInfo ai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
	ai.allocationSize = req.size;
	ai.memoryTypeIndex = type;
	vk.vkAllocateMemory(vk.device, &ai, nullptr, &b.memory);
	vk.vkBindBufferMemory(vk.device, b.buffer, b.memory, 0);
	uint8_t *p = nullptr;
	vk.vkMapMemory(vk.device, b.memory, 0, bi.size, 0, reinterpret_cast<void **>(&p));
	for (uint32_t y = 0; y < h; y++) {
		for (uint32_t x = 0; x < w; x++) {
			// Rows are w * 4 bytes apart, matching the copy region below, whose zero buffer row
			// length means tightly packed.
			pattern_pixel(x, y, 4, p + ((size_t)y * w + x) * 4);
		}
	}
	vk.vkUnmapMemory(vk.device, b.memory);
	return b;
}

result
bench_vk(bool import, uint32_t w, uint32_t h, int frames)
{
	result res;
	const char *const ext[] = {"VK_EXT_external_memory_host"};
	// The host-memory extension is only requested for the import road; the staging road runs
	// without it.
	vk_test_device dev(import ? ext : nullptr, import ? 1u : 0u);
	if (!dev.ok()) {
		res.checks.frame(false, "no Vulkan device");
		return res;
	}
	vk_bundle &vk = dev.vk;
	fake_service svc;
	const client_vk_device_desc d = vk_client_desc_of(vk);
	client_vk_compositor *c = client_vk_compositor_create_with_transport(&svc.base, IPC_TRANSPORT_HOST_MEMORY, &d);
	// The client must have picked the road asked for, else the timings would go under the wrong
	// producer's name.
	if (c == nullptr || c->host_import != import) {
		res.checks.frame(false, "client not created as asked");
		if (c != nullptr) {
			c->base.base.destroy(&c->base.base);
		}
		return res;
	}
	// A swapchain that fails to be created leaves `xsc` null, and `time_frames` then checks
	// nothing.
	kvb_swapchain_create_info ci = info_of(37, w, h);
	kvb_swapchain *xsc = nullptr;
	c->base.base.create_swapchain(&c->base.base, &ci, &xsc);
	vk_buffer pattern = pattern_buffer(vk, w, h);
	// The baseline copies a red image over a black one of the same size on the same device; the
	// copied content is not checked.
	vk_test_image copy_dst = dev.make_image(VK_FORMAT_R8G8B8A8_UNORM, w, h, (const float[4]){0, 0, 0, 1});
	vk_test_image copy_src = dev.make_image(VK_FORMAT_R8G8B8A8_UNORM, w, h, (const float[4]){1, 0, 0, 1});
	const VkImageSubresourceRange range = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
	// Each frame's image gets the pattern after acquire: moved from colour-attachment to
	// transfer-destination layout, filled from the buffer, then moved back.
	auto fill = [&](uint32_t index) {
		xsc->barrier_image(xsc, KVB_BARRIER_TO_APP, index);
		auto *sc = reinterpret_cast<client_vk_swapchain *>(xsc);
		dev.run([&](VkCommandBuffer cmd) {
			vk_cmd_image_barrier_gpu(&vk, cmd, sc->images[index], VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
			                         VK_ACCESS_TRANSFER_WRITE_BIT, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
			                         VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, range);
			VkBufferImageCopy region = {};
			region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
			region.imageExtent = {w, h, 1};
			vk.vkCmdCopyBufferToImage(cmd, pattern.buffer, sc->images[index], VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
			                          1, &region);
			vk_cmd_image_barrier_gpu(&vk, cmd, sc->images[index], VK_ACCESS_TRANSFER_WRITE_BIT,
			                         VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
			                         VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, range);
		});
	};
	// Both images go to transfer layouts and back to colour-attachment layout inside the timed
	// submit, so every run starts from the same layouts.
	auto baseline = [&] {
		return dev.run([&](VkCommandBuffer cmd) {
			vk_cmd_image_barrier_gpu(&vk, cmd, copy_src.image, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
			                         VK_ACCESS_TRANSFER_READ_BIT, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
			                         VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, range);
			vk_cmd_image_barrier_gpu(&vk, cmd, copy_dst.image, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
			                         VK_ACCESS_TRANSFER_WRITE_BIT, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
			                         VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, range);
			VkImageCopy region = {};
			region.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
			region.dstSubresource = region.srcSubresource;
			region.extent = {w, h, 1};
			vk.vkCmdCopyImage(cmd, copy_src.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, copy_dst.image,
			                  VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
			vk_cmd_image_barrier_gpu(&vk, cmd, copy_src.image, VK_ACCESS_TRANSFER_READ_BIT,
			                         VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
			                         VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, range);
			vk_cmd_image_barrier_gpu(&vk, cmd, copy_dst.image, VK_ACCESS_TRANSFER_WRITE_BIT,
			                         VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
			                         VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, range);
		});
	};
	// No commit is timed for Vulkan, and nothing needs settling before the copy.
	time_frames(res, svc, xsc, nullptr, c->host_frame_id, w, h, frames, fill, [] {}, baseline, "a baseline copy failed");
	dev.destroy_image(copy_src);
	dev.destroy_image(copy_dst);
	vk.vkDestroyBuffer(vk.device, pattern.buffer, nullptr);
	vk.vkFreeMemory(vk.device, pattern.memory, nullptr);
	// The swapchain reference is dropped before the compositor that made it is destroyed.
	kvb_swapchain_reference(&xsc, nullptr);
	c->base.base.destroy(&c->base.base);
	return res;
}

/*
 * D3D12.
 */

template <typename T>
void
release_com(T *&p)
{
	// Clearing the pointer makes a second call a no-op.
	if (p != nullptr) {
		p->Release();
		p = nullptr;
	}
}

result
bench_d3d12(uint32_t w, uint32_t h, int frames)
{
	result res;
	ID3D12Device *device = nullptr;
	ID3D12CommandQueue *queue = nullptr;
	ID3D12CommandAllocator *allocator = nullptr;
	ID3D12GraphicsCommandList *list = nullptr;
	ID3D12Fence *fence = nullptr;
	ID3D12Resource *upload = nullptr, *a = nullptr, *b = nullptr;
	// Auto-reset, so each wait in `finish` consumes one signal.
	HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
	uint64_t value = 0;
	// Signals the next fence value and waits up to 10 s for it; true when the queue got there.
	auto finish = [&]() {
		queue->Signal(fence, ++value);
		fence->SetEventOnCompletion(value, event);
		// A fence already past the value returns at once without waiting on the event.
		return fence->GetCompletedValue() >= value || WaitForSingleObject(event, 10000) == WAIT_OBJECT_0;
	};
	if (FAILED(D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_11_0, __uuidof(ID3D12Device),
	                             reinterpret_cast<void **>(&device)))) {
		res.checks.frame(false, "no D3D12 device");
		CloseHandle(event);
		return res;
	}
	D3D12_COMMAND_QUEUE_DESC qd = {};
	qd.Type = D3D12_COMMAND_LIST_TYPE_DIRECT;
	device->CreateCommandQueue(&qd, __uuidof(ID3D12CommandQueue), reinterpret_cast<void **>(&queue));
	device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, __uuidof(ID3D12CommandAllocator),
	                               reinterpret_cast<void **>(&allocator));
	device->CreateFence(0, D3D12_FENCE_FLAG_NONE, __uuidof(ID3D12Fence), reinterpret_cast<void **>(&fence));

	fake_service svc;
	client_d3d12_compositor *c =
	    client_d3d12_compositor_create_with_transport(&svc.base, IPC_TRANSPORT_HOST_MEMORY, device, queue);
	kvb_swapchain *xsc = nullptr;
	// The client creates the images; the benchmark only learns their description from image 0.
	kvb_swapchain_create_info ci = info_of(28, w, h);
	if (c == nullptr || c->base.base.create_swapchain(&c->base.base, &ci, &xsc) != KVB_SUCCESS) {
		res.checks.frame(false, "client or swapchain not created");
	} else {
		auto *sc = reinterpret_cast<client_d3d12_swapchain *>(xsc);
		D3D12_RESOURCE_DESC desc = sc->images[0]->GetDesc();
		D3D12_PLACED_SUBRESOURCE_FOOTPRINT fp = {};
		UINT64 bytes = 0;
		// The footprint gives the row pitch D3D12 wants for a buffer-to-texture copy and the total
		// size, so the upload buffer is sized from it, not from w * h * 4.
		device->GetCopyableFootprints(&desc, 0, 1, 0, &fp, nullptr, nullptr, &bytes);
		D3D12_HEAP_PROPERTIES up = {};
		up.Type = D3D12_HEAP_TYPE_UPLOAD;
		D3D12_RESOURCE_DESC bd = {};
		bd.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
		bd.Width = bytes;
		bd.Height = 1;
		bd.DepthOrArraySize = 1;
		bd.MipLevels = 1;
		bd.SampleDesc.Count = 1;
		bd.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
		device->CreateCommittedResource(&up, D3D12_HEAP_FLAG_NONE, &bd, D3D12_RESOURCE_STATE_GENERIC_READ, nullptr,
		                                __uuidof(ID3D12Resource), reinterpret_cast<void **>(&upload));
		uint8_t *p = nullptr;
		upload->Map(0, nullptr, reinterpret_cast<void **>(&p));
		for (uint32_t y = 0; y < h; y++) {
			for (uint32_t x = 0; x < w; x++) {
				// Rows are placed at the footprint's offset and pitch, which can be wider than w *
				// 4.
				pattern_pixel(x, y, 4, p + fp.Offset + (size_t)y * fp.Footprint.RowPitch + (size_t)x * 4);
			}
		}
		upload->Unmap(0, nullptr);
		D3D12_HEAP_PROPERTIES def = {};
		def.Type = D3D12_HEAP_TYPE_DEFAULT;
		// `a` stays in COPY_SOURCE and `b` in COPY_DEST for their whole life, the states
		// `CopyResource` needs, so the baseline needs no barriers.
		device->CreateCommittedResource(&def, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_COPY_SOURCE, nullptr,
		                                __uuidof(ID3D12Resource), reinterpret_cast<void **>(&a));
		device->CreateCommittedResource(&def, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_COPY_DEST, nullptr,
		                                __uuidof(ID3D12Resource), reinterpret_cast<void **>(&b));
		device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, allocator, nullptr,
		                          __uuidof(ID3D12GraphicsCommandList), reinterpret_cast<void **>(&list));
		// The pattern into every image (render-target state before and after).
		for (uint32_t i = 0; i < xsc->image_count; i++) {
			D3D12_RESOURCE_BARRIER br = {};
			br.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
			br.Transition.pResource = sc->images[i];
			br.Transition.Subresource = D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES;
			br.Transition.StateBefore = D3D12_RESOURCE_STATE_RENDER_TARGET;
			br.Transition.StateAfter = D3D12_RESOURCE_STATE_COPY_DEST;
			list->ResourceBarrier(1, &br);
			D3D12_TEXTURE_COPY_LOCATION to = {};
			to.pResource = sc->images[i];
			to.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
			D3D12_TEXTURE_COPY_LOCATION from = {};
			from.pResource = upload;
			from.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
			from.PlacedFootprint = fp;
			list->CopyTextureRegion(&to, 0, 0, 0, &from, nullptr);
			// Swapping the states turns the same barrier into the way back.
			std::swap(br.Transition.StateBefore, br.Transition.StateAfter);
			list->ResourceBarrier(1, &br);
		}
		list->Close();
		ID3D12CommandList *lists[] = {list};
		queue->ExecuteCommandLists(1, lists);
		// The fill must be done before the first timed release reads an image.
		finish();
		auto baseline = [&] {
			// Resetting the allocator is allowed only because the previous `finish` waited for its
			// list.
			allocator->Reset();
			list->Reset(allocator, nullptr);
			list->CopyResource(b, a);
			list->Close();
			queue->ExecuteCommandLists(1, lists);
			return finish();
		};
		// The commit is passed in because this client queues its copy at the release and reads it
		// back at the commit.
		time_frames(res, svc, xsc, &c->base.base, c->host_frame_id, w, h, frames, [](uint32_t) {}, [] {}, baseline,
		            "a baseline copy did not finish");
	}
	// Teardown runs in reverse order of use: swapchain, client, then the COM objects, with the
	// device last.
	kvb_swapchain_reference(&xsc, nullptr);
	if (c != nullptr) {
		c->base.base.destroy(&c->base.base);
	}
	release_com(list);
	release_com(upload);
	release_com(a);
	release_com(b);
	release_com(fence);
	release_com(allocator);
	release_com(queue);
	release_com(device);
	CloseHandle(event);
	return res;
}

/*
 * OpenGL.
 */

result
bench_gl(uint32_t w, uint32_t h, int frames)
{
	result res;
	WNDCLASSW wc = {};
	wc.lpfnWndProc = DefWindowProcW;
	wc.hInstance = GetModuleHandleW(nullptr);
	wc.lpszClassName = L"client_release_bench";
	// A class-owned DC keeps the pixel format set below for the window's lifetime.
	wc.style = CS_OWNDC;
	RegisterClassW(&wc);
	// The window is never shown; it only supplies a DC for the WGL context.
	HWND hwnd = CreateWindowW(wc.lpszClassName, wc.lpszClassName, WS_OVERLAPPEDWINDOW, 0, 0, 64, 64, nullptr, nullptr,
	                          wc.hInstance, nullptr);
	HDC dc = hwnd != nullptr ? GetDC(hwnd) : nullptr;
	PIXELFORMATDESCRIPTOR pfd = {};
	pfd.nSize = sizeof(pfd);
	pfd.nVersion = 1;
	pfd.dwFlags = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | PFD_DOUBLEBUFFER;
	pfd.iPixelType = PFD_TYPE_RGBA;
	pfd.cColorBits = 32;
	HGLRC rc = nullptr;
	if (dc != nullptr && SetPixelFormat(dc, ChoosePixelFormat(dc, &pfd), &pfd)) {
		rc = wglCreateContext(dc);
	}
	if (rc == nullptr) {
		res.checks.frame(false, "no WGL context");
		return res;
	}
	fake_service svc;
	client_gl_win32_compositor *c =
	    client_gl_win32_compositor_create_with_transport(&svc.base, IPC_TRANSPORT_HOST_MEMORY, dc, rc);
	kvb_swapchain *xsc = nullptr;
	kvb_swapchain_create_info ci = info_of(GL_RGBA8, w, h);
	if (c == nullptr || c->base.base.base.create_swapchain(&c->base.base.base, &ci, &xsc) != KVB_SUCCESS) {
		res.checks.frame(false, "client or swapchain not created");
	} else {
		// The benchmark's own GL calls below need this context current on this thread.
		wglMakeCurrent(dc, rc);
		// The baseline copies through two framebuffers (a blit).
		const bool loaded = ogl_load_functions(nullptr, nullptr) != 0;
		auto *sc = reinterpret_cast<client_gl_swapchain *>(xsc);
		std::vector<uint8_t> px((size_t)w * h * 4);
		for (uint32_t y = 0; y < h; y++) {
			for (uint32_t x = 0; x < w; x++) {
				pattern_pixel(x, y, 4, px.data() + ((size_t)y * w + x) * 4);
			}
		}
		// Every image holds the pattern from here on, so the per-frame fill is empty.
		for (uint32_t i = 0; i < xsc->image_count; i++) {
			glBindTexture(GL_TEXTURE_2D, sc->images[i]);
			glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, (GLsizei)w, (GLsizei)h, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
		}
		// The two copy textures keep undefined content; only the blit's time matters.
		GLuint copy[2] = {};
		glGenTextures(2, copy);
		for (GLuint t : copy) {
			glBindTexture(GL_TEXTURE_2D, t);
			glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, (GLsizei)w, (GLsizei)h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
		}
		GLuint fbo[2] = {};
		if (loaded) {
			ogl.GenFramebuffers(2, fbo);
			ogl.BindFramebuffer(GL_READ_FRAMEBUFFER, fbo[0]);
			ogl.FramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, copy[0], 0);
			ogl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, fbo[1]);
			ogl.FramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, copy[1], 0);
			// The setup leaves no framebuffer bound, and the baseline unbinds again after its
			// blit.
			ogl.BindFramebuffer(GL_FRAMEBUFFER, 0);
		}
		// Uploads and setup finish before the first timed release.
		glFinish();
		auto baseline = [&] {
			if (loaded) {
				ogl.BindFramebuffer(GL_READ_FRAMEBUFFER, fbo[0]);
				ogl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, fbo[1]);
				ogl.BlitFramebuffer(0, 0, (GLint)w, (GLint)h, 0, 0, (GLint)w, (GLint)h, GL_COLOR_BUFFER_BIT,
				                    GL_NEAREST);
				ogl.BindFramebuffer(GL_FRAMEBUFFER, 0);
			}
			// `glFinish` keeps the blit's GPU time inside the timed copy.
			glFinish();
			return loaded && glGetError() == GL_NO_ERROR;
		};
		// Settle makes `dc` and `rc` current again, untimed, before each baseline, so the blit
		// always runs on this context.
		time_frames(res, svc, xsc, nullptr, c->host_frame_id, w, h, frames, [](uint32_t) {}, [&] { wglMakeCurrent(dc, rc); },
		            baseline, "no framebuffer blit for the baseline");
		if (loaded) {
			ogl.DeleteFramebuffers(2, fbo);
		}
		glDeleteTextures(2, copy);
	}
	kvb_swapchain_reference(&xsc, nullptr);
	if (c != nullptr) {
		// The GL client's table sits one base deeper than the other clients'.
		c->base.base.base.destroy(&c->base.base.base);
	}
	// The context is released from the thread before it is deleted.
	wglMakeCurrent(nullptr, nullptr);
	wglDeleteContext(rc);
	ReleaseDC(hwnd, dc);
	DestroyWindow(hwnd);
	return res;
}

} // namespace

int
main(int argc, char **argv)
{
	// A missing or non-numeric argument gives 20 or 0 frames; 0 or less times nothing and every
	// producer prints no ratio.
	const int frames = argc > 1 ? std::atoi(argv[1]) : 20;
	std::printf("client_release_bench: %d timed releases per producer and size, RGBA8\n", frames);
	const struct
	{
		uint32_t w, h;
	} sizes[] = {{1920, 1080}, {3840, 2160}};
	bool all = true;
	for (const auto &s : sizes) {
		const struct
		{
			const char *name;
			// Producers run one after another; each creates and tears down its own device and
			// client.
			std::function<result()> run;
		} producers[] = {
		    {"Vulkan import", [&] { return bench_vk(true, s.w, s.h, frames); }},
		    {"Vulkan staging", [&] { return bench_vk(false, s.w, s.h, frames); }},
		    {"D3D12 readback (commit)", [&] { return bench_d3d12(s.w, s.h, frames); }},
		    {"OpenGL PBO", [&] { return bench_gl(s.w, s.h, frames); }},
		};
		for (const auto &p : producers) {
			const result r = p.run();
			print(p.name, s.w, s.h, r);
			// One producer without a ratio is enough for exit code 1.
			all = all && r.checks.ok();
		}
	}
	return all ? 0 : 1;
}
