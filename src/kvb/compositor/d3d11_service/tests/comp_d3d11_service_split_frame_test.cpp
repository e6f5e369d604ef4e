// The service's output-device split frame by frame, over the split tests'
// stand-in bridge (fake_xbridge.h): Wine has one adapter and its bridge
// always refuses, so the scanout adapter is reported under another LUID and
// the stand-in lets stage A engage; the scanout device is a second device on
// the same adapter. Each case runs in a fresh process: the switches are read
// once.
#include "comp_d3d11_service_slots_fixture.h"

#include "child_process.h"
#include "fake_xbridge.h"
#include "log_capture.h"

#include "comp_d3d11_service_atlas_capture.h"

#include "stb_image.h"

#include <dxgi1_6.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace hvn_test;

namespace {

struct panel_head
{
	kvb_device dev = {};
	kvb_hmd_parts hmd = {};
	panel_head()
	{
		dev.hmd = &hmd;
		hmd.screens[0].width_pixels = 1920;
		hmd.screens[0].height_pixels = 1080;
		hmd.view_count = 2;
		dev.rendering_mode_count = 1;
		kvb_rendering_mode &m = dev.rendering_modes[0];
		m.hardware_display_3d = true;
		m.view_count = 2;
		m.tile_columns = 2;
		m.tile_rows = 1;
		m.atlas_width_pixels = 1920;
		m.atlas_height_pixels = 1080;
	}
};

bool
other_luid_scanout(int32_t, int32_t, uint32_t, uint32_t, IDXGIAdapter1 **out, uint32_t *lo, int32_t *hi)
{
	*out = nullptr;
	IDXGIFactory1 *f = nullptr;
	if (FAILED(CreateDXGIFactory1(__uuidof(IDXGIFactory1), reinterpret_cast<void **>(&f)))) {
		return false;
	}
	const bool ok = SUCCEEDED(f->EnumAdapters1(0, out));
	f->Release();
	DXGI_ADAPTER_DESC1 d = {};
	if (!ok || FAILED((*out)->GetDesc1(&d))) {
		return false;
	}
	*lo = d.AdapterLuid.LowPart + 1;
	*hi = d.AdapterLuid.HighPart;
	return true;
}

// The system compositor with the split engaged over the stand-in bridge.
struct split_system
{
	panel_head head;
	kvb_system_compositor *xsysc = nullptr;
	d3d11_service_system *sys = nullptr;

	split_system()
	{
		fake_xbridge::reset();
		svc_split_set_scanout_source(other_luid_scanout);
		EXPECT_EQ(comp_d3d11_service_create_system(&head.dev, nullptr, nullptr, &xsysc), KVB_SUCCESS);
		svc_split_set_scanout_source(nullptr);
		if (xsysc != nullptr) {
			sys = svc_system(xsysc);
		}
	}
	~split_system() { kvb_syscomp_destroy(&xsysc); }
	bool active() const { return sys != nullptr && sys->split_active && sys->split_bridge != nullptr; }
};

// A w x h R8G8B8A8 texture on device, every pixel colour, with a shader view
// when srv is given.
hvn::d3d::com_ref<ID3D11Texture2D>
filled_texture(ID3D11Device *device, uint32_t w, uint32_t h, uint32_t colour, ID3D11ShaderResourceView **srv = nullptr)
{
	std::vector<uint32_t> px(static_cast<size_t>(w) * h, colour);
	D3D11_TEXTURE2D_DESC d = {};
	d.Width = w;
	d.Height = h;
	d.MipLevels = 1;
	d.ArraySize = 1;
	d.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
	d.SampleDesc.Count = 1;
	d.Usage = D3D11_USAGE_DEFAULT;
	d.BindFlags = D3D11_BIND_SHADER_RESOURCE;
	const D3D11_SUBRESOURCE_DATA init = {px.data(), w * 4, 0};
	hvn::d3d::com_ref<ID3D11Texture2D> t;
	EXPECT_HRESULT_SUCCEEDED(device->CreateTexture2D(&d, &init, t.put()));
	if (srv != nullptr && t) {
		EXPECT_HRESULT_SUCCEEDED(device->CreateShaderResourceView(t.get(), nullptr, srv));
	}
	return t;
}

// The pixel (x, y) of the texture behind view, read back on device.
uint32_t
read_pixel(ID3D11Device *device, ID3D11DeviceContext *ctx, ID3D11ShaderResourceView *view, uint32_t x, uint32_t y)
{
	hvn::d3d::com_ref<ID3D11Resource> res;
	view->GetResource(res.put());
	D3D11_TEXTURE2D_DESC d = {};
	d.Width = 1;
	d.Height = 1;
	d.MipLevels = 1;
	d.ArraySize = 1;
	d.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
	d.SampleDesc.Count = 1;
	d.Usage = D3D11_USAGE_STAGING;
	d.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
	hvn::d3d::com_ref<ID3D11Texture2D> staging;
	if (FAILED(device->CreateTexture2D(&d, nullptr, staging.put()))) {
		return 0;
	}
	const D3D11_BOX box = {x, y, 0, x + 1, y + 1, 1};
	ctx->CopySubresourceRegion(staging.get(), 0, 0, 0, 0, res.get(), 0, &box);
	D3D11_MAPPED_SUBRESOURCE m = {};
	if (FAILED(ctx->Map(staging.get(), 0, D3D11_MAP_READ, 0, &m))) {
		return 0;
	}
	const uint32_t v = *static_cast<const uint32_t *>(m.pData);
	ctx->Unmap(staging.get(), 0);
	return v;
}

std::atomic<int64_t> g_now{0};

int64_t
fake_now()
{
	return g_now.load();
}

uint32_t
view_width(ID3D11ShaderResourceView *view)
{
	hvn::d3d::com_ref<ID3D11Resource> res;
	view->GetResource(res.put());
	hvn::d3d::com_ref<ID3D11Texture2D> t;
	res->QueryInterface(__uuidof(ID3D11Texture2D), reinterpret_cast<void **>(t.put()));
	D3D11_TEXTURE2D_DESC d = {};
	t->GetDesc(&d);
	return d.Width;
}

// The split put in place by hand on a running system: a second device on
// Wine's adapter with its context and the adapter's factory, and the
// stand-in bridge.
bool
engage_split_by_hand(d3d11_service_system *sys)
{
	const D3D_FEATURE_LEVEL level = D3D_FEATURE_LEVEL_11_0;
	if (FAILED(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT, &level,
	                             1, D3D11_SDK_VERSION, sys->scanout_device.put(), nullptr,
	                             sys->scanout_context.put()))) {
		return false;
	}
	hvn::d3d::com_ref<IDXGIDevice> dxgi;
	hvn::d3d::com_ref<IDXGIAdapter> adapter;
	if (FAILED(sys->scanout_device->QueryInterface(__uuidof(IDXGIDevice), reinterpret_cast<void **>(dxgi.put()))) ||
	    FAILED(dxgi->GetAdapter(adapter.put())) ||
	    FAILED(adapter->GetParent(__uuidof(IDXGIFactory4), reinterpret_cast<void **>(sys->scanout_factory.put())))) {
		return false;
	}
	comp_xbridge_info info = {};
	info.out_device = sys->scanout_device.get();
	info.ring_width = 1920;
	info.ring_height = 1080;
	const char *why = nullptr;
	if (comp_xbridge_create(&info, &sys->split_bridge, &why) != KVB_SUCCESS) {
		return false;
	}
	sys->split_active = true;
	return true;
}

} // namespace

