// Swapchain images of the D3D11 compositor on wined3d: the format table
// (typeless textures, plain, format-honest and render-target views), image
// counts, acquire/wait/release results and the barrier's hand-over.
#include "comp_d3d11_compositor_internal.h"
#include "child_process.h"
#include "comp_d3d11_swapchain.h"
#include "d3d11_test_device.h"
#include "log_capture.h"

#include <d3d11.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// The compositor as the swapchains see it: its device bundle. The real
// record belongs to the compositor; this one only carries a device pair.
struct comp_d3d11_compositor
{
	kvb_compositor_native base;
	ID3D11Device *device;
	ID3D11DeviceContext *context;
	int bundle_requests;
	// The output side's progress: frames up to this one are woven.
	uint64_t woven_through;
	// What the images' waits asked of it: the frame and the time-out.
	std::vector<std::pair<uint64_t, int64_t>> read_waits;
};

// Stands in for the compositor's hook. It zeroes the whole bundle first, so every field other than
// the device pair is empty. It then copies in the fixture's device and context, counts the call,
// and returns the same pointer it was given.
comp_d3d11_device_bundle *
comp_d3d11_compositor_get_device_bundle(comp_d3d11_device_bundle *bundle, comp_d3d11_compositor *c)
{
	*bundle = {};
	bundle->device = c->device;
	bundle->context = c->context;
	c->bundle_requests++;
	return bundle;
}

// Stands in for the compositor's read wait. It never sleeps: it records the frame and time-out it
// was asked for, then answers at once whether that frame is already woven. For example, seq 7 with
// woven_through 6 gives false, which the swapchain sees as the time-out running out, while
// woven_through 7 or 9 gives true.
bool
comp_d3d11_compositor_wait_image_reads(comp_d3d11_compositor *c, uint64_t seq, int64_t timeout_ns)
{
	c->read_waits.emplace_back(seq, timeout_ns);
	return seq <= c->woven_through;
}

namespace {

using d3d11_test::device_pair;

// Each test gets a fresh device and a zeroed compositor record pointing into it. The swapchain_ref
// locals die at the end of the test body, before the fixture's members, so no swapchain outlives
// dev_.
class swapchain_fixture : public ::testing::Test
{
protected:
	void
	SetUp() override
	{
		dev_ = d3d11_test::make_device();
		ASSERT_TRUE(dev_.device);
		// Resetting the whole record clears woven_through, read_waits and bundle_requests, so
		// nothing from an earlier test is visible.
		comp_ = {};
		comp_.device = dev_.device.get();
		comp_.context = dev_.context.get();
	}

	kvb_compositor *
	xc()
	{
		// Swapchains receive the address of the nested base inside comp_, not comp_ itself.
		return &comp_.base.base;
	}

	// A swapchain of 64 x 32 with the given format, usage and flags.
	kvb_result
	create(uint32_t format, uint32_t bits, uint32_t create_flags, kvb_swapchain **out, uint32_t array_size = 1,
	       uint32_t width = 64)
	{
		// Zero-initialised, so every field not set below is 0. Height is always 32 and face_count
		// always 1, so cases vary only in format, usage, flags, array size and width.
		kvb_swapchain_create_info info = {};
		info.create = create_flags;
		info.bits = bits;
		info.format = format;
		info.sample_count = 1;
		info.width = width;
		info.height = 32;
		info.face_count = 1;
		info.array_size = array_size;
		info.mip_count = 1;
		return comp_d3d11_swapchain_create(xc(), &info, out);
	}

