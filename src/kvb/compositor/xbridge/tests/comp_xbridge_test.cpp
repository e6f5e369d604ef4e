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
#include <initializer_list>
#include <string>
#include <vector>

namespace {

// Drives the bridge's public C API through gtest suites. The kNeutral table is run twice: on a
// null bridge, and on fixture bridges of both flavours with slot and plane indexes just outside
// 0..2. Creation refusals use counting fakes, or real devices whose counts are read through
// AddRef/Release, to show that a refusal keeps no reference. The per-frame, retire and teardown
// cases build bridge records through xb_fixture, install fake fences and objects, and read the
// fixture's counters after each call, while log_capture counts the lines that match. The transport
// cases run a real D3D12 device through d3d12_gpu, which uploads a byte pattern and reads the
// egress slot back; they skip when the device cannot host the ring. Every fake fence in this file
// is created with the same HRESULT, kSetEventRefused.
constexpr HRESULT kSetEventRefused = E_FAIL;

/*
 * Without a bridge, outside the slots and planes.
 */

// Every operation on a given bridge with a given slot and plane kind; each
// returns whether its answer was the neutral one.
struct neutral_case
{
	// Printed with each failure, and matched by substring in the out-of-range test to decide
	// whether the case takes a slot, a plane kind or both.
	const char *op;
	// Returns true when the answer is the neutral one. A check written as `xb != nullptr || ...`
	// tests only the null-bridge answer; on a fixture bridge it passes whatever the operation
	// does, so in the out-of-range sweep only the checks that really use slot or kind can fail.
	bool (*neutral)(comp_xbridge *xb, int slot, int kind);
};

// Outputs are preloaded with sentinels (7, or 0xAB bytes) so each check can tell "left untouched"
// from "written". The expected pattern varies by operation: get_egress_size, take_ingress_stats
// and take_plane_report must write zeros, while get_egress_slot, get_slot_meta and get_plane_size
// must leave their outputs alone.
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
	     // Preset to 7 so the check shows that a null bridge writes 0x0 rather than leaving the
	     // sizes as they were.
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
	     // A refused slot must leave all three outputs at 7, not zero them.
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
	     comp_xbridge_frame_meta meta;
	     // Filled with 0xAB; the refusal must not write the meta, so local2d_present still reads
	     // 0xAB afterwards.
	     std::memset(&meta, 0xAB, sizeof(meta));
	     return !comp_xbridge_get_slot_meta(xb, slot, &meta) && meta.local2d_present == 0xAB;
     }},
    {"set_current_slot",
     [](comp_xbridge *xb, int slot, int) {
	     // Neutral here means the current slot is unchanged. On a null bridge both reads give -1;
	     // on a fixture bridge an out-of-range slot must not move it.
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
	     // The 0xAB fill proves that a null bridge clears every counter to zero rather than
	     // leaving the caller's bytes.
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
	     // A refused plane size leaves both outputs at 7.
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
	     // Unlike the other getters, the report must come back as all zeros even when refused, so
	     // the caller's counters never keep stale sentinels.
	     uint64_t bytes = 7, copies = 7, skips = 7;
	     uint8_t half = 7;
	     comp_xbridge_take_plane_report(xb, kind, &bytes, &copies, &skips, &half);
	     return bytes == 0 && copies == 0 && skips == 0 && half == 0;
     }},
};

// Slot 0 and kind 0 are in range, so every check here is decided by the null bridge alone.
TEST(XbridgeNeutral, EveryOperationWithoutABridgeAnswersNothing)
{
	for (const auto &c : kNeutral) {
		EXPECT_TRUE(c.neutral(nullptr, 0, 0)) << c.op;
	}
	// The void operations must simply return.
	comp_xbridge_quiesce(nullptr);
	// Each of these takes a null bridge and must return without touching anything.
	comp_xbridge_wait_atlas_copy_done(nullptr);
	comp_xbridge_set_frame_meta(nullptr, nullptr);
	comp_xbridge_submit_atlas(nullptr, 1, 1, nullptr, 64, 64);
	comp_xbridge_gpu_wait_slot(nullptr, 0);
	comp_xbridge_content_probe(nullptr, 0);
	comp_xbridge_set_plane_rect(nullptr, 0, 1, 0, 0, 8, 8);
	comp_xbridge_reset_plane_rect(nullptr, 0);
	comp_xbridge_wait_plane_copy_done(nullptr, 0);
	// Destroy takes the address of the caller's pointer. Both a null address and the address of a
	// null pointer must be accepted, and the pointer stays null.
	comp_xbridge_destroy(nullptr);
	comp_xbridge *none = nullptr;
	comp_xbridge_destroy(&none);
	EXPECT_EQ(none, nullptr);
}

// The fixture ring has three slots and three plane kinds, so 0..2 is in range for both.
TEST(XbridgeNeutral, SlotsAndPlanesOutsideTheirRangeAreRefused)
{
	for (int flavour : {0, 1}) {
		// Flavour 0 builds a bridge with D3D11 ends and flavour 1 one with D3D12 ends, as the
		// trace names in the flavour test show.
		comp_xbridge *xb = xb_fixture_bridge(flavour);
		// Every slot holds a frame, so an in-range slot would answer.
		for (int s = 0; s < 3; s++) {
			// Fills all three slots, so an operation that wrongly accepted a neighbouring index
			// would find a frame and answer non-neutrally.
			xb_fixture_fill_slot(xb, s, 10 + (uint64_t)s, 1);
		}
		// Proves the fill took. Refusals below therefore come from the range check, not from empty
		// slots.
		ASSERT_TRUE(comp_xbridge_get_egress_slot(xb, 2, nullptr, nullptr, nullptr));
		const struct
		{
			int slot, kind;
		} outside[] = {{-1, 0}, {3, 0}, {0, -1}, {0, 3}, {INT32_MIN, INT32_MAX}};
		for (const auto &o : outside) {
			for (const auto &c : kNeutral) {
				// get_plane_texture and get_plane_resource take a slot and a kind, so they count
				// as both kinds of operation. get_egress_size counts as a slot operation through
				// "egress_" but passes trivially on a fixture bridge.
				bool slot_op = std::strstr(c.op, "slot") != nullptr || std::strstr(c.op, "egress_") != nullptr ||
				               std::strcmp(c.op, "get_plane_texture") == 0 ||
				               std::strcmp(c.op, "get_plane_resource") == 0;
				bool plane_op = std::strstr(c.op, "plane") != nullptr;
				// For {0, 3}, get_plane_texture is tested because kind 3 is out of range even
				// though slot 0 is in. For {-1, 0}, bind_plane is skipped because kind 0 is valid.
				bool out = (slot_op && (o.slot < 0 || o.slot > 2)) || (plane_op && (o.kind < 0 || o.kind > 2));
				if (!out) {
					continue;
				}
				EXPECT_TRUE(c.neutral(xb, o.slot, o.kind))
				    << c.op << " slot " << o.slot << " kind " << o.kind << " flavour " << flavour;
			}
			// The void operations that take a slot or a kind get the same outside values and must
			// simply return.
			comp_xbridge_gpu_wait_slot(xb, o.slot);
			comp_xbridge_content_probe(xb, o.slot);
			comp_xbridge_set_plane_rect(xb, o.kind, 1, 0, 0, 8, 8);
			comp_xbridge_reset_plane_rect(xb, o.kind);
			comp_xbridge_wait_plane_copy_done(xb, o.kind);
		}
		// Destroy also clears the caller's pointer.
		comp_xbridge_destroy(&xb);
		EXPECT_EQ(xb, nullptr);
	}
}