// Stage A keeps the scanout side over the stand-in, asks for adaptive
// ingress, and from then on the pipeline weaves and presents there.
TEST(ServiceSplitFrame, StageAEngagesOverTheStandIn)
{
	if (in_fresh_process({{"KVB_LOG", "info"}, {"HVN_WEAVE_ON_SCANOUT", "1"}})) {
		return;
	}
	log_capture logs;
	split_system s;
	ASSERT_TRUE(s.active());
	EXPECT_EQ(logs.count_containing("output-device split ACTIVE"), 1u);
	EXPECT_EQ(fake_xbridge::get().adaptive_enables, 1u);
	EXPECT_EQ(service_split_present_device(s.sys), s.sys->scanout_device.get());
	EXPECT_EQ(service_split_present_context(s.sys), s.sys->scanout_context.get());
	EXPECT_NE(s.sys->scanout_device.get(), s.sys->device.get());
}

// Frame after frame: the layout generation follows (slot, grid) and not the
// tile size; a slot of an older generation is not woven (no_slot), and the
// woven view is the egress slot on the output device with its tile size.
TEST(ServiceSplitFrame, LayoutGenerationsRetireOlderSlots)
{
	if (in_fresh_process({{"KVB_LOG", "info"}, {"HVN_WEAVE_ON_SCANOUT", "1"}})) {
		return;
	}
	split_system s;
	ASSERT_TRUE(s.active());
	auto source = filled_texture(s.sys->device.get(), 256, 64, 0xFF0000FFu);
	struct row
	{
		const char *name;
		int32_t slot;
		uint32_t cols, rows, tile_w, tile_h;
		bool copy_lands;
		uint64_t generation;
		bool woven;
		uint32_t generation_lines;
	};
	const row rows[] = {
	    {"first layout", 0, 2, 1, 64, 32, true, 1, true, 1},
	    {"same layout", 0, 2, 1, 64, 32, true, 1, true, 0},
	    {"only the tile size changes", 0, 2, 1, 60, 30, true, 1, true, 0},
	    {"a new grid, its copy not landed", 0, 1, 1, 64, 32, false, 2, false, 1},
	    {"its copy lands", 0, 1, 1, 64, 32, true, 2, true, 0},
	    {"another slot focused", 1, 1, 1, 64, 32, true, 3, true, 1},
	};
	uint32_t no_slot = 0;
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		log_capture logs;
		fake_xbridge::get().hold = !r.copy_lands;
		uint32_t tw = r.tile_w, th = r.tile_h, cols = 0, rws = 0;
		const uint32_t submits = fake_xbridge::get().submits;
		ID3D11ShaderResourceView *view = pipeline_split_bridge_atlas(s.sys, r.slot, source.get(), nullptr, nullptr,
		                                                             r.cols, r.rows, &tw, &th, &cols, &rws);
		EXPECT_EQ(fake_xbridge::get().submits, submits + 1) << "every frame is submitted";
		EXPECT_EQ(fake_xbridge::get().last_layout_generation, r.generation);
		EXPECT_EQ(fake_xbridge::get().content_width, r.cols * r.tile_w);
		EXPECT_EQ(s.sys->split_frame.layout.generation, r.generation);
		EXPECT_EQ(logs.count_containing("#918: layout generation "), r.generation_lines);
		if (!r.woven) {
			no_slot++;
			EXPECT_EQ(view, nullptr);
			EXPECT_EQ(s.sys->split_frame.no_slot.load(), no_slot);
			continue;
		}
		ASSERT_NE(view, nullptr);
		const int current = comp_xbridge_get_current_slot(s.sys->split_bridge);
		EXPECT_EQ(view, comp_xbridge_get_egress_texture(s.sys->split_bridge, current)) << "woven from the slot";
		EXPECT_EQ(tw, r.tile_w);
		EXPECT_EQ(th, r.tile_h);
		EXPECT_EQ(cols, r.cols);
		EXPECT_EQ(rws, r.rows);
	}
	EXPECT_EQ(s.sys->split_frame.out_crop.load(), 0u) << "slots of the ring's size need no crop";
	fake_xbridge::get().hold = false;
}

