// The bridge's device side, by behaviour: what every operation answers
// without a bridge or outside its slots and planes; the creation refusals
// with their reasons and lines (fakes, real D3D11 devices, real D3D12
// devices) and that a refusal leaves no reference behind; the per-frame
// refusals before any copy; the retire ring behind a re-bound D3D12 atlas;
// the teardown that leaks rather than frees under a stalled drain; the NT
// handle plane bind on a D3D12-ends bridge.
//
// The test platform has one adapter, D3D11 without ID3D11Device5/ID3D11Fence
// and D3D12 without shared handles, so no bridge is created here: the paths
// past creation run on a bridge record built around counting fakes
// (xb_fixture.h).
#include "comp_xbridge.h"
#include "log_capture.h"
#include "xb_fixture.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <d3d11_4.h>
#include <d3d12.h>
#include <dxgi1_2.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr HRESULT kSetEventRefused = E_FAIL;

/*
 * Without a bridge, outside the slots and planes.
 */

// Every operation on a given bridge with a given slot and plane kind; each
// returns whether its answer was the neutral one.
struct neutral_case
{
	const char *op;
	bool (*neutral)(comp_xbridge *xb, int slot, int kind);
};

const neutral_case kNeutral[] = {
    {"is_quiesced", [](comp_xbridge *xb, int, int) { return !comp_xbridge_is_quiesced(xb); }},
    {"latch_staged_ingress", [](comp_xbridge *xb, int, int) { return xb != nullptr || !comp_xbridge_latch_staged_ingress(xb); }},
    {"bind_atlas", [](comp_xbridge *xb, int, int) { return xb != nullptr || !comp_xbridge_bind_atlas(xb, (void *)1, 1); }},
    {"bind_atlas_resource",
     [](comp_xbridge *xb, int, int) { return xb != nullptr || !comp_xbridge_bind_atlas_resource(xb, nullptr, 1); }},
    {"set_content_size",
     [](comp_xbridge *xb, int, int) { return xb != nullptr || !comp_xbridge_set_content_size(xb, 64, 64, 1); }},
    {"alloc_egress", [](comp_xbridge *xb, int, int) { return xb != nullptr || !comp_xbridge_alloc_egress(xb); }},
    {"get_egress_size",
     [](comp_xbridge *xb, int, int) {
	     uint32_t w = 7, h = 7;
	     comp_xbridge_get_egress_size(xb, &w, &h);
	     return xb != nullptr || (w == 0 && h == 0);
     }},
    {"pick_slot", [](comp_xbridge *xb, int, int) { return xb != nullptr || comp_xbridge_pick_slot(xb, 1) == -1; }},
    {"find_slot_for_seq",
     [](comp_xbridge *xb, int, int) { return xb != nullptr || comp_xbridge_find_slot_for_seq(xb, 1) == -1; }},
    {"slot_ready", [](comp_xbridge *xb, int slot, int) { return !comp_xbridge_slot_ready(xb, slot); }},
    {"get_egress_slot",
     [](comp_xbridge *xb, int slot, int) {
	     uint64_t gen = 7;
	     uint32_t w = 7, h = 7;
	     return !comp_xbridge_get_egress_slot(xb, slot, &gen, &w, &h) && gen == 7 && w == 7 && h == 7;
     }},
    {"get_egress_texture",
     [](comp_xbridge *xb, int slot, int) { return comp_xbridge_get_egress_texture(xb, slot) == nullptr; }},
    {"get_egress_resource",
     [](comp_xbridge *xb, int slot, int) { return comp_xbridge_get_egress_resource(xb, slot) == nullptr; }},
    {"get_slot_meta",
     [](comp_xbridge *xb, int slot, int) {
	     uint8_t meta[COMP_XBRIDGE_FRAME_META_SIZE];
	     std::memset(meta, 0xAB, sizeof(meta));
	     return !comp_xbridge_get_slot_meta(xb, slot, meta) && meta[0] == 0xAB;
     }},
    {"set_current_slot",
     [](comp_xbridge *xb, int slot, int) {
	     int before = comp_xbridge_get_current_slot(xb);
	     comp_xbridge_set_current_slot(xb, slot);
	     return comp_xbridge_get_current_slot(xb) == before;
     }},
    {"get_current_slot", [](comp_xbridge *xb, int, int) { return xb != nullptr || comp_xbridge_get_current_slot(xb) == -1; }},
    {"take_copied_bytes",
     [](comp_xbridge *xb, int, int) { return xb != nullptr || comp_xbridge_take_copied_bytes(xb) == 0; }},
    {"take_ingress_stats",
     [](comp_xbridge *xb, int, int) {
	     comp_xbridge_ingress_stats s;
	     std::memset(&s, 0xAB, sizeof(s));
	     comp_xbridge_take_ingress_stats(xb, &s);
	     return xb != nullptr || (s.ingress_mode == 0 && s.frames_direct == 0 && s.frames_staged == 0 &&
	                              s.source_rebinds == 0 && s.churn_without_reopen == 0 && s.leaked_opens == 0);
     }},
    {"bind_plane",
     [](comp_xbridge *xb, int, int kind) { return !comp_xbridge_bind_plane(xb, kind, (void *)1, 1, 87, 64, 64); }},
    {"bind_plane_resource",
     [](comp_xbridge *xb, int, int kind) {
	     return !comp_xbridge_bind_plane_resource(xb, kind, nullptr, 1, 87, 64, 64);
     }},
    {"get_plane_size",
     [](comp_xbridge *xb, int, int kind) {
	     uint32_t w = 7, h = 7;
	     return !comp_xbridge_get_plane_size(xb, kind, &w, &h) && w == 7 && h == 7;
     }},
    {"get_plane_texture",
     [](comp_xbridge *xb, int slot, int kind) { return comp_xbridge_get_plane_texture(xb, slot, kind, 0) == nullptr; }},
    {"get_plane_resource",
     [](comp_xbridge *xb, int slot, int kind) {
	     return comp_xbridge_get_plane_resource(xb, slot, kind, 0) == nullptr;
     }},
    {"take_plane_report",
     [](comp_xbridge *xb, int, int kind) {
	     uint64_t bytes = 7, copies = 7, skips = 7;
	     uint8_t half = 7;
	     comp_xbridge_take_plane_report(xb, kind, &bytes, &copies, &skips, &half);
	     return bytes == 0 && copies == 0 && skips == 0 && half == 0;
     }},
};