/*
 * Creation refusals.
 */

struct fakes
{
	// Six counting fakes, one per device, context and queue role. Each starts with one reference,
	// which the creation tests expect to find unchanged after a refusal.
	void *app_device = xb_fake_object_new();
	void *app_context = xb_fake_object_new();
	void *out_device = xb_fake_object_new();
	void *out_context = xb_fake_object_new();
	void *app_queue = xb_fake_object_new();
	void *out_queue = xb_fake_object_new();

	std::vector<void *>
	all() const
	{
		// The same order is used to check the references and to free the fakes.
		return {app_device, app_context, out_device, out_context, app_queue, out_queue};
	}

	// A fakes is declared inside each loop iteration, so its fakes are freed before the next case
	// builds new ones.
	~fakes()
	{
		for (void *f : all()) {
			xb_fake_free(f);
		}
	}
};

// The flavour chosen at creation decides what may be bound and what the
// consumer side hands out: D3D11 ends take NT handles and give D3D11 views,
// D3D12 ends take the caller's resources and give resources.
TEST(XbridgeEnds, EachFlavourBindsAndHandsOutOnlyItsOwnKind)
{
	for (int flavour = 0; flavour < 2; flavour++) {
		SCOPED_TRACE(flavour != 0 ? "d3d12 ends" : "d3d11 ends");
		// A bridge's flavour decides which binds it takes and which getter it answers: the view
		// getter for D3D11 ends, the resource getter for D3D12 ends.
		const bool d3d11 = flavour == 0;
		comp_xbridge *xb = xb_fixture_bridge(flavour);
		void *view = xb_fake_object_new();
		void *resource = xb_fake_object_new();
		// Gives slot 1 both a view and a resource, then fills it so the slot is ready. Only the
		// flavour can decide which getter answers.
		xb_fixture_set_egress_slot_objects(xb, 1, view, resource);
		xb_fixture_fill_slot(xb, 1, 1, 1);

		EXPECT_EQ(comp_xbridge_get_egress_texture(xb, 1), d3d11 ? (ID3D11ShaderResourceView *)view : nullptr);
		EXPECT_EQ(comp_xbridge_get_egress_resource(xb, 1), d3d11 ? nullptr : (ID3D12Resource *)resource);
		// Binding the other flavour's kind of source is refused before any
		// device is touched.
		log_capture log;
		if (d3d11) {
			void *atlas = xb_fake_object_new();
			// A D3D11-ends bridge must refuse an ID3D12Resource source for the atlas and for a
			// plane.
			EXPECT_FALSE(comp_xbridge_bind_atlas_resource(xb, (ID3D12Resource *)atlas, 1));
			EXPECT_FALSE(comp_xbridge_bind_plane_resource(xb, COMP_XBRIDGE_PLANE_BACKDROP, (ID3D12Resource *)atlas, 1,
			                                              87, 64, 64));
			// The fake still has only its creation reference, so the refused binds took none.
			EXPECT_EQ(xb_fake_refs(atlas), 1) << "a refused resource is not kept";
			xb_fake_free(atlas);
		} else {
			// A D3D12-ends bridge refuses NT-handle binds for the atlas and for planes.
			EXPECT_FALSE(comp_xbridge_bind_atlas(xb, (void *)0x40, 1));
			EXPECT_FALSE(comp_xbridge_bind_plane(xb, COMP_XBRIDGE_PLANE_BACKDROP, (void *)0x40, 1, 87, 64, 64));
		}
		// The fixture was handed the view's and the resource's only references, so destroy takes
		// both counts to zero; xb_fake_free then frees the memory.
		comp_xbridge_destroy(&xb);
		EXPECT_EQ(xb_fake_refs(view), 0);
		EXPECT_EQ(xb_fake_refs(resource), 0);
		xb_fake_free(view);
		xb_fake_free(resource);
	}
}