// Inputs that cannot make a frame give nothing and count nothing.
TEST(ServiceSplitFrame, MissingInputsAreNotCounted)
{
	if (in_fresh_process({{"KVB_LOG", "info"}, {"HVN_WEAVE_ON_SCANOUT", "1"}})) {
		return;
	}
	split_system s;
	ASSERT_TRUE(s.active());
	auto source = filled_texture(s.sys->device.get(), 128, 32, 0xFF0000FFu);
	struct row
	{
		const char *name;
		bool source;
		uint32_t cols, rows, tile_w, tile_h;
	};
	const row rows[] = {
	    {"no source", false, 2, 1, 64, 32}, {"no columns", true, 0, 1, 64, 32}, {"no rows", true, 2, 0, 64, 32},
	    {"no tile width", true, 2, 1, 0, 32}, {"no tile height", true, 2, 1, 64, 0},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		uint32_t tw = r.tile_w, th = r.tile_h;
		EXPECT_EQ(pipeline_split_bridge_atlas(s.sys, 0, r.source ? source.get() : nullptr, nullptr, nullptr, r.cols,
		                                      r.rows, &tw, &th, nullptr, nullptr),
		          nullptr);
	}
	EXPECT_EQ(fake_xbridge::get().submits, 0u);
	EXPECT_EQ(s.sys->split_frame.no_slot.load(), 0u);
	EXPECT_EQ(s.sys->split_frame.layout.generation, 0u);
}

// An egress ring larger than the content (parked at worst case): the slot is
// woven from an exact-size copy on the output device, made once per size.
TEST(ServiceSplitFrame, ASmallerSlotIsWovenFromTheCrop)
{
	if (in_fresh_process({{"KVB_LOG", "info"}, {"HVN_WEAVE_ON_SCANOUT", "1"}})) {
		return;
	}
	log_capture logs;
	split_system s;
	ASSERT_TRUE(s.active());
	fake_xbridge::get().egress_reports_ring = true;
	auto source = filled_texture(s.sys->device.get(), 128, 32, 0xFF0000FFu);
	for (int i = 0; i < 3; i++) {
		uint32_t tw = 64, th = 32;
		ID3D11ShaderResourceView *view =
		    pipeline_split_bridge_atlas(s.sys, 0, source.get(), nullptr, nullptr, 2, 1, &tw, &th, nullptr, nullptr);
		ASSERT_NE(view, nullptr);
		EXPECT_EQ(view, s.sys->split_frame.crop_srv.get());
		EXPECT_EQ(view_width(view), 128u);
		EXPECT_EQ(s.sys->split_frame.crop_device, s.sys->scanout_device.get()) << "on the output device";
	}
	EXPECT_EQ(s.sys->split_frame.out_crop.load(), 3u);
	EXPECT_EQ(logs.count_containing("#918: output-device crop staging at 128x32"), 1u);
}

// The crop copies the top-left region of the egress view; a null view or a
// zero size gives nothing.
TEST(ServiceSplitFrame, CropCopiesTheTopLeftRegion)
{
	if (in_fresh_process({{"KVB_LOG", "info"}, {"HVN_WEAVE_ON_SCANOUT", "1"}})) {
		return;
	}
	split_system s;
	ASSERT_TRUE(s.active());
	ID3D11Device *out = s.sys->scanout_device.get();
	hvn::d3d::com_ref<ID3D11ShaderResourceView> egress;
	auto tex = filled_texture(out, 32, 16, 0xFF00FF00u, egress.put());
	ASSERT_TRUE(egress);
	EXPECT_EQ(pipeline_split_crop_on_out_device(s.sys, nullptr, 8, 4), nullptr);
	EXPECT_EQ(pipeline_split_crop_on_out_device(s.sys, egress.get(), 0, 4), nullptr);
	EXPECT_EQ(pipeline_split_crop_on_out_device(s.sys, egress.get(), 8, 0), nullptr);
	EXPECT_EQ(s.sys->split_frame.out_crop.load(), 0u);
	ID3D11ShaderResourceView *crop = pipeline_split_crop_on_out_device(s.sys, egress.get(), 8, 4);
	ASSERT_NE(crop, nullptr);
	EXPECT_EQ(view_width(crop), 8u);
	EXPECT_EQ(read_pixel(out, s.sys->scanout_context.get(), crop, 7, 3), 0xFF00FF00u);
	EXPECT_EQ(s.sys->split_frame.out_crop.load(), 1u);
}

// The 10-second report: the split's counters and the bridge's, each window
// starting from zero.
TEST(ServiceSplitFrame, TheRenderReportCarriesTheCounters)
{
	if (in_fresh_process({{"KVB_LOG", "info"}, {"HVN_WEAVE_ON_SCANOUT", "1"}})) {
		return;
	}
	split_system s;
	ASSERT_TRUE(s.active());
	auto source = filled_texture(s.sys->device.get(), 128, 32, 0xFF0000FFu);
	fake_xbridge::get().hold = true;
	uint32_t tw = 64, th = 32;
	EXPECT_EQ(pipeline_split_bridge_atlas(s.sys, 0, source.get(), nullptr, nullptr, 2, 1, &tw, &th, nullptr, nullptr),
	          nullptr);
	fake_xbridge::get().hold = false;
	s.sys->split_frame.flat_skip += 4;
	{
		log_capture logs;
		service_split_render_report(s.sys, 2);
		EXPECT_EQ(logs.count_containing("[RENDER] split=1 xb_kb=0 xb_degraded=0 pipe_dev_rebind=2 flat_skip=4 "
		                                "maskpub_skip=0 no_slot=1 out_crop=0 ingress=none "),
		          1u);
	}
	{
		log_capture logs;
		service_split_render_report(s.sys, 0);
		EXPECT_EQ(logs.count_containing("pipe_dev_rebind=0 flat_skip=0 maskpub_skip=0 no_slot=0 out_crop=0"), 1u);
	}
}