TEST(XbridgeNeutral, EveryOperationWithoutABridgeAnswersNothing)
{
	for (const auto &c : kNeutral) {
		EXPECT_TRUE(c.neutral(nullptr, 0, 0)) << c.op;
	}
	// The void operations must simply return.
	comp_xbridge_quiesce(nullptr);
	comp_xbridge_wait_atlas_copy_done(nullptr);
	comp_xbridge_set_frame_meta(nullptr, nullptr);
	comp_xbridge_submit_atlas(nullptr, 1, 1, nullptr, 64, 64);
	comp_xbridge_gpu_wait_slot(nullptr, 0);
	comp_xbridge_content_probe(nullptr, 0);
	comp_xbridge_set_plane_rect(nullptr, 0, 1, 0, 0, 8, 8);
	comp_xbridge_reset_plane_rect(nullptr, 0);
	comp_xbridge_wait_plane_copy_done(nullptr, 0);
	comp_xbridge_destroy(nullptr);
	comp_xbridge *none = nullptr;
	comp_xbridge_destroy(&none);
	EXPECT_EQ(none, nullptr);
}

TEST(XbridgeNeutral, SlotsAndPlanesOutsideTheirRangeAreRefused)
{
	for (int flavour : {0, 1}) {
		comp_xbridge *xb = xb_fixture_bridge(flavour);
		// Every slot holds a frame, so an in-range slot would answer.
		for (int s = 0; s < 3; s++) {
			xb_fixture_fill_slot(xb, s, 10 + (uint64_t)s, 1);
		}
		ASSERT_TRUE(comp_xbridge_get_egress_slot(xb, 2, nullptr, nullptr, nullptr));
		const struct
		{
			int slot, kind;
		} outside[] = {{-1, 0}, {3, 0}, {0, -1}, {0, 3}, {INT32_MIN, INT32_MAX}};
		for (const auto &o : outside) {
			for (const auto &c : kNeutral) {
				bool slot_op = std::strstr(c.op, "slot") != nullptr || std::strstr(c.op, "egress_") != nullptr ||
				               std::strcmp(c.op, "get_plane_texture") == 0 ||
				               std::strcmp(c.op, "get_plane_resource") == 0;
				bool plane_op = std::strstr(c.op, "plane") != nullptr;
				bool out = (slot_op && (o.slot < 0 || o.slot > 2)) || (plane_op && (o.kind < 0 || o.kind > 2));
				if (!out) {
					continue;
				}
				EXPECT_TRUE(c.neutral(xb, o.slot, o.kind))
				    << c.op << " slot " << o.slot << " kind " << o.kind << " flavour " << flavour;
			}
			comp_xbridge_gpu_wait_slot(xb, o.slot);
			comp_xbridge_content_probe(xb, o.slot);
			comp_xbridge_set_plane_rect(xb, o.kind, 1, 0, 0, 8, 8);
			comp_xbridge_reset_plane_rect(xb, o.kind);
			comp_xbridge_wait_plane_copy_done(xb, o.kind);
		}
		comp_xbridge_destroy(&xb);
		EXPECT_EQ(xb, nullptr);
	}
}