TEST(XbridgeCreate, UnsupportedAtlasFormatIsRefusedFirst)
{
	// Seven format numbers that creation must refuse. 87 + 4 sits near the 87 that the real-device
	// tests get past this check with.
	const uint32_t refused[] = {29, 87 + 4, 10, 24, 61, 91, 2};
	for (int flavour : {0, 1}) {
		for (uint32_t fmt : refused) {
			SCOPED_TRACE("flavour " + std::to_string(flavour) + " format " + std::to_string(fmt));
			fakes f;
			// Every role is filled, so the format is the only thing creation can refuse. The check
			// must fire before any fake gains a reference.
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
			// Preset to a non-null value so the test shows that creation writes null on failure.
			comp_xbridge *xb = (comp_xbridge *)1;
			const char *reason = nullptr;
			EXPECT_EQ(comp_xbridge_create(&info, &xb, &reason), KVB_ERROR_D3D);
			EXPECT_EQ(xb, nullptr);
			EXPECT_STREQ(reason, "unsupported atlas format");
			// Exactly one line per refusal, prefixed with the flavour.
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
	// Each nonzero 4-bit mask leaves out a different subset. Bit 0 is the app device, bit 1 the
	// app queue, bit 2 the out device and bit 3 the out queue; mask 6, for example, drops the app
	// queue and the out device. All 15 subsets get the same reason and a single warning.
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

// AddRef followed by Release leaves the count as it was and returns the current count, so real COM
// objects can be compared before and after create.
ULONG
refs_of(IUnknown *o)
{
	o->AddRef();
	return o->Release();
}

TEST(XbridgeCreate, RealD3D11DevicesWithoutD3D11_4FencesAreRefused)
{
	// A hardware D3D11 device on the default adapter serves as both the app end and the out end.
	ID3D11Device *dev = nullptr;
	ID3D11DeviceContext *ctx = nullptr;
	HRESULT hr = D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION,
	                               &dev, nullptr, &ctx);
	ASSERT_TRUE(SUCCEEDED(hr)) << std::hex << hr;
	ID3D11Device *dev5 = nullptr;
	// has5 is kept because its failing HRESULT is printed as 0x%08lx in the expected log line.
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

	// Counts are taken before create so the test can show that a refusal leaves the device, the
	// context and the adapter exactly as they were.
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
	// 128 bytes holds the fixed text plus the ten characters of the hex code.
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

// D3D12CreateDevice's signature. The function is looked up in a library loaded at run time, so a
// machine without d3d12.dll skips the test instead of failing.
typedef HRESULT(WINAPI *create_d3d12_fn)(IUnknown *, D3D_FEATURE_LEVEL, REFIID, void **);

TEST(XbridgeCreate, RealD3D12EndsWithoutSharedHandlesStopAtTheCrossAdapterRing)
{
	HMODULE lib = LoadLibraryW(L"d3d12.dll");
	if (lib == nullptr) {
		GTEST_SKIP() << "no d3d12.dll";
	}
	// The FARPROC is cast first to the generic void (*)(void) function pointer type, then to the
	// real signature.
	auto create = (create_d3d12_fn)(void (*)(void))GetProcAddress(lib, "D3D12CreateDevice");
	ASSERT_NE(create, nullptr);
	ID3D12Device *app = nullptr, *out = nullptr;
	// Both devices come from the default adapter; one stands on the app side and one on the
	// scanout side.
	ASSERT_TRUE(SUCCEEDED(create(nullptr, D3D_FEATURE_LEVEL_11_0, __uuidof(ID3D12Device), (void **)&app)));
	ASSERT_TRUE(SUCCEEDED(create(nullptr, D3D_FEATURE_LEVEL_11_0, __uuidof(ID3D12Device), (void **)&out)));
	D3D12_COMMAND_QUEUE_DESC qd{};
	qd.Type = D3D12_COMMAND_LIST_TYPE_DIRECT;
	ID3D12CommandQueue *app_q = nullptr, *out_q = nullptr;
	ASSERT_TRUE(SUCCEEDED(app->CreateCommandQueue(&qd, __uuidof(ID3D12CommandQueue), (void **)&app_q)));
	ASSERT_TRUE(SUCCEEDED(out->CreateCommandQueue(&qd, __uuidof(ID3D12CommandQueue), (void **)&out_q)));
	// Counts of app, out, app_q and out_q, in that order, compared after the refusal.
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
	// The ring line is logged before the heap fails. The two lines that must not appear show that
	// creation got past device creation and the copy queue/allocator/list step.
	EXPECT_EQ(log.count_containing("d3d12 xbridge: cross-adapter ring 1280x720 R8G8B8A8_UNORM rowPitch="), 1u);
	EXPECT_EQ(log.count_containing("d3d12 xbridge: cross-adapter heap/placed texture 0 failed 0x"), 1u);
	EXPECT_EQ(log.count_containing("D3D12CreateDevice"), 0u);
	EXPECT_EQ(log.count_containing("copy queue/allocator/list"), 0u);
	EXPECT_EQ(refs_of(app), refs[0]);
	EXPECT_EQ(refs_of(out), refs[1]);
	EXPECT_EQ(refs_of(app_q), refs[2]);
	EXPECT_EQ(refs_of(out_q), refs[3]);
	// Guards against a create that wrongly returned a bridge, so the real devices are not left
	// referenced.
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
	// All cases share one bridge and run in order; the degraded flag set by the last case is never
	// cleared. attempts stays 0 throughout because no case reaches the copy, and the third case is
	// the first to book an extent refusal.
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
	    {"box wider than the egress ring", 2, 129, 128, false, 0, 1},
	    {"box equal to the egress ring, no source", 3, 128, 128, false, 0, 1},
	    {"degraded", 4, 64, 64, true, 0, 1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		log_capture log;
		// The degraded case submits a 64x64 box, which fits the 128x128 ring, so only the degraded
		// state can refuse it.
		if (c.degraded) {
			xb_fixture_set_degraded(xb);
		}
		comp_xbridge_submit_atlas(xb, c.value, 1, nullptr, c.w, c.h);
		EXPECT_EQ(xb_fixture_attempts(xb), c.attempts);
		EXPECT_EQ(xb_fixture_extent_refusals(xb), c.extent_refusals);
		// After every refusal nothing was copied and no slot can be picked.
		EXPECT_EQ(comp_xbridge_take_copied_bytes(xb), 0u);
		EXPECT_EQ(comp_xbridge_pick_slot(xb, 1), -1);
	}
	// The refused frames leave the bridge reporting itself quiesced.
	EXPECT_TRUE(comp_xbridge_is_quiesced(xb));
	comp_xbridge_destroy(&xb);
}

TEST(XbridgeSubmit, ExtentRefusalNamesTheEgressRing)
{
	comp_xbridge *xb = xb_fixture_bridge(1);
	log_capture log;
	// 200x100 against a 128x128 ring. No atlas is bound, so the line reports the source as 0x0.
	comp_xbridge_submit_atlas(xb, 1, 1, nullptr, 200, 100);
	EXPECT_EQ(log.count_containing("d3d12 xbridge: COPY EXTENT MISMATCH at atlas submit (content box vs egress ring) "
	                               "— the copy box is 200x100 but the source is 0x0 and the destination is 128x128 "
	                               "(the destination does not fit)."),
	          1u);
	comp_xbridge_destroy(&xb);
}

TEST(XbridgeSubmit, AFrameWhoseListsDoNotCloseLeavesThePlaneSlotDirty)
{
	const struct
	{
		const char *what;
		HRESULT producer_close, consumer_close;
	} cases[] = {
	    {"producer list refused", E_INVALIDARG, S_OK},
	    {"consumer list refused", S_OK, E_INVALIDARG},
	};
	const int kind = COMP_XBRIDGE_PLANE_BACKDROP;
	// Both are 4 bytes per pixel over 64x64, which is 16384 bytes.
	const uint64_t plane_bytes = 4ull * 64 * 64, atlas_bytes = 4ull * 64 * 64;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		// The fake fences report 100 as completed and the targets below are 0, so no wait in this
		// test ever blocks.
		void *cross = xb_fake_fence_new(100, kSetEventRefused);
		void *consumer = xb_fake_fence_new(100, kSetEventRefused);
		comp_xbridge *xb = xb_fixture_bridge(1);
		xb_fixture_set_fences(xb, cross, consumer, 0, 0);
		// Collects every fake the transport and plane fixtures create, so each can be checked as
		// released after destroy.
		void *stand_ins[64];
		// Each call returns how many fakes it wrote. The plane fixture gets only the space the
		// transport fixture left.
		size_t n = xb_fixture_fake_transport(xb, c.producer_close, c.consumer_close, stand_ins, 64);
		n += xb_fixture_fake_plane(xb, kind, 64, stand_ins + n, 64 - n);
		ASSERT_LE(n, 64u);
		comp_xbridge_set_plane_rect(xb, kind, 1, 1, 1, 5, 5);

		// Nothing of the refused frame ran, so nothing is booked.
		comp_xbridge_submit_atlas(xb, 1, 1, nullptr, 64, 64);
		uint64_t bytes = 7, copies = 7, skips = 7;
		comp_xbridge_take_plane_report(xb, kind, &bytes, &copies, &skips, nullptr);
		EXPECT_EQ(bytes, 0u);
		EXPECT_EQ(copies, 0u);
		EXPECT_EQ(comp_xbridge_take_copied_bytes(xb), 0u);
		EXPECT_EQ(comp_xbridge_pick_slot(xb, 1), -1);
		// Slot 2 has no plane resource to hand out after the refused frame.
		EXPECT_EQ(comp_xbridge_get_plane_resource(xb, 2, kind, 0), nullptr);

		// The next frame fills the same slot and still owes it the whole plane.
		comp_xbridge_submit_atlas(xb, 2, 1, nullptr, 64, 64);
		EXPECT_EQ(comp_xbridge_take_copied_bytes(xb), atlas_bytes);
		comp_xbridge_take_plane_report(xb, kind, &bytes, &copies, &skips, nullptr);
		EXPECT_EQ(bytes, plane_bytes);
		EXPECT_EQ(copies, 1u);
		EXPECT_EQ(skips, 0u);
		ASSERT_EQ(comp_xbridge_pick_slot(xb, 1), 2);
		EXPECT_NE(comp_xbridge_get_plane_resource(xb, 2, kind, 1), nullptr);
		comp_xbridge_frame_meta meta;
		ASSERT_TRUE(comp_xbridge_get_slot_meta(xb, 2, &meta));
		// The slot's meta carries the backdrop bit for the plane that crossed with it.
		EXPECT_EQ(meta.plane_flags, COMP_XBRIDGE_META_PLANE_BACKDROP);

		// Destroy must drop every fake the fixtures created to zero references.
		comp_xbridge_destroy(&xb);
		for (size_t i = 0; i < n; i++) {
			EXPECT_EQ(xb_fake_refs(stand_ins[i]), 0) << "stand-in " << i;
			xb_fake_free(stand_ins[i]);
		}
		xb_fake_free(cross);
		xb_fake_free(consumer);
	}
}

/*
 * The retire ring behind a re-bound D3D12 atlas.
 */

TEST(XbridgeRetire, SupersededAtlasResourcesWaitForTheProducerAndLeakWhenTheRingIsFull)
{
	void *cross = xb_fake_fence_new(0, kSetEventRefused);
	void *consumer = xb_fake_fence_new(0, kSetEventRefused);
	comp_xbridge *xb = xb_fixture_bridge(1);
	// The fourth argument is the producer's target value; a fence that has only completed 0 means
	// nothing retired can be released yet.
	xb_fixture_set_fences(xb, cross, consumer, 5, 0); // the producer is stuck before 5
	std::vector<void *> atlases;
	for (int i = 0; i < 7; i++) {
		atlases.push_back(xb_fake_object_new());
	}
	log_capture log;
	for (int i = 0; i < 7; i++) {
		// Generations 100..106 differ, so each bind after the first is a re-bind. Each fake shows
		// 2 references: the test's and the bridge's.
		ASSERT_TRUE(comp_xbridge_bind_atlas_resource(xb, (ID3D12Resource *)atlases[i], 100 + (uint64_t)i));
		EXPECT_EQ(xb_fake_refs(atlases[i]), 2) << "the bridge holds one reference";
	}
	// Six superseded: four wait in the ring, the fifth and sixth are dropped.
	comp_xbridge_ingress_stats s{};
	// source_rebinds counts all seven binds, the first included. The ring holds four superseded
	// atlases; the fifth and sixth find it full and count as two leaked_opens.
	comp_xbridge_take_ingress_stats(xb, &s);
	EXPECT_EQ(s.source_rebinds, 7u);
	EXPECT_EQ(s.leaked_opens, 2u);
	// Two drops produce a single log line.
	EXPECT_EQ(log.count_containing("[XBRIDGE] ingress retire ring full"), 1u) << "throttled to one line";
	// All six superseded atlases still hold the bridge's reference: four wait for the producer,
	// and the two dropped ones are never released.
	for (int i = 0; i < 6; i++) {
		EXPECT_EQ(xb_fake_refs(atlases[i]), 2) << "superseded atlas " << i << " released under a copy";
	}
	// The bound atlas's log line names its generation, 106.
	EXPECT_EQ(log.count_containing("directly (generation 106)"), 1u);
	// The same resource and generation again is no re-bind.
	EXPECT_TRUE(comp_xbridge_bind_atlas_resource(xb, (ID3D12Resource *)atlases[6], 106));
	// Reading the stats again still shows 7, so source_rebinds is not cleared by a read and the
	// repeated bind added nothing.
	comp_xbridge_take_ingress_stats(xb, &s);
	EXPECT_EQ(s.source_rebinds, 7u);

	// Unbinding after the producer passed 5 releases the waiting ones.
	void *moved = xb_fake_fence_new(5, kSetEventRefused);
	xb_fixture_set_fences(xb, moved, consumer, 5, 0);
	// Binding null reports false, but it still unbinds atlas 6 into the ring and releases the four
	// atlases waiting for the producer.
	EXPECT_FALSE(comp_xbridge_bind_atlas_resource(xb, nullptr, 0));
	for (int i = 0; i < 4; i++) {
		EXPECT_EQ(xb_fake_refs(atlases[i]), 1) << "retired atlas " << i << " released once the producer passed it";
	}
	for (int i = 4; i < 6; i++) {
		EXPECT_EQ(xb_fake_refs(atlases[i]), 2) << "a dropped atlas is never released";
	}
	// The unbound one waits in the ring until teardown, which is drained.
	comp_xbridge_destroy(&xb);
	// Teardown drains, so atlas 6 is released from the ring. The bridge also gives up the fences
	// it was handed.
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
	// The first two numbers are the completed values of the fake fences; the targets are 5 and 5.
	// In "producer stalled" the cross fence stops at 3, which gives the 3/5 in the expected line.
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
		// Fakes installed as the bridge's D3D12-side objects, counted separately from the caller's
		// objects.
		size_t n_side = xb_fixture_fill_d3d12_side(xb, side, 64);
		void *callers[8];
		size_t n_callers = xb_fixture_fill_callers(xb, callers, 8);
		ASSERT_LE(n_side, 64u);
		log_capture log;
		comp_xbridge_destroy(&xb);
		EXPECT_EQ(xb, nullptr);
		// A leak is expected exactly when one drain times out. Then every D3D12-side fake and both
		// fences keep one reference, while the caller's objects are released in every case.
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
	// Both fences have completed their target of 9, so quiescing has nothing left to wait for.
	xb_fixture_set_fences(xb, cross, consumer, 9, 9);
	EXPECT_FALSE(comp_xbridge_is_quiesced(xb));
	// A second quiesce is accepted and leaves the state unchanged.
	comp_xbridge_quiesce(xb);
	comp_xbridge_quiesce(xb);
	EXPECT_TRUE(comp_xbridge_is_quiesced(xb));
	uint64_t attempts = xb_fixture_attempts(xb);
	// After quiescing, a submission is not even attempted.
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
			// Two rounds of three plane kinds give six refusals.
			EXPECT_FALSE(comp_xbridge_bind_plane(xb, kind, (void *)0x40, 1, 0, 64, 64));
		}
	}
	const char *names[] = {"Local2D", "backdrop", "authored mask"};
	for (const char *n : names) {
		// Each of the three plane names appears in exactly one warning across both rounds.
		EXPECT_EQ(log.count(std::string("d3d12 xbridge: the ") + n +
		                    " plane was bound by NT HANDLE on a D3D12-ends bridge — the producer is the app device and "
		                    "has nothing to open; use comp_xbridge_bind_plane_resource (#918 D12-4)"),
		          1u)
		    << n;
	}
	// No plane was bound, and null size outputs are accepted.
	EXPECT_FALSE(comp_xbridge_get_plane_size(xb, 0, nullptr, nullptr));
	comp_xbridge_destroy(&xb);
}

