// The D3D12 display processor and its weaver wrapper through the host's
// table, on vkd3d and the PQ runtime stand-in, in one process (a case that
// depends on a fresh one asks for it and says why):
// what reaches the back buffer (flat blit cut to the target, the woven
// interleave over the canvas), the input handed to the weaver once, the
// weave line's cadence, the null-weaver lines of the D3D12 and OpenGL arms
// kept off the per-frame path, a restarted backend reported stale once, and
// zone masks read back on the processor's own list (polled, blocking with a
// bounded wait, cleared while in flight).

#include "kelvra_bg_synthetic_source.h"
#include "kelvra_dp_cross_api.h"
#include "kelvra_dp.h"
#include "kelvra_pq_d3d12.h"
#include "kelvra_pq_gl.h"

#include "child_process.h"
#include "d3d12_test_device.h"
#include "kelvra_test_journal.h"
#include "kelvra_test_pixels.h"
#include "kelvra_test_wait.h"
#include "log_capture.h"
#include "pq_standin_control.h"

#include <windows.h>
#include <d3d12.h>

#include <gtest/gtest.h>

#include <functional>
#include <cstdio>
#include <future>
#include <thread>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using rgba8 = kelvra_rgba8;
using hvn::d3d::com_ref;
using hvn_test::in_fresh_process;
using hvn_test::pq_standin_service;

namespace {

// A D3D12 host: device, queue, list, a render target with its view, and
// atlases in the pixel-shader-resource state.
struct host
{
	d3d12_test::device_set d;
	d3d12_test::test_window window{64, 64};
	com_ref<ID3D12DescriptorHeap> rtv_heap;
	com_ref<ID3D12Resource> target;
	uint32_t target_w = 0, target_h = 0;
	std::vector<com_ref<ID3D12Resource>> atlases;

	host()
	{
		d3d12_test::make_device(d);
		if (!d.device) {
			return;
		}
		D3D12_DESCRIPTOR_HEAP_DESC hd = {};
		hd.Type = D3D12_DESCRIPTOR_HEAP_TYPE_RTV;
		hd.NumDescriptors = 1;
		d.device->CreateDescriptorHeap(&hd, __uuidof(ID3D12DescriptorHeap),
		                               reinterpret_cast<void **>(rtv_heap.put()));
	}
	bool
	ok() const
	{
		return d.device && d.list && rtv_heap && window.hwnd != nullptr;
	}

	DXGI_FORMAT target_format = DXGI_FORMAT_R8G8B8A8_UNORM;

	com_ref<ID3D12Resource>
	texture(uint32_t w, uint32_t h, D3D12_RESOURCE_FLAGS flags, D3D12_RESOURCE_STATES state,
	        DXGI_FORMAT format = DXGI_FORMAT_R8G8B8A8_UNORM)
	{
		D3D12_HEAP_PROPERTIES hp = {};
		hp.Type = D3D12_HEAP_TYPE_DEFAULT;
		D3D12_RESOURCE_DESC rd = {};
		rd.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
		rd.Width = w;
		rd.Height = h;
		rd.DepthOrArraySize = 1;
		rd.MipLevels = 1;
		rd.Format = format;
		rd.SampleDesc.Count = 1;
		rd.Flags = flags;
		com_ref<ID3D12Resource> t;
		HRESULT hr = d.device->CreateCommittedResource(&hp, D3D12_HEAP_FLAG_NONE, &rd, state, nullptr,
		                                               __uuidof(ID3D12Resource), reinterpret_cast<void **>(t.put()));
		EXPECT_TRUE(SUCCEEDED(hr)) << std::hex << hr;
		return t;
	}

	D3D12_CPU_DESCRIPTOR_HANDLE
	rtv() const
	{
		return rtv_heap->GetCPUDescriptorHandleForHeapStart();
	}

	// A render target cleared to opaque black, bound on the list.
	void
	make_target(uint32_t w, uint32_t h, DXGI_FORMAT format = DXGI_FORMAT_R8G8B8A8_UNORM)
	{
		target = texture(w, h, D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET, D3D12_RESOURCE_STATE_RENDER_TARGET, format);
		ASSERT_TRUE(target);
		target_w = w;
		target_h = h;
		target_format = format;
		d.device->CreateRenderTargetView(target.get(), nullptr, rtv());
		const float black[4] = {0, 0, 0, 1};
		d.list->ClearRenderTargetView(rtv(), black, 0, nullptr);
		ASSERT_TRUE(d.submit_and_wait());
	}

