// The upload of a host-memory ring's frame into a service swapchain's image
// while the device still has the previous frame's reads queued (as the
// weave of that frame would be): each way of uploading, single images and
// arrays of slices.
#include "comp_d3d11_service_internal.h"

#include "comp_d3d11_service_system_holder.h"
#include "comp_d3d11_service_test_support.h"
#include "ipc_ring_child.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace hvn_test;

namespace {

struct client_holder
{
	d3d11_service_compositor *c;
	explicit client_holder(d3d11_service_system *sys)
	{
		c = svc_compositor_alloc(sys, nullptr, nullptr);
		std::lock_guard<std::mutex> guard(sys->clients_mutex);
		sys->clients.push_back(c);
	}
	~client_holder() { c->base.base.destroy(&c->base.base); }
	kvb_compositor *xc() { return &c->base.base; }
};

// One slice of a texture as 32-bit words.
std::vector<uint32_t>
read_slice(d3d11_service_system *sys, ID3D11Texture2D *texture, uint32_t slice)
{
	D3D11_TEXTURE2D_DESC desc;
	texture->GetDesc(&desc);
	const UINT sub = D3D11CalcSubresource(0, slice, desc.MipLevels);
	desc.Usage = D3D11_USAGE_STAGING;
	desc.BindFlags = 0;
	desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
	desc.MiscFlags = 0;
	com_ref<ID3D11Texture2D> staging;
	std::vector<uint32_t> out;
	if (FAILED(sys->device->CreateTexture2D(&desc, nullptr, staging.put()))) {
		return out;
	}
	svc_context_lock lock(sys);
	sys->context->CopyResource(staging.get(), texture);
	D3D11_MAPPED_SUBRESOURCE map;
	if (FAILED(sys->context->Map(staging.get(), sub, D3D11_MAP_READ, 0, &map))) {
		return out;
	}
	for (uint32_t y = 0; y < desc.Height; y++) {
		const auto *row = reinterpret_cast<const uint32_t *>(static_cast<const uint8_t *>(map.pData) + y * map.RowPitch);
		out.insert(out.end(), row, row + desc.Width);
	}
	sys->context->Unmap(staging.get(), sub);
	return out;
}

// How many pixels of a slice differ from the value.
size_t
count_other(const std::vector<uint32_t> &px, uint32_t value)
{
	size_t n = 0;
	for (uint32_t v : px) {
		n += v != value ? 1 : 0;
	}
	return n;
}

uint32_t
frame_colour(uint32_t frame)
{
	return 0xFF000000u | (frame * 0x010305u & 0xFFFFFFu);
}

// Frames 1..kFrames go through the ring. After each upload the device is
// handed a stand-in for that frame's weave: a long draw-free load (copies of
// a large texture) and then a copy of the image into that frame's own
// snapshot, all queued, and the next frame's upload follows at once. Each
// snapshot must hold its own frame whole (an upload that ran ahead of the
// queued reads would show the next frame or a mix), and the image the last.
constexpr uint32_t kFrames = 10;
constexpr uint32_t kSize = 256;
constexpr uint32_t kLoadSize = 2048;
constexpr uint32_t kLoadCopies = 4;

struct upload_case
{
	const char *name;
	svc_ring_upload kind;
	uint32_t slices;
};

TEST(ServiceUpload, AFrameUploadedWhileThePreviousOnesReadsAreQueuedArrivesWholeAndInOrder)
{
	const upload_case cases[] = {
	    {"straight into a single image", SVC_RING_UPLOAD_DIRECT, 1},
	    {"straight into an array of two slices", SVC_RING_UPLOAD_DIRECT, 2},
	    {"through a dynamic texture (single image)", SVC_RING_UPLOAD_MAPPED, 1},
	    {"through staging textures (two slices)", SVC_RING_UPLOAD_MAPPED, 2},
	};
	system_holder s;
	ASSERT_NE(s.xsysc, nullptr);
	d3d11_service_system *sys = s.sys();

	// The load: a large texture copied back and forth.
	D3D11_TEXTURE2D_DESC ld = {};
	ld.Width = ld.Height = kLoadSize;
	ld.MipLevels = ld.ArraySize = 1;
	ld.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
	ld.SampleDesc.Count = 1;
	ld.Usage = D3D11_USAGE_DEFAULT;
	ld.BindFlags = D3D11_BIND_SHADER_RESOURCE;
	com_ref<ID3D11Texture2D> load[2];
	for (com_ref<ID3D11Texture2D> &t : load) {
		ASSERT_TRUE(SUCCEEDED(sys->device->CreateTexture2D(&ld, nullptr, t.put())));
	}

	for (const upload_case &uc : cases) {
		SCOPED_TRACE(uc.name);
		client_holder client(sys);
		kvb_swapchain_create_info ci = {};
		ci.bits = KVB_SWAPCHAIN_USAGE_COLOR | KVB_SWAPCHAIN_USAGE_SAMPLED;
		ci.format = 37; // RGBA8
		ci.sample_count = 1;
		ci.width = kSize;
		ci.height = kSize;
		ci.face_count = 1;
		ci.array_size = uc.slices;
		ci.mip_count = 1;
		kvb_swapchain *xsc = nullptr;
		ASSERT_EQ(kvb_comp_create_swapchain(client.xc(), &ci, &xsc), KVB_SUCCESS);
		d3d11_service_swapchain *sc = svc_swapchain(xsc);
		ASSERT_TRUE(sc->ring.active);
		ASSERT_TRUE(svc_ring_set_upload(sc, uc.kind));
		ipc_ring app;
		ASSERT_TRUE(ipc_ring_attach(&app, sc->ring.mapping.view, sc->ring.mapping.size));
		ID3D11Texture2D *image = sc->images[0].texture.get();
		D3D11_TEXTURE2D_DESC id;
		image->GetDesc(&id);

		std::vector<com_ref<ID3D11Texture2D>> snapshots(kFrames + 1);
		for (uint32_t frame = 1; frame <= kFrames; frame++) {
			ASSERT_TRUE(ring_produce_filled(&app, frame, frame_colour(frame)));
			bool uploaded = false;
			EXPECT_EQ(svc_swapchain_ingest(sc, 1000, &uploaded), KVB_SUCCESS);
			ASSERT_TRUE(uploaded) << "frame " << frame;
			EXPECT_EQ(sc->ring.last_frame_id, frame);
			D3D11_TEXTURE2D_DESC sd = id;
			sd.BindFlags = D3D11_BIND_SHADER_RESOURCE;
			ASSERT_TRUE(SUCCEEDED(sys->device->CreateTexture2D(&sd, nullptr, snapshots[frame].put())));
			svc_context_lock lock(sys);
			for (uint32_t k = 0; k < kLoadCopies; k++) {
				sys->context->CopyResource(load[k % 2].get(), load[(k + 1) % 2].get());
			}
			sys->context->CopyResource(snapshots[frame].get(), image);
		}
		for (uint32_t frame = 1; frame <= kFrames; frame++) {
			for (uint32_t slice = 0; slice < uc.slices; slice++) {
				const std::vector<uint32_t> px = read_slice(sys, snapshots[frame].get(), slice);
				ASSERT_EQ(px.size(), size_t(kSize) * kSize);
				EXPECT_EQ(count_other(px, frame_colour(frame)), 0u)
				    << "frame " << frame << " slice " << slice << " read while the next was uploaded shows 0x"
				    << std::hex << px[0] << " first";
			}
		}
		for (uint32_t slice = 0; slice < uc.slices; slice++) {
			EXPECT_EQ(count_other(read_slice(sys, image, slice), frame_colour(kFrames)), 0u)
			    << "the image holds the last frame, slice " << slice;
		}
		kvb_swapchain_reference(&xsc, nullptr);
	}
}

} // namespace