/*
 * Content probe.
 */

TEST(XbridgeProbe, D3D12EndsSayOnceThatTheProbeDoesNotRun)
{
	comp_xbridge *xb = xb_fixture_bridge(1);
	// A filled slot 0, so the probe has something it could read.
	xb_fixture_fill_slot(xb, 0, 3, 1);
	log_capture quiet;
	comp_xbridge_content_probe(xb, 0);
	// Before the probe is enabled it logs nothing at all.
	EXPECT_TRUE(quiet.lines().empty()) << "a probe that was not asked for says nothing";
	xb_fixture_enable_probe(xb);
	log_capture log;
	for (int i = 0; i < 3; i++) {
		comp_xbridge_content_probe(xb, 0);
	}
	// Three probe calls give one line, and it is the only line logged.
	EXPECT_EQ(log.count("d3d12 xbridge: HVN_SPLIT_CONTENT_PROBE is set but this bridge has D3D12 ends, whose egress "
	                    "readback needs a readback heap and a copy-queue round trip — probe not run (#1178)"),
	          1u);
	EXPECT_EQ(log.lines().size(), 1u);
	comp_xbridge_destroy(&xb);
}

/*
 * The transport on one real D3D12 device.
 */

// A device with a direct queue and the helpers to fill a texture from bytes
// and read one back.
struct d3d12_gpu
{
	// The library handle is kept so GetProcAddress can be used; every COM pointer starts null so
	// the destructor can tell which were created.
	HMODULE lib = nullptr;
	ID3D12Device *dev = nullptr;
	ID3D12CommandQueue *queue = nullptr;
	ID3D12CommandAllocator *alloc = nullptr;
	ID3D12GraphicsCommandList *list = nullptr;
	ID3D12Fence *fence = nullptr;
	// The last value signalled on fence; each copy raises it by one and waits for it.
	uint64_t value = 0;

