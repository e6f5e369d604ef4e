// The D3D11 client compositor on a real D3D11 device (wined3d under Wine)
// over a native compositor of the test's own that plays the service: the
// host-memory path end to end into the service's ring, the read-back of the
// released images at the commit (order, ids, a second release, a destroyed
// swapchain, a failed map; over the client tests' shared fake service, which
// takes the rings' frames at the commit as the service does), the refusal of
// the shared-texture path on a device without the newer interfaces, the
// typeless images of every accepted format, and the frame end when its fence
// steps fail or throw.
#include "comp_client.h"
#include "comp_d3d11_client.h"
#include "comp_d3d11_client_internal.hpp"
#include "ipc_transport_ring.h"
#include "log_capture.h"

#include "comp_client_fake_service.hpp"

#include "u_win32_error.hpp"

#include <gtest/gtest.h>

#include <d3d11.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Every test draws a 64 by 32 RGBA8 frame, so a ring row is 256 bytes and a whole frame 8192; the
// pixel checks below index with these same constants.
constexpr uint32_t kWidth = 64;
constexpr uint32_t kHeight = 32;

/*
 * The service's side: a native compositor that makes host-memory rings.
 */

struct fake_native;

// One is made per create call; base comes first so the callbacks can cast the kvb_swapchain
// pointer they get back to this struct and reach owner.
struct fake_swapchain
{
	kvb_swapchain_native base;
	// Not owned: sc_release reaches through it, so releases have to happen while the fake_native
	// lives.
	fake_native *owner;
};

// Plays the service's native compositor: create_swapchain builds one host-memory ring per
// swapchain and keeps the service's end, layer_commit records each commit and answers with
// commit_result, and the counters let a test check what reached the service.
struct fake_native
{
	kvb_compositor_native base;
	// Parallel to consumer: entry i is the mapping behind consumer[i]; the destructor closes and
	// frees each one.
	std::vector<ipc_ring_mapping *> rings; // the service's ends
	// The service's reading state for each ring, filled in the order swapchains are created, so
	// consumer[0] belongs to the first swapchain.
	std::vector<ipc_ring> consumer;
	// Every handle passed to layer_commit, in order, so FrameEnd can check what the client sent.
	std::vector<HANDLE> commit_handles;
	int commits = 0;
	int commits_with_semaphore = 0;
	int releases = 0;
	// What fake_commit answers, so a test can make the service refuse a commit.
	kvb_result commit_result = KVB_SUCCESS;
	// When false, create_swapchain makes no ring and skips its format check, so swapchains of any
	// accepted format can be created.
	bool make_rings = true;

	fake_native();
	~fake_native()
	{
		for (ipc_ring_mapping *m : rings) {
			ipc_ring_mapping_close(m);
			delete m;
		}
	}
};

// Holds only because base is the first member of fake_native and the compositor sits at the start
// of base; the callbacks get back the pointer the client was handed as &xcn.base.
fake_native *
fake_of(kvb_compositor *xc)
{
	return reinterpret_cast<fake_native *>(xc);
}

// fake_properties reports a single image, so index 0 is the only one there is.
kvb_result
sc_acquire(kvb_swapchain *, uint32_t *out_index)
{
	*out_index = 0;
	return KVB_SUCCESS;
}

kvb_result
sc_wait(kvb_swapchain *, int64_t, uint32_t)
{
	return KVB_SUCCESS;
}

kvb_result
sc_release(kvb_swapchain *xsc, uint32_t)
{
	reinterpret_cast<fake_swapchain *>(xsc)->owner->releases++;
	return KVB_SUCCESS;
}

void
sc_destroy(kvb_swapchain *xsc)
{
	delete reinterpret_cast<fake_swapchain *>(xsc);
}

// Gives the client its own handle with the same access, while the original stays with the mapping
// that ~fake_native closes.
HANDLE
duplicate(void *h)
{
	HANDLE out = NULL;
	DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &out, 0, FALSE, DUPLICATE_SAME_ACCESS);
	return out;
}

kvb_result
fake_properties(kvb_compositor *, const kvb_swapchain_create_info *, kvb_swapchain_create_properties *out)
{
	out->image_count = 1;
	out->extra_bits = 0;
	return KVB_SUCCESS;
}