/*
 * Creation refusals.
 */

struct fakes
{
	void *app_device = xb_fake_object_new();
	void *app_context = xb_fake_object_new();
	void *out_device = xb_fake_object_new();
	void *out_context = xb_fake_object_new();
	void *app_queue = xb_fake_object_new();
	void *out_queue = xb_fake_object_new();

	std::vector<void *>
	all() const
	{
		return {app_device, app_context, out_device, out_context, app_queue, out_queue};
	}

	~fakes()
	{
		for (void *f : all()) {
			xb_fake_free(f);
		}
	}
};

TEST(XbridgeCreate, UnsupportedAtlasFormatIsRefusedFirst)
{
	const uint32_t refused[] = {29, 87 + 4, 10, 24, 61, 91, 2};
	for (int flavour : {0, 1}) {
		for (uint32_t fmt : refused) {
			SCOPED_TRACE("flavour " + std::to_string(flavour) + " format " + std::to_string(fmt));
			fakes f;
			comp_xbridge_info info{};
			info.d3d12_ends = (uint8_t)flavour;
			info.app_device = (IUnknown *)f.app_device;
			info.app_context = (IUnknown *)f.app_context;
			info.out_device = (IUnknown *)f.out_device;
			info.out_context = (IUnknown *)f.out_context;
			info.app_queue = (IUnknown *)f.app_queue;
			info.out_queue = (IUnknown *)f.out_queue;
			info.ring_width = 256;
			info.ring_height = 256;
			info.atlas_format = fmt;
			log_capture log;
			comp_xbridge *xb = (comp_xbridge *)1;
			const char *reason = nullptr;
			EXPECT_EQ(comp_xbridge_create(&info, &xb, &reason), KVB_ERROR_D3D);
			EXPECT_EQ(xb, nullptr);
			EXPECT_STREQ(reason, "unsupported atlas format");
			EXPECT_EQ(log.count_containing(std::string(flavour ? "d3d12" : "d3d11") +
			                               " xbridge: unsupported atlas format "),
			          1u);
			for (void *o : f.all()) {
				EXPECT_EQ(xb_fake_refs(o), 1) << "a reference was kept";
			}
		}
	}
}

