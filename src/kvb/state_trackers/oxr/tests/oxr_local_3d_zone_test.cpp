// The local-3D-zone and display-zone entry points on the test system: a
// session whose compositor path is one of the tables below, each recording
// the mask operations it receives, so every case shows what reached the
// compositor and what the application got back.
#include "fake_subsystems.h"
#include "oxr_api_funcs.h"
#include "oxr_comp_path.h"
#include "oxr_objects.h"
#include "oxr_session.h"
#include "oxr_zone_mask.h"
#include "test_system.h"

#include "kvb_compositor_direct.h"
#include "kvb_results.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// Defines the runtime's instance creation for this test binary, so every instance the fixture
// creates is built by test_system from a default config; the create info is ignored.
extern "C" kvb_result
kvb_instance_create(const kvb_instance_info *, kvb_instance **out_xinst)
{
	return test_system::instance_create(test_system::system_config{}, out_xinst);
}

namespace {

// What the recording tables saw and what they answer.
struct zone_journal
{
	// Each operation appends its text and a semicolon, in call order; tests compare the whole
	// string, e.g. "create 10x10;".
	std::string calls;
	// Returned by the whole-window, rects, acquire and submit entries; tests change it to check
	// how failures are mapped.
	kvb_result answer = KVB_SUCCESS;
	// When not KVB_SUCCESS, rec_create records the call and fails before taking a slot.
	kvb_result create_answer = KVB_SUCCESS;
	// Index of the next free slot in masks, which equals the number of masks created so far.
	int objects = 0;
	// The slots' addresses serve as the compositor's mask objects, so a mask's index is its slot
	// number.
	int masks[64] = {};
} g_zone;

void
note(const char *fmt, ...)
{
	// vsnprintf cuts text longer than 159 characters; every message here is shorter.
	char text[160];
	va_list args;
	va_start(args, fmt);
	vsnprintf(text, sizeof(text), fmt, args);
	va_end(args);
	g_zone.calls += text;
	g_zone.calls += ";";
}

// Records the size before deciding, which is why failing creation rows still expect "create
// 10x10;".
kvb_result
rec_create(kvb_compositor_native *, uint32_t w, uint32_t h, void **out_mask)
{
	note("create %ux%u", w, h);
	if (g_zone.create_answer != KVB_SUCCESS) {
		return g_zone.create_answer;
	}
	*out_mask = &g_zone.masks[g_zone.objects++];
	return KVB_SUCCESS;
}

int
mask_index(void *mask)
{
	// Pointer difference back to the slot number, e.g. &masks[1] gives 1; null gives -1.
	return mask == nullptr ? -1 : (int)((int *)mask - g_zone.masks);
}

void
rec_destroy(kvb_compositor_native *, void *mask)
{
	note("destroy %d", mask_index(mask));
}

kvb_result
rec_whole(kvb_compositor_native *, void *mask, bool is_3d)
{
	// Prints "3d" only when is_3d is true, which is how the tests see that only XR_TRUE selects
	// 3D.
	note("whole %d %s", mask_index(mask), is_3d ? "3d" : "2d");
	return g_zone.answer;
}

// Appends " x,y,w,h" per rectangle, e.g. two rects on mask 0 give "rects 0 1,2,30,40 -5,6,7,8;".
kvb_result
rec_rects(kvb_compositor_native *, void *mask, uint32_t count, const kvb_rect *rects)
{
	std::string text;
	for (uint32_t i = 0; i < count; i++) {
		char r[64];
		snprintf(r, sizeof(r), " %d,%d,%d,%d", rects[i].x, rects[i].y, rects[i].w, rects[i].h);
		text += r;
	}
	note("rects %d%s", mask_index(mask), text.c_str());
	return g_zone.answer;
}

kvb_result
rec_acquire_d3d(kvb_compositor_native *, void *mask, kvb_zone_render_target *out)
{
	note("acquire %d", mask_index(mask));
	*out = kvb_zone_render_target{0x1234, 0, 640, 480, false};
	return g_zone.answer;
}

kvb_result
rec_acquire_vk(kvb_compositor_native *, void *mask, kvb_zone_render_target *out)
{
	note("acquire %d", mask_index(mask));
	*out = kvb_zone_render_target{0xabc, 0xdef, 320, 200, true};
	return g_zone.answer;
}

kvb_result
rec_submit(kvb_compositor_native *, void *mask)
{
	note("submit %d", mask_index(mask));
	return g_zone.answer;
}

// Only the d3d11 table installs this, so only d3d11 reports an 8 by 4 zone grid.
bool
rec_caps(kvb_compositor_native *, uint32_t *a, uint32_t *b)
{
	*a = 8;
	*b = 4;
	return true;
}

// Every table gets the recording operations. tier3 decides whether an acquire function exists at
// all and tier3_vk picks which one; type and type_name name the render-target binding the path
// accepts.
kvb_compositor_direct
zone_table(const char *name, bool tier3_vk, bool tier3, uint32_t type, const char *type_name)
{
	kvb_compositor_direct d = {};
	d.name = name;
	d.native = true;
	d.zone_mask_create = rec_create;
	d.zone_mask_destroy = rec_destroy;
	d.zone_mask_set_whole_window = rec_whole;
	d.zone_mask_set_rects = rec_rects;
	// Without tier 3, acquire is null, which the application sees as XR_ERROR_FEATURE_UNSUPPORTED.
	d.zone_mask_acquire_render_target = tier3 ? (tier3_vk ? rec_acquire_vk : rec_acquire_d3d) : nullptr;
	d.zone_mask_submit = rec_submit;
	d.zone_render_target_type = type;
	d.zone_render_target_type_name = type_name;
	return d;
}

kvb_compositor_direct
d3d11_table()
{
	kvb_compositor_direct d =
	    zone_table("d3d11", false, true, 1004999162, "XR_TYPE_LOCAL_3D_ZONE_RENDER_TARGET_D3D11_HVN");
	d.get_zone_capabilities = rec_caps;
	return d;
}

const kvb_compositor_direct g_d3d11 = d3d11_table();
const kvb_compositor_direct g_d3d12 =
    zone_table("d3d12", false, true, 1004999163, "XR_TYPE_LOCAL_3D_ZONE_RENDER_TARGET_D3D12_HVN");
const kvb_compositor_direct g_vk =
    zone_table("vk", true, true, 1004999164, "XR_TYPE_LOCAL_3D_ZONE_RENDER_TARGET_VULKAN_HVN");
// gl has masks but no render-target type or acquire.
const kvb_compositor_direct g_gl = zone_table("gl", false, false, 0, nullptr);
// A compositor path without zone masks (the multi compositor's, say).
const kvb_compositor_direct g_plain = {"plain", false};

// One instance and one session of the test system on the given path.
struct fixture
{
	XrInstance instance = XR_NULL_HANDLE;
	oxr_session *sess = nullptr;

