// Display zones of the D3D12 compositor on vkd3d, with a display processor
// that has local zones and records what it is given: the authoring tiers
// (shared with the other native compositors) and what reaches the processor,
// the zone API's refusals, the automatic and explicit wish of zone frames
// with their sequence, the derived masks (implicit holes, the feather ramp
// shared with the D3D11 compositor) and a processor without zone support.
#include "comp_d3d12.h"
#include "comp_d3d12_compositor_record.h"
#include "comp_d3d12_swapchain.h"
#include "comp_d3d12_zones.h"

#include "d3d12_session_fixture.h"
#include "log_capture.h"
#include "native_zone_cases.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

using d3d12_test::com_ref;

// One call of the fake processor's publish_local_zone_mask, kept as it arrived; the tests read
// these back to see which mask, size and sequence reached the processor.
struct published
{
	// The uint64_t mask handle turned back into a resource pointer; null in the empty record that
	// last_publish returns before any publish, which the tests check before reading pixels.
	ID3D12Resource *mask;
	uint32_t width;
	uint32_t height;
	// The tests compare successive values: the same zones keep it, while moved zones or a new
	// frame wish must raise it.
	uint64_t sequence;
};

// Fake display processor that records every call. table must stay the first member: fake_factory
// hands out &table and self() turns that address back into the whole zone_dp. mutex guards the
// vectors, the backdrop fields and clears in the callbacks that write them.
struct zone_dp
{
	kvb_display_processor_d3d12 table = {};
	// Answer of get_zone_caps: false makes the processor report no local zones even when its table
	// is full length.
	bool zones = true;
	std::mutex mutex;
	std::vector<published> publishes;
	// Number of clear_local_zone_mask calls; a frame without zones or mask must add exactly one.
	int clears = 0;
	// Number of get_zone_caps calls, refusals included, so the tests can see whether and how often
	// the compositor asked.
	int caps_asked = 0;
	std::vector<bool> mode_requests; // enable_3d of each display-mode request
	// Arguments of the latest set_background_2d call only; earlier ones are overwritten.
	ID3D12Resource *backdrop = nullptr;
	uint32_t backdrop_size[2] = {};
};

// The fixture's fake, set in SetUp and cleared in TearDown; fake_factory reads it, so create()
// must run between the two.
zone_dp *g_dp = nullptr;

// Sound only while table is zone_dp's first member, so that the table's address and the object's
// address coincide.
zone_dp *
self(kvb_display_processor_d3d12 *dp)
{
	return reinterpret_cast<zone_dp *>(dp);
}

// Fills every slot whatever size says; struct_size alone tells the compositor how far the table
// reaches, so a size of offsetof(get_zone_caps) presents a table that ends before the zone slots
// while the slots still hold callbacks.
void
fill_table(kvb_display_processor_d3d12 *t, uint32_t size)
{
	t->struct_size = size;
	// The weave draws nothing; the woven image the composite tests check is the clear colour of
	// woven_target.
	t->process_atlas = [](kvb_display_processor_d3d12 *, ID3D12GraphicsCommandList *, ID3D12Resource *, uint64_t,
	                      uint64_t, uint64_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
	                      int32_t, int32_t, uint32_t, uint32_t) {};
	t->destroy = [](kvb_display_processor_d3d12 *) {};
	// Records each request's enable_3d in call order and always reports success.
	t->request_display_mode = [](kvb_display_processor_d3d12 *dp, bool enable_3d) {
		std::lock_guard<std::mutex> lock(self(dp)->mutex);
		self(dp)->mode_requests.push_back(enable_3d);
		return true;
	};
	// Refuses when zones is off or when the caller's caps->size differs from this build's struct;
	// otherwise reports support with a 4 x 2 grid. Every call is counted before the checks.
	t->get_zone_caps = [](kvb_display_processor_d3d12 *dp, kvb_dp_zone_caps *caps) {
		self(dp)->caps_asked++;
		if (!self(dp)->zones || caps->size != sizeof(kvb_dp_zone_caps)) {
			return false;
		}
		caps->supported = 1;
		caps->grid_columns = 4;
		caps->grid_rows = 2;
		return true;
	};
	// The unnamed offset and size arguments are ignored; only the handle, the mask's size and the
	// sequence are kept.
	t->publish_local_zone_mask = [](kvb_display_processor_d3d12 *dp, uint64_t mask, uint32_t w, uint32_t h, int32_t,
	                                int32_t, uint32_t, uint32_t, uint64_t sequence) {
		std::lock_guard<std::mutex> lock(self(dp)->mutex);
		self(dp)->publishes.push_back({reinterpret_cast<ID3D12Resource *>((uintptr_t)mask), w, h, sequence});
		return true;
	};
	t->set_background_2d = [](kvb_display_processor_d3d12 *dp, ID3D12Resource *backdrop, uint32_t w, uint32_t h) {
		std::lock_guard<std::mutex> lock(self(dp)->mutex);
		self(dp)->backdrop = backdrop;
		self(dp)->backdrop_size[0] = w;
		self(dp)->backdrop_size[1] = h;
	};
	t->clear_local_zone_mask = [](kvb_display_processor_d3d12 *dp) {
		std::lock_guard<std::mutex> lock(self(dp)->mutex);
		self(dp)->clears++;
		return true;
	};
}