TEST(XbridgeCreate, D3D12EndsNeedBothDevicesAndBothQueues)
{
	for (int missing = 1; missing < 16; missing++) {
		SCOPED_TRACE("missing mask " + std::to_string(missing));
		fakes f;
		comp_xbridge_info info{};
		info.d3d12_ends = 1;
		info.app_device = (missing & 1) ? nullptr : (IUnknown *)f.app_device;
		info.app_queue = (missing & 2) ? nullptr : (IUnknown *)f.app_queue;
		info.out_device = (missing & 4) ? nullptr : (IUnknown *)f.out_device;
		info.out_queue = (missing & 8) ? nullptr : (IUnknown *)f.out_queue;
		info.ring_width = 256;
		info.ring_height = 256;
		log_capture log;
		comp_xbridge *xb = nullptr;
		const char *reason = nullptr;
		EXPECT_EQ(comp_xbridge_create(&info, &xb, &reason), KVB_ERROR_D3D);
		EXPECT_EQ(xb, nullptr);
		EXPECT_STREQ(reason, "D3D12 ends incomplete");
		EXPECT_EQ(log.count(U_LOGGING_WARN, "xb_create_precheck", "d3d12 xbridge: D3D12 ends require app/out device AND queue"),
		          1u);
		for (void *o : f.all()) {
			EXPECT_EQ(xb_fake_refs(o), 1) << "a reference was kept";
		}
	}
}

ULONG
refs_of(IUnknown *o)
{
	o->AddRef();
	return o->Release();
}

TEST(XbridgeCreate, RealD3D11DevicesWithoutD3D11_4FencesAreRefused)
{
	ID3D11Device *dev = nullptr;
	ID3D11DeviceContext *ctx = nullptr;
	HRESULT hr = D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION,
	                               &dev, nullptr, &ctx);
	ASSERT_TRUE(SUCCEEDED(hr)) << std::hex << hr;
	ID3D11Device *dev5 = nullptr;
	HRESULT has5 = dev->QueryInterface(__uuidof(ID3D11Device5), (void **)&dev5);
	if (SUCCEEDED(has5)) {
		dev5->Release();
		ctx->Release();
		dev->Release();
		GTEST_SKIP() << "this D3D11 has ID3D11Device5; the refusal cannot be shown here";
	}
	IDXGIDevice *dxgi = nullptr;
	IDXGIAdapter *adapter = nullptr;
	ASSERT_TRUE(SUCCEEDED(dev->QueryInterface(__uuidof(IDXGIDevice), (void **)&dxgi)));
	ASSERT_TRUE(SUCCEEDED(dxgi->GetAdapter(&adapter)));
	dxgi->Release();

	ULONG dev_refs = refs_of(dev), ctx_refs = refs_of(ctx), adapter_refs = refs_of(adapter);
	comp_xbridge_info info{};
	info.app_device = dev;
	info.app_context = ctx;
	info.app_adapter = adapter;
	info.out_device = dev;
	info.out_context = ctx;
	info.scanout_adapter = adapter;
	info.ring_width = 1280;
	info.ring_height = 720;
	info.atlas_format = 87;
	log_capture log;
	comp_xbridge *xb = nullptr;
	const char *reason = nullptr;
	EXPECT_EQ(comp_xbridge_create(&info, &xb, &reason), KVB_ERROR_D3D);
	EXPECT_EQ(xb, nullptr);
	EXPECT_STREQ(reason, "app device lacks D3D11.4 fences");
	char line[128];
	std::snprintf(line, sizeof(line), "d3d11 xbridge: app device has no ID3D11Device5/Context4 0x%08lx",
	              (unsigned long)has5);
	EXPECT_EQ(log.count(U_LOGGING_WARN, "xb_create_precheck", line), 1u);
	EXPECT_EQ(refs_of(dev), dev_refs);
	EXPECT_EQ(refs_of(ctx), ctx_refs);
	EXPECT_EQ(refs_of(adapter), adapter_refs);
	adapter->Release();
	ctx->Release();
	dev->Release();
}

typedef HRESULT(WINAPI *create_d3d12_fn)(IUnknown *, D3D_FEATURE_LEVEL, REFIID, void **);