	// Builds an instance through the public entry, allocates a D3D11 session and gives it a
	// runtime session, then sets the given path. On an early return the test is marked failed and
	// the remaining steps are skipped.
	explicit fixture(const kvb_compositor_direct *path, bool with_compositor = true)
	{
		// Resets the journal, so settings made before constructing a fixture are lost; tests set
		// g_zone fields afterwards.
		g_zone = zone_journal{};
		XrInstanceCreateInfo info = {XR_TYPE_INSTANCE_CREATE_INFO};
		strcpy(info.applicationInfo.applicationName, "zone test");
		info.applicationInfo.apiVersion = XR_MAKE_VERSION(1, 0, 0);
		if (oxr_xrCreateInstance(&info, &instance) != XR_SUCCESS) {
			ADD_FAILURE() << "instance creation failed";
			return;
		}
		oxr_instance *inst = (oxr_instance *)oxr_handle_address((uint64_t)instance);
		oxr_logger log;
		oxr_logger_init(&log, "test");
		if (oxr_session_allocate(&log, &inst->system, OXR_SESSION_GFX_D3D11, &sess) != XR_SUCCESS) {
			ADD_FAILURE() << "session allocation failed";
			return;
		}
		kvb_session_info xsi = {};
		if (kvb_system_create_session(inst->system.xsys, &xsi, &sess->xs, &sess->xcn) != KVB_SUCCESS) {
			ADD_FAILURE() << "runtime session creation failed";
			return;
		}
		// xc points at the base of the native compositor the runtime session returned.
		sess->xc = &sess->xcn->base;
		oxr_session_list_add(inst, sess);
		// Kept so the destructor can put the compositor back when it is hidden below.
		kept_xcn = sess->xcn;
		if (!with_compositor) {
			// Hiding xcn gives a session without a native compositor, which zone creation treats
			// as unsupported.
			sess->xcn = nullptr;
		}
		// The tables above become this session's compositor path, so every mask call is recorded
		// in g_zone.
		sess->comp_path = path;
	}