// Without the split the report gives the refusal reason.
TEST(ServiceSplitFrame, WithoutTheSplitTheReportGivesTheReason)
{
	if (in_fresh_process({{"KVB_LOG", "info"}, {"HVN_WEAVE_ON_SCANOUT", "0"}})) {
		return;
	}
	split_system s;
	ASSERT_NE(s.sys, nullptr);
	EXPECT_FALSE(s.active());
	log_capture logs;
	service_split_render_report(s.sys, 0);
	EXPECT_EQ(logs.count_containing("[RENDER] split=0 reason=killed_by_env"), 1u);
	EXPECT_EQ(service_split_present_device(s.sys), s.sys->device.get());
	uint32_t tw = 64, th = 32;
	auto source = filled_texture(s.sys->device.get(), 128, 32, 0xFF0000FFu);
	EXPECT_EQ(pipeline_split_bridge_atlas(s.sys, 0, source.get(), nullptr, nullptr, 2, 1, &tw, &th, nullptr, nullptr),
	          nullptr)
	    << "no bridge, nothing bridged";
}

// The present pipeline with the split put in place by hand on the slots
// fixture (a second device on Wine's adapter, the stand-in bridge): every
// presented frame of the focused client crosses the bridge under one layout
// generation; the panel DP is moved to the output device with that device's
// context; a presenter surface still on the service device is never woven
// into from the output device; unfocused application windows are not
// repainted while the split is active.
TEST(ServiceSplitFrame, ThePresentFrameCrossesTheBridge)
{
	if (in_fresh_process({{"KVB_LOG", "info"}})) {
		return;
	}
	log_capture logs;
	fake_xbridge::reset();
	hvn_test::slots::service svc(2);
	ASSERT_TRUE(svc.ready);
	d3d11_service_system *sys = svc.sys;
	ASSERT_TRUE(engage_split_by_hand(sys));

	d3d11_multi_compositor *mc = svc.mc();
	const int32_t focused = mc->focus.focused;
	ASSERT_GE(focused, 0);
	d3d11_service_compositor *owner = mc->slots[focused].client;
	owner->presenter = SVC_PRESENTER_SERVICE_WINDOW;
	size_t weaves = 0;
	{
		std::lock_guard<std::mutex> g(hvn_test::fake_dp().lock);
		weaves = hvn_test::fake_dp().weaves.size();
	}
	// The pipeline's clock two seconds on per frame: the DP's retirement
	// and re-creation are paced.
	g_now = svc_pipeline_now_ns() + 10000000000LL;
	svc_pipeline_set_clock(fake_now);
	const uint32_t frames = 5;
	const uint32_t flat_before = mc->stats.pipe_flat_present.load();
	for (uint32_t i = 0; i < frames; i++) {
		g_now += 2000000000LL;
		svc_render_lock guard(sys);
		pipeline_default_policy_render(sys, mc, focused);
	}
	EXPECT_EQ(fake_xbridge::get().submits, frames) << "one crossing per presented frame";
	EXPECT_EQ(fake_xbridge::get().last_layout_generation, 1u);
	EXPECT_EQ(fake_xbridge::get().sources_named, frames);
	EXPECT_EQ(mc->dp_device, sys->scanout_device.get()) << "the panel DP lives on the output device";
	EXPECT_EQ(logs.count_containing("#918 split=1)"), 1u) << "the crossing note";
	{
		std::lock_guard<std::mutex> g(hvn_test::fake_dp().lock);
		EXPECT_EQ(hvn_test::fake_dp().weaves.size(), weaves)
		    << "the service window's surface is on the service device: not woven from the output device";
	}
	EXPECT_GE(logs.count_containing("not weaving (device rebind pending"), 1u);

	// An application-window presenter whose chain is on the service device
	// is not ready; the other client's window is never repainted flat.
	owner->presenter = SVC_PRESENTER_APP_HWND;
	for (int i = 0; i < 2; i++) {
		g_now += 2000000000LL;
		svc_render_lock guard(sys);
		pipeline_default_policy_render(sys, mc, focused);
	}
	svc_pipeline_set_clock(nullptr);
	EXPECT_EQ(fake_xbridge::get().submits, frames) << "nothing presented, nothing crossed";
	EXPECT_EQ(mc->stats.pipe_flat_present.load(), flat_before);
	EXPECT_EQ(sys->split_frame.flat_skip.load(), frames + 2) << "the other client's window, every frame";
	EXPECT_EQ(logs.count_containing("flat repaints are skipped while the output-device split is active"), 1u);

	// Back to a single device before the system goes.
	{
		svc_render_lock guard(sys);
		service_split_destroy(sys);
	}
	EXPECT_EQ(fake_xbridge::get().live, 0u);
}