// Ignores the device, queue and extra pointer and always hands out g_dp's table with a result of
// 0; create() casts it to kvb_dp_factory, so its parameters must keep this order.
int32_t
fake_factory(ID3D12Device *, ID3D12CommandQueue *, void *, kvb_display_processor_d3d12 **out_dp)
{
	*out_dp = &g_dp->table;
	return 0;
}

// The bytes of a texture of bpp bytes per pixel that rests in state, row
// after row.
std::vector<uint8_t>
read_bytes(d3d12_test::device_set &d, ID3D12Resource *tex, D3D12_RESOURCE_STATES state, uint32_t bpp)
{
	const D3D12_RESOURCE_DESC td = tex->GetDesc();
	// Rows of a texture copy footprint must start on 256-byte boundaries, so the pitch rounds up:
	// a 64-pixel R8 row (64 bytes) gets 256, and a 16-pixel 8-byte row (128 bytes) also gets 256.
	const uint32_t w = (uint32_t)td.Width, h = td.Height, pitch = (w * bpp + 255) & ~255u;
	// A read-back heap buffer is created in COPY_DEST, the state the copy below writes it in.
	com_ref<ID3D12Resource> rb = d3d12_test::make_buffer(d.device.get(), (uint64_t)pitch * h,
	                                                     D3D12_HEAP_TYPE_READBACK, D3D12_RESOURCE_STATE_COPY_DEST);
	std::vector<uint8_t> out;
	// make_buffer has already recorded the failure; an empty vector makes the caller's size checks
	// fail.
	if (!rb) {
		return out;
	}
	D3D12_TEXTURE_COPY_LOCATION src = {};
	src.pResource = tex;
	src.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
	D3D12_TEXTURE_COPY_LOCATION dst = {};
	dst.pResource = rb.get();
	dst.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
	// Aggregate order of the footprint: Format, Width, Height, Depth, RowPitch.
	dst.PlacedFootprint.Footprint = {td.Format, w, h, 1, pitch};
	// Moves the texture to COPY_SOURCE and back so the caller finds it in state again; transition
	// adds no barrier when state already is COPY_SOURCE.
	d3d12_test::transition(d.list.get(), tex, state, D3D12_RESOURCE_STATE_COPY_SOURCE);
	d.list->CopyTextureRegion(&dst, 0, 0, 0, &src, nullptr);
	d3d12_test::transition(d.list.get(), tex, D3D12_RESOURCE_STATE_COPY_SOURCE, state);
	// Closes, runs and reopens the shared list; the buffer may only be mapped once the GPU has
	// finished the copy.
	if (!d.submit_and_wait()) {
		ADD_FAILURE() << "read-back did not finish";
		return out;
	}
	uint8_t *p = nullptr;
	// A failed Map gives an empty result with no message of its own.
	if (FAILED(rb->Map(0, nullptr, reinterpret_cast<void **>(&p)))) {
		return out;
	}
	// Drops each row's padding: for a 64 x 32 R8 mask row y is copied from byte y * 256 of the
	// buffer to byte y * 64 of the result.
	out.resize((size_t)w * h * bpp);
	for (uint32_t y = 0; y < h; y++) {
		std::memcpy(&out[(size_t)y * w * bpp], p + (size_t)y * pitch, (size_t)w * bpp);
	}
	rb->Unmap(0, nullptr);
	return out;
}

// One byte per pixel, the layout of the R8 zone masks read here.
std::vector<uint8_t>
read_r8(d3d12_test::device_set &d, ID3D12Resource *tex, D3D12_RESOURCE_STATES state)
{
	return read_bytes(d, tex, state, 1);
}

using d3d12_test::scoped_lock;
using d3d12_test::set_env;

// Each test runs on a session from d3d12_test::session (device set d, window, xcn, record()), with
// the fake processor installed through create().
class D3D12Zones : public ::testing::Test, protected d3d12_test::session
{
protected:
	zone_dp dp;

	void
	SetUp() override
	{
		// A fatal failure here ends SetUp, and gtest then skips the test body.
		ASSERT_NO_FATAL_FAILURE(open(640, 360));
		// Full-length table; tests that need a short one reset and refill it before their own
		// create().
		fill_table(&dp.table, sizeof(kvb_display_processor_d3d12));
		// Must be set before any create(), since the compositor obtains its processor through
		// fake_factory.
		g_dp = &dp;
		set_env("HVN_WEAVE_REPAINT", "0");
	}

	void
	TearDown() override
	{
		// Closes the session before dropping g_dp, so no processor call can arrive after the
		// pointer is cleared.
		close();
		g_dp = nullptr;
	}

	void
	create()
	{
		// Passes the fake factory so that every compositor of the fixture talks to dp.
		session::create((kvb_dp_factory)fake_factory);
	}

	size_t
	publish_count()
	{
		// Takes the same lock as the publishing callback, so the count and the vector are read
		// consistently.
		std::lock_guard<std::mutex> lock(dp.mutex);
		return dp.publishes.size();
	}

	published
	last_publish()
	{
		std::lock_guard<std::mutex> lock(dp.mutex);
		// An empty published{} (null mask, zero sizes and sequence) when nothing has been
		// published yet.
		return dp.publishes.empty() ? published{} : dp.publishes.back();
	}