// On the ring path the EXPECT checks that the client passed on the service-side format 37 rather
// than the 28 the application asked for.
kvb_result
fake_create_swapchain(kvb_compositor *xc, const kvb_swapchain_create_info *info, kvb_swapchain **out)
{
	fake_native *f = fake_of(xc);
	auto *sc = new fake_swapchain();
	sc->owner = f;
	sc->base.base.reference = 1;
	sc->base.base.image_count = 1;
	sc->base.base.destroy = sc_destroy;
	sc->base.base.acquire_image = sc_acquire;
	sc->base.base.wait_image = sc_wait;
	sc->base.base.release_image = sc_release;
	if (f->make_rings) {
		EXPECT_EQ(info->format, 37u) << "the service hears the Vulkan format";
		// The ring is stamped with the application's format 28 and a tightly packed row of width*4
		// bytes, e.g. 64*4 = 256, the layout the pixel checks read.
		const ipc_ring_stamp stamp = {info->width, info->height, 28, info->width * 4};
		auto *m = new ipc_ring_mapping();
		EXPECT_EQ(ipc_ring_mapping_create(m, ipc_ring_mapping_size(&stamp)), KVB_SUCCESS);
		ipc_ring r = {};
		EXPECT_TRUE(ipc_ring_init(&r, m->view, m->size, &stamp));
		f->rings.push_back(m);
		f->consumer.push_back(r);
		// Image slot 0 carries the mapping and its size, slot 1 the ring's event, both as
		// duplicates.
		sc->base.images[0].handle = duplicate(m->mapping);
		sc->base.images[0].size = m->size;
		sc->base.images[1].handle = duplicate(m->event);
	}
	*out = &sc->base.base;
	return KVB_SUCCESS;
}

kvb_result
fake_commit(kvb_compositor *xc, kvb_native_handle h)
{
	fake_native *f = fake_of(xc);
	f->commits++;
	f->commit_handles.push_back(h);
	return f->commit_result;
}

kvb_result
fake_commit_semaphore(kvb_compositor *xc, kvb_compositor_semaphore *, uint64_t)
{
	fake_of(xc)->commits_with_semaphore++;
	return KVB_SUCCESS;
}

kvb_result
fake_layer_begin(kvb_compositor *, const kvb_layer_frame_data *)
{
	return KVB_SUCCESS;
}

// Zeroing base leaves every slot not set here null, which the forwarding test relies on for cube,
// passthrough and zone layers. The creation test expects the first two formats to come out as 29
// and 28, in order, and the third to be dropped.
fake_native::fake_native()
{
	std::memset(&base, 0, sizeof(base));
	base.base.info.format_count = 3;
	base.base.info.formats[0] = 43;
	base.base.info.formats[1] = 37;
	base.base.info.formats[2] = 64;
	base.base.get_swapchain_create_properties = fake_properties;
	base.base.create_swapchain = fake_create_swapchain;
	base.base.layer_begin = fake_layer_begin;
	base.base.layer_commit = fake_commit;
	base.base.layer_commit_with_semaphore = fake_commit_semaphore;
}

/*
 * The application's side.
 */

struct app_device
{
	ID3D11Device *device = nullptr;
	ID3D11DeviceContext *context = nullptr;
	// Asks for 11_1, then 11_0; on failure device stays null, which each test checks with
	// ASSERT_NE before using it.
	app_device()
	{
		const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0};
		D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT, levels, 2,
		                  D3D11_SDK_VERSION, &device, nullptr, &context);
	}
	~app_device()
	{
		if (context != nullptr) {
			context->Release();
		}
		if (device != nullptr) {
			device->Release();
		}
	}
	// The shared-texture path needs ID3D11Device5; tests use this to choose between expecting the
	// refusal and skipping.
	bool
	has_device5() const
	{
		ID3D11Device5 *d5 = nullptr;
		if (SUCCEEDED(device->QueryInterface(__uuidof(ID3D11Device5), reinterpret_cast<void **>(&d5)))) {
			d5->Release();
			return true;
		}
		return false;
	}
};

// A single-sample, single-layer, single-mip colour swapchain of kWidth by kHeight, which tests
// adjust per case.
kvb_swapchain_create_info
colour_info()
{
	kvb_swapchain_create_info ci = {};
	ci.bits = KVB_SWAPCHAIN_USAGE_COLOR | KVB_SWAPCHAIN_USAGE_SAMPLED;
	ci.format = 28; // R8G8B8A8_UNORM
	ci.sample_count = 1;
	ci.width = kWidth;
	ci.height = kHeight;
	ci.face_count = 1;
	ci.array_size = 1;
	ci.mip_count = 1;
	return ci;
}

// The application's render-target view of a swapchain image, in the
// swapchain's format (the image itself may be typeless).
HRESULT
make_rtv(ID3D11Device *device, ID3D11Texture2D *image, int64_t format, ID3D11RenderTargetView **out)
{
	D3D11_RENDER_TARGET_VIEW_DESC d = {};
	d.Format = static_cast<DXGI_FORMAT>(format);
	d.ViewDimension = D3D11_RTV_DIMENSION_TEXTURE2D;
	return device->CreateRenderTargetView(image, &d, out);
}

// Tears the compositor down through its own destroy slot; a null pointer is ignored.
void
destroy(client_d3d11_compositor *c)
{
	if (c != nullptr) {
		c->base.base.destroy(&c->base.base);
	}
}