	// tile_columns x tile_rows views of vw x vh painted by paint(view, x, y).
	ID3D12Resource *
	atlas(uint32_t vw, uint32_t vh, uint32_t cols, uint32_t rows, std::function<rgba8(uint32_t, uint32_t, uint32_t)> paint)
	{
		com_ref<ID3D12Resource> t = texture(vw * cols, vh * rows, D3D12_RESOURCE_FLAG_NONE,
		                                    D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
		if (!t) {
			return nullptr;
		}
		d3d12_test::fill(d, t.get(), D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE,
		                 [&](uint32_t x, uint32_t y) { return paint((y / vh) * cols + x / vw, x % vw, y % vh); });
		ID3D12Resource *raw = t.get();
		atlases.push_back(std::move(t));
		return raw;
	}

	std::vector<uint8_t>
	read()
	{
		return d3d12_test::read_back(d, target.get(), D3D12_RESOURCE_STATE_RENDER_TARGET);
	}

	// Pixel (x, y) of a read-back as red, green, blue, alpha, whatever the
	// target's byte order.
	rgba8
	at(const std::vector<uint8_t> &px, uint32_t x, uint32_t y) const
	{
		rgba8 c = d3d12_test::pixel(px, target_w, x, y);
		if (target_format == DXGI_FORMAT_B8G8R8A8_UNORM) {
			std::swap(c[0], c[2]);
		}
		return c;
	}
};

struct processor
{
	kvb_display_processor_d3d12 *dp = nullptr;
	int32_t result = -1;
	explicit processor(host &h)
	{
		if (h.ok()) {
			result = kelvra_dp_factory_d3d12(h.d.device.get(), h.d.queue.get(), h.window.hwnd, &dp);
		}
	}
	~processor() { kvb_dp_d3d12_destroy(&dp); }
};

// The service stand-in with one identified panel, a host, the log from before
// the processor on, and the processor.
struct dp_case
{
	pq_standin_service service{{"--count", "1"}};
	host h;
	log_capture log;
	processor p{h};

	bool
	ready() const
	{
		return service.ok() && h.ok() && p.result == 0;
	}