namespace {

// Whether a view was made on device.
bool
view_on(ID3D11View *view, ID3D11Device *device)
{
	if (view == nullptr) {
		return false;
	}
	hvn::d3d::com_ref<ID3D11Device> d;
	view->GetDevice(d.put());
	return d.get() == device;
}

// The clients presenting through a swap chain on their own window.
std::vector<d3d11_service_compositor *>
app_hwnd_clients(hvn_test::slots::service &svc)
{
	std::vector<d3d11_service_compositor *> out;
	for (auto &cl : svc.clients) {
		if (cl->c() != nullptr && cl->c()->presenter == SVC_PRESENTER_APP_HWND && cl->c()->render.swap_chain) {
			out.push_back(cl->c());
		}
	}
	return out;
}

// Where every presenter chain and its back-buffer view live.
void
expect_chains_on(d3d11_service_system *sys, const std::vector<d3d11_service_compositor *> &apps, ID3D11Device *device)
{
	d3d11_multi_compositor *mc = sys->multi;
	ASSERT_TRUE(mc->swap_chain);
	EXPECT_EQ(svc_chain_device(mc->swap_chain.get()), device) << "the service window's chain";
	EXPECT_TRUE(view_on(mc->back_buffer_rtv.get(), device)) << "the service window's back-buffer view";
	for (d3d11_service_compositor *c : apps) {
		ASSERT_TRUE(c->render.swap_chain);
		EXPECT_EQ(svc_chain_device(c->render.swap_chain.get()), device) << c->name;
		EXPECT_TRUE(view_on(c->render.back_buffer_rtv.get(), device)) << c->name;
		EXPECT_EQ(c->render.chain_on_output, device == sys->scanout_device.get()) << c->name;
	}
	EXPECT_EQ(svc_chains_on_output(), device == sys->scanout_device.get() ? static_cast<int32_t>(apps.size()) : 0);
}

uint32_t g_quiet_weaves = 0;

// A weave that draws nothing at all.
void
weave_nothing(kvb_display_processor_d3d11 *, ID3D11DeviceContext *, ID3D11ShaderResourceView *, uint32_t, uint32_t,
              uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, int32_t, int32_t, uint32_t, uint32_t)
{
	g_quiet_weaves++;
}

// The scripted DP, but its weave draws nothing.
int32_t
quiet_dp_factory(ID3D11Device *device, ID3D11DeviceContext *context, void *hwnd, kvb_display_processor_d3d11 **out)
{
	const int32_t ret = hvn_test::fake_dp_d3d11_factory(device, context, hwnd, out);
	if (ret == 0 && *out != nullptr) {
		(*out)->process_atlas = weave_nothing;
	}
	return ret;
}

// Frames of the present pipeline for slot, the clock two seconds on per
// frame (the DP's retirement and re-creation are paced).
void
present_frames(d3d11_service_system *sys, int32_t slot, int frames)
{
	for (int i = 0; i < frames; i++) {
		g_now += 2000000000LL;
		svc_render_lock guard(sys);
		pipeline_default_policy_render(sys, sys->multi, slot);
	}
}

size_t
weaves_into(HWND hwnd)
{
	std::lock_guard<std::mutex> g(hvn_test::fake_dp().lock);
	size_t n = 0;
	for (const hvn_test::fake_dp_weave &w : hvn_test::fake_dp().weaves) {
		n += w.hwnd == hwnd ? 1u : 0u;
	}
	return n;
}

// A w x h RGBA8 render target on device, cleared to colour, with its view.
struct surface
{
	hvn::d3d::com_ref<ID3D11Texture2D> tex;
	hvn::d3d::com_ref<ID3D11RenderTargetView> rtv;
	surface(ID3D11Device *device, ID3D11DeviceContext *ctx, uint32_t w, uint32_t h, const float colour[4])
	{
		D3D11_TEXTURE2D_DESC d = {};
		d.Width = w;
		d.Height = h;
		d.MipLevels = 1;
		d.ArraySize = 1;
		d.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
		d.SampleDesc.Count = 1;
		d.Usage = D3D11_USAGE_DEFAULT;
		d.BindFlags = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
		EXPECT_HRESULT_SUCCEEDED(device->CreateTexture2D(&d, nullptr, tex.put()));
		if (tex) {
			EXPECT_HRESULT_SUCCEEDED(device->CreateRenderTargetView(tex.get(), nullptr, rtv.put()));
			ctx->ClearRenderTargetView(rtv.get(), colour);
		}
	}
};

// What a test weave draws into the back buffer between the two probes.
enum class draw
{
	nothing,
	everything, // the whole surface, green
	one_corner, // only the top-left probe
	black,      // the whole surface, opaque black
};

void
draw_into(ID3D11Device *device, ID3D11DeviceContext *ctx, surface &bb, draw what)
{
	const float green[4] = {0.0f, 1.0f, 0.0f, 1.0f};
	const float black[4] = {0.0f, 0.0f, 0.0f, 1.0f};
	switch (what) {
	case draw::nothing: break;
	case draw::everything: ctx->ClearRenderTargetView(bb.rtv.get(), green); break;
	case draw::black: ctx->ClearRenderTargetView(bb.rtv.get(), black); break;
	case draw::one_corner: {
		surface patch(device, ctx, 4, 4, green);
		const D3D11_BOX box = {0, 0, 0, 4, 4, 1};
		ctx->CopySubresourceRegion(bb.tex.get(), 0, 0, 0, 0, patch.tex.get(), 0, &box);
		break;
	}
	}
}

uint32_t
magenta_count(const uint32_t px[5])
{
	uint32_t n = 0;
	for (int i = 0; i < 5; i++) {
		n += (px[i] & 0xFFFFFFu) == 0xFF00FFu ? 1u : 0u;
	}
	return n;
}

// The slots fixture with the split engaged by hand and the eyes the DP
// predicts.
struct cover_fixture
{
	hvn_test::slots::service svc;
	d3d11_service_system *sys = nullptr;
	ID3D11Device *out = nullptr;
	ID3D11DeviceContext *ctx = nullptr;
	bool ready = false;
	static hvn_test::fake_dp_script script()
	{
		hvn_test::fake_dp_script s;
		s.eyes_valid = true;
		return s;
	}
	cover_fixture() : svc(1, {false, true, true}, script())
	{
		fake_xbridge::reset();
		sys = svc.sys;
		ready = svc.ready && engage_split_by_hand(sys);
		if (ready) {
			out = sys->scanout_device.get();
			ctx = sys->scanout_context.get();
		}
	}
	~cover_fixture()
	{
		if (sys != nullptr) {
			svc_render_lock guard(sys);
			service_split_destroy(sys);
		}
	}
	// One probed "weave" of what into a 64 x 64 grey back buffer on the
	// output device, woven from a 32 x 16 atlas there.
	svc_split_cover
	probe(draw what)
	{
		const float grey[4] = {0.5f, 0.5f, 0.5f, 1.0f};
		surface bb(out, ctx, 64, 64, grey);
		surface atlas(out, ctx, 32, 16, grey);
		hvn::d3d::com_ref<ID3D11ShaderResourceView> atlas_srv;
		EXPECT_HRESULT_SUCCEEDED(out->CreateShaderResourceView(atlas.tex.get(), nullptr, atlas_srv.put()));
		svc_split_cover cover;
		pipeline_split_cover_before(sys, bb.rtv.get(), 64, 64, &cover);
		draw_into(out, ctx, bb, what);
		pipeline_split_cover_after(sys, bb.rtv.get(), atlas_srv.get(), &cover);
		return cover;
	}
};

struct cover_case
{
	const char *name;
	draw what;
	int32_t verdict;
	uint32_t magenta; // probes left magenta after the weave
	bool post_black;
};

void
expect_cover_cases(cover_fixture &f, int32_t level, const std::vector<cover_case> &cases)
{
	for (const cover_case &c : cases) {
		SCOPED_TRACE(c.name);
		const svc_split_cover cover = f.probe(c.what);
		EXPECT_EQ(cover.level, level);
		EXPECT_TRUE(cover.pre_ok);
		ASSERT_TRUE(cover.post_ok);
		EXPECT_EQ(cover.verdict, c.verdict);
		EXPECT_EQ(magenta_count(cover.post), c.magenta);
		EXPECT_FALSE(cover.pre_black) << "the back buffer was grey before";
		EXPECT_EQ(cover.post_black, c.post_black);
		EXPECT_TRUE(cover.eyes_valid) << "the panel DP's eye record is read";
		EXPECT_FALSE(cover.dumped) << "no dump without HVN_SPLIT_COVER_DUMP";
	}
}

} // namespace