TEST(D3D11Client, HostMemoryCreationOnThisDevice)
{
	app_device app;
	ASSERT_NE(app.device, nullptr);
	fake_native xcn;
	log_capture log;
	// The capture starts before the create so the messages the create logs can be counted.
	client_d3d11_compositor *c = client_d3d11_compositor_create(&xcn.base, app.device, IPC_TRANSPORT_HOST_MEMORY);
	ASSERT_NE(c, nullptr);
	// The service's list in DXGI, the format without an equivalent left out.
	ASSERT_EQ(c->base.base.info.format_count, 2u);
	EXPECT_EQ(c->base.base.info.formats[0], 29);
	EXPECT_EQ(c->base.base.info.formats[1], 28);
	// The host-memory path is expected to set up neither a fence nor a timeline semaphore.
	EXPECT_EQ(c->fence, nullptr);
	EXPECT_EQ(c->timeline_semaphore, nullptr);
	// Without ID3D11Device5 the host-memory path still succeeds, but the failed query must be
	// logged exactly once.
	if (!app.has_device5()) {
		EXPECT_EQ(log.count_containing("Could not query ID3D11Device5 from app device!"), 1u);
	}
	EXPECT_EQ(log.count_containing("SUCCESS - D3D11 client compositor ready"), 1u);
	destroy(c);
}

TEST(D3D11Client, SharedTexturePathNeedsTheNewerDevice)
{
	app_device app;
	ASSERT_NE(app.device, nullptr);
	// The refusal is only reachable without ID3D11Device5, so a device that has it cannot exercise
	// this case.
	if (app.has_device5()) {
		GTEST_SKIP() << "this device has ID3D11Device5";
	}
	fake_native xcn;
	log_capture log;
	EXPECT_EQ(client_d3d11_compositor_create(&xcn.base, app.device, IPC_TRANSPORT_SHARED_KEYED), nullptr);
	size_t errors = 0;
	// Only error-level lines with exactly this text count, so a warning with the same words or a
	// longer line would not satisfy the check.
	for (const log_line &l : log.all()) {
		errors += l.level == U_LOGGING_ERROR &&
		          l.text == "client_d3d11_compositor_create: Could not query ID3D11Device5 from app device!";
	}
	EXPECT_EQ(errors, 1u);
	EXPECT_EQ(log.count_containing("This usually means the D3D11 feature level is too low (need 11_1 or higher)"),
	          1u);
}

TEST(D3D11Client, NoTransportNoClient)
{
	app_device app;
	ASSERT_NE(app.device, nullptr);
	fake_native xcn;
	EXPECT_EQ(client_d3d11_compositor_create(&xcn.base, app.device, IPC_TRANSPORT_NONE), nullptr);
}

// Drives two frames through acquire, draw, release, begin and commit, then reads each frame back
// out of the service's ring as the service would.
TEST(D3D11Client, DrawnPixelsReachTheServicesRing)
{
	app_device app;
	ASSERT_NE(app.device, nullptr);
	fake_native xcn;
	client_d3d11_compositor *c = client_d3d11_compositor_create(&xcn.base, app.device, IPC_TRANSPORT_HOST_MEMORY);
	ASSERT_NE(c, nullptr);
	kvb_compositor *xc = &c->base.base;
	kvb_swapchain_create_info ci = colour_info();
	kvb_swapchain *xsc = nullptr;
	ASSERT_EQ(kvb_comp_create_swapchain(xc, &ci, &xsc), KVB_SUCCESS);
	ASSERT_EQ(xsc->image_count, 1u);
	ASSERT_EQ(xcn.consumer.size(), 1u);

	const float colours[2][4] = {{1, 0, 0, 1}, {0, 0, 1, 1}};
	// Red clears to bytes FF 00 00 FF, which a little-endian uint32 reads as 0xFF0000FF; blue
	// clears to 00 00 FF FF, read as 0xFFFF0000.
	const uint32_t expected[2] = {0xFF0000FFu, 0xFFFF0000u}; // RGBA8 little-endian
	for (int frame = 0; frame < 2; frame++) {
		// A value no acquire should return, so an index left unwritten is not mistaken for 0.
		uint32_t index = 99;
		ASSERT_EQ(xsc->acquire_image(xsc, &index), KVB_SUCCESS);
		ASSERT_EQ(xsc->wait_image(xsc, INT64_MAX, index), KVB_SUCCESS);
		auto *csc = reinterpret_cast<client_d3d11_swapchain *>(xsc);
		ID3D11RenderTargetView *rtv = nullptr;
		ASSERT_HRESULT_SUCCEEDED(make_rtv(app.device, csc->images[index], ci.format, &rtv));
		app.context->ClearRenderTargetView(rtv, colours[frame]);
		rtv->Release();
		ASSERT_EQ(xsc->release_image(xsc, index), KVB_SUCCESS);

		kvb_layer_frame_data fd = {};
		ASSERT_EQ(xc->layer_begin(xc, &fd), KVB_SUCCESS);
		ASSERT_EQ(xc->layer_commit(xc, nullptr), KVB_SUCCESS);

		// What the service takes out of the ring.
		uint32_t slot = 0;
		uint64_t id = 0;
		const uint8_t *pixels = nullptr;
		// Ids start at 1 and grow by one per frame put in a ring, so frame 0 carries id 1 and
		// frame 1 id 2.
		ASSERT_EQ(ipc_ring_consumer_take(&xcn.consumer[0], &slot, &id, &pixels), IPC_RING_TAKEN) << frame;
		EXPECT_EQ(id, (uint64_t)frame + 1);
		// Corners and centre of the frame; e.g. x=63, y=31 sits at byte 31*256 + 63*4 = 8188, the
		// last pixel.
		for (uint32_t y : {0u, kHeight / 2, kHeight - 1}) {
			for (uint32_t x : {0u, kWidth / 2, kWidth - 1}) {
				uint32_t px;
				std::memcpy(&px, pixels + y * kWidth * 4 + x * 4, 4);
				EXPECT_EQ(px, expected[frame]) << "frame " << frame << " at " << x << "," << y;
			}
		}
		// Hands the slot back before the next frame is written.
		ipc_ring_consumer_release(&xcn.consumer[0], slot);
	}
	// Two releases and two commits reached the service, and host_frame_id equals the last id
	// handed out.
	EXPECT_EQ(xcn.releases, 2);
	EXPECT_EQ(xcn.commits, 2);
	EXPECT_EQ(c->host_frame_id, 2u);
	kvb_swapchain_reference(&xsc, nullptr);
	destroy(c);
}