	// An 8 x 8 swapchain of one colour.
	kvb_swapchain *
	solid_swapchain(d3d12_test::rgba8 colour = {40, 200, 90, 255})
	{
		// Hides session::solid_swapchain only to give it a default colour.
		return session::solid_swapchain(colour);
	}

	// Adds one zone-3D layer to the open frame: both views take the whole 8 x 8 image of sc with
	// identity orientation and a symmetric 0.785-radian field of view; zone is {x, y, w, h}.
	void
	zone_layer(kvb_swapchain *sc, kvb_rect zone)
	{
		kvb_layer_data data = {};
		data.type = KVB_LAYER_ZONE_3D;
		data.view_count = 2;
		for (uint32_t v = 0; v < 2; v++) {
			data.zone_3d.v[v].sub = {0, 0, {0, 0, 8, 8}, {0.0f, 0.0f, 1.0f, 1.0f}};
			data.zone_3d.v[v].pose.orientation.w = 1.0f;
			data.zone_3d.v[v].fov = {-0.785f, 0.785f, 0.785f, -0.785f};
		}
		data.zone_3d.zone_rect = zone;
		kvb_swapchain *views[2] = {sc, sc};
		ASSERT_EQ(xc()->layer_zone_3d(xc(), head, views, &data), KVB_SUCCESS);
	}

	// Puts a layer straight into the compositor record through the session, without a frame; tests
	// that do this reset layers.layer_count themselves.
	void
	put_layer(uint32_t type, kvb_swapchain *sc, kvb_rect rect = {})
	{
		session::put_layer({type, sc, rect});
	}

	// A render-target texture of format standing in for the woven back
	// buffer, filled with colour (4-byte formats) and resting in
	// RENDER_TARGET, with its RTV.
	com_ref<ID3D12Resource>
	woven_target(DXGI_FORMAT format, uint32_t w, uint32_t h, d3d12_test::rgba8 colour, com_ref<ID3D12DescriptorHeap> &heap)
	{
		// Any failure returns the possibly empty texture at once; callers assert on it, so no RTV
		// or clear is attempted.
		com_ref<ID3D12Resource> t =
		    d3d12_test::make_texture(d.device.get(), w, h, format, D3D12_RESOURCE_STATE_RENDER_TARGET);
		D3D12_DESCRIPTOR_HEAP_DESC hd = {};
		hd.Type = D3D12_DESCRIPTOR_HEAP_TYPE_RTV;
		hd.NumDescriptors = 1;
		EXPECT_TRUE(SUCCEEDED(d.device->CreateDescriptorHeap(&hd, __uuidof(ID3D12DescriptorHeap),
		                                                      reinterpret_cast<void **>(heap.put()))));
		if (!t || !heap) {
			return t;
		}
		d.device->CreateRenderTargetView(t.get(), nullptr, heap->GetCPUDescriptorHandleForHeapStart());
		// Channels scale from 0..255 to 0..1, e.g. 200 gives about 0.784; on a float target {0, 0,
		// 255, 255} clears to (0, 0, 1, 1).
		const float c[4] = {colour[0] / 255.0f, colour[1] / 255.0f, colour[2] / 255.0f, colour[3] / 255.0f};
		d.list->ClearRenderTargetView(heap->GetCPUDescriptorHandleForHeapStart(), c, 0, nullptr);
		// The clear must have run before the composite so the tests can compare against it.
		EXPECT_TRUE(d.submit_and_wait());
		return t;
	}

	// The composite as the compositor runs it around a weave: prepared with
	// the record's layers, then drawn over target on the app list.
	bool
	composite(ID3D12Resource *target, ID3D12DescriptorHeap *heap, uint32_t w, uint32_t h)
	{
		// Holds the compositor mutex through both passes. The first d3d12_composite_zone_mask
		// call, without a target, prepares and its result is ignored; after the list is reset the
		// second draws into target through its RTV with the target in RENDER_TARGET before and
		// after.
		comp_d3d12_compositor *c = record();
		scoped_lock lock(&c->mutex);
		bool has_local2d = false, has_zone3d = false;
		// Reports whether the record holds Local-2D or zone-3D layers; the wish built from them is
		// sized w x h.
		comp_native_layer_kinds(&c->layers, &has_local2d, &has_zone3d);
		d3d12_build_zone_wish_from_layers(c, has_zone3d, has_local2d, w, h);
		d3d12_composite_zone_mask(c, false, true, nullptr, 0, 0, 0, w, h, nullptr, -1, false);
		if (comp_d3d12_reset_list(c) != KVB_SUCCESS) {
			return false;
		}
		const bool drawn = d3d12_composite_zone_mask(
		    c, true, false, target, (uint64_t)heap->GetCPUDescriptorHandleForHeapStart().ptr,
		    D3D12_RESOURCE_STATE_RENDER_TARGET, D3D12_RESOURCE_STATE_RENDER_TARGET, w, h, nullptr, -1, false);
		// The submit comes first in the expression, so the list runs even when nothing was drawn;
		// false if either the submit or the draw failed.
		return comp_d3d12_submit_and_wait(c) == KVB_SUCCESS && drawn;
	}

