// Display zones and Local-2D composition of the D3D11 compositor on wined3d,
// with a display processor that has local zones and records what it is
// given: the three authoring tiers and what reaches the processor, the
// explicit and automatic wish, the feathered composite mask, the composite's
// bail codes, a corner Local-2D panel over a woven image, and the zone API
// waiting for the compositor mutex.
#include "comp_d3d11.h"
#include "comp_d3d11_direct.h"
#include "comp_d3d11_compositor_record.h"
#include "comp_d3d11_output_composite.h"
#include "comp_d3d11_swapchain.h"
#include "comp_d3d11_zones.h"

#include "d3d11_test_device.h"
#include "native_zone_cases.h"
#include "test_system.h"

#include "os/os_threading.h"

#include <d3d11_1.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

using namespace d3d11_test;

namespace {

// What the display processor was handed.
struct published
{
	// Stored as handed over, with no reference taken; the tests read it back later, so the view
	// must still be alive in the compositor when they do.
	ID3D11ShaderResourceView *view;
	uint32_t width;
	uint32_t height;
	uint64_t sequence;
};

// Stands in for a display processor that has local zones, recording every publish, clear and
// capability question it gets. self() casts a table pointer back to the zone_dp, which relies on
// table staying the first member.
struct zone_dp
{
	kvb_display_processor_d3d11 table = {};
	// Whether get_zone_caps answers with a 4 x 2 grid or declines; cases flip it between calls to
	// see when the compositor asks again.
	bool zones = true;
	// Publishes and clears are written under this lock, and the fixture reads publishes under it,
	// because the processor's callbacks can run on the compositor's output thread while the test
	// waits.
	std::mutex mutex;
	std::vector<published> publishes;
	// Number of clear_local_zone_mask calls; a frame without zones must add exactly one.
	int clears = 0;
	// Every get_zone_caps call counts, declined ones too, so the tests can see whether the
	// compositor kept an earlier answer or asked again.
	int caps_asked = 0;
	// What poll_backend_state answers (kvb_dp_backend_state); no answer
	// while answers_backend is false.
	bool answers_backend = true;
	int32_t backend = KVB_DP_BACKEND_NORMAL;
};

// fake_factory gets no fixture pointer (create passes nullptr as its context), so it reaches the
// case's processor through this; SetUp sets it and TearDown clears it.
zone_dp *g_dp = nullptr;

zone_dp *
self(kvb_display_processor_d3d11 *dp)
{
	return reinterpret_cast<zone_dp *>(dp);
}

// Fills the callback slots with captureless lambdas, which convert to the table's function
// pointers. size becomes struct_size, so a case can pass a shorter size and check that the
// compositor leaves slots past it alone.
void
fill_table(kvb_display_processor_d3d11 *t, uint32_t size)
{
	t->struct_size = size;
	// Draws nothing: these tests look at masks, publishes and composites, never at the woven
	// output.
	t->process_atlas = [](kvb_display_processor_d3d11 *, ID3D11DeviceContext *, ID3D11ShaderResourceView *, uint32_t,
	                      uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, int32_t, int32_t, uint32_t,
	                      uint32_t) {};
	t->get_zone_caps = [](kvb_display_processor_d3d11 *dp, kvb_dp_zone_caps *caps) {
		self(dp)->caps_asked++;
		// Declines both when zones are off and when the caller's caps size is not this build's
		// kvb_dp_zone_caps size.
		if (!self(dp)->zones || caps->size != sizeof(kvb_dp_zone_caps)) {
			return false;
		}
		// The 4 x 2 grid is what CapabilitiesNeedASlotThatTheTableCovers expects back in columns
		// and rows.
		caps->supported = 1;
		caps->grid_columns = 4;
		caps->grid_rows = 2;
		return true;
	};
	// Records the view, its size and the sequence number; the offset and extra size arguments are
	// ignored.
	t->publish_local_zone_mask = [](kvb_display_processor_d3d11 *dp, ID3D11DeviceContext *,
	                                ID3D11ShaderResourceView *view, uint32_t w, uint32_t h, int32_t, int32_t, uint32_t,
	                                uint32_t, uint64_t sequence) {
		std::lock_guard<std::mutex> lock(self(dp)->mutex);
		self(dp)->publishes.push_back({view, w, h, sequence});
		return true;
	};
	t->clear_local_zone_mask = [](kvb_display_processor_d3d11 *dp) {
		std::lock_guard<std::mutex> lock(self(dp)->mutex);
		self(dp)->clears++;
		return true;
	};
	// Returning false means "no backend state"; the last declined-capabilities case uses it to
	// show that such a processor is asked only once.
	t->poll_backend_state = [](kvb_display_processor_d3d11 *dp, int32_t *out) {
		if (!self(dp)->answers_backend) {
			return false;
		}
		*out = self(dp)->backend;
		return true;
	};
}

// Hands the compositor the current case's table; g_dp must be set, as SetUp does, before create()
// runs.
int32_t
fake_factory(ID3D11Device *, ID3D11DeviceContext *, void *, kvb_display_processor_d3d11 **out_dp)
{
	*out_dp = &g_dp->table;
	return 0;
}

// The bytes of an R8 texture, row after row.
std::vector<uint8_t>
read_r8(ID3D11Device *device, ID3D11DeviceContext *context, ID3D11Resource *res)
{
	com_ref<ID3D11Texture2D> tex;
	// The caller may hold only a generic resource (from a view), so it is queried for its 2D
	// texture to get the description.
	EXPECT_TRUE(SUCCEEDED(res->QueryInterface(__uuidof(ID3D11Texture2D), (void **)tex.put())));
	D3D11_TEXTURE2D_DESC td;
	tex->GetDesc(&td);
	// A staging copy with the same size and format is the only kind the CPU can map; binding and
	// misc flags are cleared because staging textures may not have them.
	td.Usage = D3D11_USAGE_STAGING;
	td.BindFlags = 0;
	td.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
	td.MiscFlags = 0;
	com_ref<ID3D11Texture2D> staging;
	EXPECT_TRUE(SUCCEEDED(device->CreateTexture2D(&td, nullptr, staging.put())));
	// One byte per pixel, packed row after row with no padding, so pixel (x, y) is out[y * Width +
	// x].
	std::vector<uint8_t> out(td.Width * td.Height);
	context->CopyResource(staging.get(), tex.get());
	D3D11_MAPPED_SUBRESOURCE m = {};
	EXPECT_TRUE(SUCCEEDED(context->Map(staging.get(), 0, D3D11_MAP_READ, 0, &m)));
	for (uint32_t y = 0; y < td.Height; y++) {
		// RowPitch may be wider than Width bytes, so each row starts at its own pitch offset
		// rather than at y * Width.
		const uint8_t *row = static_cast<const uint8_t *>(m.pData) + y * m.RowPitch;
		for (uint32_t x = 0; x < td.Width; x++) {
			out[y * td.Width + x] = row[x];
		}
	}
	context->Unmap(staging.get(), 0);
	return out;
}

// Works for both shader-resource and render-target views, since both give their resource through
// GetResource.
template <typename V>
std::vector<uint8_t>
read_view(ID3D11Device *device, ID3D11DeviceContext *context, V *view)
{
	com_ref<ID3D11Resource> res;
	view->GetResource(res.put());
	return read_r8(device, context, res.get());
}

// Holds the compositor record's mutex for a scope. The tests take it around direct calls into the
// internal zone functions and edits of the layer accumulator, so those do not overlap the
// compositor's own use of that state.
struct scoped_lock
{
	explicit scoped_lock(os_mutex *m) : m(m)
	{
		os_mutex_lock(m);
	}
	~scoped_lock()
	{
		os_mutex_unlock(m);
	}
	os_mutex *m;
};

// Each case gets its own device, a 640 x 360 head and the fake processor. The compositor is made
// by create(), not SetUp, so a case can change the processor's table or answers before the
// compositor takes it.
class D3D11Zones : public ::testing::Test
{
protected:
	device_pair d = make_device();
	kvb_device *head = nullptr;
	zone_dp dp;
	kvb_compositor_native *xcn = nullptr;
	// Swapchains made by solid_swapchain, kept so TearDown can destroy them.
	std::vector<kvb_swapchain *> swapchains;