/*
 * The read-back of released images, deferred to the commit.
 */

// The staging map of the client under test: fails for one staging texture,
// maps the others as the client would.
struct map_script
{
	// Static because the read table holds a plain function pointer with no context; each test
	// resets it before use.
	static ID3D11Texture2D *fail_for;
	static long
	map(ID3D11DeviceContext *ctx, ID3D11Texture2D *staging, uint32_t sub, D3D11_MAPPED_SUBRESOURCE *out)
	{
		if (staging == fail_for) {
			return E_OUTOFMEMORY;
		}
		// Every other staging texture goes through the client's own map, so real pixels still
		// reach the ring.
		return hvn::client::k_d3d11_read_ops.map(ctx, staging, sub, out);
	}
};
ID3D11Texture2D *map_script::fail_for = nullptr;
// Replaces only the map step of the client's read-back.
const hvn::client::d3d11_read_ops kScriptedRead = {map_script::map};

// The colours the steps clear an image with, and their RGBA8 pixels.
const float kColours[4][4] = {{1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}, {1, 1, 1, 1}};
// Same byte-order rule as the two-frame test: green's bytes 00 FF 00 FF read as 0xFF00FF00, and
// white fills every byte.
const uint32_t kPixels[4] = {0xFF0000FFu, 0xFF00FF00u, 0xFFFF0000u, 0xFFFFFFFFu};
// Indexes both kColours and kPixels, so the two tables must keep this order.
enum colour
{
	RED,
	GREEN,
	BLUE,
	WHITE,
};

enum step_kind
{
	DRAW_AND_RELEASE, // the swapchain's next image cleared with the colour, then released
	DESTROY,          // the swapchain destroyed
	FAIL_MAP,         // the swapchain's staging map fails from now on
};

// One action of a read case: which of the two swapchains it acts on and, for a draw, the colour to
// clear with.
struct step
{
	step_kind kind;
	// Index into the test's two swapchains, 0 or 1.
	int sc;
	colour c;
};

// One scenario: the steps, the commit answer the fake service gives, the result layer_commit must
// return, the frames expected in the rings, and host_frame_id after the commit.
struct read_case
{
	const char *what;
	std::vector<step> steps; // before the commit, on two swapchains
	kvb_result service_answer;
	kvb_result want;
	// Per the table, ids follow the order in which reads were last queued: in the third case
	// swapchain 0's second release comes after swapchain 1's, so GREEN gets id 1 and BLUE id 2.
	std::vector<client_test::arrival> arrivals; // in ring order
	// Equals the number of arrivals in every case, since each frame that reaches a ring takes one
	// id.
	uint64_t frame_id_after;
};