	bool
	init()
	{
		lib = LoadLibraryW(L"d3d12.dll");
		if (lib == nullptr) {
			return false;
		}
		auto create = (create_d3d12_fn)(void (*)(void))GetProcAddress(lib, "D3D12CreateDevice");
		if (create == nullptr ||
		    FAILED(create(nullptr, D3D_FEATURE_LEVEL_11_0, __uuidof(ID3D12Device), (void **)&dev))) {
			return false;
		}
		D3D12_COMMAND_QUEUE_DESC qd{};
		qd.Type = D3D12_COMMAND_LIST_TYPE_DIRECT;
		return SUCCEEDED(dev->CreateCommandQueue(&qd, __uuidof(ID3D12CommandQueue), (void **)&queue)) &&
		       SUCCEEDED(dev->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, __uuidof(ID3D12CommandAllocator),
		                                             (void **)&alloc)) &&
		       SUCCEEDED(dev->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, alloc, nullptr,
		                                        __uuidof(ID3D12GraphicsCommandList), (void **)&list)) &&
		       SUCCEEDED(list->Close()) &&
		       SUCCEEDED(dev->CreateFence(0, D3D12_FENCE_FLAG_NONE, __uuidof(ID3D12Fence), (void **)&fence));
	}

	// Released in reverse order of creation; null pointers, left by a failed init, are skipped.
	~d3d12_gpu()
	{
		for (IUnknown *o : std::initializer_list<IUnknown *>{fence, list, alloc, queue, dev}) {
			if (o != nullptr) {
				o->Release();
			}
		}
	}

	ID3D12Resource *
	texture(uint32_t w, uint32_t h, DXGI_FORMAT fmt)
	{
		D3D12_HEAP_PROPERTIES hp{};
		hp.Type = D3D12_HEAP_TYPE_DEFAULT;
		D3D12_RESOURCE_DESC d{};
		d.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
		d.Width = w;
		d.Height = h;
		d.DepthOrArraySize = 1;
		d.MipLevels = 1;
		d.Format = fmt;
		d.SampleDesc.Count = 1;
		ID3D12Resource *r = nullptr;
		dev->CreateCommittedResource(&hp, D3D12_HEAP_FLAG_NONE, &d, D3D12_RESOURCE_STATE_COMMON, nullptr,
		                             __uuidof(ID3D12Resource), (void **)&r);
		return r;
	}

	ID3D12Resource *
	buffer(D3D12_HEAP_TYPE type, uint64_t size)
	{
		D3D12_HEAP_PROPERTIES hp{};
		hp.Type = type;
		D3D12_RESOURCE_DESC d{};
		d.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
		d.Width = size;
		d.Height = 1;
		d.DepthOrArraySize = 1;
		d.MipLevels = 1;
		d.SampleDesc.Count = 1;
		d.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
		ID3D12Resource *r = nullptr;
		dev->CreateCommittedResource(&hp, D3D12_HEAP_FLAG_NONE, &d,
		                             type == D3D12_HEAP_TYPE_UPLOAD ? D3D12_RESOURCE_STATE_GENERIC_READ
		                                                            : D3D12_RESOURCE_STATE_COPY_DEST,
		                             nullptr, __uuidof(ID3D12Resource), (void **)&r);
		return r;
	}

	// Copies between a w x h texture of 4-byte pixels and a buffer with rows of
	// w * 4 bytes (upload: buffer to texture), then waits for it.
	void
	copy(ID3D12Resource *tex, ID3D12Resource *buf, uint32_t w, uint32_t h, bool upload)
	{
		// Resetting the allocator is allowed only once the GPU has finished its previous commands.
		// Each copy waits on its fence before returning, so the next Reset always finds the
		// allocator idle.
		alloc->Reset();
		list->Reset(alloc, nullptr);
		D3D12_TEXTURE_COPY_LOCATION t{};
		t.pResource = tex;
		t.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
		D3D12_TEXTURE_COPY_LOCATION b{};
		b.pResource = buf;
		b.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
		// The row pitch is w * 4 bytes with no padding. D3D12 requires placed-footprint pitches to
		// be multiples of 256 bytes, which the widths used here meet: 64, 128 and 256 pixels give
		// 256, 512 and 1024.
		b.PlacedFootprint.Footprint = {DXGI_FORMAT_R8G8B8A8_UNORM, w, h, 1, w * 4};
		if (upload) {
			list->CopyTextureRegion(&t, 0, 0, 0, &b, nullptr);
		} else {
			// A readback copies only the top-left w x h of the texture, so a larger texture can be
			// read into a tight buffer.
			D3D12_BOX box = {0, 0, 0, w, h, 1};
			list->CopyTextureRegion(&b, 0, 0, 0, &t, &box);
		}
		list->Close();
		ID3D12CommandList *l = list;
		queue->ExecuteCommandLists(1, &l);
		queue->Signal(fence, ++value);
		// The return value is not checked; on a timeout the copy returns anyway.
		wait(fence, value);
	}

	static bool
	wait(ID3D12Fence *f, uint64_t v)
	{
		for (int i = 0; i < 5000 && f->GetCompletedValue() < v; i++) {
			Sleep(1);
		}
		return f->GetCompletedValue() >= v;
	}
};