	~fixture()
	{
		if (sess != nullptr) {
			// The compositor is restored before the session is destroyed, so masks still open are
			// handed back to it, as SessionDestructionTakesItsMasks checks.
			sess->xcn = kept_xcn;
			oxr_xrDestroySession(session());
		}
		// The instance goes last, after its session.
		if (instance != XR_NULL_HANDLE) {
			oxr_xrDestroyInstance(instance);
		}
	}

	XrSession session() const { return oxr_session_to_openxr(sess); }

	// A 100x50 mask, well inside the 16384 limit, for tests that only need a working handle.
	XrLocal3DZoneMaskHVN create(uint32_t w = 100, uint32_t h = 50)
	{
		XrLocal3DZoneMaskCreateInfoHVN ci = {XR_TYPE_LOCAL_3D_ZONE_MASK_CREATE_INFO_HVN, nullptr, w, h};
		XrLocal3DZoneMaskHVN mask = XR_NULL_HANDLE;
		EXPECT_EQ(oxr_xrCreateLocal3DZoneMaskHVN(session(), &ci, &mask), XR_SUCCESS);
		return mask;
	}

	kvb_compositor_native *kept_xcn = nullptr;
};

/*
 *
 * Creating masks.
 *
 */

TEST(ZoneMaskCreate, ChecksAndWhatReachesTheCompositor)
{
	struct row
	{
		const char *label;
		const kvb_compositor_direct *path;
		bool with_compositor;
		uint32_t type;
		uint32_t w, h;
		kvb_result create_answer;
		XrResult result;
		const char *calls;
	};
	// 16384 passes in both dimensions while 16385 fails before the compositor sees anything. A 0x0
	// gl mask is passed through. A path without mask functions or a hidden compositor refuses
	// without a call. The compositor's NOT_IMPLEMENTED becomes FEATURE_UNSUPPORTED and ALLOCATION
	// becomes RUNTIME_FAILURE, each after the create was recorded.
	const row rows[] = {
	    {"largest mask", &g_d3d11, true, XR_TYPE_LOCAL_3D_ZONE_MASK_CREATE_INFO_HVN, 16384, 16384, 0, XR_SUCCESS,
	     "create 16384x16384;"},
	    {"one too wide", &g_d3d11, true, XR_TYPE_LOCAL_3D_ZONE_MASK_CREATE_INFO_HVN, 16385, 10, 0,
	     XR_ERROR_VALIDATION_FAILURE, ""},
	    {"one too tall", &g_vk, true, XR_TYPE_LOCAL_3D_ZONE_MASK_CREATE_INFO_HVN, 10, 16385, 0,
	     XR_ERROR_VALIDATION_FAILURE, ""},
	    {"wrong type", &g_d3d12, true, XR_TYPE_SESSION_BEGIN_INFO, 10, 10, 0, XR_ERROR_VALIDATION_FAILURE, ""},
	    {"gl masks exist", &g_gl, true, XR_TYPE_LOCAL_3D_ZONE_MASK_CREATE_INFO_HVN, 0, 0, 0, XR_SUCCESS,
	     "create 0x0;"},
	    {"path without masks", &g_plain, true, XR_TYPE_LOCAL_3D_ZONE_MASK_CREATE_INFO_HVN, 10, 10, 0,
	     XR_ERROR_FEATURE_UNSUPPORTED, ""},
	    {"no native compositor", &g_d3d11, false, XR_TYPE_LOCAL_3D_ZONE_MASK_CREATE_INFO_HVN, 10, 10, 0,
	     XR_ERROR_FEATURE_UNSUPPORTED, ""},
	    {"compositor not ready for zones", &g_d3d12, true, XR_TYPE_LOCAL_3D_ZONE_MASK_CREATE_INFO_HVN, 10, 10,
	     KVB_ERROR_NOT_IMPLEMENTED, XR_ERROR_FEATURE_UNSUPPORTED, "create 10x10;"},
	    {"compositor fails", &g_vk, true, XR_TYPE_LOCAL_3D_ZONE_MASK_CREATE_INFO_HVN, 10, 10, KVB_ERROR_ALLOCATION,
	     XR_ERROR_RUNTIME_FAILURE, "create 10x10;"},
	};
	for (const row &r : rows) {
		fixture f(r.path, r.with_compositor);
		// Set after the fixture because its constructor resets g_zone.
		g_zone.create_answer = r.create_answer;
		XrLocal3DZoneMaskCreateInfoHVN ci = {(XrStructureType)r.type, nullptr, r.w, r.h};
		XrLocal3DZoneMaskHVN mask = XR_NULL_HANDLE;
		EXPECT_EQ(oxr_xrCreateLocal3DZoneMaskHVN(f.session(), &ci, &mask), r.result) << r.label;
		EXPECT_EQ(g_zone.calls, r.calls) << r.label;
		// A handle is written only on success.
		EXPECT_EQ(mask != XR_NULL_HANDLE, r.result == XR_SUCCESS) << r.label;
	}
}

TEST(ZoneMaskCreate, NullArgumentsAreRefused)
{
	fixture f(&g_d3d11);
	XrLocal3DZoneMaskCreateInfoHVN ci = {XR_TYPE_LOCAL_3D_ZONE_MASK_CREATE_INFO_HVN, nullptr, 10, 10};
	XrLocal3DZoneMaskHVN mask = XR_NULL_HANDLE;
	EXPECT_EQ(oxr_xrCreateLocal3DZoneMaskHVN(f.session(), nullptr, &mask), XR_ERROR_VALIDATION_FAILURE);
	EXPECT_EQ(oxr_xrCreateLocal3DZoneMaskHVN(f.session(), &ci, nullptr), XR_ERROR_VALIDATION_FAILURE);
	EXPECT_EQ(oxr_xrCreateLocal3DZoneMaskHVN(XR_NULL_HANDLE, &ci, &mask), XR_ERROR_HANDLE_INVALID);
	// All three refusals happen before the compositor is reached.
	EXPECT_EQ(g_zone.calls, "");
}

/*
 *
 * The three tiers on each kind of compositor.
 *
 */

TEST(ZoneMaskTiers, EachOperationReachesTheMaskItNames)
{
	fixture f(&g_d3d11);
	// The first mask takes slot 0 and the second slot 1, which is how the expected string tells
	// them apart.
	XrLocal3DZoneMaskHVN first = f.create();
	XrLocal3DZoneMaskHVN second = f.create();
	// Cleared so only the operations below are compared.
	g_zone.calls.clear();

	EXPECT_EQ(oxr_xrSetLocal3DZoneWholeWindowHVN(second, XR_TRUE), XR_SUCCESS);
	// Only XR_TRUE means 3D: any other value marks the window 2D.
	EXPECT_EQ(oxr_xrSetLocal3DZoneWholeWindowHVN(first, 2), XR_SUCCESS);
	EXPECT_EQ(oxr_xrSetLocal3DZoneWholeWindowHVN(first, XR_FALSE), XR_SUCCESS);
	const XrRect2Di rects[2] = {{{1, 2}, {30, 40}}, {{-5, 6}, {7, 8}}};
	EXPECT_EQ(oxr_xrSetLocal3DZoneFromRectsHVN(first, 2, rects), XR_SUCCESS);
	EXPECT_EQ(oxr_xrSubmitLocal3DZoneHVN(second), XR_SUCCESS);
	EXPECT_EQ(g_zone.calls, "whole 1 3d;whole 0 2d;whole 0 2d;rects 0 1,2,30,40 -5,6,7,8;submit 1;");

	// The frame-end path finds the compositor's object behind the handle.
	EXPECT_EQ(oxr_local_3d_zone_mask_native(second), &g_zone.masks[1]);
	EXPECT_EQ(oxr_local_3d_zone_mask_native(XR_NULL_HANDLE), nullptr);
}

TEST(ZoneMaskTiers, RectsAreChecked)
{
	fixture f(&g_vk);
	XrLocal3DZoneMaskHVN mask = f.create();
	g_zone.calls.clear();
	const XrRect2Di rect = {{0, 0}, {1, 1}};
	EXPECT_EQ(oxr_xrSetLocal3DZoneFromRectsHVN(mask, 1, nullptr), XR_ERROR_VALIDATION_FAILURE);
	EXPECT_EQ(oxr_xrSetLocal3DZoneFromRectsHVN(mask, 0, &rect), XR_ERROR_VALIDATION_FAILURE);
	// Both bad argument sets are refused without reaching the compositor.
	EXPECT_EQ(g_zone.calls, "");
}

TEST(ZoneMaskTiers, RenderTargetBindingPerCompositor)
{
	struct row
	{
		const char *label;
		const kvb_compositor_direct *path;
		uint32_t binding_type;
		XrResult result;
		const char *calls;
		uint64_t object, second;
		uint32_t w, h;
	};
	// The binding type must equal the path's zone_render_target_type; a mismatch is a validation
	// failure and gl, which has no acquire, is unsupported, all without a call.
	const row rows[] = {
	    {"d3d11", &g_d3d11, 1004999162, XR_SUCCESS, "acquire 0;", 0x1234, 0, 640, 480},
	    {"d3d12", &g_d3d12, 1004999163, XR_SUCCESS, "acquire 0;", 0x1234, 0, 640, 480},
	    {"vulkan", &g_vk, 1004999164, XR_SUCCESS, "acquire 0;", 0xabc, 0xdef, 320, 200},
	    {"d3d11 given the d3d12 binding", &g_d3d11, 1004999163, XR_ERROR_VALIDATION_FAILURE, "", 0, 0, 0, 0},
	    {"vulkan given the d3d11 binding", &g_vk, 1004999162, XR_ERROR_VALIDATION_FAILURE, "", 0, 0, 0, 0},
	    {"gl has no tier 3", &g_gl, 1004999162, XR_ERROR_FEATURE_UNSUPPORTED, "", 0, 0, 0, 0},
	};
	for (const row &r : rows) {
		fixture f(r.path);
		XrLocal3DZoneMaskHVN mask = f.create();
		g_zone.calls.clear();
		// Zeroed, so on failing rows the expected zeros show nothing was written.
		alignas(8) unsigned char binding[64];
		memset(binding, 0, sizeof(binding));
		auto *header = (XrLocal3DZoneRenderTargetBaseHeaderHVN *)binding;
		header->type = (XrStructureType)r.binding_type;
		EXPECT_EQ(oxr_xrAcquireLocal3DZoneRenderTargetHVN(mask, header), r.result) << r.label;
		EXPECT_EQ(g_zone.calls, r.calls) << r.label;
		// Read back in the layout matching the requested type; the Vulkan layout carries a second
		// object that the D3D layout lacks.
		if (r.binding_type == 1004999164) {
			auto *vk = (XrLocal3DZoneRenderTargetVulkanHVN *)binding;
			EXPECT_EQ(vk->image, r.object) << r.label;
			EXPECT_EQ(vk->imageView, r.second) << r.label;
			EXPECT_EQ(vk->width, r.w) << r.label;
			EXPECT_EQ(vk->height, r.h) << r.label;
		} else {
			auto *d3d = (XrLocal3DZoneRenderTargetD3DHVN *)binding;
			EXPECT_EQ((uint64_t)(uintptr_t)d3d->texture, r.object) << r.label;
			EXPECT_EQ(d3d->width, r.w) << r.label;
			EXPECT_EQ(d3d->height, r.h) << r.label;
		}
		EXPECT_EQ(oxr_xrAcquireLocal3DZoneRenderTargetHVN(mask, nullptr), XR_ERROR_VALIDATION_FAILURE) << r.label;
	}
}

// One rule maps the compositor's answers; the mask stays usable after a
// failure.
TEST(ZoneMaskTiers, CompositorAnswersMapTheSameWayEverywhere)
{
	struct row
	{
		kvb_result answer;
		XrResult result;
	};
	// The same mapping is expected from the whole-window, rects and submit entries.
	const row rows[] = {
	    {KVB_SUCCESS, XR_SUCCESS},
	    {KVB_ERROR_NOT_IMPLEMENTED, XR_ERROR_FEATURE_UNSUPPORTED},
	    {KVB_ERROR_ALLOCATION, XR_ERROR_RUNTIME_FAILURE},
	};
	for (const row &r : rows) {
		fixture f(&g_d3d12);
		XrLocal3DZoneMaskHVN mask = f.create();
		// Set after creation so the mask itself is created successfully.
		g_zone.answer = r.answer;
		const XrRect2Di rect = {{0, 0}, {1, 1}};
		EXPECT_EQ(oxr_xrSetLocal3DZoneWholeWindowHVN(mask, XR_TRUE), r.result) << r.answer;
		EXPECT_EQ(oxr_xrSetLocal3DZoneFromRectsHVN(mask, 1, &rect), r.result) << r.answer;
		EXPECT_EQ(oxr_xrSubmitLocal3DZoneHVN(mask), r.result) << r.answer;
		// A success after the failures shows a failed call leaves the mask usable.
		g_zone.answer = KVB_SUCCESS;
		EXPECT_EQ(oxr_xrSubmitLocal3DZoneHVN(mask), XR_SUCCESS) << r.answer;
	}
}

/*
 *
 * Lifetime.
 *
 */

TEST(ZoneMaskLifetime, DestroyFreesTheCompositorsMaskOnce)
{
	fixture f(&g_d3d11);
	XrLocal3DZoneMaskHVN mask = f.create();
	g_zone.calls.clear();
	EXPECT_EQ(oxr_xrDestroyLocal3DZoneMaskHVN(mask), XR_SUCCESS);
	EXPECT_EQ(g_zone.calls, "destroy 0;");
	// The second destroy and the submit are refused, and the journal still holds only one destroy.
	EXPECT_EQ(oxr_xrDestroyLocal3DZoneMaskHVN(mask), XR_ERROR_HANDLE_INVALID);
	EXPECT_EQ(oxr_xrSubmitLocal3DZoneHVN(mask), XR_ERROR_HANDLE_INVALID);
	EXPECT_EQ(oxr_local_3d_zone_mask_native(mask), nullptr);
	EXPECT_EQ(g_zone.calls, "destroy 0;");
}

TEST(ZoneMaskLifetime, SessionDestructionTakesItsMasks)
{
	std::string calls;
	{
		// The fixture's destructor runs at the end of this block, destroying the session while its
		// masks are open.
		fixture f(&g_vk);
		f.create();
		f.create();
		g_zone.calls.clear();
	}
	// Both masks were handed back to the compositor while it still existed.
	EXPECT_NE(g_zone.calls.find("destroy 0;"), std::string::npos) << g_zone.calls;
	EXPECT_NE(g_zone.calls.find("destroy 1;"), std::string::npos) << g_zone.calls;
}

/*
 *
 * Capabilities and sizes.
 *
 */

TEST(ZoneCapabilities, PerCompositor)
{
	struct row
	{
		const char *label;
		const kvb_compositor_direct *path;
		bool with_compositor;
		XrBool32 supported;
		uint32_t columns, rows, max;
		XrBool32 display_supported;
		uint32_t max_zones;
	};
	// Native paths with a compositor report support and a 16384 limit matching the creation check,
	// with a grid only where get_zone_capabilities exists; a path without masks or a hidden
	// compositor still succeeds but reports unsupported and zeros.
	const row rows[] = {
	    {"d3d11 with its zone grid", &g_d3d11, true, XR_TRUE, 8, 4, 16384, XR_TRUE, 32},
	    {"vulkan", &g_vk, true, XR_TRUE, 0, 0, 16384, XR_TRUE, 32},
	    {"gl", &g_gl, true, XR_TRUE, 0, 0, 16384, XR_TRUE, 32},
	    {"path without masks", &g_plain, true, XR_FALSE, 0, 0, 0, XR_FALSE, 0},
	    {"native path without a compositor", &g_d3d12, false, XR_FALSE, 0, 0, 0, XR_FALSE, 0},
	};
	for (const row &r : rows) {
		fixture f(r.path, r.with_compositor);
		XrLocal3DZoneCapabilitiesHVN caps;
		// Filled with 0xff so every checked field must have been written by the call.
		memset(&caps, 0xff, sizeof(caps));
		caps.type = XR_TYPE_LOCAL_3D_ZONE_CAPABILITIES_HVN;
		caps.next = nullptr;
		EXPECT_EQ(oxr_xrGetLocal3DZoneCapabilitiesHVN(f.session(), &caps), XR_SUCCESS) << r.label;
		EXPECT_EQ(caps.supported, r.supported) << r.label;
		EXPECT_EQ(caps.zoneGridColumns, r.columns) << r.label;
		EXPECT_EQ(caps.zoneGridRows, r.rows) << r.label;
		EXPECT_EQ(caps.maxMaskWidth, r.max) << r.label;
		EXPECT_EQ(caps.maxMaskHeight, r.max) << r.label;

		XrDisplayZoneCapabilitiesHVN dz = {XR_TYPE_DISPLAY_ZONE_CAPABILITIES_HVN};
		// Starts at 99 so a reported 0 proves the field was written.
		dz.maxZoneCount = 99;
		EXPECT_EQ(oxr_xrGetDisplayZoneCapabilitiesHVN(f.session(), &dz), XR_SUCCESS) << r.label;
		EXPECT_EQ(dz.supported, r.display_supported) << r.label;
		EXPECT_EQ(dz.maxZoneCount, r.max_zones) << r.label;

		// The right struct with the wrong type tag is refused, as is a null pointer.
		caps.type = XR_TYPE_DISPLAY_ZONE_CAPABILITIES_HVN;
		EXPECT_EQ(oxr_xrGetLocal3DZoneCapabilitiesHVN(f.session(), &caps), XR_ERROR_VALIDATION_FAILURE) << r.label;
		EXPECT_EQ(oxr_xrGetLocal3DZoneCapabilitiesHVN(f.session(), nullptr), XR_ERROR_VALIDATION_FAILURE) << r.label;
	}
}

TEST(ZoneSizes, RecommendedViewSizeIsTheZonesOwn)
{
	struct row
	{
		int32_t w, h;
		XrResult result;
	};
	// The recommended size is the zone's own extent; a zero or negative width or height is
	// refused.
	const row rows[] = {
	    {800, 600, XR_SUCCESS},
	    {1, 1, XR_SUCCESS},
	    {0, 600, XR_ERROR_VALIDATION_FAILURE},
	    {800, -1, XR_ERROR_VALIDATION_FAILURE},
	};
	fixture f(&g_d3d11);
	for (const row &r : rows) {
		const XrRect2Di zone = {{10, 20}, {r.w, r.h}};
		// Set to -7 so a successful call is seen overwriting both fields.
		XrExtent2Di out = {-7, -7};
		EXPECT_EQ(oxr_xrGetDisplayZoneRecommendedViewSizeHVN(f.session(), &zone, &out), r.result) << r.w;
		if (r.result == XR_SUCCESS) {
			EXPECT_EQ(out.width, r.w);
			EXPECT_EQ(out.height, r.h);
		}
	}
	const XrRect2Di zone = {{0, 0}, {1, 1}};
	XrExtent2Di out = {};
	EXPECT_EQ(oxr_xrGetDisplayZoneRecommendedViewSizeHVN(f.session(), nullptr, &out), XR_ERROR_VALIDATION_FAILURE);
	EXPECT_EQ(oxr_xrGetDisplayZoneRecommendedViewSizeHVN(f.session(), &zone, nullptr), XR_ERROR_VALIDATION_FAILURE);
}

// Without a window the tile size is {0, 0} and still a success.
TEST(ZoneSizes, TileSizeBeforeTheWindowExists)
{
	// A path without masks still answers the tile-size query.
	fixture f(&g_plain);
	XrExtent2Di out = {-1, -1};
	EXPECT_EQ(oxr_xrGetWorkspaceTileSizeHVN(f.session(), &out), XR_SUCCESS);
	EXPECT_EQ(out.width, 0);
	EXPECT_EQ(out.height, 0);
	EXPECT_EQ(oxr_xrGetWorkspaceTileSizeHVN(f.session(), nullptr), XR_ERROR_VALIDATION_FAILURE);
}

} // namespace