// Sound because the service reads a ring only at a commit and takes its
// newest frame: a read replaced before the commit is one the service would
// have freed unread.
const read_case kReads[] = {
    {"two swapchains arrive whole, in release order", {{DRAW_AND_RELEASE, 0, RED}, {DRAW_AND_RELEASE, 1, BLUE}},
     KVB_SUCCESS, KVB_SUCCESS, {{0, 1, RED, 1}, {1, 2, BLUE, 1}}, 2},
    {"released the other way round, the ids follow", {{DRAW_AND_RELEASE, 1, BLUE}, {DRAW_AND_RELEASE, 0, RED}},
     KVB_SUCCESS, KVB_SUCCESS, {{0, 2, RED, 1}, {1, 1, BLUE, 1}}, 2},
    {"a second release before the commit replaces the first read",
     {{DRAW_AND_RELEASE, 0, RED}, {DRAW_AND_RELEASE, 1, GREEN}, {DRAW_AND_RELEASE, 0, BLUE}}, KVB_SUCCESS,
     KVB_SUCCESS, {{0, 2, BLUE, 1}, {1, 1, GREEN, 1}}, 2},
    {"a swapchain destroyed with its read pending claims no slot",
     {{DRAW_AND_RELEASE, 0, RED}, {DRAW_AND_RELEASE, 1, WHITE}, {DESTROY, 0, RED}}, KVB_SUCCESS, KVB_SUCCESS,
     {{1, 1, WHITE, 1}}, 1},
    {"a failed map puts nothing in the ring, the commit reports it",
     {{FAIL_MAP, 0, RED}, {DRAW_AND_RELEASE, 0, RED}, {DRAW_AND_RELEASE, 1, GREEN}}, KVB_SUCCESS, KVB_ERROR_D3D,
     {{1, 1, GREEN, 1}}, 1},
    {"the service's refusal of the commit comes before a failed map's error",
     {{FAIL_MAP, 1, RED}, {DRAW_AND_RELEASE, 0, RED}, {DRAW_AND_RELEASE, 1, GREEN}}, KVB_ERROR_IPC_FAILURE,
     KVB_ERROR_IPC_FAILURE, {{0, 1, RED, 1}}, 1},
};

class D3D11ClientRead : public ::testing::TestWithParam<read_case>
{};