uint8_t
pattern(uint32_t x, uint32_t y, uint32_t c)
{
	// Pattern byte for pixel (x, y), channel c, wrapped to 8 bits; for example x=1, y=2, c=3 gives
	// 3+14+150+1 = 168. Each channel and position gets a different mix, so a shifted or swapped
	// copy shows up as wrong bytes.
	return (uint8_t)(x * 3 + y * 7 + c * 50 + 1);
}

// The slot the consumer may weave once the copies of the newest submission
// have completed (the pick counts "none" while they run).
int
pick_when_done(comp_xbridge *xb, uint64_t layout)
{
	// Gives up after about 5000 polls, 1 ms apart, and returns -1.
	for (int i = 0; i < 5000; i++) {
		int s = comp_xbridge_pick_slot(xb, layout);
		if (s >= 0) {
			return s;
		}
		Sleep(1);
	}
	return -1;
}

TEST(XbridgeTransport, AtlasCrossesIntoTheEgressRingWithItsFrameDescription)
{
	d3d12_gpu gpu;
	if (!gpu.init()) {
		GTEST_SKIP() << "no D3D12 device";
	}
	const char *step = nullptr;
	// The device's count before the bridge exists, checked again at the end to show the bridge
	// returned every reference.
	ULONG dev_refs = refs_of(gpu.dev);
	// Builds a bridge with both ends on this one device and queue. On failure, step names the
	// stage that failed.
	comp_xbridge *xb = xb_fixture_single_device(gpu.dev, gpu.queue, &step);
	if (xb == nullptr) {
		// vkd3d may refuse the cross-adapter heap or a row-major placed texture.
		GTEST_SKIP() << "this D3D12 cannot host the ring on one device: " << step;
	}
	// An atlas of the ring size with a known pattern.
	const uint32_t RW = 256, RH = 256, W = 128, H = 96;
	ID3D12Resource *atlas = gpu.texture(RW, RH, DXGI_FORMAT_R8G8B8A8_UNORM);
	ID3D12Resource *up = gpu.buffer(D3D12_HEAP_TYPE_UPLOAD, RW * RH * 4);
	ASSERT_NE(atlas, nullptr);
	ASSERT_NE(up, nullptr);
	uint8_t *p = nullptr;
	ASSERT_TRUE(SUCCEEDED(up->Map(0, nullptr, (void **)&p)));
	for (uint32_t y = 0; y < RH; y++) {
		for (uint32_t x = 0; x < RW; x++) {
			for (uint32_t c = 0; c < 4; c++) {
				p[(y * RW + x) * 4 + c] = pattern(x, y, c);
			}
		}
	}
	up->Unmap(0, nullptr);
	// Uploads the pattern into the atlas and waits for the copy before anything is bound.
	gpu.copy(atlas, up, RW, RH, true);
	ULONG atlas_refs = refs_of(atlas);

	log_capture log;
	// Sizes the egress ring to the content box rather than to the ring, which the log counts as
	// the first rebuild.
	ASSERT_TRUE(comp_xbridge_set_content_size(xb, W, H, 1));
	uint32_t ew = 0, eh = 0;
	comp_xbridge_get_egress_size(xb, &ew, &eh);
	EXPECT_EQ(ew, W);
	EXPECT_EQ(eh, H);
	EXPECT_EQ(log.count("d3d12 xbridge: egress ring x3 at 128x96 on the scanout adapter (content-sized), rebuild #1 "
	                    "(#918)"),
	          1u);
	ASSERT_TRUE(comp_xbridge_bind_atlas_resource(xb, atlas, 1));
	// With D3D12 ends there is no staged path to latch.
	EXPECT_FALSE(comp_xbridge_latch_staged_ingress(xb)) << "D3D12 ends stay on direct ingress";

	// Every byte set, the bridge's part included: only the caller's part
	// may travel.
	uint8_t meta[COMP_XBRIDGE_FRAME_META_SIZE];
	// Meta bytes 1, 2, 3, ... up to the full size, so any byte that travels or is cleared can be
	// told apart.
	for (int i = 0; i < COMP_XBRIDGE_FRAME_META_SIZE; i++) {
		meta[i] = (uint8_t)(i + 1);
	}
	comp_xbridge_frame_meta sent;
	std::memcpy(&sent, meta, sizeof(sent));
	comp_xbridge_set_frame_meta(xb, &sent);
	comp_xbridge_submit_atlas(xb, 1, 1, nullptr, W, H);
	// 4 * 128 * 96 = 49152 bytes. The second read gives 0 because reading clears the count.
	EXPECT_EQ(comp_xbridge_take_copied_bytes(xb), 4ull * W * H);
	EXPECT_EQ(comp_xbridge_take_copied_bytes(xb), 0u);

	// The first submission fills slot 2.
	int slot = pick_when_done(xb, 1);
	ASSERT_EQ(slot, 2);
	uint64_t gen = 0;
	uint32_t sw = 0, sh = 0;
	ASSERT_TRUE(comp_xbridge_get_egress_slot(xb, 2, &gen, &sw, &sh));
	// The generation matches the one given at bind; the busy-ring test shows it does not follow
	// the submission value.
	EXPECT_EQ(gen, 1u);
	EXPECT_EQ(sw, W);
	EXPECT_EQ(sh, H);
	EXPECT_FALSE(comp_xbridge_get_egress_slot(xb, 0, nullptr, nullptr, nullptr)) << "slot 0 is empty";
	comp_xbridge_frame_meta slot_meta;
	ASSERT_TRUE(comp_xbridge_get_slot_meta(xb, 2, &slot_meta));
	uint8_t got[COMP_XBRIDGE_FRAME_META_SIZE];
	std::memcpy(got, &slot_meta, sizeof(got));
	// Only the first 48 bytes come from the caller; the rest of the slot's meta belongs to the
	// bridge and is zero because no plane crossed.
	EXPECT_EQ(std::memcmp(got, meta, 48), 0) << "the caller's 48 bytes travel with the slot";
	for (int i = 48; i < COMP_XBRIDGE_FRAME_META_SIZE; i++) {
		EXPECT_EQ(got[i], 0) << "no plane was carried, byte " << i;
	}
	// The frame was submitted under layout 1, so a pick for layout 2 finds nothing.
	EXPECT_EQ(comp_xbridge_pick_slot(xb, 2), -1) << "a slot of another layout is never woven";
	// find_slot_for_seq agrees with the pick on slot 2.
	EXPECT_EQ(comp_xbridge_find_slot_for_seq(xb, 1), 2);
	EXPECT_EQ(comp_xbridge_get_egress_texture(xb, 2), nullptr) << "D3D12 ends hand out resources";

	// What crossed is the content box of the atlas.
	ID3D12Resource *egress = comp_xbridge_get_egress_resource(xb, 2);
	ASSERT_NE(egress, nullptr);
	ID3D12Resource *back = gpu.buffer(D3D12_HEAP_TYPE_READBACK, W * H * 4);
	ASSERT_NE(back, nullptr);
	// Makes the test's queue wait for the slot's copies before reading it back.
	comp_xbridge_gpu_wait_slot(xb, 2);
	gpu.copy(egress, back, W, H, false);
	ASSERT_TRUE(SUCCEEDED(back->Map(0, nullptr, (void **)&p)));
	int wrong = 0;
	// A match shows the box was copied from the atlas origin: egress pixel (x, y) must hold the
	// atlas pattern at (x, y).
	for (uint32_t y = 0; y < H; y++) {
		for (uint32_t x = 0; x < W; x++) {
			for (uint32_t c = 0; c < 4; c++) {
				wrong += p[(y * W + x) * 4 + c] != pattern(x, y, c);
			}
		}
	}
	back->Unmap(0, nullptr);
	EXPECT_EQ(wrong, 0);

	// With slot 2 woven, the next submission takes the older of the others.
	comp_xbridge_set_current_slot(xb, 2);
	comp_xbridge_wait_atlas_copy_done(xb);
	comp_xbridge_submit_atlas(xb, 2, 1, nullptr, W, H);
	EXPECT_EQ(comp_xbridge_take_copied_bytes(xb), 4ull * W * H);
	// Until its copies complete the pick stays on slot 2.
	int newest = -1;
	// Every poll must answer 1 or 2: the pick stays on slot 2 until slot 1's copies complete, and
	// never drops to the empty slot.
	for (int i = 0; i < 5000 && newest != 1; i++, Sleep(1)) {
		newest = pick_when_done(xb, 1);
		ASSERT_TRUE(newest == 1 || newest == 2) << newest;
	}
	EXPECT_EQ(newest, 1);
	// Picking does not move the current slot.
	EXPECT_EQ(comp_xbridge_get_current_slot(xb), 2);
	comp_xbridge_ingress_stats st{};
	comp_xbridge_take_ingress_stats(xb, &st);
	EXPECT_EQ(st.ingress_mode, (uint32_t)COMP_XBRIDGE_INGRESS_DIRECT);
	// Both frames went through direct ingress.
	EXPECT_EQ(st.frames_direct, 2u);
	EXPECT_EQ(st.frames_staged, 0u);

	// A source of another family is refused before anything is copied.
	ID3D12Resource *wrong_fmt = gpu.texture(RW, RH, DXGI_FORMAT_R16G16B16A16_FLOAT);
	// The float16 texture binds without complaint, but the submission is refused at the format
	// check before any byte is copied.
	ASSERT_TRUE(comp_xbridge_bind_atlas_resource(xb, wrong_fmt, 2));
	comp_xbridge_submit_atlas(xb, 3, 1, nullptr, W, H);
	EXPECT_EQ(comp_xbridge_take_copied_bytes(xb), 0u);
	EXPECT_EQ(log.count_containing("ATLAS FORMAT MISMATCH at atlas source (Option I)"), 1u);

	comp_xbridge_destroy(&xb);
	// Teardown's summary line reports two bridged frames and the one format refusal.
	EXPECT_EQ(log.count_containing("d3d12 xbridge: 2 frames bridged;"), 1u);
	EXPECT_EQ(log.count_containing("1 submits/binds REFUSED on a DXGI format mismatch"), 1u);
	EXPECT_EQ(refs_of(atlas), atlas_refs);
	// The refused source keeps only the test's reference.
	EXPECT_EQ(refs_of(wrong_fmt), 1u);
	wrong_fmt->Release();
	back->Release();
	up->Release();
	atlas->Release();
	// vkd3d lets go of a finished submission's objects on its own thread, a
	// moment after the fences show it done.
	for (int i = 0; i < 2000 && refs_of(gpu.dev) != dev_refs; i++) {
		Sleep(1);
	}
	// The device's count must return to its value from before the bridge.
	EXPECT_EQ(refs_of(gpu.dev), dev_refs) << "every reference of the bridge is given back";
}