	device_pair dev_;
	comp_d3d11_compositor comp_ = {};
};

// Owns one swapchain reference for a test's scope. The destructor drops it through
// kvb_swapchain_reference with nullptr as the new value.
struct swapchain_ref
{
	kvb_swapchain *xsc = nullptr;
	~swapchain_ref()
	{
		kvb_swapchain_reference(&xsc, nullptr);
	}
};

// A missing view maps to DXGI_FORMAT_UNKNOWN (0), so an absent view compares equal to a 0 column
// of format_case.
DXGI_FORMAT
srv_format(ID3D11ShaderResourceView *v)
{
	if (v == nullptr) {
		return DXGI_FORMAT_UNKNOWN;
	}
	D3D11_SHADER_RESOURCE_VIEW_DESC d;
	v->GetDesc(&d);
	return d.Format;
}

// Same mapping as srv_format, for render-target views.
DXGI_FORMAT
rtv_format(ID3D11RenderTargetView *v)
{
	if (v == nullptr) {
		return DXGI_FORMAT_UNKNOWN;
	}
	D3D11_RENDER_TARGET_VIEW_DESC d;
	v->GetDesc(&d);
	return d.Format;
}

// kColour carries the sampled bit alongside colour. Of the two depth usages, only kDepthSampled
// does; the table shows it is what gives a depth image a readable view.
constexpr uint32_t kColour = KVB_SWAPCHAIN_USAGE_COLOR | KVB_SWAPCHAIN_USAGE_SAMPLED;
constexpr uint32_t kDepth = KVB_SWAPCHAIN_USAGE_DEPTH_STENCIL;
constexpr uint32_t kDepthSampled = KVB_SWAPCHAIN_USAGE_DEPTH_STENCIL | KVB_SWAPCHAIN_USAGE_SAMPLED;

// DXGI_FORMAT_UNKNOWN (0) in a view column: that view does not exist.
struct format_case
{
	const char *label;
	// The format value handed to create, in whichever numbering the label names.
	uint32_t requested;
	uint32_t bits;
	// Expected formats of each image's texture, its get_srv view, its separate get_sample_srv view
	// (0 when the sample view is the plain one) and its RTV.
	uint32_t texture, plain, honest, rtv;
	// Compared against the swapchain record's view_format field.
	uint32_t view_format;
	bool srgb;
};

// Checks every image the swapchain reports. The texture's format, and the application's handle
// being that very texture, are checked first. Then the plain SRV, the sample SRV and the RTV are
// checked against the case's columns.
void
check_formats(kvb_swapchain *xsc, const format_case &c)
{
	// Reads fields of the D3D11 record, view_format and base.images, that the generic accessors do
	// not return.
	auto *sc = reinterpret_cast<comp_d3d11_swapchain *>(xsc);
	EXPECT_EQ(sc->view_format, c.view_format);
	EXPECT_EQ(comp_d3d11_swapchain_is_srgb(xsc), c.srgb);
	for (uint32_t i = 0; i < xsc->image_count; i++) {
		SCOPED_TRACE(i);
		ID3D11Texture2D *tex = comp_d3d11_swapchain_get_texture(xsc, i);
		ASSERT_NE(tex, nullptr);
		D3D11_TEXTURE2D_DESC td;
		tex->GetDesc(&td);
		EXPECT_EQ((uint32_t)td.Format, c.texture);
		// The application is handed that very texture.
		auto *app = static_cast<ID3D11Texture2D *>(sc->base.images[i].handle);
		ASSERT_NE(app, nullptr);
		D3D11_TEXTURE2D_DESC ad;
		app->GetDesc(&ad);
		EXPECT_EQ((uint32_t)ad.Format, c.texture) << "the application's image";
		EXPECT_EQ(app, tex);
		ID3D11ShaderResourceView *plain = comp_d3d11_swapchain_get_srv(xsc, i);
		EXPECT_EQ((uint32_t)srv_format(plain), c.plain);
		ID3D11ShaderResourceView *sample = comp_d3d11_swapchain_get_sample_srv(xsc, i);
		// A non-zero honest column requires a distinct view object with its own format. Zero
		// requires the plain view to be handed out for sampling as well.
		if (c.honest != 0) {
			EXPECT_NE(sample, plain);
			EXPECT_EQ((uint32_t)srv_format(sample), c.honest);
		} else {
			EXPECT_EQ(sample, plain);
		}
		EXPECT_EQ((uint32_t)rtv_format(comp_d3d11_swapchain_get_rtv(xsc, i)), c.rtv);
	}
}

TEST_F(swapchain_fixture, FormatTable)
{
	// For example, "Vulkan R8G8B8A8_SRGB" asks for 43 and expects storage 27, a plain view 28, a
	// separate sample view 29, an RTV 29, view_format 29 and srgb true. The UNORM row 28 has no
	// separate sample view, so both getters return the same object. The unknown value 20 lands on
	// the same row as 28. All depth rows expect view_format 0.
	const format_case cases[] = {
	    // Colour: typeless storage, UNORM plain view, sRGB format-honest view.
	    {"Vulkan R8G8B8A8_SRGB", 43, kColour, 27, 28, 29, 29, 29, true},
	    {"DXGI R8G8B8A8_UNORM_SRGB", 29, kColour, 27, 28, 29, 29, 29, true},
	    {"DXGI R8G8B8A8_UNORM", 28, kColour, 27, 28, 0, 28, 28, false},
	    {"Vulkan R8G8B8A8_UNORM", 37, kColour, 27, 28, 0, 28, 28, false},
	    {"DXGI B8G8R8A8_UNORM_SRGB", 91, kColour, 90, 87, 91, 91, 91, true},
	    {"Vulkan B8G8R8A8_SRGB", 50, kColour, 90, 87, 91, 91, 91, true},
	    {"DXGI B8G8R8A8_UNORM", 87, kColour, 90, 87, 0, 87, 87, false},
	    {"DXGI R16G16B16A16_FLOAT", 10, kColour, 9, 10, 0, 10, 10, false},
	    {"Vulkan R16G16B16A16_SFLOAT", 97, kColour, 9, 10, 0, 10, 10, false},
	    {"DXGI R16G16B16A16_UNORM", 11, kColour, 9, 11, 0, 11, 11, false},
	    {"DXGI R10G10B10A2_UNORM", 24, kColour, 23, 24, 0, 24, 24, false},
	    {"unknown value: RGBA8", 20, kColour, 27, 28, 0, 28, 28, false},
	    // Colour without the sampled bit still gets its shader view.
	    {"colour only", 28, KVB_SWAPCHAIN_USAGE_COLOR, 27, 28, 0, 28, 28, false},
	    // Depth: typeless storage, a readable view only when sampled, no RTV.
	    {"D24S8 sampled", 45, kDepthSampled, 44, 46, 0, 0, 0, false},
	    {"Vulkan D24S8 sampled", 129, kDepthSampled, 44, 46, 0, 0, 0, false},
	    {"D32 sampled", 40, kDepthSampled, 39, 41, 0, 0, 0, false},
	    {"Vulkan D32 sampled", 130, kDepthSampled, 39, 41, 0, 0, 0, false},
	    {"D16 sampled", 55, kDepthSampled, 53, 56, 0, 0, 0, false},
	    {"D24S8 not sampled", 45, kDepth, 44, 0, 0, 0, 0, false},
	};
	// A fresh swapchain per case. An ASSERT failure inside the loop ends the whole test, so later
	// cases are not run.
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		swapchain_ref ref;
		ASSERT_EQ(create(c.requested, c.bits, 0, &ref.xsc), KVB_SUCCESS);
		ASSERT_NE(ref.xsc, nullptr);
		check_formats(ref.xsc, c);
	}
}