	// Records one frame into the host's list and runs it.
	void
	frame(ID3D12Resource *atlas, uint32_t vw, uint32_t vh, uint32_t cols, uint32_t rows, int32_t cx = 0,
	      int32_t cy = 0, uint32_t cw = 0, uint32_t ch = 0)
	{
		const D3D12_CPU_DESCRIPTOR_HANDLE rtv = h.rtv();
		h.d.list->OMSetRenderTargets(1, &rtv, FALSE, nullptr);
		kvb_dp_d3d12_process_atlas(p.dp, h.d.list.get(), atlas, 0, (uint64_t)rtv.ptr,
		                           (uint64_t)(uintptr_t)h.target.get(), vw, vh, cols, rows,
		                           DXGI_FORMAT_R8G8B8A8_UNORM, h.target_w, h.target_h, cx, cy, cw, ch);
		ASSERT_TRUE(h.d.submit_and_wait());
	}
};

/*
 *
 * Pixels.
 *
 */

TEST(KelvraD3D12DP, WhatReachesTheBackBuffer)
{
	dp_case c;
	ASSERT_TRUE(c.ready()) << "service " << c.service.ok() << " host " << c.h.ok() << " factory " << c.p.result;
	EXPECT_EQ(c.log.count("Created Kelvra PQ D3D12 display processor (factory, owns weaver)"), 1u);
	ID3D12Resource *halves =
	    c.h.atlas(8, 4, 1, 1, [](uint32_t, uint32_t x, uint32_t) { return x < 4 ? kRed : kGreen; });
	ID3D12Resource *pair = c.h.atlas(8, 8, 2, 1, [](uint32_t v, uint32_t, uint32_t) { return v == 0 ? kRed : kBlue; });
	ASSERT_NE(halves, nullptr);
	ASSERT_NE(pair, nullptr);

	// Before the host names its output format there is no flat-blit
	// pipeline: a single view records nothing.
	c.h.make_target(4, 4);
	c.frame(halves, 8, 4, 1, 1);
	auto untouched = c.h.read();
	EXPECT_TRUE(same(d3d12_test::pixel(untouched, 4, 1, 2), kBlack)) << str(d3d12_test::pixel(untouched, 4, 1, 2));

	kvb_dp_d3d12_set_output_format(c.p.dp, DXGI_FORMAT_R8G8B8A8_UNORM, 0, 0);
	EXPECT_EQ(c.log.count("Kelvra D3D12 DP: created 2D blit PSO for format 28"), 1u);
	EXPECT_EQ(c.log.count("PQ D3D12 weaver output format set to 28"), 1u);

	struct row
	{
		const char *name;
		ID3D12Resource *atlas;
		uint32_t vw, vh, cols, rows;
		uint32_t tw, th;
		int32_t cx, cy;
		uint32_t cw, ch;
		std::function<rgba8(uint32_t)> want; // column x of the target
	};
	const std::vector<row> rows = {
	    {"a single view wider than the target is cut, not scaled", halves, 8, 4, 1, 1, 4, 4, 0, 0, 0, 0,
	     [](uint32_t) { return kRed; }},
	    {"a single view narrower than the target covers it (filtered where the halves meet)", halves, 8, 4, 1, 1, 16,
	     8, 0, 0, 0, 0, [](uint32_t x) { return x < 7 ? kRed : (x > 8 ? kGreen : kAny); }},
	    {"a single view goes to the canvas only", halves, 8, 4, 1, 1, 16, 8, 8, 0, 8, 8,
	     [](uint32_t x) { return x < 8 ? kBlack : (x < 12 ? kRed : kGreen); }},
	    {"two views weave into alternating columns", pair, 8, 8, 2, 1, 16, 8, 0, 0, 0, 0,
	     [](uint32_t x) { return x % 2 == 0 ? kRed : kBlue; }},
	    {"a canvas of zero width weaves over the whole target", pair, 8, 8, 2, 1, 16, 8, 4, 0, 0, 8,
	     [](uint32_t x) { return x % 2 == 0 ? kRed : kBlue; }},
	    {"the weave covers the canvas only", pair, 8, 8, 2, 1, 16, 8, 8, 0, 8, 8,
	     [](uint32_t x) { return x < 8 ? kBlack : (x % 2 == 0 ? kRed : kBlue); }},
	};
	for (const row &r : rows) {
		c.h.make_target(r.tw, r.th);
		c.frame(r.atlas, r.vw, r.vh, r.cols, r.rows, r.cx, r.cy, r.cw, r.ch);
		auto px = c.h.read();
		ASSERT_EQ(px.size(), (size_t)r.tw * r.th * 4) << r.name;
		for (uint32_t x = 0; x < r.tw; x++) {
			const rgba8 want = r.want(x);
			if (want[0] < 0) {
				continue;
			}
			const rgba8 got = d3d12_test::pixel(px, r.tw, x, r.th / 2);
			EXPECT_TRUE(same(got, want)) << r.name << ": column " << x << " " << str(got);
		}
	}

	// The panel as the weaver knows it, and the eyes after a woven frame.
	float wm = 0, hm = 0;
	EXPECT_TRUE(kvb_dp_d3d12_get_display_dimensions(c.p.dp, &wm, &hm));
	EXPECT_GT(wm, 0.0f);
	uint32_t pw = 0, ph = 0;
	int32_t ox = 0, oy = 0;
	EXPECT_TRUE(kvb_dp_d3d12_get_display_pixel_info(c.p.dp, &pw, &ph, &ox, &oy));
	EXPECT_GT(pw, 0u);
	kvb_eye_positions eyes = {};
	EXPECT_TRUE(kvb_dp_d3d12_get_predicted_eye_positions(c.p.dp, &eyes));
	EXPECT_EQ(eyes.count, 2u);
	int32_t state = -1;
	EXPECT_TRUE(kvb_dp_d3d12_poll_backend_state(c.p.dp, &state));
	EXPECT_EQ(state, KVB_DP_BACKEND_NORMAL);
}

// The legacy class interface: the D3D12 weaver of ParallumeDirectX weaves the
// same interleave; its weave throws while it has no pipeline for the output
// (counted, one line for the first of many); the eyes come from it and the
// lens through the switchable lens hint. In a fresh process: the interface
// is chosen once per process. From either build of the SDK (the creator
// bound under the name it exports).
void
legacy_interface_weaves_the_same(const legacy_sdk_build &sdk)
{
	if (in_fresh_process({{"PQ_RUNTIME_PATH", sdk.runtime}, {"HVN_KELVRA_PQ_API", "v1"}})) {
		return;
	}
	dp_case c;
	ASSERT_TRUE(c.ready()) << "service " << c.service.ok() << " host " << c.h.ok() << " factory " << c.p.result;
	EXPECT_EQ(c.log.count_containing(std::string("PQ::CreateDX12Weaver bound returning ") + sdk.spelling), 1u);
	EXPECT_EQ(c.log.count("PQ D3D12 SwitchableLensHint created successfully"), 1u);
	EXPECT_EQ(c.log.count_containing("weaver created via the v2 C API"), 0u);
	ID3D12Resource *pair = c.h.atlas(8, 8, 2, 1, [](uint32_t v, uint32_t, uint32_t) { return v == 0 ? kRed : kBlue; });
	ASSERT_NE(pair, nullptr);
	c.h.make_target(16, 8);

	// No output format yet: the legacy weave throws, every frame.
	for (int i = 0; i < 3; i++) {
		c.frame(pair, 8, 8, 2, 1);
	}
	EXPECT_EQ(c.log.count("PQ D3D12 v1 weave() threw -- frame not woven (throw #1; logged 1-in-600 to stay off the "
	                      "per-frame path)"),
	          1u);
	EXPECT_EQ(c.log.count_containing("PQ D3D12 v1 weave() threw"), 1u);

	kvb_dp_d3d12_set_output_format(c.p.dp, DXGI_FORMAT_R8G8B8A8_UNORM, 0, 0);
	c.frame(pair, 8, 8, 2, 1);
	auto px = c.h.read();
	ASSERT_EQ(px.size(), (size_t)16 * 8 * 4);
	for (uint32_t x = 0; x < 16; x++) {
		const rgba8 got = d3d12_test::pixel(px, 16, x, 4);
		EXPECT_TRUE(same(got, x % 2 == 0 ? kRed : kBlue)) << "column " << x << " " << str(got);
	}
	EXPECT_EQ(c.log.count_containing("PQ D3D12 v1 weave() threw"), 1u) << "a woven frame throws nothing";

	kvb_eye_positions eyes = {};
	ASSERT_TRUE(kvb_dp_d3d12_get_predicted_eye_positions(c.p.dp, &eyes));
	ASSERT_EQ(eyes.count, 2u);
	EXPECT_NEAR(eyes.eyes[0].x, -0.0315f, 1e-4);
	EXPECT_NEAR(eyes.eyes[1].x, 0.0315f, 1e-4);
	float wm = 0, hm = 0;
	EXPECT_TRUE(kvb_dp_d3d12_get_display_dimensions(c.p.dp, &wm, &hm));
	EXPECT_NEAR(wm, 0.596f, 1e-3) << "the legacy display's width";
	EXPECT_TRUE(kvb_dp_d3d12_request_display_mode(c.p.dp, false)) << "a lens to switch";

	kvb_dp_d3d12_destroy(&c.p.dp);
	EXPECT_EQ(c.log.count("Destroyed D3D12 PQ weaver"), 1u);
}

TEST(KelvraD3D12DP, LegacyInterfaceWeavesTheSame)
{
	legacy_interface_weaves_the_same(legacy_sdk(false));
}

TEST(KelvraD3D12DP, LegacyInterfaceWeavesTheSameFromScopedNames)
{
	legacy_interface_weaves_the_same(legacy_sdk(true));
}

/*
 *
 * The weaver's per-frame calls.
 *
 */

// In a fresh process: the weave line's cadence counts the process's weaves
// from its first.
TEST(KelvraD3D12DP, InputHandedOverOnceAndTheWeaveLineEverySixtiethCall)
{
	if (in_fresh_process(standin_v2_env())) {
		return;
	}
	dp_case c;
	ASSERT_TRUE(c.ready());
	kvb_dp_d3d12_set_output_format(c.p.dp, DXGI_FORMAT_R8G8B8A8_UNORM, 0, 0);
	ID3D12Resource *pair = c.h.atlas(8, 8, 2, 1, [](uint32_t v, uint32_t, uint32_t) { return v == 0 ? kRed : kBlue; });
	ID3D12Resource *wide = c.h.atlas(16, 8, 2, 1, [](uint32_t v, uint32_t, uint32_t) { return v == 0 ? kRed : kBlue; });
	c.h.make_target(16, 8);
	const std::string weave_line = "PQ D3D12 weave: cmd_list=";
	// Weaves so far -> lines so far: the first call, then every 60th.
	const std::vector<std::pair<int, size_t>> cadence = {{1, 1}, {60, 1}, {61, 2}, {120, 2}, {121, 3}};
	int woven = 0;
	for (const auto &step : cadence) {
		while (woven < step.first) {
			c.frame(pair, 8, 8, 2, 1);
			woven++;
			if (woven == 3) {
				// Three frames of one input: the weaver heard of it once.
				EXPECT_EQ(journal_count("pqWeaverSetInputTextureDX12"), 1u) << journal();
				EXPECT_EQ(c.log.count("PQ D3D12 weaver setInputViewTexture: view=8x8"), 1u);
			}
		}
		EXPECT_EQ(c.log.count_containing(weave_line), step.second) << "after " << woven << " weaves";
	}
	// Another input, and back: each change is handed over and logged.
	c.frame(wide, 16, 8, 2, 1);
	c.frame(pair, 8, 8, 2, 1);
	EXPECT_EQ(c.log.count("PQ D3D12 weaver setInputViewTexture: view=16x8"), 1u);
	EXPECT_EQ(c.log.count("PQ D3D12 weaver setInputViewTexture: view=8x8"), 2u);
}

// Hosts may weave every frame without a weaver: the line stays off the
// per-frame path, for each arm on its own counter (per process: this case
// counts from a fresh one's first call).
TEST(KelvraWeaverArms, NullWeaverLineIsWrittenOnTheFirstAndEvery600thCall)
{
	if (in_fresh_process(standin_v2_env())) {
		return;
	}
	struct arm
	{
		const char *line;
		std::function<void()> weave;
	};
	const arm arms[] = {
	    {"kelvrapq_d3d12_weave called with null instance or weaver",
	     [] { kelvrapq_d3d12_weave(nullptr, nullptr, 0, 0, 16, 8); }},
	    {"kelvrapq_gl_weave called with null instance or weaver", [] { kelvrapq_gl_weave(nullptr); }},
	};
	for (const arm &a : arms) {
		log_capture log;
		const std::vector<std::pair<int, size_t>> cadence = {{1, 1}, {600, 1}, {601, 2}, {1201, 3}};
		int calls = 0;
		for (const auto &step : cadence) {
			while (calls < step.first) {
				a.weave();
				calls++;
			}
			EXPECT_EQ(log.count(a.line), step.second) << a.line << " after " << calls << " calls";
		}
	}
}

TEST(KelvraD3D12DP, ARestartedBackendIsReportedStaleOnce)
{
	dp_case c;
	ASSERT_TRUE(c.ready());
	int32_t state = -1;
	ASSERT_TRUE(kvb_dp_d3d12_poll_backend_state(c.p.dp, &state));
	EXPECT_EQ(state, KVB_DP_BACKEND_NORMAL);
	ASSERT_TRUE(c.service.command("generation"));
	// The backend's identity is cached for a moment: poll as a host does
	// until the restart is seen, then a few more times.
	EXPECT_TRUE(wait_for(
	    [&] { return kvb_dp_d3d12_poll_backend_state(c.p.dp, &state) && state == KVB_DP_BACKEND_STALE; }, 3000));
	for (int i = 0; i < 3; i++) {
		ASSERT_TRUE(kvb_dp_d3d12_poll_backend_state(c.p.dp, &state));
		EXPECT_EQ(state, KVB_DP_BACKEND_STALE) << "poll " << i;
	}
	EXPECT_EQ(c.log.count_containing("the D3D12 weaver is STALE and cannot rebuild in place"), 1u);
}

/*
 *
 * Transparency: the alpha gate after the weave, alone when the host presents
 * with alpha, after a compose under a synthetic desktop otherwise.
 *
 */

// Left view: columns 0-3 transparent, the rest red. Right view: columns 0-1
// transparent, the rest blue. Tiles of the canvas size, so the gate reads
// texels; even target columns show the left view, odd ones the right.
rgba8
two_views(uint32_t v, uint32_t x, uint32_t)
{
	if (v == 0) {
		return x < 4 ? kClear : kRed;
	}
	return x < 2 ? kClear : kBlue;
}

TEST(KelvraD3D12DP, AlphaGateForTheHostsOutputFormat)
{
	struct row
	{
		const char *name;
		DXGI_FORMAT format;
		bool format_before_transparency; // the host names its format first
	};
	// The gate's pipeline is built when client-present mode is chosen; a
	// B8G8R8A8 back buffer named after that must get a pipeline of its own.
	const row rows[] = {
	    {"R8G8B8A8, named first", DXGI_FORMAT_R8G8B8A8_UNORM, true},
	    {"B8G8R8A8 named after the gate was built", DXGI_FORMAT_B8G8R8A8_UNORM, false},
	    {"B8G8R8A8, named first", DXGI_FORMAT_B8G8R8A8_UNORM, true},
	};
	for (const row &r : rows) {
		dp_case c;
		ASSERT_TRUE(c.ready()) << r.name;
		if (r.format_before_transparency) {
			kvb_dp_d3d12_set_output_format(c.p.dp, r.format, 0, 0);
		}
		kvb_dp_d3d12_set_transparent_background(c.p.dp, true, 1);
		EXPECT_EQ(c.log.count("Kelvra D3D12 DP: transparency = client-present (alpha-gate only, no WGC)"), 1u)
		    << r.name;
		if (!r.format_before_transparency) {
			kvb_dp_d3d12_set_output_format(c.p.dp, r.format, 0, 0);
		}
		ID3D12Resource *atlas = c.h.atlas(8, 8, 2, 1, two_views);
		c.h.make_target(8, 8, r.format);
		c.frame(atlas, 8, 8, 2, 1);
		auto px = c.h.read();
		for (uint32_t x = 0; x < 8; x++) {
			rgba8 want;
			if (x < 2) {
				want = kClear; // every view transparent
			} else if (x < 4) {
				want = x % 2 == 0 ? kBlack : kBlue; // the left view's clear texel, kept opaque
			} else {
				want = x % 2 == 0 ? kRed : kBlue;
			}
			const rgba8 got = c.h.at(px, x, 4);
			EXPECT_TRUE(same(got, want)) << r.name << ": column " << x << " " << str(got);
		}
		EXPECT_EQ(c.log.count("Kelvra D3D12 DP: alpha-gate PSO built for format " + std::to_string((int)r.format)),
		          1u)
		    << r.name;
	}
}

TEST(KelvraD3D12DP, ComposeUnderTheDesktopThenGate)
{
	struct row
	{
		const char *name;
		bool has_frame; // the capture delivered a frame
		std::function<rgba8(uint32_t)> want;
	};
	const rgba8 desktop = {0, 200, 0, 255};
	const std::vector<row> rows = {
	    {"the composed left view shows the desktop where it is transparent", true,
	     [&](uint32_t x) { return x < 2 ? kClear : (x % 2 == 1 ? kBlue : (x < 4 ? desktop : kRed)); }},
	    {"without a captured frame the plain atlas is woven and gated", false,
	     [&](uint32_t x) { return x < 2 ? kClear : (x % 2 == 1 ? kBlue : (x < 4 ? kBlack : kRed)); }},
	};
	for (const row &r : rows) {
		kelvra_bg_synthetic_desktop d;
		d.has_frame = r.has_frame;
		const kelvra_bg_synthetic_scope source(d);
		const int made_before = kelvra_bg_synthetic_made();
		dp_case c;
		ASSERT_TRUE(c.ready()) << r.name;
		kvb_dp_d3d12_set_output_format(c.p.dp, DXGI_FORMAT_R8G8B8A8_UNORM, 0, 0);
		kvb_dp_d3d12_set_transparent_background(c.p.dp, true, 0);
		ASSERT_EQ(c.log.count("Kelvra D3D12 DP: transparency = compose-under-bg (WGC)"), 1u) << r.name;
		// Asked again while it runs: nothing changes.
		kvb_dp_d3d12_set_transparent_background(c.p.dp, true, 0);
		EXPECT_EQ(kelvra_bg_synthetic_made() - made_before, 1) << r.name;
		ID3D12Resource *atlas = c.h.atlas(8, 8, 2, 1, two_views);
		c.h.make_target(8, 8);
		c.frame(atlas, 8, 8, 2, 1);
		auto px = c.h.read();
		for (uint32_t x = 0; x < 8; x++) {
			const rgba8 got = c.h.at(px, x, 4);
			EXPECT_TRUE(same(got, r.want(x))) << r.name << ": column " << x << " " << str(got);
		}
		// Client-present mode ends the compose and its capture.
		kvb_dp_d3d12_set_transparent_background(c.p.dp, true, 1);
		EXPECT_EQ(kelvra_bg_synthetic_live(), 0) << r.name;
	}
}

// Wine cannot capture the screen: the capture refuses with its line and the
// output stays as woven, with no gate.
TEST(KelvraD3D12DP, WithoutACaptureTheOutputStaysOpaque)
{
	dp_case c;
	ASSERT_TRUE(c.ready());
	kvb_dp_d3d12_set_output_format(c.p.dp, DXGI_FORMAT_R8G8B8A8_UNORM, 0, 0);
	kvb_dp_d3d12_set_transparent_background(c.p.dp, true, 0);
	EXPECT_EQ(c.log.count_containing("kelvra_bg_capture: "), 1u);
	EXPECT_EQ(c.log.count("Kelvra D3D12 DP: transparency = compose-under-bg (WGC)"), 0u);
	ID3D12Resource *atlas = c.h.atlas(8, 8, 2, 1, two_views);
	c.h.make_target(8, 8);
	c.frame(atlas, 8, 8, 2, 1);
	EXPECT_EQ(c.log.count_containing("alpha-gate PSO built"), 0u);
}

/*
 *
 * Zone masks.
 *
 */

hvn_test::env_changes
env_blocking()
{
	hvn_test::env_changes e = standin_v2_env();
	e["HVN_KELVRA_ASYNC_ZONE_PUBLISH"] = "0";
	return e;
}

// A one-byte-per-pixel mask with every byte set to value, in the
// pixel-shader-resource state.
com_ref<ID3D12Resource>
make_mask(host &h, uint32_t w, uint32_t hgt, int value)
{
	D3D12_HEAP_PROPERTIES hp = {};
	hp.Type = D3D12_HEAP_TYPE_DEFAULT;
	D3D12_RESOURCE_DESC rd = {};
	rd.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
	rd.Width = w;
	rd.Height = hgt;
	rd.DepthOrArraySize = 1;
	rd.MipLevels = 1;
	rd.Format = DXGI_FORMAT_R8_UNORM;
	rd.SampleDesc.Count = 1;
	com_ref<ID3D12Resource> t;
	EXPECT_TRUE(SUCCEEDED(h.d.device->CreateCommittedResource(&hp, D3D12_HEAP_FLAG_NONE, &rd,
	                                                          D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE, nullptr,
	                                                          __uuidof(ID3D12Resource),
	                                                          reinterpret_cast<void **>(t.put()))));
	if (t) {
		// Every byte of the upload holds value, whatever its row layout.
		d3d12_test::fill(h.d, t.get(), D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE,
		                 [&](uint32_t, uint32_t) { return rgba8{value, value, value, value}; });
	}
	return t;
}

bool
publish(dp_case &c, ID3D12Resource *mask, uint64_t generation)
{
	return kvb_dp_d3d12_publish_local_zone_mask(c.p.dp, (uint64_t)(uintptr_t)mask, 8, 8, 0, 0, 64, 64, generation);
}

bool
lens_is(dp_case &c, bool want_3d)
{
	return wait_for(
	    [&] {
		    bool is_3d = !want_3d;
		    return kvb_dp_d3d12_get_display_mode(c.p.dp, &is_3d) && is_3d == want_3d;
	    },
	    5000);
}

// Holds the host's queue until release(): work submitted behind it waits.
struct queue_gate
{
	com_ref<ID3D12Fence> fence;
	explicit queue_gate(host &h)
	{
		h.d.device->CreateFence(0, D3D12_FENCE_FLAG_NONE, __uuidof(ID3D12Fence),
		                        reinterpret_cast<void **>(fence.put()));
		h.d.queue->Wait(fence.get(), 1);
	}
	void release() { fence->Signal(1); }
	~queue_gate() { release(); }
};

TEST(KelvraD3D12DP, ZoneMasksArePolledAndCollapseToTheLens)
{
	dp_case c;
	ASSERT_TRUE(c.ready());
	kvb_dp_zone_caps caps = {};
	caps.size = sizeof(caps);
	ASSERT_TRUE(kvb_dp_d3d12_get_zone_caps(c.p.dp, &caps));
	EXPECT_EQ(caps.supported, 1u);
	struct row
	{
		const char *name;
		int value;
		bool want_3d;
	};
	const row rows[] = {{"a mask of zeros is 2D", 0, false}, {"a mask with 3D cells is 3D", 255, true}};
	uint64_t generation = 0;
	for (const row &r : rows) {
		com_ref<ID3D12Resource> mask = make_mask(c.h, 8, 8, r.value);
		ASSERT_TRUE(mask) << r.name;
		generation++;
		const std::string line = "PQ D3D12 zone: generation " + std::to_string(generation) + " evaluated → " +
		                         (r.want_3d ? "3D" : "2D");
		// Non-blocking: each publish of the generation polls the readback.
		EXPECT_TRUE(wait_for(
		    [&] { return publish(c, mask.get(), generation) && c.log.count_containing(line) == 1; }, 5000))
		    << r.name;
		EXPECT_TRUE(lens_is(c, r.want_3d)) << r.name;
		// The same generation again reads nothing back.
		EXPECT_TRUE(publish(c, mask.get(), generation)) << r.name;
		EXPECT_EQ(c.log.count_containing(line), 1u) << r.name;
	}
	EXPECT_EQ(c.log.count_containing("PQ D3D12 zone: first publish (mask 8x8, seq 1, non-blocking)"), 1u);
	// A refused publish leaves the lens and says so once.
	EXPECT_FALSE(publish(c, nullptr, 9));
	EXPECT_FALSE(publish(c, nullptr, 10));
	EXPECT_EQ(c.log.count_containing("PQ D3D12 zone: publish REFUSED"), 1u);
}

// Blocking mode waits for its readback, but never without a limit: a queue
// held up elsewhere leaves the readback pending for the next publish. In a
// fresh process: the mode is read once per process.
TEST(KelvraD3D12DP, BlockingZoneReadbackWaitsBoundedThenKeepsItPending)
{
	if (in_fresh_process(env_blocking())) {
		return;
	}
	dp_case c;
	ASSERT_TRUE(c.ready());
	com_ref<ID3D12Resource> mask = make_mask(c.h, 8, 8, 255);
	ASSERT_TRUE(mask);
	EXPECT_TRUE(publish(c, mask.get(), 1));
	EXPECT_EQ(c.log.count_containing("generation 1 evaluated → 3D (mask 8x8, 1x1 collapse; readback"), 1u);
	EXPECT_EQ(c.log.count_containing("over 1 poll [blocking])"), 1u);

	com_ref<ID3D12Resource> zeros = make_mask(c.h, 8, 8, 0);
	ASSERT_TRUE(zeros);
	queue_gate gate(c.h);
	// On its own thread, so that a publish that never returns fails the case
	// instead of holding it: this process is the case's own.
	auto done = std::make_shared<std::promise<bool>>();
	std::future<bool> result = done->get_future();
	std::thread([&c, &zeros, done] { done->set_value(publish(c, zeros.get(), 2)); }).detach();
	if (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
		fprintf(stderr, "a blocking publish waited for its readback without a limit\n");
		fflush(stderr);
		std::_Exit(1);
	}
	EXPECT_TRUE(result.get()) << "the previous result still stands";
	EXPECT_EQ(c.log.count_containing("PQ D3D12 zone: blocking readback not done within"), 1u);
	EXPECT_EQ(c.log.count_containing("generation 2 evaluated"), 0u);
	gate.release();
	EXPECT_TRUE(wait_for(
	    [&] { return publish(c, zeros.get(), 2) && c.log.count_containing("generation 2 evaluated → 2D") == 1; },
	    5000));
	EXPECT_TRUE(lens_is(c, false));
}

TEST(KelvraD3D12DP, ClearWhileAReadbackIsInFlight)
{
	dp_case c;
	ASSERT_TRUE(c.ready());
	com_ref<ID3D12Resource> mask = make_mask(c.h, 8, 8, 255);
	ASSERT_TRUE(mask);
	{
		queue_gate gate(c.h);
		EXPECT_TRUE(publish(c, mask.get(), 1)) << "nothing evaluated yet: nothing to apply";
		EXPECT_TRUE(kvb_dp_d3d12_clear_local_zone_mask(c.p.dp));
		// The abandoned readback is still on the GPU: nothing new is issued.
		EXPECT_TRUE(publish(c, mask.get(), 2));
		EXPECT_EQ(c.log.count_containing("PQ D3D12 zone: generation"), 0u);
	}
	EXPECT_TRUE(wait_for(
	    [&] { return publish(c, mask.get(), 2) && c.log.count_containing("generation 2 evaluated → 3D") == 1; },
	    5000));
	EXPECT_EQ(c.log.count_containing("generation 1 evaluated"), 0u);
}

/*
 *
 * The pixel table all four processors share.
 *
 */

TEST(KelvraD3D12DP, CrossApiPixelTable)
{
	// One service and host for the table; a fresh processor per row.
	pq_standin_service service{{"--count", "1"}};
	host h;
	ASSERT_TRUE(service.ok() && h.ok());
	for (const kelvra_cross_case &k : kelvra_cross_cases()) {
		const std::string label = kelvra_cross_label(k, kelvra_api::d3d12);
		const kelvra_bg_synthetic_scope source(kelvra_cross_desktop());
		{
			processor p{h};
			ASSERT_EQ(p.result, 0) << label;
			// As the D3D12 compositor does first.
			kvb_dp_d3d12_set_output_format(p.dp, DXGI_FORMAT_R8G8B8A8_UNORM, 0, 0);
			if (k.mode != kelvra_cross_mode::opaque) {
				kvb_dp_d3d12_set_transparent_background(p.dp, true,
				                                        k.mode == kelvra_cross_mode::client_present ? 1 : 0);
			}
			ID3D12Resource *atlas = h.atlas(k.view_w, k.view_h, k.views, 1,
			                                [&](uint32_t v, uint32_t x, uint32_t) { return k.paint(v, x); });
			ASSERT_NE(atlas, nullptr) << label;
			h.make_target(k.target_w, k.target_h);
			const D3D12_CPU_DESCRIPTOR_HANDLE rtv = h.rtv();
			h.d.list->OMSetRenderTargets(1, &rtv, FALSE, nullptr);
			kvb_dp_d3d12_process_atlas(p.dp, h.d.list.get(), atlas, 0, (uint64_t)rtv.ptr,
			                           (uint64_t)(uintptr_t)h.target.get(), k.view_w, k.view_h, k.views, 1,
			                           DXGI_FORMAT_R8G8B8A8_UNORM, h.target_w, h.target_h, 0, 0, 0, 0);
			ASSERT_TRUE(h.d.submit_and_wait()) << label;
			const auto px = h.read();
			ASSERT_EQ(px.size(), (size_t)k.target_w * k.target_h * 4) << label;
			kelvra_cross_expect_row(k, kelvra_api::d3d12, label, [&](uint32_t x) { return h.at(px, x, k.target_h / 2); });
		}
	}
}

} // namespace

int
main(int argc, char **argv)
{
	use_standin_v2_env();
	return hvn_test::test_main(argc, argv, {});
}