TEST(XbridgeTransport, APlaneWhoseRingCannotBeSharedFailsForTheSessionAndTheAtlasGoesOn)
{
	d3d12_gpu gpu;
	if (!gpu.init()) {
		GTEST_SKIP() << "no D3D12 device";
	}
	const char *step = nullptr;
	comp_xbridge *xb = xb_fixture_single_device(gpu.dev, gpu.queue, &step);
	if (xb == nullptr) {
		GTEST_SKIP() << "this D3D12 cannot host the ring on one device: " << step;
	}
	ID3D12Resource *atlas = gpu.texture(64, 64, DXGI_FORMAT_R8G8B8A8_UNORM);
	ID3D12Resource *plane = gpu.texture(64, 64, DXGI_FORMAT_B8G8R8A8_UNORM);
	// The egress ring is allocated before the atlas and the plane are bound.
	ASSERT_TRUE(comp_xbridge_alloc_egress(xb));
	ASSERT_TRUE(comp_xbridge_bind_atlas_resource(xb, atlas, 1));
	log_capture log;
	bool bound = comp_xbridge_bind_plane_resource(xb, COMP_XBRIDGE_PLANE_BACKDROP, plane, 1, 0, 64, 64);
	// If the plane binds, this platform can share the heap, and the failure this test is about
	// cannot happen.
	if (bound) {
		comp_xbridge_destroy(&xb);
		plane->Release();
		atlas->Release();
		GTEST_SKIP() << "this D3D12 shares heaps by NT handle; the plane failure cannot be shown here";
	}
	EXPECT_EQ(log.count_containing("d3d12 xbridge: the backdrop plane could not allocate its cross-adapter heap at "
	                               "64x64 fmt=87 0x"),
	          1u);
	// After the failure the plane stays failed: a second bind is refused, nothing is retried and
	// nothing more is logged.
	EXPECT_FALSE(comp_xbridge_bind_plane_resource(xb, COMP_XBRIDGE_PLANE_BACKDROP, plane, 1, 0, 64, 64))
	    << "a failed plane refuses every later bind";
	EXPECT_FALSE(comp_xbridge_get_plane_size(xb, COMP_XBRIDGE_PLANE_BACKDROP, nullptr, nullptr));
	EXPECT_EQ(log.count_containing("could not allocate"), 1u) << "no second attempt";
	// The atlas still crosses and lands in slot 2, as in the first transport test.
	comp_xbridge_submit_atlas(xb, 1, 1, nullptr, 64, 64);
	EXPECT_EQ(pick_when_done(xb, 1), 2);
	comp_xbridge_destroy(&xb);
	// The failed plane kept no reference to the caller's texture.
	EXPECT_EQ(refs_of(plane), 1u) << "the failed plane kept no reference";
	plane->Release();
	atlas->Release();
}