TEST_F(swapchain_fixture, UnknownFormatWarnsOnce)
{
	log_capture logs;
	swapchain_ref ref;
	// 20 is the value the table already treats as unknown. The warning must name it and the
	// fallback exactly once.
	ASSERT_EQ(create(20, kColour, 0, &ref.xsc), KVB_SUCCESS);
	EXPECT_EQ(logs.count("Unknown format 20, using RGBA8"), 1u);
	swapchain_ref known;
	ASSERT_EQ(create(28, kColour, 0, &known.xsc), KVB_SUCCESS);
	// Creating a known-format swapchain afterwards must add no further "Unknown format" line.
	EXPECT_EQ(logs.count_containing("Unknown format"), 1u);
}

// The table shows 3 images normally and 1 for a static image. An array size of 0 is reported as 1
// with a plain 2D view, while 2 slices give an array view. The inner loop runs over every slot up
// to KVB_MAX_SWAPCHAIN_IMAGES, so slots past image_count must have no handle and no views.
TEST_F(swapchain_fixture, ImagesCountsAndSizes)
{
	struct
	{
		const char *label;
		uint32_t create_flags;
		uint32_t array_size;
		uint32_t images;
		uint32_t reported_array;
		D3D11_SRV_DIMENSION dimension;
	} cases[] = {
	    {"plain", 0, 1, 3, 1, D3D11_SRV_DIMENSION_TEXTURE2D},
	    {"static image", KVB_SWAPCHAIN_CREATE_STATIC_IMAGE, 1, 1, 1, D3D11_SRV_DIMENSION_TEXTURE2D},
	    {"array size 0 counts as 1", 0, 0, 3, 1, D3D11_SRV_DIMENSION_TEXTURE2D},
	    {"two slices", 0, 2, 3, 2, D3D11_SRV_DIMENSION_TEXTURE2DARRAY},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		swapchain_ref ref;
		ASSERT_EQ(create(28, kColour, c.create_flags, &ref.xsc, c.array_size), KVB_SUCCESS);
		auto *sc = reinterpret_cast<comp_d3d11_swapchain *>(ref.xsc);
		EXPECT_EQ(ref.xsc->image_count, c.images);
		// A new swapchain starts with a single reference and no image-use hooks, and its images
		// carry size 0 and no dedicated allocation.
		EXPECT_EQ(ref.xsc->reference, 1u);
		EXPECT_EQ(ref.xsc->inc_image_use, nullptr);
		EXPECT_EQ(ref.xsc->dec_image_use, nullptr);
		EXPECT_EQ(sc->base.unique_id, 0u);
		EXPECT_EQ(comp_d3d11_swapchain_get_array_size(ref.xsc), c.reported_array);
		uint32_t w = 0, h = 0;
		comp_d3d11_swapchain_get_size(ref.xsc, &w, &h);
		EXPECT_EQ(w, 64u);
		EXPECT_EQ(h, 32u);
		for (uint32_t i = 0; i < KVB_MAX_SWAPCHAIN_IMAGES; i++) {
			SCOPED_TRACE(i);
			const bool exists = i < c.images;
			EXPECT_EQ(sc->base.images[i].handle != nullptr, exists);
			EXPECT_EQ(sc->base.images[i].size, 0u);
			EXPECT_FALSE(sc->base.images[i].use_dedicated_allocation);
			EXPECT_EQ(comp_d3d11_swapchain_get_srv(ref.xsc, i) != nullptr, exists);
			EXPECT_EQ(comp_d3d11_swapchain_get_sample_srv(ref.xsc, i) != nullptr, exists);
			EXPECT_EQ(comp_d3d11_swapchain_get_texture(ref.xsc, i) != nullptr, exists);
			if (exists) {
				D3D11_SHADER_RESOURCE_VIEW_DESC d;
				comp_d3d11_swapchain_get_srv(ref.xsc, i)->GetDesc(&d);
				EXPECT_EQ(d.ViewDimension, c.dimension);
			}
		}
	}
}