TEST(XbridgeCreate, RealD3D12EndsWithoutSharedHandlesStopAtTheCrossAdapterRing)
{
	HMODULE lib = LoadLibraryW(L"d3d12.dll");
	if (lib == nullptr) {
		GTEST_SKIP() << "no d3d12.dll";
	}
	auto create = (create_d3d12_fn)(void (*)(void))GetProcAddress(lib, "D3D12CreateDevice");
	ASSERT_NE(create, nullptr);
	ID3D12Device *app = nullptr, *out = nullptr;
	ASSERT_TRUE(SUCCEEDED(create(nullptr, D3D_FEATURE_LEVEL_11_0, __uuidof(ID3D12Device), (void **)&app)));
	ASSERT_TRUE(SUCCEEDED(create(nullptr, D3D_FEATURE_LEVEL_11_0, __uuidof(ID3D12Device), (void **)&out)));
	D3D12_COMMAND_QUEUE_DESC qd{};
	qd.Type = D3D12_COMMAND_LIST_TYPE_DIRECT;
	ID3D12CommandQueue *app_q = nullptr, *out_q = nullptr;
	ASSERT_TRUE(SUCCEEDED(app->CreateCommandQueue(&qd, __uuidof(ID3D12CommandQueue), (void **)&app_q)));
	ASSERT_TRUE(SUCCEEDED(out->CreateCommandQueue(&qd, __uuidof(ID3D12CommandQueue), (void **)&out_q)));
	ULONG refs[4] = {refs_of(app), refs_of(out), refs_of(app_q), refs_of(out_q)};

	comp_xbridge_info info{};
	info.d3d12_ends = 1;
	info.app_device = app;
	info.app_queue = app_q;
	info.out_device = out;
	info.out_queue = out_q;
	info.ring_width = 1280;
	info.ring_height = 720;
	log_capture log;
	comp_xbridge *xb = nullptr;
	const char *reason = nullptr;
	kvb_result r = comp_xbridge_create(&info, &xb, &reason);
	EXPECT_EQ(r, KVB_ERROR_D3D);
	EXPECT_EQ(xb, nullptr);
	// The devices, queues, allocators and lists stand; the ring's first heap
	// cannot be shared by NT handle.
	EXPECT_STREQ(reason, "cross-adapter heap unsupported");
	EXPECT_EQ(log.count_containing("d3d12 xbridge: cross-adapter ring 1280x720 R8G8B8A8_UNORM rowPitch="), 1u);
	EXPECT_EQ(log.count_containing("d3d12 xbridge: cross-adapter heap/placed texture 0 failed 0x"), 1u);
	EXPECT_EQ(log.count_containing("D3D12CreateDevice"), 0u);
	EXPECT_EQ(log.count_containing("copy queue/allocator/list"), 0u);
	EXPECT_EQ(refs_of(app), refs[0]);
	EXPECT_EQ(refs_of(out), refs[1]);
	EXPECT_EQ(refs_of(app_q), refs[2]);
	EXPECT_EQ(refs_of(out_q), refs[3]);
	if (xb != nullptr) {
		comp_xbridge_destroy(&xb);
	}
	app_q->Release();
	out_q->Release();
	app->Release();
	out->Release();
}

} // namespace