	void
	SetUp() override
	{
		ASSERT_TRUE(d.device);
		test_system::head_config hc;
		hc.panel_width_pixels = 640;
		hc.panel_height_pixels = 360;
		head = test_system::head_device_create(hc);
		ASSERT_NE(head, nullptr);
		fill_table(&dp.table, sizeof(kvb_display_processor_d3d11));
		g_dp = &dp;
	}

	void
	TearDown() override
	{
		// Swapchains go first, then the compositor they were made through, then the head it was
		// made for.
		for (kvb_swapchain *sc : swapchains) {
			sc->destroy(sc);
		}
		if (xcn != nullptr) {
			xcn->base.destroy(&xcn->base);
		}
		if (head != nullptr) {
			head->destroy(head);
		}
		// Cleared so no later factory call can reach this case's dp after it is gone.
		g_dp = nullptr;
	}

	void
	create()
	{
		// Passes no window or extra context; the factory cast is how the fake processor reaches
		// the compositor.
		ASSERT_EQ(comp_d3d11_compositor_create(head, nullptr, d.device.get(), (kvb_dp_factory)fake_factory, nullptr,
		                                       false, 0, 0, &xcn),
		          KVB_SUCCESS);
		ASSERT_NE(xcn, nullptr);
	}

	// The native compositor pointer is read as the compositor record, giving the tests its zones
	// state, layer accumulator and mutex.
	comp_d3d11_compositor *
	record()
	{
		return reinterpret_cast<comp_d3d11_compositor *>(xcn);
	}

	kvb_compositor *
	xc()
	{
		return &xcn->base;
	}

	size_t
	publish_count()
	{
		std::lock_guard<std::mutex> lock(dp.mutex);
		return dp.publishes.size();
	}

	// Only valid once publish_count() is above 0, since it takes back() of the list.
	published
	last_publish()
	{
		std::lock_guard<std::mutex> lock(dp.mutex);
		return dp.publishes.back();
	}