TEST_F(swapchain_fixture, MultisampleImagesGetSingleSampleViewDescriptions)
{
	// This creates its own info instead of calling create() so it can set sample_count 4.
	// face_count stays 0 from the zero-initialisation.
	log_capture logs;
	kvb_swapchain_create_info info = {};
	info.bits = kColour;
	info.format = 28;
	info.sample_count = 4;
	info.width = 64;
	info.height = 32;
	info.array_size = 1;
	info.mip_count = 1;
	swapchain_ref ref;
	ASSERT_EQ(comp_d3d11_swapchain_create(xc(), &info, &ref.xsc), KVB_SUCCESS);
	D3D11_TEXTURE2D_DESC td;
	comp_d3d11_swapchain_get_texture(ref.xsc, 0)->GetDesc(&td);
	// The texture itself keeps 4 samples; only the views below are described as single-sample.
	EXPECT_EQ(td.SampleDesc.Count, 4u);
	for (uint32_t i = 0; i < ref.xsc->image_count; i++) {
		SCOPED_TRACE(i);
		// A runtime may refuse a single-sample view of a multisample image:
		// then the view is missing and the refusal is a warning.
		ID3D11ShaderResourceView *srv = comp_d3d11_swapchain_get_srv(ref.xsc, i);
		if (srv != nullptr) {
			D3D11_SHADER_RESOURCE_VIEW_DESC d;
			srv->GetDesc(&d);
			EXPECT_EQ(d.ViewDimension, D3D11_SRV_DIMENSION_TEXTURE2D);
		} else {
			// The failure message ends with the image index, so each index's refusal must be
			// logged exactly once.
			EXPECT_EQ(logs.count_containing("Failed to create SRV for swapchain texture " + std::to_string(i)), 1u);
		}
		ID3D11RenderTargetView *rtv = comp_d3d11_swapchain_get_rtv(ref.xsc, i);
		if (rtv != nullptr) {
			D3D11_RENDER_TARGET_VIEW_DESC d;
			rtv->GetDesc(&d);
			EXPECT_EQ(d.ViewDimension, D3D11_RTV_DIMENSION_TEXTURE2D);
		} else {
			EXPECT_EQ(logs.count_containing("Failed to create RTV for swapchain texture " + std::to_string(i)), 1u);
		}
	}
}