TEST(XbridgeTransport, ABusyRingSlotSkipsTheFrameAndAChurningBoxHoldsTheWorstCaseRing)
{
	d3d12_gpu gpu;
	if (!gpu.init()) {
		GTEST_SKIP() << "no D3D12 device";
	}
	const char *step = nullptr;
	comp_xbridge *xb = xb_fixture_single_device(gpu.dev, gpu.queue, &step);
	if (xb == nullptr) {
		GTEST_SKIP() << "this D3D12 cannot host the ring on one device: " << step;
	}
	ID3D12Resource *atlas = gpu.texture(256, 256, DXGI_FORMAT_R8G8B8A8_UNORM);
	log_capture log;

	// A box that changes within half a second in the same layout is churn:
	// the ring goes to the worst case (the ring size) and stays there.
	ASSERT_TRUE(comp_xbridge_set_content_size(xb, 100, 80, 1));
	// Two sizes in a row count as churn. The ring is rebuilt at 256x256, and that second rebuild
	// is logged as worst-case.
	ASSERT_TRUE(comp_xbridge_set_content_size(xb, 110, 80, 1));
	uint32_t ew = 0, eh = 0;
	comp_xbridge_get_egress_size(xb, &ew, &eh);
	EXPECT_EQ(ew, 256u);
	EXPECT_EQ(eh, 256u);
	EXPECT_EQ(log.count_containing("content box is churning (110x80 after"), 1u);
	EXPECT_EQ(log.count_containing("egress ring x3 at 256x256 on the scanout adapter (worst-case), rebuild #2"), 1u);
	ASSERT_TRUE(comp_xbridge_bind_atlas_resource(xb, atlas, 1));

	// The app queue is held behind a fence of ours, so the app fence and with
	// it both copy links stop: value 3 would write the cross-adapter slot that
	// value 1 still waits to be read from, and value 4 the one of value 2.
	ID3D12Fence *hold = nullptr;
	ASSERT_TRUE(SUCCEEDED(gpu.dev->CreateFence(0, D3D12_FENCE_FLAG_NONE, __uuidof(ID3D12Fence), (void **)&hold)));
	// The app queue waits on the GPU for hold to reach 1, which only the CPU signal below
	// provides.
	gpu.queue->Wait(hold, 1);
	// Four submissions while the queue is held.
	for (uint64_t v = 1; v <= 4; v++) {
		comp_xbridge_submit_atlas(xb, v, 1, nullptr, 110, 80);
	}
	// Frames 1 and 2 are recorded: 2 * 4 * 110 * 80 = 70400 bytes. Frames 3 and 4 find their slots
	// still busy and are skipped without counting as attempts.
	EXPECT_EQ(comp_xbridge_take_copied_bytes(xb), 2ull * 4 * 110 * 80) << "two frames recorded, two skipped";
	EXPECT_EQ(xb_fixture_attempts(xb), 2u) << "skipped frames are no attempts";
	EXPECT_EQ(comp_xbridge_pick_slot(xb, 1), -1) << "nothing has crossed yet";
	// The CPU signal releases the queue, and the held copies run.
	hold->Signal(1);
	// Once released, the newest submission crosses and is woven.
	int slot = -1;
	// The condition is checked before each poll, so the loop runs at least once. It stops when the
	// pick and find_slot_for_seq agree on a slot, or after about 5000 polls.
	for (int i = 0; i < 5000 && (slot < 0 || slot != comp_xbridge_find_slot_for_seq(xb, 1)); i++, Sleep(1)) {
		slot = comp_xbridge_pick_slot(xb, 1);
	}
	uint64_t gen = 0;
	uint32_t w = 0, h = 0;
	ASSERT_TRUE(comp_xbridge_get_egress_slot(xb, slot, &gen, &w, &h));
	// The generation is the bind's 1. The size is the 110x80 box, not the 256x256 ring it sits in.
	EXPECT_EQ(gen, 1u);
	EXPECT_EQ(w, 110u);
	EXPECT_EQ(h, 80u);
	comp_xbridge_destroy(&xb);
	EXPECT_EQ(log.count_containing("2 frames bridged;"), 1u);
	// The summary reports the two busy skips, plus the two ring rebuilds with their single churn
	// entry.
	EXPECT_EQ(log.count_containing("alloc-busy skips 2); egress rebuilds 2 (resize-churn entries 1, settles 0)"), 1u);
	// hold is released only after destroy, by which time the queue had long been released by the
	// signal.
	hold->Release();
	atlas->Release();
}

} // namespace