	// A one-image swapchain of colour, 8 x 8.
	kvb_swapchain *
	solid_swapchain(const rgba8 &colour)
	{
		// A static 8 x 8 RGBA8 image that can be drawn into and sampled.
		const kvb_swapchain_create_info info = static_swapchain_info(8, 8);
		kvb_swapchain *sc = nullptr;
		EXPECT_EQ(comp_d3d11_swapchain_create(xc(), &info, &sc), KVB_SUCCESS);
		if (sc == nullptr) {
			return nullptr;
		}
		// Bytes become the 0..1 floats ClearRenderTargetView takes; for example 200 becomes about
		// 0.784.
		const FLOAT c[4] = {colour[0] / 255.0f, colour[1] / 255.0f, colour[2] / 255.0f, colour[3] / 255.0f};
		// The image is filled on the test's context through image 0's render-target view, before
		// any frame samples it.
		d.context->ClearRenderTargetView(comp_d3d11_swapchain_get_rtv(sc, 0), c);
		swapchains.push_back(sc);
		return sc;
	}

	// One frame of the given layers through the compositor interface.
	void
	frame(const std::function<void()> &layers = {})
	{
		// The interface needs wait_frame, begin_frame, layer_begin, the layers and layer_commit in
		// this order; any failing step ends the case.
		int64_t id = 0, display = 0, period = 0;
		ASSERT_EQ(xc()->wait_frame(xc(), &id, &display, &period), KVB_SUCCESS);
		ASSERT_EQ(xc()->begin_frame(xc(), id), KVB_SUCCESS);
		kvb_layer_frame_data fd = {};
		ASSERT_EQ(xc()->layer_begin(xc(), &fd), KVB_SUCCESS);
		if (layers) {
			layers();
		}
		ASSERT_EQ(xc()->layer_commit(xc(), 0), KVB_SUCCESS);
		// The output thread weaves and presents the frame: wait until it is out.
		ASSERT_TRUE(d3d11_output_wait_idle(record(), 10000)) << "the frame went out";
	}

	// A two-view zone layer whose views both sample the same swapchain, with identity poses and a
	// symmetric field of view of about 0.785 rad each way; zone and feather set the zone's
	// rectangle and edge.
	void
	zone_layer(kvb_swapchain *sc, kvb_rect zone, float feather = 0.0f)
	{
		kvb_layer_data data = {};
		data.type = KVB_LAYER_ZONE_3D;
		data.view_count = 2;
		for (uint32_t v = 0; v < 2; v++) {
			// Sub-image is the whole 8 x 8 image with UVs 0..1.
			data.zone_3d.v[v].sub = {0, 0, {0, 0, 8, 8}, {0.0f, 0.0f, 1.0f, 1.0f}};
			data.zone_3d.v[v].pose.orientation.w = 1.0f;
			data.zone_3d.v[v].fov = {-0.785f, 0.785f, 0.785f, -0.785f};
		}
		data.zone_3d.zone_rect = zone;
		data.zone_3d.feather = feather;
		kvb_swapchain *views[2] = {sc, sc};
		ASSERT_EQ(xc()->layer_zone_3d(xc(), head, views, &data), KVB_SUCCESS);
	}

	// Puts a Local-2D layer (the whole 8 x 8 image) at rect into the record's
	// accumulator directly.
	void
	put_local2d(kvb_swapchain *sc, kvb_rect rect)
	{
		// Writes the next accumulator slot and bumps layer_count, skipping layer_commit; the
		// caller holds the compositor mutex. The slot is reset first so nothing from an earlier
		// layer stays in it.
		comp_layer &slot = record()->layer_accum.layers[record()->layer_accum.layer_count++];
		slot = {};
		slot.sc_array[0] = sc;
		slot.data.type = KVB_LAYER_LOCAL_2D;
		slot.data.local_2d.sub = {0, 0, {0, 0, 8, 8}, {0.0f, 0.0f, 1.0f, 1.0f}};
		slot.data.local_2d.rect = rect;
	}