// Width 0 makes texture creation fail.
TEST_F(swapchain_fixture, TextureFailureFailsCreation)
{
	log_capture logs;
	// The out pointer is preset to a non-null value, the fixture's address, so the test proves
	// that a failed creation writes nullptr back.
	kvb_swapchain *xsc = reinterpret_cast<kvb_swapchain *>(this);
	EXPECT_EQ(create(28, kColour, 0, &xsc, 1, 0), KVB_ERROR_D3D);
	EXPECT_EQ(xsc, nullptr);
	// The log must carry the failing image index and the result as hex.
	EXPECT_EQ(logs.count_containing("Failed to create swapchain texture 0: 0x"), 1u);
}

// One step of an acquire/wait/release script.
enum op_kind
{
	ACQUIRE,
	WAIT,
	RELEASE,
};

struct step
{
	op_kind op;
	uint32_t index; // the index waited on or released; the index acquire must give
	// The result the call must return. For ACQUIRE it also decides whether the index is checked.
	kvb_result result;
};

// The scripts show that acquire hands out indices in a cycle, 0, 1, 2, 0, 1, whichever index was
// released. A release frees one acquisition and fails when nothing is acquired. Wait and release
// refuse an index at or past image_count. Waiting on an image that is not acquired (WAIT 2) still
// succeeds.
TEST_F(swapchain_fixture, AcquireWaitRelease)
{
	const kvb_result ok = KVB_SUCCESS;
	const kvb_result none = KVB_ERROR_NO_IMAGE_AVAILABLE;
	struct
	{
		const char *label;
		uint32_t create_flags;
		std::vector<step> script;
	} cases[] = {
	    {"static one image",
	     KVB_SWAPCHAIN_CREATE_STATIC_IMAGE,
	     {{ACQUIRE, 0, ok}, {WAIT, 0, ok}, {ACQUIRE, 0, none}, {RELEASE, 0, ok}, {ACQUIRE, 0, ok}}},
	    {"three-image cycle",
	     0,
	     {{ACQUIRE, 0, ok},
	      {ACQUIRE, 1, ok},
	      {ACQUIRE, 2, ok},
	      {ACQUIRE, 0, none},
	      {RELEASE, 2, ok},
	      {ACQUIRE, 0, ok},
	      {RELEASE, 0, ok},
	      {RELEASE, 1, ok},
	      {ACQUIRE, 1, ok}}},
	    {"release order is free",
	     0,
	     {{ACQUIRE, 0, ok},
	      {ACQUIRE, 1, ok},
	      {ACQUIRE, 2, ok},
	      {RELEASE, 2, ok},
	      {RELEASE, 0, ok},
	      {RELEASE, 1, ok},
	      {RELEASE, 0, none}}},
	    {"out of range",
	     0,
	     {{WAIT, 3, none},
	      {WAIT, 2, ok},
	      {RELEASE, 0, none},
	      {ACQUIRE, 0, ok},
	      {RELEASE, 3, none},
	      {RELEASE, 0, ok},
	      {RELEASE, 0, none}}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		swapchain_ref ref;
		ASSERT_EQ(create(28, kColour, c.create_flags, &ref.xsc), KVB_SUCCESS);
		for (size_t n = 0; n < c.script.size(); n++) {
			SCOPED_TRACE("step " + std::to_string(n));
			const step &s = c.script[n];
			switch (s.op) {
			case ACQUIRE: {
				// Preset to 99 so that a refused acquire is seen to leave the output untouched.
				uint32_t index = 99;
				EXPECT_EQ(kvb_swapchain_acquire_image(ref.xsc, &index), s.result);
				if (s.result == KVB_SUCCESS) {
					EXPECT_EQ(index, s.index);
				} else {
					EXPECT_EQ(index, 99u);
				}
				break;
			}
			// A fixed 1000 ns time-out. No read is noted in these scripts, so only the index check
			// can refuse.
			case WAIT: EXPECT_EQ(kvb_swapchain_wait_image(ref.xsc, 1000, s.index), s.result); break;
			case RELEASE: EXPECT_EQ(kvb_swapchain_release_image(ref.xsc, s.index), s.result); break;
			}
		}
	}
}

// An image a handed-over frame still reads (a zero-copy frame the output
// side has not woven) is held in its wait: until that frame is woven, for
// the application's time-out when it is shorter than the hold's bound, else
// for the bound, after which the image is handed back. Once handed back, the
// image is the application's: its next wait asks nothing.
TEST_F(swapchain_fixture, AWaitHoldsAnImageUntilTheFrameReadingItIsWoven)
{
	// 2000000000 ns, that is 2 s. When the application's time-out is longer, the wait asks the
	// compositor with this value instead.
	constexpr int64_t kBound = 2000000000ll;
	struct
	{
		const char *label;
		uint64_t read_by;       // 0: no frame reads the image
		uint64_t woven_through; // the output side's progress
		int64_t timeout_ns;
		kvb_result result;
		int64_t asked_timeout; // -1: the compositor is not asked
		bool held_after;       // the next wait still asks
	} cases[] = {
	    {"no frame reads it", 0, 0, 1000000, KVB_SUCCESS, -1, false},
	    {"its frame is woven", 7, 7, 1000000, KVB_SUCCESS, 1000000, false},
	    {"a later frame is woven", 7, 9, 0, KVB_SUCCESS, 0, false},
	    {"still read, a short time-out runs out", 7, 6, 1000000, KVB_TIMEOUT, 1000000, true},
	    {"still read, no time-out: held for the bound, then handed back", 7, 6, INT64_MAX, KVB_SUCCESS, kBound,
	     false},
	};
	// Two of the cases traced. In "still read, a short time-out", 7 > 6, so the hook answers
	// false: the wait returns KVB_TIMEOUT and the image stays held. In the INT64_MAX case, the
	// hook is asked with kBound and also answers false, yet the wait returns KVB_SUCCESS and drops
	// the hold, so the second wait asks nothing.
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		swapchain_ref ref;
		// 29 is the sRGB row of the format table, so these images have their own sample view.
		ASSERT_EQ(create(29, kColour, 0, &ref.xsc), KVB_SUCCESS);
		// comp_ is shared by every case, so its recorded waits and progress are reset before each
		// one.
		comp_.read_waits.clear();
		comp_.woven_through = c.woven_through;
		uint32_t index = 0;
		ASSERT_EQ(kvb_swapchain_acquire_image(ref.xsc, &index), KVB_SUCCESS);
		if (c.read_by != 0) {
			// Marks the acquired image as read by frame read_by, which is what makes the next wait
			// consult the compositor.
			comp_d3d11_swapchain_note_read(ref.xsc, index, c.read_by);
		}
		EXPECT_EQ(kvb_swapchain_wait_image(ref.xsc, c.timeout_ns, index), c.result);
		if (c.asked_timeout < 0) {
			EXPECT_TRUE(comp_.read_waits.empty());
		} else {
			ASSERT_EQ(comp_.read_waits.size(), 1u);
			EXPECT_EQ(comp_.read_waits[0].first, c.read_by);
			EXPECT_EQ(comp_.read_waits[0].second, c.asked_timeout);
		}
		comp_.read_waits.clear();
		// With progress back at 0, a still-held image must ask again and time out, so the hold is
		// visible in the second wait.
		comp_.woven_through = 0;
		const kvb_result again = kvb_swapchain_wait_image(ref.xsc, 1000000, index);
		EXPECT_EQ(again, c.held_after ? KVB_TIMEOUT : KVB_SUCCESS);
		EXPECT_EQ(comp_.read_waits.empty(), !c.held_after);
	}
}

