// The service's output-device split frame by frame, over the split tests'
// stand-in bridge (fake_xbridge.h): Wine has one adapter and its bridge
// always refuses, so the scanout adapter is reported under another LUID and
// the stand-in lets stage A engage; the scanout device is a second device on
// the same adapter. Each case runs in a fresh process: the switches are read
// once.
#include "comp_d3d11_service_internal.h"

#include "child_process.h"
#include "fake_xbridge.h"
#include "log_capture.h"

#include <dxgi1_6.h>
#include <gtest/gtest.h>

#include <string>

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

int
main(int argc, char **argv)
{
	::testing::InitGoogleTest(&argc, argv);
	return RUN_ALL_TESTS();
}