// Under an active split every presenter chain (the service window's and
// each application window's) is made again on the output device with its
// back-buffer view there; the present frame weaves into it and presents;
// once the split ends they all go back to the service device.
TEST(ServiceSplitFrame, PresenterChainsFollowTheOutputDevice)
{
	if (in_fresh_process({{"KVB_LOG", "info"}, {"HVN_SPLIT_COVER_DIAG", "2"}})) {
		return;
	}
	hvn_test::fake_dp_script script;
	script.marker[0] = 0.0f; // green: a covered back buffer holds no magenta
	script.marker[1] = 1.0f;
	script.marker[2] = 0.0f;
	fake_xbridge::reset();
	hvn_test::slots::service svc(2, {false, true, true}, script);
	ASSERT_TRUE(svc.ready);
	d3d11_service_system *sys = svc.sys;
	d3d11_multi_compositor *mc = svc.mc();
	const std::vector<d3d11_service_compositor *> apps = app_hwnd_clients(svc);
	ASSERT_FALSE(apps.empty()) << "the hosted clients present on their own windows";
	expect_chains_on(sys, apps, sys->device.get());

	log_capture logs;
	ASSERT_TRUE(engage_split_by_hand(sys));
	g_now = svc_pipeline_now_ns() + 10000000000LL;
	svc_pipeline_set_clock(fake_now);
	{
		svc_render_lock guard(sys);
		multi_compositor_render(sys);
	}
	expect_chains_on(sys, apps, sys->scanout_device.get());
	EXPECT_EQ(logs.count_containing("swap chain now on device"), 1u + apps.size());
	{
		svc_render_lock guard(sys);
		EXPECT_FALSE(service_split_follow_chains(sys)) << "nothing moves twice";
	}

	// The service window presents the woven frame from the output device.
	const int32_t focused = mc->focus.focused;
	ASSERT_GE(focused, 0);
	d3d11_service_compositor *owner = mc->slots[focused].client;
	const svc_presenter own_kind = owner->presenter;
	owner->presenter = SVC_PRESENTER_SERVICE_WINDOW;
	const size_t before = weaves_into(mc->hwnd);
	const uint32_t presents = mc->stats.pipe_active_present.load();
	present_frames(sys, focused, 4);
	EXPECT_EQ(mc->dp_device, sys->scanout_device.get()) << "the panel DP lives on the output device";
	EXPECT_GE(weaves_into(mc->hwnd), before + 2) << "woven into the service window";
	EXPECT_GT(mc->stats.pipe_active_present.load(), presents);
	// The woven frames' probes: every one covered, none black (an unwoven
	// copy of the stand-in's slot would be black).
	EXPECT_GE(logs.count_containing("full=1 partial=0 none=0 pre_black=0 post_black=0") +
	              logs.count_containing("full=1 partial=0 none=0 pre_black=1 post_black=0"),
	          2u)
	    << "the weave covers the output-device back buffer";

	// An application window's chain on the output device is woven into too.
	owner->presenter = own_kind;
	if (own_kind == SVC_PRESENTER_APP_HWND) {
		const HWND app = static_cast<HWND>(owner->render.hwnd);
		const size_t app_before = weaves_into(app);
		present_frames(sys, focused, 4);
		EXPECT_GE(weaves_into(app), app_before + 1) << "woven into the application window on the output device";
	}

	// The split ends: every chain goes back to the service device, and the
	// next frames weave there.
	{
		svc_render_lock guard(sys);
		service_split_destroy(sys);
	}
	svc_pipeline_set_clock(fake_now);
	expect_chains_on(sys, apps, sys->device.get());
	owner->presenter = SVC_PRESENTER_SERVICE_WINDOW;
	const size_t after_split = weaves_into(mc->hwnd);
	present_frames(sys, focused, 4);
	svc_pipeline_set_clock(nullptr);
	EXPECT_EQ(mc->dp_device, sys->device.get());
	EXPECT_GE(weaves_into(mc->hwnd), after_split + 1) << "woven on the service device again";
	EXPECT_EQ(logs.count_containing("[SHUTDOWN]"), 0u);
}