// Uses a static swapchain of 1 image. Each refusal here must return KVB_ERROR_NO_IMAGE_AVAILABLE
// and log its own line exactly once; the out-of-range lines name the index and the image count.
TEST_F(swapchain_fixture, RefusalsAreLogged)
{
	swapchain_ref ref;
	ASSERT_EQ(create(28, kColour, KVB_SWAPCHAIN_CREATE_STATIC_IMAGE, &ref.xsc), KVB_SUCCESS);
	log_capture logs;
	uint32_t index = 0;
	EXPECT_EQ(kvb_swapchain_release_image(ref.xsc, 0), KVB_ERROR_NO_IMAGE_AVAILABLE);
	EXPECT_EQ(kvb_swapchain_acquire_image(ref.xsc, &index), KVB_SUCCESS);
	EXPECT_EQ(kvb_swapchain_acquire_image(ref.xsc, &index), KVB_ERROR_NO_IMAGE_AVAILABLE);
	EXPECT_EQ(kvb_swapchain_wait_image(ref.xsc, 0, 1), KVB_ERROR_NO_IMAGE_AVAILABLE);
	EXPECT_EQ(kvb_swapchain_release_image(ref.xsc, 1), KVB_ERROR_NO_IMAGE_AVAILABLE);
	EXPECT_EQ(logs.count("Release with no acquired image"), 1u);
	EXPECT_EQ(logs.count("All 1 swapchain images already acquired"), 1u);
	EXPECT_EQ(logs.count("Wait index 1 out of range (image_count=1)"), 1u);
	EXPECT_EQ(logs.count("Release index 1 out of range (image_count=1)"), 1u);
}