	// One application frame; zones adds the frame's zone-3D layers.
	void
	frame(const std::vector<kvb_rect> &zones = {})
	{
		// A plain frame makes no swapchain; a frame with zones makes one and every zone layer
		// shares it.
		kvb_swapchain *sc = zones.empty() ? nullptr : solid_swapchain();
		int64_t id = 0, display = 0, period = 0;
		ASSERT_EQ(xc()->wait_frame(xc(), &id, &display, &period), KVB_SUCCESS);
		ASSERT_EQ(xc()->begin_frame(xc(), id), KVB_SUCCESS);
		kvb_layer_frame_data fd = {};
		ASSERT_EQ(xc()->layer_begin(xc(), &fd), KVB_SUCCESS);
		for (const kvb_rect &z : zones) {
			zone_layer(sc, z);
		}
		// Commit with no layers at all when zones is empty.
		ASSERT_EQ(xc()->layer_commit(xc(), nullptr), KVB_SUCCESS);
	}
};

// Adapts the D3D12 zone-mask calls to the shared native_zone_cases checks; each lambda maps one
// step of the common case list onto this compositor.
TEST_F(D3D12Zones, AuthoringTiersReachTheProcessorOnlyWhenSubmitted)
{
	create();
	native_zone_cases::zone_api<comp_d3d12_zone_mask> api;
	api.create = [&](uint32_t w, uint32_t h, comp_d3d12_zone_mask **out) {
		return comp_d3d12_compositor_zone_mask_create(xcn, w, h, out);
	};
	api.set_whole_window = [&](comp_d3d12_zone_mask *m, bool on) {
		return comp_d3d12_compositor_zone_mask_set_whole_window(xcn, m, on);
	};
	api.set_rects = [&](comp_d3d12_zone_mask *m, uint32_t n, const kvb_rect *r) {
		return comp_d3d12_compositor_zone_mask_set_rects(xcn, m, n, r);
	};
	api.read_authored = [&](comp_d3d12_zone_mask *m, uint32_t *w, uint32_t *h) {
		ID3D12Resource *rt = nullptr;
		// An empty vector when the render target cannot be acquired, which the shared checks count
		// as a failure.
		if (comp_d3d12_compositor_zone_mask_acquire_render_target(xcn, m, &rt, w, h) != KVB_SUCCESS) {
			return std::vector<uint8_t>();
		}
		return read_r8(d, rt, D3D12_RESOURCE_STATE_RENDER_TARGET);
	};
	api.submit = [&](comp_d3d12_zone_mask *m) { return comp_d3d12_compositor_zone_mask_submit(xcn, m); };
	api.destroy = [&](comp_d3d12_zone_mask *m) {
		comp_d3d12_compositor_zone_mask_destroy(xcn, m);
		// Withdrawn at once, not at the next frame.
		EXPECT_FALSE(record()->zones.published);
	};
	api.frame = [&] { frame(); };
	api.publish_count = [&] { return publish_count(); };
	api.last_publish = [&] {
		const published p = last_publish();
		native_zone_cases::published_mask out;
		out.width = p.width;
		out.height = p.height;
		out.sequence = p.sequence;
		if (p.mask != nullptr) {
			// Published masks are read in PIXEL_SHADER_RESOURCE, the state every test here reads
			// them in.
			out.pixels = read_r8(d, p.mask, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
		}
		return out;
	};
	// Read straight from the record, not through the processor.
	api.zone_sequence = [&] { return record()->zones.zone_sequence; };
	api.clears = [&] { return dp.clears; };
	native_zone_cases::check_authoring_tiers(api);
}

TEST_F(D3D12Zones, ZoneApiRefusesMissingMasksAndRectangles)
{
	create();
	comp_d3d12_zone_mask *m = nullptr;
	ASSERT_EQ(comp_d3d12_compositor_zone_mask_create(xcn, 16, 16, &m), KVB_SUCCESS);
	ID3D12Resource *rt = nullptr;
	uint32_t w = 0, h = 0;
	// Every call runs while the array is initialised, in order, before the loop checks them; each
	// omits exactly one needed argument, and all must give KVB_ERROR_ALLOCATION.
	const struct
	{
		const char *label;
		kvb_result got;
	} cases[] = {
	    {"rectangles promised but missing", comp_d3d12_compositor_zone_mask_set_rects(xcn, m, 1, nullptr)},
	    {"set_rects without a mask", comp_d3d12_compositor_zone_mask_set_rects(xcn, nullptr, 0, nullptr)},
	    {"whole window without a mask", comp_d3d12_compositor_zone_mask_set_whole_window(xcn, nullptr, true)},
	    {"submit without a mask", comp_d3d12_compositor_zone_mask_submit(xcn, nullptr)},
	    {"acquire without a mask",
	     comp_d3d12_compositor_zone_mask_acquire_render_target(xcn, nullptr, &rt, &w, &h)},
	    {"acquire without outputs", comp_d3d12_compositor_zone_mask_acquire_render_target(xcn, m, nullptr, &w, &h)},
	    {"create without an out pointer", comp_d3d12_compositor_zone_mask_create(xcn, 4, 4, nullptr)},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(c.got, KVB_ERROR_ALLOCATION) << c.label;
	}
	comp_d3d12_compositor_zone_mask_destroy(xcn, m);

	// A size of 0 takes the window's client size.
	RECT rc = {};
	// GetClientRect's origin is 0,0, so right and bottom are the client width and height.
	ASSERT_TRUE(GetClientRect(window.hwnd, &rc));
	m = nullptr;
	ASSERT_EQ(comp_d3d12_compositor_zone_mask_create(xcn, 0, 0, &m), KVB_SUCCESS);
	ASSERT_EQ(comp_d3d12_compositor_zone_mask_acquire_render_target(xcn, m, &rt, &w, &h), KVB_SUCCESS);
	EXPECT_EQ(w, (uint32_t)rc.right);
	EXPECT_EQ(h, (uint32_t)rc.bottom);
	comp_d3d12_compositor_zone_mask_destroy(xcn, m);
}

TEST_F(D3D12Zones, ZoneFramesPublishTheFrameWishElseTheAutomaticMask)
{
	create();
	RECT rc = {};
	ASSERT_TRUE(GetClientRect(window.hwnd, &rc));
	const uint32_t cw = (uint32_t)rc.right, ch = (uint32_t)rc.bottom;
	// The zone covers x 16..55 and y 8..27: (20, 12) is inside, (4, 4) outside and (16, 28) the
	// first row below it.
	const kvb_rect zone = {16, 8, 40, 20};

	// The automatic mask: binary, 3D inside the zone only, at the client
	// size.
	frame({zone});
	ASSERT_EQ(publish_count(), 1u);
	published p = last_publish();
	EXPECT_EQ(p.width, cw);
	EXPECT_EQ(p.height, ch);
	const std::vector<uint8_t> px = read_r8(d, p.mask, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
	ASSERT_EQ(px.size(), (size_t)cw * ch);
	EXPECT_EQ(px[12 * cw + 20], 255) << "inside the zone";
	EXPECT_EQ(px[4 * cw + 4], 0) << "outside the zone";
	EXPECT_EQ(px[(zone.y + zone.h) * cw + zone.x], 0) << "just below the zone";

	// The same zones again: republished with the same sequence; moved
	// zones: a new one.
	const uint64_t seq = p.sequence;
	frame({zone});
	EXPECT_EQ(last_publish().sequence, seq);
	frame({{20, 8, 40, 20}});
	EXPECT_GT(last_publish().sequence, seq);

	// The state tracker's wish mask for the frame wins over the automatic
	// one; its latest drawing is taken.
	comp_d3d12_zone_mask *wish = nullptr;
	// A 32 x 16 wish whose whole window is set to 2D, so its first byte reads 0 once published.
	ASSERT_EQ(comp_d3d12_compositor_zone_mask_create(xcn, 32, 16, &wish), KVB_SUCCESS);
	ASSERT_EQ(comp_d3d12_compositor_zone_mask_set_whole_window(xcn, wish, false), KVB_SUCCESS);
	// Installed as this frame's wish through the direct interface.
	comp_d3d12_direct.set_zone_frame(xcn, wish);
	const uint64_t before = last_publish().sequence;
	frame({zone});
	p = last_publish();
	EXPECT_EQ(p.width, 32u);
	EXPECT_EQ(p.height, 16u);
	EXPECT_GT(p.sequence, before);
	const std::vector<uint8_t> wished = read_r8(d, p.mask, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
	ASSERT_FALSE(wished.empty());
	EXPECT_EQ(wished[0], 0) << "the wish was drawn 2D";

	// Destroying the frame wish leaves no dangling mask to publish.
	comp_d3d12_compositor_zone_mask_destroy(xcn, wish);
	// Both references are cleared by the destroy, so the next zone frame falls back to the
	// automatic mask at client size.
	EXPECT_EQ(record()->zones.frame_wish, nullptr);
	EXPECT_EQ(record()->zones.current, nullptr);
	frame({zone});
	EXPECT_EQ(last_publish().width, cw);

	// A frame without zones and without an explicit mask withdraws it.
	const int clears = dp.clears;
	frame();
	EXPECT_EQ(dp.clears, clears + 1);
}

TEST_F(D3D12Zones, FeatherRampsInStepsFromTheZoneEdge)
{
	create();
	// For each shared case the mask is built at S x S under the compositor mutex with one zone and
	// one feather value, then one row of it is checked against the case.
	const uint32_t S = native_zone_cases::kFeatherCanvas;
	const kvb_rect zone = native_zone_cases::kFeatherZone;
	for (const auto &c : native_zone_cases::kFeatherCases) {
		SCOPED_TRACE(c.feather);
		ID3D12Resource *mask = nullptr;
		{
			scoped_lock lock(&record()->mutex);
			mask = d3d12_update_zone_feather_mask(record(), &zone, &c.feather, 1, S, S);
		}
		ASSERT_NE(mask, nullptr);
		native_zone_cases::check_feather_row(read_r8(d, mask, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE), c);
	}
}

TEST_F(D3D12Zones, ImplicitMaskPunchesLocal2DHolesAndIsRebuiltOnlyOnChange)
{
	create();
	log_capture logs;
	// In a 64 x 32 mask the second hole reaches past both edges and is clipped to x 60..63, y
	// 28..31, so (62, 30) lies inside it; (8, 8) is in the first hole and (30, 20) in neither.
	const kvb_rect holes[] = {{4, 4, 8, 8}, {60, 28, 10, 10}};
	ID3D12Resource *mask = nullptr;
	{
		scoped_lock lock(&record()->mutex);
		mask = d3d12_update_implicit_mask(record(), holes, 2, 64, 32);
		// The same inputs again: the mask is kept as it is.
		EXPECT_EQ(d3d12_update_implicit_mask(record(), holes, 2, 64, 32), mask);
	}
	ASSERT_NE(mask, nullptr);
	// The second, identical call above did not rebuild, so the log line appears once.
	EXPECT_EQ(logs.count("implicit zone mask: 64x32, 2 Local2D rect(s)"), 1u);
	const std::vector<uint8_t> px = read_r8(d, mask, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
	ASSERT_EQ(px.size(), 64u * 32u);
	EXPECT_EQ(px[8 * 64 + 8], 0) << "inside the first hole";
	EXPECT_EQ(px[30 * 64 + 62], 0) << "inside the clipped hole";
	EXPECT_EQ(px[20 * 64 + 30], 255) << "between the holes";

	// The wish mask shares the storage: the implicit mask is built again
	// after it.
	{
		scoped_lock lock(&record()->mutex);
		ASSERT_NE(d3d12_update_zone_wish_mask(record(), holes, 1, 64, 32), nullptr);
		ASSERT_NE(d3d12_update_implicit_mask(record(), holes, 2, 64, 32), nullptr);
	}
	// Rebuilt once after the wish mask used the shared storage, with pixels equal to the first
	// build.
	EXPECT_EQ(logs.count("implicit zone mask: 64x32, 2 Local2D rect(s)"), 2u);
	const std::vector<uint8_t> again = read_r8(d, record()->zones.implicit.copy, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
	EXPECT_EQ(again, px);
}

TEST_F(D3D12Zones, AProcessorWithoutZoneSupportIsAskedOnceAndNeverHandedAMask)
{
	// A short table is never asked for caps; a processor that answers no is asked once over
	// create, a submit and two frames. Either way nothing is published and the record ends
	// UNSUPPORTED.
	const struct
	{
		const char *label;
		uint32_t table_size;
		bool zones;
		int asked;
	} cases[] = {
	    {"the table ends before the zone slots", (uint32_t)offsetof(kvb_display_processor_d3d12, get_zone_caps), true,
	     0},
	    {"the processor answers no zones", sizeof(kvb_display_processor_d3d12), false, 1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		// Each case starts from a fresh table and counters, and destroys its compositor at the end
		// so the next create() asks again.
		dp.table = {};
		fill_table(&dp.table, c.table_size);
		dp.zones = c.zones;
		dp.caps_asked = 0;
		dp.publishes.clear();
		create();
		comp_d3d12_zone_mask *m = nullptr;
		ASSERT_EQ(comp_d3d12_compositor_zone_mask_create(xcn, 16, 16, &m), KVB_SUCCESS);
		ASSERT_EQ(comp_d3d12_compositor_zone_mask_submit(xcn, m), KVB_SUCCESS);
		frame();
		frame({{0, 0, 8, 8}});
		EXPECT_EQ(dp.caps_asked, c.asked);
		EXPECT_EQ(publish_count(), 0u);
		EXPECT_EQ(record()->zones.caps_state, D3D12_ZONE_CAPS_UNSUPPORTED);
		comp_d3d12_compositor_zone_mask_destroy(xcn, m);
		destroy();
	}
}

// The mode slot sits before the zone slots: a table ending there still
// takes display-mode requests.
static_assert(offsetof(kvb_display_processor_d3d12, request_display_mode) <
                  offsetof(kvb_display_processor_d3d12, get_zone_caps),
              "the short table below must cover request_display_mode");

// Without local zones each run of zone frames asks once for 3D, giving one true per run over the
// sequence below; a processor with local zones gets no mode requests.
TEST_F(D3D12Zones, ZoneFramesWithoutLocalZonesPutTheWholePanelIn3DOnce)
{
	const struct
	{
		const char *label;
		uint32_t table_size;
		bool zones;
		std::vector<bool> want; // requests after the frame sequence below
	} cases[] = {
	    {"the table ends before the zone slots", (uint32_t)offsetof(kvb_display_processor_d3d12, get_zone_caps), true,
	     {true, true}},
	    {"the processor answers no zones", sizeof(kvb_display_processor_d3d12), false, {true, true}},
	    {"the processor shows local zones", sizeof(kvb_display_processor_d3d12), true, {}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		dp.table = {};
		fill_table(&dp.table, c.table_size);
		dp.zones = c.zones;
		create();
		{
			std::lock_guard<std::mutex> lock(dp.mutex);
			// Cleared after create(), so only requests made by the frames below are compared.
			dp.mode_requests.clear();
		}
		// Plain, zones, zones, plain, zones: the fallback asks on the first
		// zone frame, holds while zone frames follow, and re-arms on the
		// plain frame.
		frame();
		frame({{0, 0, 8, 8}});
		frame({{4, 4, 8, 8}});
		frame();
		EXPECT_FALSE(record()->zones.zones_forced_3d) << "a plain frame clears the fallback";
		frame({{0, 0, 8, 8}});
		EXPECT_EQ(record()->zones.zones_forced_3d, !c.want.empty());
		{
			std::lock_guard<std::mutex> lock(dp.mutex);
			EXPECT_EQ(dp.mode_requests, c.want);
		}
		destroy();
	}
}

/*
 *
 * Local-2D composite.
 *
 */

TEST_F(D3D12Zones, LocalTwoDCompositeGoldenPixels)
{
	using d3d12_test::rgba8;
	// Each case composites the record's layers over a 64 x 32 target cleared to woven and checks
	// every pixel within 2 per channel: red where Local-2D content should show, woven where 3D
	// shows, and transparent black where neither does.
	const rgba8 woven = {10, 20, 200, 255};
	const rgba8 red = {200, 40, 40, 255};
	const rgba8 none = {0, 0, 0, 0};
	const uint32_t W = 64, H = 32;
	enum class extra
	{
		none,
		explicit_left_half_3d,
	};
	struct layer_spec
	{
		uint32_t type;
		kvb_rect rect;
	};
	const struct
	{
		const char *label;
		std::vector<layer_spec> layers;
		extra mask;
		rgba8 (*want)(uint32_t x, uint32_t y, rgba8 woven, rgba8 red, rgba8 none);
	} cases[] = {
	    {"Local-2D content over the woven image (implicit mask)",
	     {{KVB_LAYER_PROJECTION, {}}, {KVB_LAYER_LOCAL_2D, {8, 4, 16, 8}}}, extra::none,
	     [](uint32_t x, uint32_t y, rgba8 wv, rgba8 r, rgba8) {
		     // The Local-2D rectangle covers x 8..23 and y 4..11.
		     return (x >= 8 && x < 24 && y >= 4 && y < 12) ? r : wv;
	     }},
	    {"explicit rectangle mask: 3D on the left, 2D content on the right",
	     {{KVB_LAYER_PROJECTION, {}}, {KVB_LAYER_LOCAL_2D, {0, 0, 64, 32}}}, extra::explicit_left_half_3d,
	     [](uint32_t x, uint32_t, rgba8 wv, rgba8 r, rgba8) { return x < 32 ? wv : r; }},
	    {"zones: woven inside the zone, content in its panel, nothing elsewhere",
	     {{KVB_LAYER_ZONE_3D, {0, 0, 32, 32}}, {KVB_LAYER_LOCAL_2D, {40, 8, 8, 8}}}, extra::none,
	     [](uint32_t x, uint32_t y, rgba8 wv, rgba8 r, rgba8 n) {
		     if (x < 32) {
			     return wv;
		     }
		     // The zone covers the left half; the panel covers x 40..47 and y 8..15.
		     return (x >= 40 && x < 48 && y >= 8 && y < 16) ? r : n;
	     }},
	};
	create();
	kvb_swapchain *content = solid_swapchain(red);
	// The scene's grey appears in no expected pixel: where 3D shows, the target keeps its woven
	// clear colour.
	kvb_swapchain *scene = solid_swapchain({90, 90, 90, 255});
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		// Layers are put straight into the record, so the count is reset before each case and
		// again at the end.
		record()->layers.layer_count = 0;
		for (const layer_spec &l : c.layers) {
			put_layer(l.type, l.type == KVB_LAYER_LOCAL_2D ? content : scene, l.rect);
		}
		comp_d3d12_zone_mask *m = nullptr;
		if (c.mask == extra::explicit_left_half_3d) {
			const kvb_rect left = {0, 0, 32, 32};
			ASSERT_EQ(comp_d3d12_compositor_zone_mask_create(xcn, W, H, &m), KVB_SUCCESS);
			ASSERT_EQ(comp_d3d12_compositor_zone_mask_set_rects(xcn, m, 1, &left), KVB_SUCCESS);
			ASSERT_EQ(comp_d3d12_compositor_zone_mask_submit(xcn, m), KVB_SUCCESS);
		}
		com_ref<ID3D12DescriptorHeap> heap;
		// A new target per case, so no case sees an earlier case's composite.
		com_ref<ID3D12Resource> target = woven_target(DXGI_FORMAT_R8G8B8A8_UNORM, W, H, woven, heap);
		ASSERT_TRUE(target);
		ASSERT_TRUE(composite(target.get(), heap.get(), W, H));
		const std::vector<uint8_t> px = d3d12_test::read_back(d, target.get(), D3D12_RESOURCE_STATE_RENDER_TARGET);
		ASSERT_EQ(px.size(), (size_t)W * H * 4);
		for (uint32_t y = 0; y < H; y++) {
			for (uint32_t x = 0; x < W; x++) {
				const rgba8 got = d3d12_test::pixel(px, W, x, y);
				const rgba8 want = c.want(x, y, woven, red, none);
				for (int i = 0; i < 4; i++) {
					ASSERT_NEAR(got[i], want[i], 2) << "pixel " << x << "," << y << " channel " << i;
				}
			}
		}
		if (m != nullptr) {
			comp_d3d12_compositor_zone_mask_destroy(xcn, m);
		}
	}
	record()->layers.layer_count = 0;
}

TEST_F(D3D12Zones, APanelBeforeTheProjectionGoesIntoTheBackdropNotAHole)
{
	create();
	using d3d12_test::rgba8;
	const rgba8 red = {200, 40, 40, 255};
	kvb_swapchain *content = solid_swapchain(red);
	kvb_swapchain *scene = solid_swapchain({90, 90, 90, 255});
	// The panel covers x 4..15 and y 2..7, so (8, 4) is inside and (20, 12) outside.
	const kvb_rect panel = {4, 2, 12, 6};
	put_layer(KVB_LAYER_LOCAL_2D, content, panel);
	put_layer(KVB_LAYER_PROJECTION, scene);
	ID3D12Resource *backdrop = nullptr;
	uint32_t bw = 0, bh = 0;
	{
		scoped_lock lock(&record()->mutex);
		// A panel before the projection is flattened into the 32 x 16 backdrop; has_local_2d is
		// then set by hand so the composite runs its own checks.
		backdrop = d3d12_flatten_backdrop_2d(record(), 32, 16, &bw, &bh);
		record()->zones.has_local_2d = true;
		// Nothing lies over the projection: no mask, nothing to composite.
		EXPECT_FALSE(d3d12_composite_zone_mask(record(), false, true, nullptr, 0, 0, 0, 32, 16, nullptr, -1, false));
		EXPECT_EQ(record()->local2d.composite_mask, nullptr);
	}
	ASSERT_NE(backdrop, nullptr);
	EXPECT_EQ(bw, 32u);
	EXPECT_EQ(bh, 16u);
	const std::vector<uint8_t> px = d3d12_test::read_back(d, backdrop, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
	ASSERT_EQ(px.size(), 32u * 16u * 4u);
	EXPECT_EQ(d3d12_test::pixel(px, 32, 8, 4), red) << "inside the panel";
	EXPECT_EQ(d3d12_test::pixel(px, 32, 20, 12), (rgba8{0, 0, 0, 0})) << "outside the panel";
	record()->layers.layer_count = 0;

	// Through a frame, the processor is handed the backdrop at the client
	// size.
	int64_t id = 0, display = 0, period = 0;
	ASSERT_EQ(xc()->wait_frame(xc(), &id, &display, &period), KVB_SUCCESS);
	ASSERT_EQ(xc()->begin_frame(xc(), id), KVB_SUCCESS);
	kvb_layer_frame_data fd = {};
	ASSERT_EQ(xc()->layer_begin(xc(), &fd), KVB_SUCCESS);
	kvb_layer_data l2d = {};
	l2d.type = KVB_LAYER_LOCAL_2D;
	l2d.local_2d.sub = {0, 0, {0, 0, 8, 8}, {0.0f, 0.0f, 1.0f, 1.0f}};
	l2d.local_2d.rect = panel;
	ASSERT_EQ(xc()->layer_local_2d(xc(), head, content, &l2d), KVB_SUCCESS);
	kvb_layer_data proj = {};
	proj.type = KVB_LAYER_PROJECTION;
	proj.view_count = 2;
	for (uint32_t v = 0; v < 2; v++) {
		proj.proj.v[v].sub = {0, 0, {0, 0, 8, 8}, {0.0f, 0.0f, 1.0f, 1.0f}};
		proj.proj.v[v].pose.orientation.w = 1.0f;
		proj.proj.v[v].fov = {-0.785f, 0.785f, 0.785f, -0.785f};
	}
	kvb_swapchain *views[2] = {scene, scene};
	ASSERT_EQ(xc()->layer_projection(xc(), head, views, &proj), KVB_SUCCESS);
	ASSERT_EQ(xc()->layer_commit(xc(), nullptr), KVB_SUCCESS);
	RECT rc = {};
	ASSERT_TRUE(GetClientRect(window.hwnd, &rc));
	// The lock is held to the end of the test while the backdrop fields are compared.
	std::lock_guard<std::mutex> lock(dp.mutex);
	EXPECT_EQ(dp.backdrop, record()->local2d.backdrop.texture);
	EXPECT_NE(dp.backdrop, nullptr);
	EXPECT_EQ(dp.backdrop_size[0], (uint32_t)rc.right);
	EXPECT_EQ(dp.backdrop_size[1], (uint32_t)rc.bottom);
}

TEST_F(D3D12Zones, ACompositeIntoAFloatTargetBailsAndLeavesTheWeave)
{
	// A float target is cleared to blue and read before and after as 8 bytes per pixel; the
	// composite must report failure, set bit 4 (value 16) of bail_logged and leave every byte as
	// it was.
	create();
	kvb_swapchain *content = solid_swapchain({200, 40, 40, 255});
	put_layer(KVB_LAYER_PROJECTION, content);
	put_layer(KVB_LAYER_LOCAL_2D, content, {0, 0, 16, 16});
	com_ref<ID3D12DescriptorHeap> heap;
	com_ref<ID3D12Resource> target = woven_target(DXGI_FORMAT_R16G16B16A16_FLOAT, 16, 16, {0, 0, 255, 255}, heap);
	ASSERT_TRUE(target);
	const std::vector<uint8_t> before = read_bytes(d, target.get(), D3D12_RESOURCE_STATE_RENDER_TARGET, 8);
	EXPECT_FALSE(composite(target.get(), heap.get(), 16, 16));
	EXPECT_NE(record()->local2d.bail_logged & (1u << 4), 0u) << "bail g3";
	EXPECT_EQ(read_bytes(d, target.get(), D3D12_RESOURCE_STATE_RENDER_TARGET, 8), before);
	record()->layers.layer_count = 0;
}

} // namespace