	void
	put_projection(kvb_swapchain *sc)
	{
		// Same direct write as put_local2d, with both views taken from one swapchain.
		comp_layer &slot = record()->layer_accum.layers[record()->layer_accum.layer_count++];
		slot = {};
		slot.sc_array[0] = sc;
		slot.sc_array[1] = sc;
		slot.data.type = KVB_LAYER_PROJECTION;
		slot.data.view_count = 2;
		for (uint32_t v = 0; v < 2; v++) {
			slot.data.proj.v[v].sub = {0, 0, {0, 0, 8, 8}, {0.0f, 0.0f, 1.0f, 1.0f}};
			slot.data.proj.v[v].pose.orientation.w = 1.0f;
		}
	}
};

// An empty vector counts as unequal, so a failed read (for example a failed acquire) cannot pass
// as an all-zero mask.
bool
all_equal(const std::vector<uint8_t> &px, uint8_t v)
{
	for (uint8_t p : px) {
		if (p != v) {
			return false;
		}
	}
	return !px.empty();
}

/*
 *
 * Authoring tiers.
 *
 */

TEST_F(D3D11Zones, AuthoringTiersReachTheProcessorOnlyWhenSubmitted)
{
	create();
	// Binds each operation of the shared zone_api to the D3D11 compositor's calls so the common
	// authoring-tier checks in native_zone_cases run against this backend.
	native_zone_cases::zone_api<comp_d3d11_zone_mask> api;
	api.create = [&](uint32_t w, uint32_t h, comp_d3d11_zone_mask **out) {
		return comp_d3d11_compositor_zone_mask_create(xcn, w, h, out);
	};
	api.set_whole_window = [&](comp_d3d11_zone_mask *m, bool on) {
		return comp_d3d11_compositor_zone_mask_set_whole_window(xcn, m, on);
	};
	api.set_rects = [&](comp_d3d11_zone_mask *m, uint32_t n, const kvb_rect *r) {
		return comp_d3d11_compositor_zone_mask_set_rects(xcn, m, n, r);
	};
	api.read_authored = [&](comp_d3d11_zone_mask *m, uint32_t *w, uint32_t *h) {
		ID3D11RenderTargetView *rtv = nullptr;
		// On a failed acquire the empty result makes the shared check fail instead of reading a
		// null view.
		if (comp_d3d11_compositor_zone_mask_acquire_render_target(xcn, m, &rtv, w, h) != KVB_SUCCESS) {
			return std::vector<uint8_t>();
		}
		return read_view(d.device.get(), d.context.get(), rtv);
	};
	api.submit = [&](comp_d3d11_zone_mask *m) { return comp_d3d11_compositor_zone_mask_submit(xcn, m); };
	api.destroy = [&](comp_d3d11_zone_mask *m) { comp_d3d11_compositor_zone_mask_destroy(xcn, m); };
	api.frame = [&] { frame(); };
	api.publish_count = [&] { return publish_count(); };
	api.last_publish = [&] {
		const published p = last_publish();
		native_zone_cases::published_mask out;
		out.width = p.width;
		out.height = p.height;
		out.sequence = p.sequence;
		// The published view is read back as R8 bytes so the shared check can compare pixels.
		out.pixels = read_view(d.device.get(), d.context.get(), p.view);
		return out;
	};
	api.zone_sequence = [&] { return record()->zones.zone_sequence; };
	api.clears = [&] { return dp.clears; };
	native_zone_cases::check_authoring_tiers(api);
}

TEST_F(D3D11Zones, ZoneApiRefusesMissingMasksAndRectangles)
{
	create();
	comp_d3d11_zone_mask *m = nullptr;
	ASSERT_EQ(comp_d3d11_compositor_zone_mask_create(xcn, 16, 16, &m), KVB_SUCCESS);
	// A count with no rectangles and each call given a null mask all give KVB_ERROR_ALLOCATION.
	EXPECT_EQ(comp_d3d11_compositor_zone_mask_set_rects(xcn, m, 1, nullptr), KVB_ERROR_ALLOCATION);
	EXPECT_EQ(comp_d3d11_compositor_zone_mask_set_rects(xcn, nullptr, 0, nullptr), KVB_ERROR_ALLOCATION);
	EXPECT_EQ(comp_d3d11_compositor_zone_mask_set_whole_window(xcn, nullptr, true), KVB_ERROR_ALLOCATION);
	EXPECT_EQ(comp_d3d11_compositor_zone_mask_submit(xcn, nullptr), KVB_ERROR_ALLOCATION);
	comp_d3d11_compositor_zone_mask_destroy(xcn, m);

	// A size of 0 takes the owned window's client size.
	ASSERT_EQ(comp_d3d11_compositor_zone_mask_create(xcn, 0, 0, &m), KVB_SUCCESS);
	uint32_t cw = 0, ch = 0;
	// The expected size of a 0 x 0 mask is whatever the compositor reports as its client size, not
	// a fixed number.
	ASSERT_TRUE(d3d11_zone_client_size(record(), &cw, &ch));
	ID3D11RenderTargetView *rtv = nullptr;
	uint32_t w = 0, h = 0;
	ASSERT_EQ(comp_d3d11_compositor_zone_mask_acquire_render_target(xcn, m, &rtv, &w, &h), KVB_SUCCESS);
	EXPECT_EQ(w, cw);
	EXPECT_EQ(h, ch);
	comp_d3d11_compositor_zone_mask_destroy(xcn, m);
}

TEST_F(D3D11Zones, CapabilitiesNeedASlotThatTheTableCovers)
{
	// Each case sets the table size and zone answer, makes a compositor and checks the answer.
	// Declined answers must zero both outputs, which start at 99 to show that.
	struct
	{
		const char *label;
		uint32_t table_size;
		bool zones;
		bool want;
		uint32_t columns, rows;
	} cases[] = {
	    {"full table with zones", sizeof(kvb_display_processor_d3d11), true, true, 4, 2},
	    {"full table, zones not supported", sizeof(kvb_display_processor_d3d11), false, false, 0, 0},
	    {"table ending before get_zone_caps", (uint32_t)offsetof(kvb_display_processor_d3d11, get_zone_caps), true,
	     false, 0, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		dp.table.struct_size = c.table_size;
		dp.zones = c.zones;
		dp.caps_asked = 0;
		create();
		uint32_t columns = 99, rows = 99;
		EXPECT_EQ(comp_d3d11_compositor_get_zone_capabilities(xcn, &columns, &rows), c.want);
		EXPECT_EQ(columns, c.columns);
		EXPECT_EQ(rows, c.rows);
		if (c.table_size < sizeof(kvb_display_processor_d3d11)) {
			EXPECT_EQ(dp.caps_asked, 0);
		}
		// Asked once.
		comp_d3d11_compositor_get_zone_capabilities(xcn, &columns, &rows);
		EXPECT_LE(dp.caps_asked, 1);
		// Destroyed per case so the next case's create() reads the new table; xcn is nulled so
		// TearDown does not destroy it again.
		xcn->base.destroy(&xcn->base);
		xcn = nullptr;
	}
}

// A processor declines while its backend comes up (it never waits); the
// compositor asks again once that backend reports healthy, and only then.
TEST_F(D3D11Zones, DeclinedCapabilitiesAreAskedAgainWhenTheBackendTurnsHealthy)
{
	// Each step sets the backend state and the processor's answer, then checks the compositor's
	// answer and the total caps questions.
	struct step
	{
		int32_t backend; // what the processor's backend reports now
		bool zones;      // whether it answers with zones now
		bool want;       // the compositor's answer
		int asked;       // caps questions so far
	};
	struct
	{
		const char *label;
		bool answers_backend;
		std::vector<step> steps;
	} cases[] = {
	    {"declined while degraded, asked again once healthy", true,
	     {{KVB_DP_BACKEND_DEGRADED, false, false, 1},
	      {KVB_DP_BACKEND_DEGRADED, true, false, 1},
	      {KVB_DP_BACKEND_NORMAL, true, true, 2},
	      {KVB_DP_BACKEND_NORMAL, true, true, 2}}},
	    {"declined while healthy stays declined", true,
	     {{KVB_DP_BACKEND_NORMAL, false, false, 1}, {KVB_DP_BACKEND_NORMAL, true, false, 1}}},
	    {"degraded again after a healthy decline, then healthy: asked again", true,
	     {{KVB_DP_BACKEND_NORMAL, false, false, 1},
	      {KVB_DP_BACKEND_DEGRADED, false, false, 1},
	      {KVB_DP_BACKEND_NORMAL, false, false, 2},
	      {KVB_DP_BACKEND_NORMAL, true, false, 2}}},
	    {"a processor without a backend state is asked once", false,
	     {{KVB_DP_BACKEND_DEGRADED, false, false, 1}, {KVB_DP_BACKEND_NORMAL, true, false, 1}}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		dp.caps_asked = 0;
		dp.answers_backend = c.answers_backend;
		create();
		for (size_t i = 0; i < c.steps.size(); i++) {
			const step &st = c.steps[i];
			dp.backend = st.backend;
			dp.zones = st.zones;
			uint32_t columns = 0, rows = 0;
			EXPECT_EQ(comp_d3d11_compositor_get_zone_capabilities(xcn, &columns, &rows), st.want) << "step " << i;
			EXPECT_EQ(dp.caps_asked, st.asked) << "step " << i;
		}
		xcn->base.destroy(&xcn->base);
		xcn = nullptr;
	}
	// Puts the processor back to the answers SetUp gave it.
	dp.answers_backend = true;
	dp.backend = KVB_DP_BACKEND_NORMAL;
	dp.zones = true;
}

TEST_F(D3D11Zones, DestroyingTheActiveMaskLeavesNoViewForTheRepaint)
{
	create();
	comp_d3d11_zone_mask *m = nullptr;
	ASSERT_EQ(comp_d3d11_compositor_zone_mask_create(xcn, 32, 32, &m), KVB_SUCCESS);
	ASSERT_EQ(comp_d3d11_compositor_zone_mask_submit(xcn, m), KVB_SUCCESS);
	frame();
	// The frame prepared its 2D band through the authored mask.
	ASSERT_NE(record()->zones.prepared_mask, nullptr);
	EXPECT_EQ(record()->zones.prepared_mode, (uint32_t)COMP_D3D11_OUTCOMP_MASK_LERP);

	comp_d3d11_compositor_zone_mask_destroy(xcn, m);
	// Destroying the mask must also drop the record's prepared pointer to it.
	EXPECT_EQ(record()->zones.prepared_mask, nullptr);
	// What a repaint's post-weave composite then does.
	com_ref<ID3D11Texture2D> back = make_texture(d.device.get(), 32, 32, DXGI_FORMAT_R8G8B8A8_UNORM,
	                                             D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE,
	                                             [](uint32_t, uint32_t) { return rgba8{0, 0, 0, 255}; });
	// Held as a repaint would hold it; a post-weave call (post true, stage false) with no prepared
	// mask must return false with the NO_PREPARED_MASK bail.
	scoped_lock lock(&record()->mutex);
	const comp_native_region canvas = {};
	EXPECT_FALSE(d3d11_composite_zone_mask(record(), true, false, back.get(), 32, 32, &canvas, -1));
	EXPECT_EQ(record()->zones.bail, (int32_t)D3D11_BAIL_NO_PREPARED_MASK);
}

/*
 *
 * Wish masks and publishing.
 *
 */

TEST_F(D3D11Zones, ZoneFramesPublishTheExplicitWishElseTheAutomaticMask)
{
	create();
	kvb_swapchain *sc = solid_swapchain({200, 40, 40, 255});
	ASSERT_NE(sc, nullptr);
	uint32_t cw = 0, ch = 0;
	ASSERT_TRUE(d3d11_zone_client_size(record(), &cw, &ch));
	// kvb_rect is x, y, width, height: this zone covers x 16..47 and y 8..31, so in the automatic
	// mask pixel (20, 10) is 255 and pixel (4, 4) is 0.
	const kvb_rect zone = {16, 8, 32, 24};

	// Automatic: the zone rectangles, binary.
	frame([&] { zone_layer(sc, zone); });
	ASSERT_EQ(publish_count(), 1u);
	published p = last_publish();
	// The automatic mask is published through the wish's copy view at the client size.
	EXPECT_EQ(p.view, record()->zones.wish.copy_srv);
	EXPECT_EQ(p.width, cw);
	EXPECT_EQ(p.height, ch);
	std::vector<uint8_t> px = read_view(d.device.get(), d.context.get(), p.view);
	EXPECT_EQ(px[10 * cw + 20], 255);
	EXPECT_EQ(px[4 * cw + 4], 0);

	// The same zones again: the mask is not rebuilt, the sequence holds.
	const uint64_t seq = record()->zones.zone_sequence;
	frame([&] { zone_layer(sc, zone); });
	EXPECT_EQ(record()->zones.zone_sequence, seq);

	// Explicit wish: published instead, with a bump.
	comp_d3d11_zone_mask *m = nullptr;
	// A 32 x 16 explicit wish with whole window off reads back all zero and is published at its
	// own size, bumping the sequence once.
	ASSERT_EQ(comp_d3d11_compositor_zone_mask_create(xcn, 32, 16, &m), KVB_SUCCESS);
	ASSERT_EQ(comp_d3d11_compositor_zone_mask_set_whole_window(xcn, m, false), KVB_SUCCESS);
	comp_d3d11_compositor_set_zone_frame(xcn, m);
	frame([&] { zone_layer(sc, zone); });
	p = last_publish();
	EXPECT_EQ(p.width, 32u);
	EXPECT_EQ(p.height, 16u);
	EXPECT_TRUE(all_equal(read_view(d.device.get(), d.context.get(), p.view), 0));
	EXPECT_EQ(record()->zones.zone_sequence, seq + 1);

	// Unchanged explicit wish: no bump.
	frame([&] { zone_layer(sc, zone); });
	EXPECT_EQ(record()->zones.zone_sequence, seq + 1);

	// Removing it bumps once and goes back to the automatic mask.
	comp_d3d11_compositor_set_zone_frame(xcn, nullptr);
	frame([&] { zone_layer(sc, zone); });
	EXPECT_EQ(record()->zones.zone_sequence, seq + 2);
	EXPECT_EQ(last_publish().view, record()->zones.wish.copy_srv);
	frame([&] { zone_layer(sc, zone); });
	EXPECT_EQ(record()->zones.zone_sequence, seq + 2);

	// A frame without zones withdraws the published mask.
	const int clears = dp.clears;
	frame();
	EXPECT_EQ(dp.clears, clears + 1);
	comp_d3d11_compositor_zone_mask_destroy(xcn, m);
}

/*
 *
 * Feathered composite mask.
 *
 */

TEST_F(D3D11Zones, FeatherRampsInStepsFromTheZoneEdge)
{
	create();
	const uint32_t S = native_zone_cases::kFeatherCanvas;
	const kvb_rect zone = native_zone_cases::kFeatherZone;
	// Each shared feather case builds the mask for one zone on an S x S canvas under the mutex;
	// the returned view is read after the lock is released.
	for (const auto &c : native_zone_cases::kFeatherCases) {
		SCOPED_TRACE(c.feather);
		ID3D11ShaderResourceView *view = nullptr;
		{
			scoped_lock lock(&record()->mutex);
			view = d3d11_update_zone_feather_mask(record(), d.device.get(), d.context.get(), &zone, &c.feather, 1, S,
			                                      S);
		}
		ASSERT_NE(view, nullptr);
		native_zone_cases::check_feather_row(read_view(d.device.get(), d.context.get(), view), c);
	}
}

/*
 *
 * Local-2D composite.
 *
 */

TEST_F(D3D11Zones, CompositeBailCodes)
{
	create();
	kvb_swapchain *sc = solid_swapchain({10, 200, 30, 255});
	ASSERT_NE(sc, nullptr);
	// 64 x 48 targets filled opaque black; the typeless one cannot be given a typed view, which is
	// what the scratch-view bail cases rely on.
	auto target = [&](DXGI_FORMAT format, UINT bind) {
		return make_texture(d.device.get(), 64, 48, format, bind,
		                    [](uint32_t, uint32_t) { return rgba8{0, 0, 0, 255}; });
	};
	com_ref<ID3D11Texture2D> drawable =
	    target(DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE);
	com_ref<ID3D11Texture2D> typeless =
	    target(DXGI_FORMAT_R8G8B8A8_TYPELESS, D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE);

	enum frame_kind
	{
		EMPTY,
		LOCAL2D,
		ZONE_WITHOUT_WISH,
	};
	// Not reached here: 6 (the output composite refused the draw; wined3d
	// draws even into a texture made without the render-target binding) and
	// 7 (a bridge slot's recipe, which needs the output-device split).
	struct
	{
		const char *label;
		frame_kind kind;
		bool prepare_first; // a staged prepare runs before the call
		bool post;
		bool stage;
		ID3D11Texture2D *dest;
		int32_t bail;
		bool result;
	} cases[] = {
	    {"post-weave without a prepared mask", EMPTY, false, true, false, drawable.get(), 1, false},
	    {"nothing to composite", EMPTY, false, false, true, drawable.get(), 2, false},
	    {"no destination", LOCAL2D, false, false, false, nullptr, 2, false},
	    {"zone frame whose wish mask was not built", ZONE_WITHOUT_WISH, false, false, true, drawable.get(), 3, false},
	    {"Local-2D scratch cannot be viewed", LOCAL2D, false, false, false, typeless.get(), 4, false},
	    {"output scratch cannot be viewed", LOCAL2D, true, true, false, typeless.get(), 5, false},
	    {"staged prepare", LOCAL2D, false, false, true, drawable.get(), 0, true},
	    {"post-weave after a prepare", LOCAL2D, true, true, false, drawable.get(), 0, true},
	};
	// Per case the record is reset under the mutex: no layers, no prepared mask, the case's layer
	// flags, and a released wish so a zone frame finds none built.
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		scoped_lock lock(&record()->mutex);
		comp_d3d11_compositor *r = record();
		r->layer_accum.layer_count = 0;
		r->zones.prepared_mask = nullptr;
		r->zones.has_local_2d = c.kind == LOCAL2D;
		r->zones.has_zone_3d = c.kind == ZONE_WITHOUT_WISH;
		d3d11_derived_mask_release(&r->zones.wish);
		if (c.kind == LOCAL2D) {
			put_local2d(sc, {4, 4, 16, 16});
		}
		const comp_native_region canvas = {};
		// Cases that need a prepared mask first run a staged prepare into the drawable target, so
		// a later post-weave into the typeless target fails only on its own scratch view (bail 5).
		if (c.prepare_first) {
			ASSERT_TRUE(d3d11_composite_zone_mask(r, false, true, drawable.get(), 64, 48, &canvas, -1));
		}
		EXPECT_EQ(d3d11_composite_zone_mask(r, c.post, c.stage, c.dest, 64, 48, &canvas, -1), c.result);
		EXPECT_EQ(r->zones.bail, c.bail);
	}
	// Leaves the record with no layers and neither flag set, as it was before the cases.
	record()->layer_accum.layer_count = 0;
	record()->zones.has_local_2d = false;
	record()->zones.has_zone_3d = false;
}

TEST_F(D3D11Zones, ACornerPanelLeavesTheOtherWovenPixelsBitExact)
{
	create();
	kvb_swapchain *panel = solid_swapchain({255, 255, 255, 255});
	kvb_swapchain *scene = solid_swapchain({0, 0, 255, 255});
	ASSERT_NE(panel, nullptr);
	ASSERT_NE(scene, nullptr);
	const uint32_t W = 160;
	const uint32_t H = 96;
	// A pattern with no flat areas, so any changed pixel shows; pixel (1, 2), for example, is (13,
	// 13, 63, 255).
	auto woven = [](uint32_t x, uint32_t y) {
		return rgba8{(int)((x * 7 + y * 3) & 255), (int)((x * 13) & 255), (int)((y * 29 + 5) & 255), 255};
	};
	com_ref<ID3D11Texture2D> back = make_texture(d.device.get(), W, H, DXGI_FORMAT_R8G8B8A8_UNORM,
	                                             D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE, woven);
	// With W 160 and H 96 this is {120, 72, 40, 24}, reaching the right and bottom edges, which is
	// why the panel test below checks only x >= 120 and y >= 72.
	const kvb_rect corner = {W - 40, H - 24, 40, 24};
	{
		scoped_lock lock(&record()->mutex);
		comp_d3d11_compositor *r = record();
		r->layer_accum.layer_count = 0;
		put_projection(scene);
		put_local2d(panel, corner);
		r->zones.has_local_2d = true;
		r->zones.has_zone_3d = false;
		const comp_native_region canvas = {};
		// A staged prepare then a post-weave composite into the same woven texture; the prepared
		// mode must come out as premultiplied over.
		ASSERT_TRUE(d3d11_composite_zone_mask(r, false, true, back.get(), W, H, &canvas, -1));
		ASSERT_TRUE(d3d11_composite_zone_mask(r, true, false, back.get(), W, H, &canvas, -1));
		EXPECT_EQ(r->zones.prepared_mode, (uint32_t)COMP_D3D11_OUTCOMP_PREMUL_OVER);
		// Cleared before the lock is released so the fabricated layers are not left in the record.
		r->layer_accum.layer_count = 0;
		r->zones.has_local_2d = false;
	}
	const std::vector<rgba8> px = read_back(d.device.get(), d.context.get(), back.get());
	uint32_t changed_outside = 0;
	for (uint32_t y = 0; y < H; y++) {
		for (uint32_t x = 0; x < W; x++) {
			const bool in_panel = (int32_t)x >= corner.x && (int32_t)y >= corner.y;
			if (in_panel) {
				// Panel pixels may differ by the default tolerance of 2; every other pixel must
				// match the woven pattern exactly.
				ASSERT_TRUE(near_rgba(px[y * W + x], {255, 255, 255, 255})) << x << "," << y;
			} else if (px[y * W + x] != woven(x, y)) {
				changed_outside++;
			}
		}
	}
	EXPECT_EQ(changed_outside, 0u);
}

TEST_F(D3D11Zones, APanelBeforeTheProjectionGoesIntoTheBackdrop)
{
	create();
	kvb_swapchain *panel = solid_swapchain({255, 0, 0, 255});
	kvb_swapchain *scene = solid_swapchain({0, 0, 255, 255});
	ASSERT_NE(panel, nullptr);
	ASSERT_NE(scene, nullptr);
	// Only a panel placed before a projection goes into the flattened backdrop; a panel after it,
	// or with no projection at all, yields no backdrop view.
	struct
	{
		const char *label;
		bool panel_first;
		bool with_projection;
		bool backdrop;
	} cases[] = {
	    {"panel under the projection", true, true, true},
	    {"panel over the projection", false, true, false},
	    {"no projection: everything goes over", true, false, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		scoped_lock lock(&record()->mutex);
		comp_d3d11_compositor *r = record();
		r->layer_accum.layer_count = 0;
		if (c.panel_first) {
			put_local2d(panel, {0, 0, 32, 16});
		}
		if (c.with_projection) {
			put_projection(scene);
		}
		if (!c.panel_first) {
			put_local2d(panel, {0, 0, 32, 16});
		}
		r->zones.has_local_2d = true;
		uint32_t bw = 0, bh = 0;
		// The backdrop is flattened at the requested 64 x 48 size.
		ID3D11ShaderResourceView *view = d3d11_flatten_backdrop_2d(r, 64, 48, &bw, &bh);
		EXPECT_EQ(view != nullptr, c.backdrop);
		if (view != nullptr) {
			EXPECT_EQ(bw, 64u);
			EXPECT_EQ(bh, 48u);
			com_ref<ID3D11Resource> res;
			view->GetResource(res.put());
			com_ref<ID3D11Texture2D> tex;
			ASSERT_TRUE(SUCCEEDED(res->QueryInterface(__uuidof(ID3D11Texture2D), (void **)tex.put())));
			const std::vector<rgba8> px = read_back(d.device.get(), d.context.get(), tex.get());
			// Pixel (8, 8) lies inside the panel rectangle {0, 0, 32, 16} and must be red; (40,
			// 40) lies outside and must be fully transparent.
			EXPECT_TRUE(near_rgba(px[8 * 64 + 8], {255, 0, 0, 255}));
			EXPECT_TRUE(near_rgba(px[40 * 64 + 40], {0, 0, 0, 0}));
		}
		r->layer_accum.layer_count = 0;
		r->zones.has_local_2d = false;
	}
}

/*
 *
 * Locking.
 *
 */

TEST_F(D3D11Zones, ZoneCallsWaitForTheCompositorMutex)
{
	create();
	comp_d3d11_zone_mask *m = nullptr;
	ASSERT_EQ(comp_d3d11_compositor_zone_mask_create(xcn, 16, 16, &m), KVB_SUCCESS);
	const kvb_rect rect = {0, 0, 4, 4};
	// Made by the "create" case and freed by the "destroy" case, so those two must keep this order
	// in the list.
	comp_d3d11_zone_mask *made = nullptr;
	struct
	{
		const char *label;
		std::function<void()> call;
	} cases[] = {
	    {"create", [&] { comp_d3d11_compositor_zone_mask_create(xcn, 8, 8, &made); }},
	    {"whole window", [&] { comp_d3d11_compositor_zone_mask_set_whole_window(xcn, m, false); }},
	    {"rectangles", [&] { comp_d3d11_compositor_zone_mask_set_rects(xcn, m, 1, &rect); }},
	    {"acquire",
	     [&] {
		     ID3D11RenderTargetView *rtv = nullptr;
		     uint32_t w = 0, h = 0;
		     comp_d3d11_compositor_zone_mask_acquire_render_target(xcn, m, &rtv, &w, &h);
	     }},
	    {"submit", [&] { comp_d3d11_compositor_zone_mask_submit(xcn, m); }},
	    {"explicit wish", [&] { comp_d3d11_compositor_set_zone_frame(xcn, m); }},
	    {"capabilities",
	     [&] {
		     uint32_t cols = 0, rows = 0;
		     comp_d3d11_compositor_get_zone_capabilities(xcn, &cols, &rows);
	     }},
	    {"destroy", [&] { comp_d3d11_compositor_zone_mask_destroy(xcn, made); }},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		std::atomic<bool> done{false};
		// The test holds the mutex while another thread makes the call: after 50 ms the call must
		// still be waiting, and once the mutex is released it must finish.
		os_mutex_lock(&record()->mutex);
		std::thread t([&] {
			c.call();
			done.store(true);
		});
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
		EXPECT_FALSE(done.load());
		os_mutex_unlock(&record()->mutex);
		t.join();
		EXPECT_TRUE(done.load());
	}
	// The "explicit wish" case left m as the zone frame, so it is withdrawn before m is destroyed.
	comp_d3d11_compositor_set_zone_frame(xcn, nullptr);
	comp_d3d11_compositor_zone_mask_destroy(xcn, m);
}

} // namespace