TEST_F(swapchain_fixture, BarrierToTheCompositorSubmitsTheApplicationsWork)
{
	swapchain_ref ref;
	ASSERT_EQ(create(28, kColour, 0, &ref.xsc), KVB_SUCCESS);
	// Creation may already have asked for the bundle, so the counter is reset and only the barrier
	// calls are counted.
	comp_.bundle_requests = 0;
	// Towards the application: the compositor's context is not touched.
	EXPECT_EQ(kvb_swapchain_barrier_image(ref.xsc, KVB_BARRIER_TO_APP, 0), KVB_SUCCESS);
	EXPECT_EQ(comp_.bundle_requests, 0);

	// Towards the compositor: the application's clear reaches the image
	// through the compositor's context.
	ID3D11RenderTargetView *rtv = comp_d3d11_swapchain_get_rtv(ref.xsc, 1);
	ASSERT_NE(rtv, nullptr);
	const float green[4] = {0.0f, 1.0f, 0.0f, 1.0f};
	// The fixture gives the compositor record the same context, so here the application's clear
	// and the compositor's context are one context.
	dev_.context->ClearRenderTargetView(rtv, green);
	EXPECT_EQ(kvb_swapchain_barrier_image(ref.xsc, KVB_BARRIER_TO_COMP, 1), KVB_SUCCESS);
	EXPECT_EQ(comp_.bundle_requests, 1);
	// Pixel 0 must read back as green {0, 255, 0, 255}, within near_rgba's default tolerance.
	auto px = d3d11_test::read_back(dev_.device.get(), dev_.context.get(), comp_d3d11_swapchain_get_texture(ref.xsc, 1));
	ASSERT_FALSE(px.empty());
	EXPECT_TRUE(d3d11_test::near_rgba(px[0], {0, 255, 0, 255}));

	// A swapchain without its compositor does nothing.
	reinterpret_cast<comp_d3d11_swapchain *>(ref.xsc)->c = nullptr;
	EXPECT_EQ(kvb_swapchain_barrier_image(ref.xsc, KVB_BARRIER_TO_COMP, 0), KVB_SUCCESS);
	EXPECT_EQ(comp_.bundle_requests, 1);
}

// HVN_COLOR_LEGACY_UNORM_ENCODED (read once per process): no format-honest
// view exists.
TEST_F(swapchain_fixture, LegacyColor)
{
	// When in_fresh_process returns true this process returns at once. The table below is checked
	// only where the call returns false.
	if (hvn_test::in_fresh_process({{"HVN_COLOR_LEGACY_UNORM_ENCODED", "1"}})) {
		return;
	}
	// Compared with FormatTable, the sRGB rows keep an sRGB RTV, view_format and srgb true, but
	// their honest column is 0: sampling goes through the plain view.
	const format_case cases[] = {
	    {"Vulkan R8G8B8A8_SRGB", 43, kColour, 27, 28, 0, 29, 29, true},
	    {"DXGI B8G8R8A8_UNORM_SRGB", 91, kColour, 90, 87, 0, 91, 91, true},
	    {"DXGI R8G8B8A8_UNORM", 28, kColour, 27, 28, 0, 28, 28, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		swapchain_ref ref;
		ASSERT_EQ(create(c.requested, c.bits, 0, &ref.xsc), KVB_SUCCESS);
		check_formats(ref.xsc, c);
	}
}

} // namespace