// Creates two swapchains over the shared fake service, runs the steps with no read expected at any
// release, commits once and compares the rings, then commits again to show each read is done once.
TEST_P(D3D11ClientRead, ReleasedImagesReachTheServiceAtTheCommit)
{
	const read_case &k = GetParam();
	app_device app;
	ASSERT_NE(app.device, nullptr);
	client_test::fake_service svc;
	// The fake service takes each ring's frame at the commit, so what is checked is what the
	// service would see.
	svc.take_at_commit = true;
	svc.commit_result = k.service_answer;
	client_d3d11_compositor *c = client_d3d11_compositor_create(&svc.base, app.device, IPC_TRANSPORT_HOST_MEMORY);
	ASSERT_NE(c, nullptr);
	// Installed before any swapchain is made, so every staging map in this test goes through
	// map_script.
	c->read = &kScriptedRead;
	// A texture left from an earlier case would otherwise decide a map in this one.
	map_script::fail_for = nullptr;
	kvb_compositor *xc = &c->base.base;
	kvb_swapchain *xsc[2] = {};
	kvb_swapchain_create_info ci = colour_info();
	for (kvb_swapchain *&x : xsc) {
		ASSERT_EQ(kvb_comp_create_swapchain(xc, &ci, &x), KVB_SUCCESS);
	}
	ASSERT_EQ(svc.consumer.size(), 2u);

	int releases = 0;
	for (const step &st : k.steps) {
		auto *csc = reinterpret_cast<client_d3d11_swapchain *>(xsc[st.sc]);
		if (st.kind == DESTROY) {
			// Dropping the last reference destroys the swapchain with its read still queued; the
			// fourth case expects that read to vanish.
			kvb_swapchain_reference(&xsc[st.sc], nullptr);
			continue;
		}
		if (st.kind == FAIL_MAP) {
			// The staging texture exists only once the swapchain does, so FAIL_MAP is a step
			// rather than case setup.
			map_script::fail_for = csc->host.staging;
			continue;
		}
		uint32_t index = 99;
		ASSERT_EQ(xsc[st.sc]->acquire_image(xsc[st.sc], &index), KVB_SUCCESS);
		ASSERT_EQ(xsc[st.sc]->wait_image(xsc[st.sc], INT64_MAX, index), KVB_SUCCESS);
		ID3D11RenderTargetView *rtv = nullptr;
		ASSERT_HRESULT_SUCCEEDED(make_rtv(app.device, csc->images[index], ci.format, &rtv));
		app.context->ClearRenderTargetView(rtv, kColours[st.c]);
		rtv->Release();
		EXPECT_EQ(xsc[st.sc]->release_image(xsc[st.sc], index), KVB_SUCCESS) << "the read waits for the commit";
		releases++;
	}
	EXPECT_EQ(svc.releases, releases) << "every release reached the service";
	for (size_t i = 0; i < svc.consumer.size(); i++) {
		// The reads wait for the commit, so no ring may hold a frame yet.
		EXPECT_EQ(client_test::ready_slots(svc.consumer[i]), 0u) << "ring " << i << ": nothing read at a release";
	}

	kvb_layer_frame_data fd = {};
	ASSERT_EQ(xc->layer_begin(xc, &fd), KVB_SUCCESS);
	EXPECT_EQ(xc->layer_commit(xc, nullptr), k.want);
	// Even when a map fails, the commit is still expected to reach the service exactly once.
	EXPECT_EQ(svc.commits, 1) << "the commit reached the service whatever the reads did";
	ASSERT_NO_FATAL_FAILURE(client_test::expect_arrivals(svc, k.arrivals, kPixels, kWidth, kHeight));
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

INSTANTIATE_TEST_SUITE_P(Cases, D3D11ClientRead, ::testing::ValuesIn(kReads),
                         [](const ::testing::TestParamInfo<read_case> &i) { return "case" + std::to_string(i.index); });

// A release without a draw queues a read; destroying the compositor first has to clear it, and
// dropping the swapchain afterwards must put no frame in the ring.
TEST(D3D11ClientRead, ASwapchainThatOutlivesItsCompositorKeepsNoPendingRead)
{
	app_device app;
	ASSERT_NE(app.device, nullptr);
	client_test::fake_service svc;
	client_d3d11_compositor *c = client_d3d11_compositor_create(&svc.base, app.device, IPC_TRANSPORT_HOST_MEMORY);
	ASSERT_NE(c, nullptr);
	kvb_swapchain_create_info ci = colour_info();
	kvb_swapchain *xsc = nullptr;
	ASSERT_EQ(kvb_comp_create_swapchain(&c->base.base, &ci, &xsc), KVB_SUCCESS);
	uint32_t index = 99;
	ASSERT_EQ(xsc->acquire_image(xsc, &index), KVB_SUCCESS);
	ASSERT_EQ(xsc->release_image(xsc, index), KVB_SUCCESS);
	auto *csc = reinterpret_cast<client_d3d11_swapchain *>(xsc);
	ASSERT_TRUE(csc->host.read.pending);
	destroy(c);
	EXPECT_FALSE(csc->host.read.pending) << "its destroy would reach into the gone compositor";
	kvb_swapchain_reference(&xsc, nullptr);
	EXPECT_EQ(client_test::ready_slots(svc.consumer[0]), 0u);
}

// The capture starts after the create, so only messages from the refused swapchain are counted.
TEST(D3D11Client, FormatWithoutAnEquivalentIsRefused)
{
	app_device app;
	ASSERT_NE(app.device, nullptr);
	fake_native xcn;
	client_d3d11_compositor *c = client_d3d11_compositor_create(&xcn.base, app.device, IPC_TRANSPORT_HOST_MEMORY);
	ASSERT_NE(c, nullptr);
	kvb_swapchain_create_info ci = colour_info();
	ci.format = 24; // R10G10B10A2_UNORM: no pair
	kvb_swapchain *xsc = nullptr;
	log_capture log;
	EXPECT_EQ(kvb_comp_create_swapchain(&c->base.base, &ci, &xsc), KVB_ERROR_SWAPCHAIN_FORMAT_UNSUPPORTED);
	EXPECT_EQ(xsc, nullptr);
	EXPECT_EQ(log.count("Invalid format!"), 1u);
	destroy(c);
}

// Every format the client accepts gives the application images of the
// typeless member of its family (depth included), which it can view in the
// format it asked for.
struct image_format_case
{
	uint32_t format;
	bool depth;
	uint32_t image; // the images' own format
};

// Each row gives the asked format, whether it is used as depth, and the typeless format the images
// are expected to have; several asked formats share one typeless member.
const image_format_case kImageFormats[] = {
    {10, false, 9},  {11, false, 9},  {13, false, 9},  {28, false, 27}, {29, false, 27}, {41, false, 39},
    {87, false, 90}, {91, false, 90}, {20, true, 19},  {40, true, 39},  {45, true, 44},  {55, true, 53},
};

TEST(D3D11Client, ImagesHaveTheTypelessMemberOfTheFormatsFamily)
{
	app_device app;
	ASSERT_NE(app.device, nullptr);
	fake_native xcn;
	// With no rings the fake skips its format check, so every listed format can be created.
	xcn.make_rings = false;
	client_d3d11_compositor *c = client_d3d11_compositor_create(&xcn.base, app.device, IPC_TRANSPORT_HOST_MEMORY);
	ASSERT_NE(c, nullptr);
	for (const image_format_case &k : kImageFormats) {
		SCOPED_TRACE(k.format);
		kvb_swapchain_create_info ci = colour_info();
		ci.format = k.format;
		// Depth rows ask for depth-stencil usage, the others for colour; both also ask to be
		// sampled.
		ci.bits = KVB_SWAPCHAIN_USAGE_SAMPLED |
		          (k.depth ? KVB_SWAPCHAIN_USAGE_DEPTH_STENCIL : KVB_SWAPCHAIN_USAGE_COLOR);
		kvb_swapchain *xsc = nullptr;
		ASSERT_EQ(kvb_comp_create_swapchain(&c->base.base, &ci, &xsc), KVB_SUCCESS);
		auto *csc = reinterpret_cast<client_d3d11_swapchain *>(xsc);
		ASSERT_GE(xsc->image_count, 1u);
		for (uint32_t i = 0; i < xsc->image_count; i++) {
			ASSERT_NE(csc->images[i], nullptr);
			D3D11_TEXTURE2D_DESC d;
			csc->images[i]->GetDesc(&d);
			EXPECT_EQ((uint32_t)d.Format, k.image) << "image " << i;
		}
		// Only colour images get a render-target view; depth rows check the image format alone.
		if (!k.depth) {
			ID3D11RenderTargetView *rtv = nullptr;
			EXPECT_HRESULT_SUCCEEDED(make_rtv(app.device, csc->images[0], ci.format, &rtv));
			if (rtv != nullptr) {
				rtv->Release();
			}
		}
		kvb_swapchain_reference(&xsc, nullptr);
	}
	destroy(c);
}

/*
 * The frame end with a fence of the test's own.
 */

// A fence object that only counts references; the frame-end steps under
// test never call it (they go through the record's sync table).
class counted_fence final : public ID3D11Fence
{
public:
	// Starts at 1 for the test's own reference; Release never frees, so the test can read refs
	// after destroy and then delete the object itself.
	ULONG refs = 1;
	HRESULT STDMETHODCALLTYPE
	QueryInterface(REFIID, void **out) override
	{
		*out = nullptr;
		return E_NOINTERFACE;
	}
	ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
	ULONG STDMETHODCALLTYPE Release() override { return --refs; }
	void STDMETHODCALLTYPE GetDevice(ID3D11Device **out) override { *out = nullptr; }
	HRESULT STDMETHODCALLTYPE GetPrivateData(REFGUID, UINT *, void *) override { return E_NOTIMPL; }
	HRESULT STDMETHODCALLTYPE SetPrivateData(REFGUID, UINT, const void *) override { return E_NOTIMPL; }
	HRESULT STDMETHODCALLTYPE SetPrivateDataInterface(REFGUID, const IUnknown *) override { return E_NOTIMPL; }
	HRESULT STDMETHODCALLTYPE CreateSharedHandle(const SECURITY_ATTRIBUTES *, DWORD, LPCWSTR, HANDLE *) override
	{
		return E_NOTIMPL;
	}
	UINT64 STDMETHODCALLTYPE GetCompletedValue() override { return 0; }
	HRESULT STDMETHODCALLTYPE SetEventOnCompletion(UINT64, HANDLE) override { return E_NOTIMPL; }
};

// Scripts the compositor's fence steps through static state, since the table holds plain function
// pointers; each test sets it first.
struct scripted_sync
{
	static long signal_result;
	static int wait_mode; // 0 reached, 1 time-out, 2 throws
	static int waits;
	static long
	signal(client_d3d11_compositor *, uint64_t)
	{
		return signal_result;
	}
	static void
	flush(client_d3d11_compositor *)
	{}
	static bool
	wait(client_d3d11_compositor *, uint64_t, uint32_t ms)
	{
		// The frame end is expected to wait at most 500 ms locally.
		EXPECT_EQ(ms, 500u);
		waits++;
		if (wait_mode == 2) {
			// Raises the failure as the exception the commit must catch; the table expects it to
			// come out as KVB_ERROR_D3D.
			HVN_THROW_IF_FAILED(E_UNEXPECTED);
		}
		return wait_mode == 0;
	}
};
long scripted_sync::signal_result = S_OK;
int scripted_sync::wait_mode = 0;
int scripted_sync::waits = 0;

// Both signal slots use the same function, so signal_result drives whichever signal the commit
// makes.
const hvn::client::d3d11_sync_ops kScripted = {scripted_sync::signal, scripted_sync::signal, scripted_sync::flush,
                                               scripted_sync::wait};

struct commit_case
{
	const char *name;
	long signal_result;
	int wait_mode;
	kvb_result want;
	int commits;
	int waits;
	uint64_t timeline_after; // from 1
};

// From a start of 1 the timeline moves to 2 only when the signal succeeds; a failed signal skips
// the wait yet still commits, while a wait that times out or throws keeps the commit from the
// service.
const commit_case kCommits[] = {
    {"signal and local wait, then commit", S_OK, 0, KVB_SUCCESS, 1, 1, 2},
    {"a failing signal still commits, without waiting", E_FAIL, 0, KVB_SUCCESS, 1, 0, 1},
    {"a local wait that times out does not commit", S_OK, 1, KVB_TIMEOUT, 0, 1, 2},
    {"an exception in the wait becomes an error result", S_OK, 2, KVB_ERROR_D3D, 0, 1, 2},
};

class D3D11ClientCommit : public ::testing::TestWithParam<commit_case>
{};

TEST_P(D3D11ClientCommit, FrameEnd)
{
	const commit_case &k = GetParam();
	app_device app;
	ASSERT_NE(app.device, nullptr);
	fake_native xcn;
	client_d3d11_compositor *c = client_d3d11_compositor_create(&xcn.base, app.device, IPC_TRANSPORT_HOST_MEMORY);
	ASSERT_NE(c, nullptr);
	// Heap-allocated so refs can be read after destroy, which drops the client's reference.
	auto *fence = new counted_fence();
	c->fence = fence;
	// A start of 1 lets the table trace the value: a successful signal moves it to 2.
	c->timeline_value = 1;
	c->sync = &kScripted;
	scripted_sync::signal_result = k.signal_result;
	scripted_sync::wait_mode = k.wait_mode;
	// The counter is static and shared by every case, so it is reset here.
	scripted_sync::waits = 0;

	EXPECT_EQ(client_d3d11_compositor_layer_commit(&c->base.base, nullptr), k.want);
	EXPECT_EQ(xcn.commits, k.commits);
	EXPECT_EQ(scripted_sync::waits, k.waits);
	EXPECT_EQ(c->timeline_value, k.timeline_after);
	for (HANDLE h : xcn.commit_handles) {
		EXPECT_EQ(h, nullptr) << "the client commits without a sync handle";
	}
	destroy(c);
	// The compositor released the fence it was given once, taking over the test's only reference.
	EXPECT_EQ(fence->refs, 0u);
	delete fence;
}

INSTANTIATE_TEST_SUITE_P(Cases, D3D11ClientCommit, ::testing::ValuesIn(kCommits),
                         [](const ::testing::TestParamInfo<commit_case> &i) { return "case" + std::to_string(i.index); });

TEST(D3D11ClientCommit, FailedWorkspaceSignalKeepsTheValue)
{
	app_device app;
	ASSERT_NE(app.device, nullptr);
	fake_native xcn;
	client_d3d11_compositor *c = client_d3d11_compositor_create(&xcn.base, app.device, IPC_TRANSPORT_HOST_MEMORY);
	ASSERT_NE(c, nullptr);
	auto *fence = new counted_fence();
	// Only the workspace fence is set; the client's own fence stays null from creation.
	c->workspace_sync_fence = fence;
	c->workspace_sync_value = 4;
	c->sync = &kScripted;
	scripted_sync::signal_result = E_FAIL;
	EXPECT_EQ(client_d3d11_compositor_layer_commit(&c->base.base, nullptr), KVB_SUCCESS);
	// A failed signal leaves the value for the next attempt: 4 stays 4, then a successful signal
	// moves it to 5.
	EXPECT_EQ(c->workspace_sync_value, 4u);
	scripted_sync::signal_result = S_OK;
	EXPECT_EQ(client_d3d11_compositor_layer_commit(&c->base.base, nullptr), KVB_SUCCESS);
	EXPECT_EQ(c->workspace_sync_value, 5u);
	destroy(c);
	delete fence;
}

TEST(D3D11ClientForwarding, ProjectionAndOptionalSlots)
{
	app_device app;
	ASSERT_NE(app.device, nullptr);
	fake_native xcn;
	client_d3d11_compositor *c = client_d3d11_compositor_create(&xcn.base, app.device, IPC_TRANSPORT_HOST_MEMORY);
	ASSERT_NE(c, nullptr);
	kvb_compositor *xc = &c->base.base;
	kvb_layer_data d = {};
	// xcn has no cube, passthrough or zone slot.
	EXPECT_EQ(xc->layer_cube(xc, nullptr, nullptr, &d), KVB_ERROR_NOT_IMPLEMENTED);
	EXPECT_EQ(xc->layer_passthrough(xc, nullptr, &d), KVB_ERROR_NOT_IMPLEMENTED);
	// Two views with null swapchains are accepted for a zone layer even though the service has no
	// slot for it.
	d.view_count = 2;
	kvb_swapchain *none[2] = {nullptr, nullptr};
	EXPECT_EQ(xc->layer_zone_3d(xc, nullptr, none, &d), KVB_SUCCESS);
	// A null swapchain yields a null native swapchain.
	EXPECT_EQ(client_swapchain_get_native(nullptr), nullptr);
	destroy(c);
}

} // namespace