// A device removed while a chain's back-buffer view is made on the output
// device: the loss is latched once with its site, and nothing is moved or
// presented from then on.
TEST(ServiceSplitFrame, ADeviceLostOnTheOutputDeviceStopsTheMove)
{
	if (in_fresh_process({{"KVB_LOG", "info"}, {"HVN_TEST_FAKE_DEVICE_REMOVED", "2"}})) {
		return;
	}
	fake_xbridge::reset();
	hvn_test::slots::service svc(1);
	ASSERT_TRUE(svc.ready);
	d3d11_service_system *sys = svc.sys;
	log_capture logs;
	ASSERT_TRUE(engage_split_by_hand(sys));
	{
		svc_render_lock guard(sys);
		EXPECT_TRUE(service_split_follow_chains(sys));
	}
	EXPECT_NE(sys->device_lost.load(), 0);
	EXPECT_EQ(logs.count_containing("injecting DXGI_ERROR_DEVICE_REMOVED on this output-device back-buffer RTV "
	                                "refresh"),
	          1u);
	EXPECT_EQ(logs.count_containing("[DEVICE_REMOVED] hr=0x887A0005"), 1u);
	EXPECT_EQ(logs.count_containing("site=service_window_chain_create"), 1u);
	EXPECT_FALSE(sys->multi->back_buffer_rtv) << "no view is kept";
	{
		svc_render_lock guard(sys);
		EXPECT_FALSE(service_split_follow_chains(sys)) << "nothing moves after the loss";
	}
	{
		svc_render_lock guard(sys);
		service_split_destroy(sys);
	}
}

// Level 2: the back buffer is cleared to magenta before the weave; a probe
// still magenta afterwards is uncovered. The verdict counts them.
TEST(ServiceSplitFrame, CoverVerdictsAtLevelTwo)
{
	if (in_fresh_process({{"KVB_LOG", "info"}, {"HVN_SPLIT_COVER_DIAG", "2"}})) {
		return;
	}
	cover_fixture f;
	ASSERT_TRUE(f.ready);
	expect_cover_cases(f, 2,
	                   {
	                       {"a weave that draws nothing", draw::nothing, 3, 5, false},
	                       {"a weave over everything", draw::everything, 1, 0, false},
	                       {"a weave over one corner", draw::one_corner, 2, 4, false},
	                       {"a black weave", draw::black, 1, 0, true},
	                   });
}

// Level 1: no clear; a probe equal to its value before the weave is
// uncovered.
TEST(ServiceSplitFrame, CoverVerdictsAtLevelOne)
{
	if (in_fresh_process({{"KVB_LOG", "info"}, {"HVN_SPLIT_COVER_DIAG", "1"}})) {
		return;
	}
	cover_fixture f;
	ASSERT_TRUE(f.ready);
	expect_cover_cases(f, 1,
	                   {
	                       {"a weave that draws nothing", draw::nothing, 3, 0, false},
	                       {"a weave over everything", draw::everything, 1, 0, false},
	                       {"a weave over one corner", draw::one_corner, 2, 0, false},
	                   });
}

// No probes without the split, without the level, or on a surface of
// another device or smaller than 8 x 8.
TEST(ServiceSplitFrame, CoverProbesOnlyTheOutputDevicesSurfaces)
{
	if (in_fresh_process({{"KVB_LOG", "info"}, {"HVN_SPLIT_COVER_DIAG", "2"}})) {
		return;
	}
	cover_fixture f;
	ASSERT_TRUE(f.ready);
	const float grey[4] = {0.5f, 0.5f, 0.5f, 1.0f};
	surface on_service(f.sys->device.get(), f.sys->context.get(), 64, 64, grey);
	surface tiny(f.out, f.ctx, 7, 64, grey);
	surface fine(f.out, f.ctx, 64, 64, grey);
	struct row
	{
		const char *name;
		ID3D11RenderTargetView *rtv;
		uint32_t w, h;
		int32_t level;
	};
	const row rows[] = {
	    {"a surface of the service device", on_service.rtv.get(), 64, 64, 0},
	    {"narrower than 8", tiny.rtv.get(), 7, 64, 0},
	    {"no surface", nullptr, 64, 64, 0},
	    {"an output-device surface", fine.rtv.get(), 64, 64, 2},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		svc_split_cover cover;
		pipeline_split_cover_before(f.sys, r.rtv, r.w, r.h, &cover);
		EXPECT_EQ(cover.level, r.level);
	}
	f.sys->split_active = false;
	svc_split_cover cover;
	pipeline_split_cover_before(f.sys, fine.rtv.get(), 64, 64, &cover);
	EXPECT_EQ(cover.level, 0) << "without the split";
	f.sys->split_active = true;
}