namespace {

/*
 * Per-frame refusals before any copy.
 */

TEST(XbridgeSubmit, RefusalsBeforeTheTransport)
{
	comp_xbridge *xb = xb_fixture_bridge(0); // egress ring 128x128, no ingress source
	struct
	{
		const char *what;
		uint64_t value;
		uint32_t w, h;
		bool degraded;
		uint64_t attempts, extent_refusals;
	} cases[] = {
	    {"value 0", 0, 64, 64, false, 0, 0},
	    {"empty box", 1, 0, 64, false, 0, 0},
	    {"box wider than the egress ring", 2, 129, 128, false, 1, 1},
	    {"box equal to the egress ring, no source", 3, 128, 128, false, 2, 1},
	    {"degraded", 4, 64, 64, true, 2, 1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		log_capture log;
		if (c.degraded) {
			xb_fixture_set_degraded(xb);
		}
		comp_xbridge_submit_atlas(xb, c.value, 1, nullptr, c.w, c.h);
		EXPECT_EQ(xb_fixture_attempts(xb), c.attempts);
		EXPECT_EQ(xb_fixture_extent_refusals(xb), c.extent_refusals);
		EXPECT_EQ(comp_xbridge_take_copied_bytes(xb), 0u);
		EXPECT_EQ(comp_xbridge_pick_slot(xb, 1), -1);
	}
	EXPECT_TRUE(comp_xbridge_is_quiesced(xb));
	comp_xbridge_destroy(&xb);
}

TEST(XbridgeSubmit, ExtentRefusalNamesTheEgressRing)
{
	comp_xbridge *xb = xb_fixture_bridge(1);
	log_capture log;
	comp_xbridge_submit_atlas(xb, 1, 1, nullptr, 200, 100);
	EXPECT_EQ(log.count_containing("d3d12 xbridge: COPY EXTENT MISMATCH at atlas submit (content box vs egress ring) "
	                               "— the copy box is 200x100 but the source is 0x0 and the destination is 128x128 "
	                               "(the destination does not fit)."),
	          1u);
	comp_xbridge_destroy(&xb);
}

/*
 * The retire ring behind a re-bound D3D12 atlas.
 */

TEST(XbridgeRetire, SupersededAtlasResourcesWaitForTheProducerAndLeakWhenTheRingIsFull)
{
	void *cross = xb_fake_fence_new(0, kSetEventRefused);
	void *consumer = xb_fake_fence_new(0, kSetEventRefused);
	comp_xbridge *xb = xb_fixture_bridge(1);
	xb_fixture_set_fences(xb, cross, consumer, 5, 0); // the producer is stuck before 5
	std::vector<void *> atlases;
	for (int i = 0; i < 7; i++) {
		atlases.push_back(xb_fake_object_new());
	}
	log_capture log;
	for (int i = 0; i < 7; i++) {
		ASSERT_TRUE(comp_xbridge_bind_atlas_resource(xb, (ID3D12Resource *)atlases[i], 100 + (uint64_t)i));
		EXPECT_EQ(xb_fake_refs(atlases[i]), 2) << "the bridge holds one reference";
	}
	// Six superseded: four wait in the ring, the fifth and sixth are dropped.
	comp_xbridge_ingress_stats s{};
	comp_xbridge_take_ingress_stats(xb, &s);
	EXPECT_EQ(s.source_rebinds, 7u);
	EXPECT_EQ(s.leaked_opens, 2u);
	EXPECT_EQ(log.count_containing("[XBRIDGE] ingress retire ring full"), 1u) << "throttled to one line";
	for (int i = 0; i < 6; i++) {
		EXPECT_EQ(xb_fake_refs(atlases[i]), 2) << "superseded atlas " << i << " released under a copy";
	}
	EXPECT_EQ(log.count_containing("directly (generation 106)"), 1u);
	// The same resource and generation again is no re-bind.
	EXPECT_TRUE(comp_xbridge_bind_atlas_resource(xb, (ID3D12Resource *)atlases[6], 106));
	comp_xbridge_take_ingress_stats(xb, &s);
	EXPECT_EQ(s.source_rebinds, 7u);

	// Unbinding after the producer passed 5 releases the waiting ones.
	void *moved = xb_fake_fence_new(5, kSetEventRefused);
	xb_fixture_set_fences(xb, moved, consumer, 5, 0);
	EXPECT_FALSE(comp_xbridge_bind_atlas_resource(xb, nullptr, 0));
	for (int i = 0; i < 4; i++) {
		EXPECT_EQ(xb_fake_refs(atlases[i]), 1) << "retired atlas " << i << " released once the producer passed it";
	}
	for (int i = 4; i < 6; i++) {
		EXPECT_EQ(xb_fake_refs(atlases[i]), 2) << "a dropped atlas is never released";
	}
	// The unbound one waits in the ring until teardown, which is drained.
	comp_xbridge_destroy(&xb);
	EXPECT_EQ(xb_fake_refs(atlases[6]), 1) << "released at teardown";
	EXPECT_EQ(xb_fake_refs(moved), 0);
	EXPECT_EQ(xb_fake_refs(consumer), 0);
	for (void *a : atlases) {
		xb_fake_free(a);
	}
	xb_fake_free(cross);
	xb_fake_free(moved);
	xb_fake_free(consumer);
}

/*
 * Teardown.
 */

TEST(XbridgeTeardown, AStalledDrainLeaksTheD3D12SideAndReleasesOnlyTheCallersObjects)
{
	const struct
	{
		const char *what;
		uint64_t cross_done, consumer_done;
		const char *timed_out; // the drain whose line is expected
	} cases[] = {
	    {"both links drained", 5, 5, nullptr},
	    {"producer stalled", 3, 5, "d3d11 xbridge: teardown producer drain timed out at 3/5 after 2000 ms"},
	    {"consumer stalled", 5, 4, "d3d11 xbridge: teardown consumer drain timed out at 4/5 after 2000 ms"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		void *cross = xb_fake_fence_new(c.cross_done, kSetEventRefused);
		void *consumer = xb_fake_fence_new(c.consumer_done, kSetEventRefused);
		comp_xbridge *xb = xb_fixture_bridge(0);
		xb_fixture_set_fences(xb, cross, consumer, 5, 5);
		void *side[64];
		size_t n_side = xb_fixture_fill_d3d12_side(xb, side, 64);
		void *callers[8];
		size_t n_callers = xb_fixture_fill_callers(xb, callers, 8);
		ASSERT_LE(n_side, 64u);
		log_capture log;
		comp_xbridge_destroy(&xb);
		EXPECT_EQ(xb, nullptr);
		bool leak = c.timed_out != nullptr;
		EXPECT_EQ(log.count_containing("teardown drain never completed — LEAKING the D3D12 side"), leak ? 1u : 0u);
		if (leak) {
			EXPECT_EQ(log.count_containing(c.timed_out), 1u);
		}
		for (size_t i = 0; i < n_side; i++) {
			EXPECT_EQ(xb_fake_refs(side[i]), leak ? 1 : 0) << "D3D12-side object " << i;
			xb_fake_free(side[i]);
		}
		EXPECT_EQ(xb_fake_refs(cross), leak ? 1 : 0);
		EXPECT_EQ(xb_fake_refs(consumer), leak ? 1 : 0);
		for (size_t i = 0; i < n_callers; i++) {
			EXPECT_EQ(xb_fake_refs(callers[i]), 0) << "caller object " << i;
			xb_fake_free(callers[i]);
		}
		xb_fake_free(cross);
		xb_fake_free(consumer);
	}
}

TEST(XbridgeTeardown, QuiesceOnceThenNoSubmission)
{
	void *cross = xb_fake_fence_new(9, kSetEventRefused);
	void *consumer = xb_fake_fence_new(9, kSetEventRefused);
	comp_xbridge *xb = xb_fixture_bridge(0);
	xb_fixture_set_fences(xb, cross, consumer, 9, 9);
	EXPECT_FALSE(comp_xbridge_is_quiesced(xb));
	comp_xbridge_quiesce(xb);
	comp_xbridge_quiesce(xb);
	EXPECT_TRUE(comp_xbridge_is_quiesced(xb));
	uint64_t attempts = xb_fixture_attempts(xb);
	comp_xbridge_submit_atlas(xb, 10, 1, nullptr, 64, 64);
	EXPECT_EQ(xb_fixture_attempts(xb), attempts);
	comp_xbridge_destroy(&xb);
	xb_fake_free(cross);
	xb_fake_free(consumer);
}

/*
 * Planes on a D3D12-ends bridge.
 */

TEST(XbridgePlanes, NtHandleBindOnD3D12EndsIsRefusedAndWarnedOncePerPlane)
{
	comp_xbridge *xb = xb_fixture_bridge(1);
	log_capture log;
	for (int round = 0; round < 2; round++) {
		for (int kind = 0; kind < 3; kind++) {
			EXPECT_FALSE(comp_xbridge_bind_plane(xb, kind, (void *)0x40, 1, 0, 64, 64));
		}
	}
	const char *names[] = {"Local2D", "backdrop", "authored mask"};
	for (const char *n : names) {
		EXPECT_EQ(log.count(std::string("d3d12 xbridge: the ") + n +
		                    " plane was bound by NT HANDLE on a D3D12-ends bridge — the producer is the app device and "
		                    "has nothing to open; use comp_xbridge_bind_plane_resource (#918 D12-4)"),
		          1u)
		    << n;
	}
	EXPECT_FALSE(comp_xbridge_get_plane_size(xb, 0, nullptr, nullptr));
	comp_xbridge_destroy(&xb);
}

} // namespace