// A processor that draws nothing, in the present frame at level 2: the
// frame's note says uncovered (five magenta probes).
TEST(ServiceSplitFrame, APresentFrameThatDrawsNothingIsUncovered)
{
	if (in_fresh_process({{"KVB_LOG", "info"}, {"HVN_SPLIT_COVER_DIAG", "2"}})) {
		return;
	}
	cover_fixture f;
	ASSERT_TRUE(f.ready);
	d3d11_multi_compositor *mc = f.svc.mc();
	f.sys->base.info.dp_factory_d3d11 = reinterpret_cast<kvb_dp_factory>(quiet_dp_factory);
	log_capture logs;
	g_now = svc_pipeline_now_ns() + 10000000000LL;
	svc_pipeline_set_clock(fake_now);
	{
		svc_render_lock guard(f.sys);
		service_split_follow_chains(f.sys);
	}
	const int32_t focused = mc->focus.focused;
	ASSERT_GE(focused, 0);
	mc->slots[focused].client->presenter = SVC_PRESENTER_SERVICE_WINDOW;
	g_quiet_weaves = 0;
	present_frames(f.sys, focused, 4);
	svc_pipeline_set_clock(nullptr);
	EXPECT_EQ(mc->dp_device, f.out);
	ASSERT_GE(g_quiet_weaves, 1u) << "the quiet processor wove";
	// Every summary counts only uncovered frames, and the history holds one
	// 'X' (uncovered, not black) per quiet weave.
	EXPECT_GE(logs.count_containing("[COVER] split=1"), 1u);
	EXPECT_EQ(logs.count_containing("full=0 partial=0 none="), logs.count_containing("[COVER] split=1"));
	EXPECT_EQ(logs.count_containing("| " + std::string(g_quiet_weaves, 'X')), 1u)
	    << "each quiet weave left its five probes magenta";
}

// A black frame after the weave with HVN_SPLIT_COVER_DUMP: the back buffer
// and the atlas woven from are written once per process, into the captures
// folder only.
TEST(ServiceSplitFrame, ABlackFrameIsDumpedOnceIntoTheCaptures)
{
	temp_folder temp("cover_dump_temp");
	if (in_fresh_process({{"KVB_LOG", "info"},
	                      {"HVN_SPLIT_COVER_DIAG", "2"},
	                      {"HVN_SPLIT_COVER_DUMP", "1"},
	                      {"TEMP", temp.path()},
	                      {"TMP", temp.path()}})) {
		return;
	}
	temp_folder captures("cover_dump_captures");
	svc_capture_set_folder(widen(captures.path()).c_str());
	{
		cover_fixture f;
		ASSERT_TRUE(f.ready);
		log_capture logs;
		EXPECT_FALSE(f.probe(draw::nothing).dumped) << "magenta is not black";
		EXPECT_TRUE(captures.files().empty());

		const svc_split_cover black = f.probe(draw::black);
		EXPECT_TRUE(black.post_black);
		EXPECT_TRUE(black.dumped);
		const std::vector<std::string> files = captures.files();
		const auto has = [&](const char *name) { return std::find(files.begin(), files.end(), name) != files.end(); };
		EXPECT_TRUE(has("cover_black_out.png"));
		EXPECT_TRUE(has("cover_black_in.png"));
		EXPECT_EQ(files.size(), 2u);
		int w = 0, h = 0, comp = 0;
		EXPECT_TRUE(stbi_info((captures.path() + "\\cover_black_out.png").c_str(), &w, &h, &comp));
		EXPECT_EQ(w, 64);
		EXPECT_TRUE(stbi_info((captures.path() + "\\cover_black_in.png").c_str(), &w, &h, &comp));
		EXPECT_EQ(w, 32) << "the atlas woven from";
		EXPECT_EQ(h, 16);
		EXPECT_GE(logs.count_containing("[COVER] black burst START (tracking=1"), 1u);
		EXPECT_GE(logs.count_containing("eyes{valid=1 count=2 L=(-0.032,0.000,0.600) R=(0.032,0.000,0.600)}"), 1u);

		for (const std::string &name : files) {
			DeleteFileA((captures.path() + "\\" + name).c_str());
		}
		EXPECT_FALSE(f.probe(draw::black).dumped) << "once per process";
		EXPECT_TRUE(captures.files().empty());

		// Rows are read as 4-byte pixels: a texture of another pixel size
		// is not dumped (its rows would be read past their end).
		D3D11_TEXTURE2D_DESC d = {};
		d.Width = 16;
		d.Height = 16;
		d.MipLevels = 1;
		d.ArraySize = 1;
		d.Format = DXGI_FORMAT_R8_UNORM;
		d.SampleDesc.Count = 1;
		d.Usage = D3D11_USAGE_DEFAULT;
		d.BindFlags = D3D11_BIND_SHADER_RESOURCE;
		hvn::d3d::com_ref<ID3D11Texture2D> narrow;
		ASSERT_HRESULT_SUCCEEDED(f.out->CreateTexture2D(&d, nullptr, narrow.put()));
		hvn_diag_dump_tex(f.sys, narrow.get(), "narrow_pixels", true);
		EXPECT_TRUE(captures.files().empty());
		EXPECT_EQ(logs.count_containing("narrow_pixels not dumped"), 1u);
	}
	svc_capture_set_folder(nullptr);
	EXPECT_TRUE(temp.files().empty()) << "nothing in the temporary folder";
}

int
main(int argc, char **argv)
{
	::testing::InitGoogleTest(&argc, argv);
	return RUN_ALL_TESTS();
}
