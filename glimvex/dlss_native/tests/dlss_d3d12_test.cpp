// The DLSS module against a real D3D12 device (vkd3d under Wine): binding
// the device, the frame record's checks, what evaluate hands Streamline, the
// present hooks, the swapchain table and close while an evaluate runs.
#include "d3d_helpers.hpp"
#include "dlss_test_runtime.h"

#include <gtest/gtest.h>

#include <d3d12.h>
#include <dxgi1_4.h>

#include <cmath>
#include <functional>
#include <thread>

using namespace dlss_test;

namespace {

// Render extent is half the output on each axis (64x32 into 128x64); every frame texture below is
// made at one of these two sizes, so the default record passes the extent checks.
constexpr uint32_t k_render_w = 64, k_render_h = 32, k_out_w = 128, k_out_h = 64;
// The state the record declares for each read-only input; when a declared state differs from the
// expected one, evaluate answers "DLSS resource state mismatch".
constexpr uint32_t k_srv = D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE;
// Only the output is declared in this state, as it is the one resource written.
constexpr uint32_t k_uav = D3D12_RESOURCE_STATE_UNORDERED_ACCESS;

using hvn::d3d::com_ref;

// Makes a single-mip, single-sample 2D texture in a default heap, starting in the common state;
// uav adds unordered-access usage and array sets the slice count. A failed creation records a test
// failure and returns an empty reference rather than stopping, so d3d12_frame::ok() is what
// catches it later.
com_ref<ID3D12Resource>
texture(ID3D12Device *device, DXGI_FORMAT format, uint32_t w, uint32_t h, bool uav = false, uint16_t array = 1)
{
	D3D12_HEAP_PROPERTIES heap = {};
	heap.Type = D3D12_HEAP_TYPE_DEFAULT;
	D3D12_RESOURCE_DESC d = {};
	d.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
	d.Width = w;
	d.Height = h;
	d.DepthOrArraySize = array;
	d.MipLevels = 1;
	d.Format = format;
	d.SampleDesc.Count = 1;
	d.Layout = D3D12_TEXTURE_LAYOUT_UNKNOWN;
	d.Flags = uav ? D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS : D3D12_RESOURCE_FLAG_NONE;
	com_ref<ID3D12Resource> r;
	// The optimized clear value is null, as it must be for textures without render-target or
	// depth-stencil flags.
	HRESULT hr = device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &d, D3D12_RESOURCE_STATE_COMMON,
	                                             nullptr, __uuidof(ID3D12Resource), reinterpret_cast<void **>(r.put()));
	EXPECT_TRUE(SUCCEEDED(hr)) << "texture " << format << " " << w << "x" << h;
	return r;
}

// A D3D12 device, a command list and a valid set of frame resources.
struct d3d12_frame
{
	// Owning references; device and list below are raw copies of these for the C calls and stay
	// valid only while this object lives.
	com_ref<ID3D12Device> device_ref;
	com_ref<ID3D12CommandAllocator> allocator;
	com_ref<ID3D12GraphicsCommandList> list_ref;
	ID3D12Device *device = nullptr;
	ID3D12GraphicsCommandList *list = nullptr;
	// The six resources a valid frame uses; output is the only one of them with UAV usage.
	com_ref<ID3D12Resource> colour, depth, motion, output, exposure, mask;
	// Variants that each break one evaluate check: an output without UAV usage, colour in a
	// single-channel float format, an output only render-sized, and a two-slice colour array.
	com_ref<ID3D12Resource> output_no_uav, colour_r32, output_small, colour_array;

	d3d12_frame()
	{
		// A null adapter asks for the default one; on failure every other member stays empty, ok()
		// returns false and SetUp stops the test.
		if (FAILED(D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_11_0, __uuidof(ID3D12Device),
		                             reinterpret_cast<void **>(device_ref.put())))) {
			ADD_FAILURE() << "no D3D12 device";
			return;
		}
		device = device_ref.get();
		// These two return codes are not checked here; a failure leaves list null, which ok()
		// reports.
		device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, __uuidof(ID3D12CommandAllocator),
		                               reinterpret_cast<void **>(allocator.put()));
		device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, allocator.get(), nullptr,
		                          __uuidof(ID3D12GraphicsCommandList), reinterpret_cast<void **>(list_ref.put()));
		list = list_ref.get();
		colour = texture(device, DXGI_FORMAT_R8G8B8A8_UNORM, k_render_w, k_render_h);
		depth = texture(device, DXGI_FORMAT_R32_FLOAT, k_render_w, k_render_h);
		motion = texture(device, DXGI_FORMAT_R32G32_FLOAT, k_render_w, k_render_h);
		output = texture(device, DXGI_FORMAT_R8G8B8A8_UNORM, k_out_w, k_out_h, true);
		exposure = texture(device, DXGI_FORMAT_R32_FLOAT, 1, 1);
		mask = texture(device, DXGI_FORMAT_R8_UNORM, k_render_w, k_render_h);
		output_no_uav = texture(device, DXGI_FORMAT_R8G8B8A8_UNORM, k_out_w, k_out_h, false);
		colour_r32 = texture(device, DXGI_FORMAT_R32_FLOAT, k_render_w, k_render_h);
		output_small = texture(device, DXGI_FORMAT_R8G8B8A8_UNORM, k_render_w, k_render_h, true);
		colour_array = texture(device, DXGI_FORMAT_R8G8B8A8_UNORM, k_render_w, k_render_h, false, 2);
	}
	// The variant textures are left out; a variant that failed to be created has already recorded
	// its own failure in texture().
	bool ok() const { return device && list && colour && depth && motion && output && exposure && mask; }

	// Builds a frame that passes every evaluate check, so each FrameRecordChecks row can change
	// one field and expect exactly one refusal; viewport sets the DLSS viewport id.
	glimvex_dlss_frame_v1
	record(uint32_t viewport = 1) const
	{
		glimvex_dlss_frame_v1 f = {};
		// The size field tells the module which layout the caller filled; evaluate_v1 refuses any
		// other size, for example 439 or 464.
		f.size = GLIMVEX_DLSS_FRAME_V1_SIZE;
		f.viewport_id = viewport;
		f.frame_index = 42;
		f.render_width = k_render_w;
		f.render_height = k_render_h;
		f.output_width = k_out_w;
		f.output_height = k_out_h;
		f.reset_history = 1;
		f.command_list = list;
		f.colour = colour.get();
		f.depth = depth.get();
		f.motion_vectors = motion.get();
		f.output = output.get();
		f.exposure = exposure.get();
		// Index order is colour, depth, motion vectors, output, exposure, the same order the tags
		// are read back in StreamlineReadsEveryRecordFieldByField.
		f.states[0] = f.states[1] = f.states[2] = f.states[4] = k_srv;
		f.states[3] = k_uav;
		// Steps 0, 5, 10 and 15 are the diagonal of a 4x4 matrix, so all four matrices start as
		// identity.
		for (int i = 0; i < 16; i += 5) {
			f.view_to_clip[i] = f.clip_to_view[i] = f.clip_to_prev_clip[i] = f.prev_clip_to_clip[i] = 1.0f;
		}
		// These two entries make view_to_clip and prev_clip_to_clip differ from identity and from
		// each other.
		f.view_to_clip[0] = 2.0f;
		f.prev_clip_to_clip[0] = 3.0f;
		f.camera_up[1] = f.camera_right[0] = f.camera_forward[2] = 1.0f;
		// Near above zero, far finite and above near, field of view in (0, pi] and a finite
		// positive aspect: the camera ranges the checks enforce.
		f.near_plane = 0.1f;
		f.far_plane = 100.0f;
		f.vertical_fov = 1.0f;
		f.aspect_ratio = 2.0f;
		// These exact values come back as "0.25,-0.25" in the field-by-field test, so they must
		// stay exact in binary.
		f.jitter_offset[0] = 0.25f;
		f.jitter_offset[1] = -0.25f;
		return f;
	}

	// Wraps the v1 record and adds the mask; evaluate_v2 checks both the outer size and the inner
	// one, so the inner record keeps the v1 size.
	glimvex_dlss_frame_v2
	record_v2(uint32_t viewport = 1) const
	{
		glimvex_dlss_frame_v2 f = {};
		f.size = GLIMVEX_DLSS_FRAME_V2_SIZE;
		f.frame = record(viewport);
		f.mask = mask.get();
		// The mask is read-only like the other inputs; declaring it in the UAV state trips the
		// mask-state row.
		f.mask_state = k_srv;
		return f;
	}
};

// An adapter LUID as the stand-in writes it: its 8 bytes in hex.
std::string
luid_text(ID3D12Device *device)
{
	// Reads the LUID's bytes in memory order, LowPart first on a little-endian machine, so the
	// text matches a byte-wise dump rather than a printed 64-bit number.
	const LUID luid = device->GetAdapterLuid();
	// Sixteen hex digits plus the terminator; each snprintf writes two digits and a NUL that the
	// next call overwrites, leaving the final NUL at index 16.
	char hex[17];
	const uint8_t *b = reinterpret_cast<const uint8_t *>(&luid);
	for (int i = 0; i < 8; i++) {
		snprintf(hex + 2 * i, 3, "%02x", b[i]);
	}
	return hex;
}

// A pointer as the stand-in writes it.
std::string
pointer_text(const void *p)
{
	char b[32];
	// Goes through unsigned long long so the argument matches %llx whatever the pointer width.
	snprintf(b, sizeof(b), "0x%llx", (unsigned long long)(uintptr_t)p);
	return b;
}

// Each test gets a fresh runtime and device; SetUp stops the test before its body if either could
// not be made.
struct DlssDevice : ::testing::Test
{
	open_runtime rt;
	d3d12_frame gpu;

	void
	SetUp() override
	{
		ASSERT_TRUE(rt.ok);
		ASSERT_TRUE(gpu.ok());
	}
	void
	bind()
	{
		// err_buf holds the text buffer and its length, which the C calls fill with their message.
		err_buf e;
		// An ASSERT inside a helper returns only from bind, so the calling test keeps running
		// after a failed bind, with the failure recorded.
		ASSERT_EQ(glimvex_dlss_bind_device_v1(rt.handle, gpu.device, e.text, e.len), 0) << e.str();
	}
};

// --- bind -------------------------------------------------------------------

TEST_F(DlssDevice, BindNamesTheAdapterAndKeepsOneDevice)
{
	err_buf e;
	// A null device is refused with code 1 before anything reaches Streamline.
	EXPECT_EQ(glimvex_dlss_bind_device_v1(rt.handle, nullptr, e.text, e.len), 1);
	EXPECT_EQ(e.str(), "Null DLSS device");

	// The comma expression calls AddRef, then Release, and keeps Release's result, the current
	// count, leaving the count as it was.
	const ULONG refs_before = (gpu.device->AddRef(), gpu.device->Release());
	bind();
	bind(); // the same device again: nothing else happens
	// A second bind with the same device reuses the binding, so Streamline sees one device set and
	// one support query.
	EXPECT_EQ(rt.sl->calls("slSetD3DDevice").size(), 1u) << rt.sl->journal();
	EXPECT_EQ(rt.sl->calls("slIsFeatureSupported"), std::vector<std::string>{"slIsFeatureSupported feature=0"});
	// The adapter info handed to Streamline names the device's adapter, compared byte for byte.
	EXPECT_EQ(rt.sl->field("AdapterInfo.deviceLUID"), luid_text(gpu.device));
	// The module holds one reference on the device.
	EXPECT_EQ((gpu.device->AddRef(), gpu.device->Release()), refs_before + 1);

	// Another device while one is bound.
	struct fake_device
	{
		// With a null vtable any method call on this object would crash, so the refusal must come
		// from comparing the pointer with the bound device.
		void *vtbl;
	} other = {nullptr};
	EXPECT_EQ(glimvex_dlss_bind_device_v1(rt.handle, reinterpret_cast<ID3D12Device *>(&other), e.text, e.len), 1);
	EXPECT_EQ(e.str(), "DLSS device change requires shutdown");
}

// Each row makes one Streamline call return a code and checks that the message names the step and
// the code's name, e.g. 7 gives Result::eErrorAdapterNotSupported.
TEST_F(DlssDevice, BindReportsStreamlineRefusals)
{
	struct row
	{
		const char *call;
		int32_t code;
		const char *text;
	} rows[] = {
	    {"slIsFeatureSupported", 7, "DLSS adapter support: Result::eErrorAdapterNotSupported"},
	    {"slSetD3DDevice", 11, "Bind DLSS device: Result::eErrorD3DAPI"},
	};
	for (const row &r : rows) {
		// reset clears earlier scripted results and the recorded calls, so only this row's failure
		// applies.
		rt.sl->reset();
		rt.sl->set_result(r.call, r.code);
		err_buf e;
		EXPECT_EQ(glimvex_dlss_bind_device_v1(rt.handle, gpu.device, e.text, e.len), 1) << r.call;
		EXPECT_EQ(e.str(), r.text);
	}
	rt.sl->reset();
	// Nothing was kept: a later bind goes through.
	bind();
}

// --- configure --------------------------------------------------------------

TEST_F(DlssDevice, ConfigureArgumentsOutsideTheirRangesAreRefused)
{
	// Bound first, since configure reaches Streamline.
	bind();
	// The rows mark the edges: width and height from 1 to 16384 pass while 0 and 16385 fail, mode
	// must be 1 to 4, model 0 or 1, and both out pointers are required.
	struct row
	{
		const char *label;
		uint32_t mode, model, width, height;
		bool null_out;
		bool ok;
	} rows[] = {
	    {"largest output", 1, 0, 16384, 16384, false, true},
	    {"smallest output", 3, 1, 1, 1, false, true},
	    {"width 16385", 1, 0, 16385, 1080, false, false},
	    {"height 16385", 1, 0, 1920, 16385, false, false},
	    {"width 0", 1, 0, 0, 1080, false, false},
	    {"height 0", 1, 0, 1920, 0, false, false},
	    {"mode 0", 0, 0, 1920, 1080, false, false},
	    {"mode 5", 5, 0, 1920, 1080, false, false},
	    {"model 2", 1, 2, 1920, 1080, false, false},
	    {"no out pointers", 1, 0, 1920, 1080, true, false},
	};
	for (const row &r : rows) {
		uint32_t w = 0, h = 0;
		err_buf e;
		// Viewport 1 each time; a refused row never reaches Streamline.
		const int32_t rc = glimvex_dlss_configure_v2(rt.handle, 1, r.mode, r.model, r.width, r.height,
		                                             r.null_out ? nullptr : &w, r.null_out ? nullptr : &h, e.text,
		                                             e.len);
		// 0 is success and 1 a refusal; every refusal here shares one message, and a success
		// leaves the text empty.
		EXPECT_EQ(rc, r.ok ? 0 : 1) << r.label << ": " << e.str();
		EXPECT_EQ(e.str(), r.ok ? "" : "Invalid DLSS configuration") << r.label;
	}
	// Only the two accepted rows reach slDLSSSetOptions, so every range check runs before the
	// options are sent.
	EXPECT_EQ(rt.sl->calls("slDLSSSetOptions").size(), 2u);
}

TEST_F(DlssDevice, ConfigureModesAndModelsBecomeTheSdkModesAndPresets)
{
	bind();
	// sdk_mode is the DLSSOptions.mode the module sends: mode 1 becomes 3, 2 stays 2, 3 becomes 1
	// and 4 becomes 6. Model 0 puts 11 in every preset; model 1 puts 13 in all but ultra
	// performance, which gets 12. For 1920x1080, mode 1 comes back as 1280x720 and mode 4 as the
	// full 1920x1080.
	struct row
	{
		uint32_t mode, model;
		const char *sdk_mode;
		const char *preset, *ultra_performance_preset;
		uint32_t render_w, render_h; // the stand-in's scale for the SDK mode
	} rows[] = {
	    {1, 0, "3", "11", "11", 1280, 720}, {2, 0, "2", "11", "11", 1114, 626}, {3, 0, "1", "11", "11", 960, 540},
	    {4, 0, "6", "11", "11", 1920, 1080}, {1, 1, "3", "13", "12", 1280, 720}, {4, 1, "6", "13", "12", 1920, 1080},
	};
	for (const row &r : rows) {
		rt.sl->reset();
		uint32_t w = 0, h = 0;
		err_buf e;
		// Viewport 7 comes back in ViewportHandle.value, so the id passes through unchanged.
		ASSERT_EQ(glimvex_dlss_configure_v2(rt.handle, 7, r.mode, r.model, 1920, 1080, &w, &h, e.text, e.len), 0)
		    << e.str();
		const std::string label = std::to_string(r.mode) + "/" + std::to_string(r.model);
		EXPECT_EQ(w, r.render_w) << label;
		EXPECT_EQ(h, r.render_h) << label;
		// Each configure sends the options exactly once.
		EXPECT_EQ(rt.sl->calls("slDLSSSetOptions").size(), 1u) << label;
		// The ultra-quality preset stays 0 in every row, whatever the mode or model.
		const std::pair<const char *, const char *> fields[] = {
		    {"DLSSOptions.mode", r.sdk_mode},
		    {"DLSSOptions.dlaaPreset", r.preset},
		    {"DLSSOptions.qualityPreset", r.preset},
		    {"DLSSOptions.balancedPreset", r.preset},
		    {"DLSSOptions.performancePreset", r.preset},
		    {"DLSSOptions.ultraPerformancePreset", r.ultra_performance_preset},
		    {"DLSSOptions.ultraQualityPreset", "0"},
		    {"ViewportHandle.value", "7"},
		};
		for (const auto &[field, value] : fields) {
			EXPECT_EQ(rt.sl->field(field), value) << label << " " << field;
		}
	}
	// configure_v1 is the standard model.
	rt.sl->reset();
	uint32_t w = 0, h = 0;
	err_buf e;
	// configure_v1 takes no model: viewport 2, mode 1, output 800x600.
	ASSERT_EQ(glimvex_dlss_configure_v1(rt.handle, 2, 1, 800, 600, &w, &h, e.text, e.len), 0) << e.str();
	// 11 in both fields shows that v1 chose model 0.
	EXPECT_EQ(rt.sl->field("DLSSOptions.qualityPreset"), "11");
	EXPECT_EQ(rt.sl->field("DLSSOptions.ultraPerformancePreset"), "11");
}

TEST_F(DlssDevice, ConfigureStreamlineFailuresNameTheStep)
{
	bind();
	// A scripted row makes the call return 25, Result::eErrorInvalidParameter, and the message
	// names the step; a hidden row removes the function, and the message names the function itself
	// with Result::eErrorMissingOrInvalidAPI.
	struct row
	{
		const char *script;   // result scripted, or nullptr
		const char *hide;     // feature function hidden, or nullptr
		const char *text;
	} rows[] = {
	    {"slDLSSGetOptimalSettings", nullptr, "DLSS dimensions: Result::eErrorInvalidParameter"},
	    {"slDLSSSetOptions", nullptr, "DLSS options: Result::eErrorInvalidParameter"},
	    {nullptr, "slDLSSGetOptimalSettings", "slDLSSGetOptimalSettings: Result::eErrorMissingOrInvalidAPI"},
	    {nullptr, "slDLSSSetOptions", "slDLSSSetOptions: Result::eErrorMissingOrInvalidAPI"},
	};
	for (const row &r : rows) {
		rt.sl->reset();
		if (r.script != nullptr) {
			rt.sl->set_result(r.script, 25);
		}
		if (r.hide != nullptr) {
			rt.sl->hide_feature_function(r.hide);
		}
		// Nonzero starting values; only the return code and the message are checked.
		uint32_t w = 11, h = 12;
		err_buf e;
		EXPECT_EQ(glimvex_dlss_configure_v2(rt.handle, 1, 1, 1, 1920, 1080, &w, &h, e.text, e.len), 1) << r.text;
		EXPECT_EQ(e.str(), r.text);
	}
	rt.sl->reset();
}

// --- finish frame -----------------------------------------------------------

TEST_F(DlssDevice, FinishFrameRunsBothPresentHooks)
{
	err_buf e;
	// Before any bind the frame end is refused and no hook runs.
	EXPECT_EQ(glimvex_dlss_finish_frame_v1(rt.handle, e.text, e.len), 1);
	EXPECT_EQ(e.str(), "Bind device before SDK frame-end");
	bind();
	// A successful finish calls each hook once, with no swapchain, sync interval 0 and flags 0.
	ASSERT_EQ(glimvex_dlss_finish_frame_v1(rt.handle, e.text, e.len), 0) << e.str();
	EXPECT_EQ(rt.sl->calls("slHookPresent"),
	          std::vector<std::string>{"slHookPresent swapchain=none sync=0 flags=0"});
	// Streamline's after-present hook takes the present flags alone.
	EXPECT_EQ(rt.sl->calls("slHookAfterPresent"), std::vector<std::string>{"slHookAfterPresent flags=0"});

	// Each row breaks one hook. A skip reported by the before-present hook is treated like an
	// error from it, and a missing hook gives the step with Result::eErrorMissingOrInvalidAPI.
	struct row
	{
		const char *label;
		std::function<void()> script;
		const char *text;
	} rows[] = {
	    {"skip", [&] { rt.sl->set_present_skip(true); }, "SDK common before-present failed"},
	    {"before fails", [&] { rt.sl->set_result("slHookPresent", (int32_t)E_FAIL); },
	     "SDK common before-present failed"},
	    {"after fails", [&] { rt.sl->set_result("slHookAfterPresent", (int32_t)E_FAIL); },
	     "SDK common after-present failed"},
	    {"before missing", [&] { rt.sl->hide_feature_function("slHookPresent"); },
	     "SDK common before-present hook: Result::eErrorMissingOrInvalidAPI"},
	    {"after missing", [&] { rt.sl->hide_feature_function("slHookAfterPresent"); },
	     "SDK common after-present hook: Result::eErrorMissingOrInvalidAPI"},
	};
	for (const row &r : rows) {
		// reset before each row, so no earlier script carries over.
		rt.sl->reset();
		r.script();
		EXPECT_EQ(glimvex_dlss_finish_frame_v1(rt.handle, e.text, e.len), 1) << r.label;
		EXPECT_EQ(e.str(), r.text) << r.label;
	}
	rt.sl->reset();
	// A positive HRESULT (a success code) is no failure.
	rt.sl->set_result("slHookAfterPresent", 1);
	EXPECT_EQ(glimvex_dlss_finish_frame_v1(rt.handle, e.text, e.len), 0) << e.str();
	rt.sl->reset();
}

// --- evaluate ---------------------------------------------------------------

TEST_F(DlssDevice, FrameRecordChecks)
{
	const float nan = std::nanf("");
	const float inf = INFINITY;
	// As a float this rounds to 3.14159274, the largest field of view accepted; the 3.1415930f of
	// a later row rounds to the next float up and is refused.
	const float pi = 3.14159265358979f;
	// Each row starts from the valid v2 record and changes one field; text "" means evaluate must
	// succeed, v2 sends the whole record to evaluate_v2, and otherwise only the inner record goes
	// to evaluate_v1. The rows show that evaluate_v2 also checks the inner size and that
	// reset_history may only be 0 or 1.
	struct row
	{
		const char *label;
		std::function<void(glimvex_dlss_frame_v2 &)> change;
		const char *text; // "" passes
		bool v2 = false;
	} rows[] = {
	    {"valid", [](auto &) {}, ""},
	    {"valid with mask", [](auto &) {}, "", true},
	    {"field of view of pi", [&](auto &f) { f.frame.vertical_fov = pi; }, ""},
	    {"v1 size 439", [](auto &f) { f.frame.size = 439; }, "DLSS frame ABI mismatch"},
	    {"v1 size 464", [](auto &f) { f.frame.size = 464; }, "DLSS frame ABI mismatch"},
	    {"v2 size 440", [](auto &f) { f.size = 440; }, "DLSS rejection frame ABI/resource mismatch", true},
	    {"v2 without mask", [](auto &f) { f.mask = nullptr; }, "DLSS rejection frame ABI/resource mismatch", true},
	    {"v2 inner size", [](auto &f) { f.frame.size = 464; }, "DLSS frame ABI mismatch", true},
	    {"no command list", [](auto &f) { f.frame.command_list = nullptr; }, "Invalid DLSS frame"},
	    {"render width 0", [](auto &f) { f.frame.render_width = 0; }, "Invalid DLSS frame"},
	    {"output height 0", [](auto &f) { f.frame.output_height = 0; }, "Invalid DLSS frame"},
	    {"reset 2", [](auto &f) { f.frame.reset_history = 2; }, "Invalid DLSS frame"},
	    {"NaN in a matrix", [&](auto &f) { f.frame.clip_to_prev_clip[7] = nan; }, "Nonfinite camera input"},
	    {"infinite jitter", [&](auto &f) { f.frame.jitter_offset[1] = inf; }, "Nonfinite camera input"},
	    {"NaN pinhole", [&](auto &f) { f.frame.pinhole_offset[0] = nan; }, "Nonfinite camera input"},
	    {"NaN forward", [&](auto &f) { f.frame.camera_forward[2] = nan; }, "Nonfinite camera input"},
	    {"near 0", [](auto &f) { f.frame.near_plane = 0.0f; }, "Invalid DLSS camera"},
	    {"far at near", [](auto &f) { f.frame.far_plane = f.frame.near_plane; }, "Invalid DLSS camera"},
	    {"far infinite", [&](auto &f) { f.frame.far_plane = inf; }, "Invalid DLSS camera"},
	    {"near NaN", [&](auto &f) { f.frame.near_plane = nan; }, "Invalid DLSS camera"},
	    {"field of view 0", [](auto &f) { f.frame.vertical_fov = 0.0f; }, "Invalid DLSS camera"},
	    {"field of view above pi", [](auto &f) { f.frame.vertical_fov = 3.1415930f; }, "Invalid DLSS camera"},
	    {"aspect 0", [](auto &f) { f.frame.aspect_ratio = 0.0f; }, "Invalid DLSS camera"},
	    {"aspect infinite", [&](auto &f) { f.frame.aspect_ratio = inf; }, "Invalid DLSS camera"},
	    {"no depth", [](auto &f) { f.frame.depth = nullptr; }, "Null DLSS resource"},
	    {"colour as output", [this](auto &f) { f.frame.output = gpu.colour.get(); }, "Aliased DLSS resources"},
	    {"depth as exposure", [this](auto &f) { f.frame.exposure = gpu.depth.get(); }, "Aliased DLSS resources"},
	    {"colour as mask", [this](auto &f) { f.mask = gpu.colour.get(); }, "Aliased DLSS resources", true},
	    {"colour format", [this](auto &f) { f.frame.colour = gpu.colour_r32.get(); },
	     "DLSS resource format/extent mismatch"},
	    {"colour array", [this](auto &f) { f.frame.colour = gpu.colour_array.get(); },
	     "DLSS resource format/extent mismatch"},
	    {"output at render size", [this](auto &f) { f.frame.output = gpu.output_small.get(); },
	     "DLSS resource format/extent mismatch"},
	    {"render size off", [](auto &f) { f.frame.render_width = k_render_w + 1; },
	     "DLSS resource format/extent mismatch"},
	    {"mask format", [this](auto &f) { f.mask = gpu.colour_r32.get(); }, "DLSS resource format/extent mismatch", true},
	    {"output without UAV", [this](auto &f) { f.frame.output = gpu.output_no_uav.get(); },
	     "DLSS output lacks UAV usage"},
	    {"output state", [](auto &f) { f.frame.states[3] = k_srv; }, "DLSS resource state mismatch"},
	    {"colour state", [](auto &f) { f.frame.states[0] = D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE; },
	     "DLSS resource state mismatch"},
	    {"mask state", [](auto &f) { f.mask_state = k_uav; }, "DLSS resource state mismatch", true},
	};
	for (const row &r : rows) {
		// Built fresh for each row, so no change leaks into the next.
		glimvex_dlss_frame_v2 f = gpu.record_v2();
		r.change(f);
		err_buf e;
		const int32_t rc = r.v2 ? glimvex_dlss_evaluate_v2(rt.handle, &f, e.text, e.len)
		                        : glimvex_dlss_evaluate_v1(rt.handle, &f.frame, e.text, e.len);
		// An empty expected text means code 0, anything else code 1.
		EXPECT_EQ(rc, r.text[0] == '\0' ? 0 : 1) << r.label << ": " << e.str();
		EXPECT_EQ(e.str(), r.text) << r.label;
	}
}

TEST_F(DlssDevice, AResourceOfAnotherDeviceIsRefused)
{
	// A second device on the same adapter is the same object in D3D12, so
	// the other device is WARP's; a test platform without one cannot tell.
	com_ref<IDXGIFactory4> factory;
	com_ref<IDXGIAdapter> warp;
	com_ref<ID3D12Device> other;
	// WARP is a software adapter separate from the hardware one, so a device made on it is a
	// separate object.
	if (SUCCEEDED(CreateDXGIFactory1(__uuidof(IDXGIFactory4), reinterpret_cast<void **>(factory.put()))) &&
	    SUCCEEDED(factory->EnumWarpAdapter(__uuidof(IDXGIAdapter), reinterpret_cast<void **>(warp.put())))) {
		D3D12CreateDevice(warp.get(), D3D_FEATURE_LEVEL_11_0, __uuidof(ID3D12Device),
		                  reinterpret_cast<void **>(other.put()));
	}
	if (!other || other.get() == gpu.device) {
		GTEST_SKIP() << "no second D3D12 device on this platform (Wine offers no WARP adapter)";
	}
	// A 1x1 R32 float texture like the exposure, so only its owning device differs.
	com_ref<ID3D12Resource> foreign = texture(other.get(), DXGI_FORMAT_R32_FLOAT, 1, 1);
	glimvex_dlss_frame_v1 f = gpu.record();
	f.exposure = foreign.get();
	err_buf e;
	// Evaluate compares each resource's device with the bound one.
	EXPECT_EQ(glimvex_dlss_evaluate_v1(rt.handle, &f, e.text, e.len), 1);
	EXPECT_EQ(e.str(), "DLSS resource device mismatch");
}

// Floats as the stand-in writes them, comma-separated.
std::string
floats_text(const float *v, int n)
{
	std::string s;
	for (int i = 0; i < n; i++) {
		char b[32];
		// %.9g gives nine significant digits, enough to round-trip any float and printing whole
		// values without a fraction, so 201.0f is "201".
		snprintf(b, sizeof(b), "%.9g", (double)v[i]);
		s += (i ? "," : "") + std::string(b);
	}
	return s;
}

// Every record the module fills, read back field by field by the stand-in,
// which reads them in Streamline's layouts (declared apart from the
// module's).
TEST_F(DlssDevice, StreamlineReadsEveryRecordFieldByField)
{
	bind();
	uint32_t w = 0, h = 0;
	err_buf e;
	// Viewport 5, mode 1 and model 1, with the output at 128x64 to match the output texture.
	ASSERT_EQ(glimvex_dlss_configure_v2(rt.handle, 5, 1, 1, k_out_w, k_out_h, &w, &h, e.text, e.len), 0) << e.str();
	// A value of its own in every camera field, so a field read from
	// another's place shows.
	glimvex_dlss_frame_v2 f = gpu.record_v2(5);
	glimvex_dlss_frame_v1 &c = f.frame;
	// Adding 1, 100, 200 and 300 to the index gives every element of the four matrices its own
	// value; for example clip_to_prev_clip[3] is 203.
	for (int i = 0; i < 16; i++) {
		c.view_to_clip[i] = 1.0f + (float)i;
		c.clip_to_view[i] = 100.0f + (float)i;
		c.clip_to_prev_clip[i] = 200.0f + (float)i;
		c.prev_clip_to_clip[i] = 300.0f + (float)i;
	}
	// Every value is exact in binary, so its text form below is exact too.
	const float pos[3] = {1.5f, 2.5f, 3.5f}, up[3] = {0.25f, 1.0f, 0.0f}, right[3] = {1.0f, 0.5f, 0.0f},
	            fwd[3] = {0.0f, 0.75f, 1.0f}, jitter[2] = {0.25f, -0.25f}, pinhole[2] = {0.125f, -0.375f};
	memcpy(c.camera_position, pos, sizeof(pos));
	memcpy(c.camera_up, up, sizeof(up));
	memcpy(c.camera_right, right, sizeof(right));
	memcpy(c.camera_forward, fwd, sizeof(fwd));
	memcpy(c.jitter_offset, jitter, sizeof(jitter));
	memcpy(c.pinhole_offset, pinhole, sizeof(pinhole));
	c.near_plane = 0.5f;
	c.far_plane = 250.0f;
	c.vertical_fov = 1.25f;
	c.aspect_ratio = 2.0f;
	ASSERT_EQ(glimvex_dlss_evaluate_v2(rt.handle, &f, e.text, e.len), 0) << e.str();

	// Each pair is a field name as rt.sl records it and the text it read. frameIndex 42 and reset
	// 1 come from record(); mvecScale is 1/64 and 1/32, one over the render width and height.
	std::vector<std::pair<std::string, std::string>> rows = {
	    // open: slInit's preferences and SDK version (2.14.1).
	    {"slInit.sdkVersion", "0x2000e0001fedc"},
	    {"Preferences.structVersion", "1"},
	    {"Preferences.next", "null"},
	    {"Preferences.showConsole", "0"},
	    {"Preferences.logLevel", "1"},
	    {"Preferences.numPathsToPlugins", "1"},
	    {"Preferences.pathToLogsAndData", "null"},
	    {"Preferences.allocateCallback", "null"},
	    {"Preferences.releaseCallback", "null"},
	    {"Preferences.logMessageCallback", "set"},
	    {"Preferences.flags", "0x85"},
	    {"Preferences.numFeaturesToLoad", "1"},
	    {"Preferences.featuresToLoad[0]", "0"},
	    {"Preferences.applicationId", "0"},
	    {"Preferences.engine", "0"},
	    {"Preferences.engineVersion", "GlimvexEnhanced"},
	    {"Preferences.renderAPI", "1"},
	    // bind: the adapter the device is on.
	    {"AdapterInfo.structVersion", "1"},
	    {"AdapterInfo.deviceLUID", luid_text(gpu.device)},
	    {"AdapterInfo.deviceLUIDSizeInBytes", "8"},
	    {"AdapterInfo.vkPhysicalDevice", "null"},
	    // configure: quality mode, model 1 (presets M, L for ultra performance).
	    {"DLSSOptions.structVersion", "3"},
	    {"DLSSOptions.mode", "3"},
	    {"DLSSOptions.outputWidth", std::to_string(k_out_w)},
	    {"DLSSOptions.outputHeight", std::to_string(k_out_h)},
	    {"DLSSOptions.sharpness", "0"},
	    {"DLSSOptions.preExposure", "1"},
	    {"DLSSOptions.exposureScale", "1"},
	    {"DLSSOptions.colorBuffersHDR", "0"},
	    {"DLSSOptions.indicatorInvertAxisX", "0"},
	    {"DLSSOptions.indicatorInvertAxisY", "0"},
	    {"DLSSOptions.dlaaPreset", "13"},
	    {"DLSSOptions.qualityPreset", "13"},
	    {"DLSSOptions.balancedPreset", "13"},
	    {"DLSSOptions.performancePreset", "13"},
	    {"DLSSOptions.ultraPerformancePreset", "12"},
	    {"DLSSOptions.ultraQualityPreset", "0"},
	    {"DLSSOptions.useAutoExposure", "0"},
	    {"DLSSOptions.alphaUpscalingEnabled", "0"},
	    {"DLSSOptimalSettings.structVersion", "1"},
	    // evaluate: the viewport, the token of the frame and the constants.
	    {"ViewportHandle.structVersion", "1"},
	    {"ViewportHandle.value", "5"},
	    {"slEvaluateFeature.viewport.value", "5"},
	    {"FrameToken.frameIndex", "42"},
	    {"Constants.structVersion", "2"},
	    {"Constants.cameraViewToClip", floats_text(c.view_to_clip, 16)},
	    {"Constants.clipToCameraView", floats_text(c.clip_to_view, 16)},
	    {"Constants.clipToLensClip", "1,0,0,0,0,1,0,0,0,0,1,0,0,0,0,1"},
	    {"Constants.clipToPrevClip", floats_text(c.clip_to_prev_clip, 16)},
	    {"Constants.prevClipToClip", floats_text(c.prev_clip_to_clip, 16)},
	    {"Constants.jitterOffset", "0.25,-0.25"},
	    {"Constants.mvecScale", "0.015625,0.03125"},
	    {"Constants.cameraPinholeOffset", "0.125,-0.375"},
	    {"Constants.cameraPos", "1.5,2.5,3.5"},
	    {"Constants.cameraUp", "0.25,1,0"},
	    {"Constants.cameraRight", "1,0.5,0"},
	    {"Constants.cameraFwd", "0,0.75,1"},
	    {"Constants.cameraNear", "0.5"},
	    {"Constants.cameraFar", "250"},
	    {"Constants.cameraFOV", "1.25"},
	    {"Constants.cameraAspectRatio", "2"},
	    {"Constants.motionVectorsInvalidValue", "-3.40282347e+38"},
	    {"Constants.depthInverted", "0"},
	    {"Constants.cameraMotionIncluded", "1"},
	    {"Constants.motionVectors3D", "0"},
	    {"Constants.reset", "1"},
	    {"Constants.orthographicProjection", "0"},
	    {"Constants.motionVectorsDilated", "0"},
	    {"Constants.motionVectorsJittered", "0"},
	    {"Constants.minRelativeLinearDepthObjectSeparation", "40"},
	};
	// The six tags: colour, depth, motion vectors, output, exposure, mask.
	struct tag
	{
		const void *resource;
		uint32_t state;
		const char *type, *extent;
	} tags[6] = {
	    {c.colour, k_srv, "3", "0,0,64,32"},  {c.depth, k_srv, "0", "0,0,64,32"},
	    {c.motion_vectors, k_srv, "1", "0,0,64,32"}, {c.output, k_uav, "4", "0,0,128,64"},
	    {c.exposure, k_srv, "13", "0,0,1,1"}, {f.mask, k_srv, "29", "0,0,64,32"},
	};
	// Tag i pairs with Resource[i]; each carries lifecycle 2, the native pointer and the state the
	// record declared, UAV for the output and SRV for the rest.
	for (int i = 0; i < 6; i++) {
		const std::string t = "ResourceTag[" + std::to_string(i) + "].";
		const std::string r = "Resource[" + std::to_string(i) + "].";
		rows.insert(rows.end(), {
		                            {t + "structVersion", "1"},
		                            {t + "type", tags[i].type},
		                            {t + "lifecycle", "2"},
		                            {t + "extent", tags[i].extent},
		                            {r + "structVersion", "1"},
		                            {r + "type", "0"},
		                            {r + "native", pointer_text(tags[i].resource)},
		                            {r + "state", std::to_string(tags[i].state)},
		                            {r + "memory", "null"},
		                            {r + "view", "null"},
		                            {r + "flags", "0x0"},
		                            {r + "reserved", "0"},
		                        });
	}
	// Every field is compared, so a layout slip in any record shows up as the field that reads
	// wrong.
	for (const auto &[field, value] : rows) {
		EXPECT_EQ(rt.sl->field(field), value) << field;
	}
	// Exactly six tags are sent; a seventh is never read.
	EXPECT_EQ(rt.sl->field("ResourceTag[6].type"), "(not read)");
}

// A Streamline that needs a newer version of a record than the module fills
// refuses it; the module reports the step with the code's name.
TEST_F(DlssDevice, ARefusedRecordVersionIsReportedByStep)
{
	enum class call
	{
		bind,
		configure,
		evaluate,
		release,
	};
	// version is the lowest version rt.sl accepts for the record, one above the structVersion the
	// module fills. The message shows the first step that passes the record: a refused DLSSOptions
	// surfaces at the dimensions step and a refused ViewportHandle at the options step.
	struct row
	{
		const char *record;
		uint64_t version;
		call act;
		const char *text;
	} rows[] = {
	    {"AdapterInfo", 2, call::bind, "DLSS adapter support: Result::eErrorInvalidParameter"},
	    {"DLSSOptions", 4, call::configure, "DLSS dimensions: Result::eErrorInvalidParameter"},
	    {"DLSSOptimalSettings", 2, call::configure, "DLSS dimensions: Result::eErrorInvalidParameter"},
	    {"ViewportHandle", 2, call::configure, "DLSS options: Result::eErrorInvalidParameter"},
	    {"ViewportHandle", 2, call::release, "Release DLSS viewport: Result::eErrorInvalidParameter"},
	    {"Constants", 3, call::evaluate, "DLSS constants: Result::eErrorInvalidParameter"},
	    {"ResourceTag", 2, call::evaluate, "DLSS tags: Result::eErrorInvalidParameter"},
	    {"Resource", 2, call::evaluate, "DLSS tags: Result::eErrorInvalidParameter"},
	};
	for (const row &r : rows) {
		const std::string label = std::string(r.record) + " v" + std::to_string(r.version);
		rt.sl->reset();
		rt.sl->require_version(r.record, r.version);
		err_buf e;
		uint32_t w = 0, h = 0;
		// Built for every row, though only the evaluate rows use it.
		glimvex_dlss_frame_v1 f = gpu.record();
		int32_t rc = -1;
		switch (r.act) {
		case call::bind: rc = glimvex_dlss_bind_device_v1(rt.handle, gpu.device, e.text, e.len); break;
		case call::configure:
			rc = glimvex_dlss_configure_v1(rt.handle, 1, 1, k_out_w, k_out_h, &w, &h, e.text, e.len);
			break;
		case call::evaluate: rc = glimvex_dlss_evaluate_v1(rt.handle, &f, e.text, e.len); break;
		case call::release: rc = glimvex_dlss_release_viewport_v1(rt.handle, 1, e.text, e.len); break;
		}
		EXPECT_EQ(rc, 1) << label;
		EXPECT_EQ(e.str(), r.text) << label;
		// The journal names the refused record, showing that the failure came from the version
		// check.
		EXPECT_NE(rt.sl->journal().find(std::string("refused ") + r.record), std::string::npos)
		    << label << ": " << rt.sl->journal();
		rt.sl->reset();
		// A refused bind keeps no device, so without binding again the later rows would fail at
		// the bind check instead of at their own step.
		if (r.act == call::bind) {
			bind(); // the rest need the device
		}
	}
}

TEST_F(DlssDevice, EvaluateReportsStreamlineFailuresByStep)
{
	// The codes are looked up in the result-name table; 1234 is past its end and comes out as
	// "Unknown".
	struct row
	{
		const char *call;
		int32_t code;
		const char *text;
	} rows[] = {
	    {"slGetNewFrameToken", 21, "DLSS frame token: Result::eErrorNotInitialized"},
	    {"slGetNewFrameToken:null", 1, "Null DLSS token"},
	    {"slSetConstants", 26, "DLSS constants: Result::eErrorMissingConstants"},
	    {"slSetTagForFrame", 25, "DLSS tags: Result::eErrorInvalidParameter"},
	    {"slEvaluateFeature", 15, "Evaluate DLSS: Result::eErrorNGXFailed"},
	    {"slEvaluateFeature", 1234, "Evaluate DLSS: Unknown"},
	};
	for (const row &r : rows) {
		rt.sl->reset();
		rt.sl->set_result(r.call, r.code);
		glimvex_dlss_frame_v1 f = gpu.record();
		err_buf e;
		EXPECT_EQ(glimvex_dlss_evaluate_v1(rt.handle, &f, e.text, e.len), 1) << r.call;
		EXPECT_EQ(e.str(), r.text) << r.call;
	}
	rt.sl->reset();
	// No handle, or a stale one, reaches nothing.
	glimvex_dlss_frame_v1 f = gpu.record();
	err_buf e;
	// Handle 0 is refused as no module at all.
	EXPECT_EQ(glimvex_dlss_evaluate_v1(0, &f, e.text, e.len), 1);
	EXPECT_EQ(e.str(), "Null SDK module");
	// Flipping one bit of a live handle gives one the module does not recognise; it is refused
	// before Streamline, as the empty token-call list shows.
	EXPECT_EQ(glimvex_dlss_evaluate_v1(rt.handle ^ 0x10000, &f, e.text, e.len), 1);
	EXPECT_EQ(e.str(), "Invalid DLSS lifecycle handle");
	EXPECT_TRUE(rt.sl->calls("slGetNewFrameToken").empty());
}

// Close must not unload Streamline under an evaluate that is still inside it.
TEST_F(DlssDevice, CloseWaitsForAnEvaluateInFlight)
{
	bind();
	// Manual-reset events that start unset; rt.sl sets entered once its evaluate is inside and
	// returns only after release_event is set.
	HANDLE entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
	HANDLE release_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
	rt.sl->hold_evaluate(entered, release_event);

	glimvex_dlss_frame_v1 f = gpu.record();
	int32_t eval_rc = -1;
	std::string eval_err;
	std::thread evaluator([&] {
		err_buf e;
		eval_rc = glimvex_dlss_evaluate_v1(rt.handle, &f, e.text, e.len);
		eval_err = e.str();
	});
	// Waiting here makes sure the evaluate is inside Streamline before close starts; the 10 s
	// limit bounds a hang.
	ASSERT_EQ(WaitForSingleObject(entered, 10000), (DWORD)WAIT_OBJECT_0);

	HANDLE closed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
	int32_t close_rc = -1;
	std::string close_err;
	std::thread closer([&] {
		err_buf e;
		close_rc = glimvex_dlss_close_v1(rt.handle, e.text, e.len);
		close_err = e.str();
		SetEvent(closed);
	});
	// Close has not got past the evaluate still inside Streamline.
	EXPECT_EQ(WaitForSingleObject(closed, 300), (DWORD)WAIT_TIMEOUT);
	EXPECT_TRUE(rt.sl->calls("slShutdown").empty());
	SetEvent(release_event);
	EXPECT_EQ(WaitForSingleObject(closed, 10000), (DWORD)WAIT_OBJECT_0);
	evaluator.join();
	closer.join();
	EXPECT_EQ(eval_rc, 0) << eval_err;
	EXPECT_EQ(close_rc, 0) << close_err;
	const std::string journal = rt.sl->journal();
	// released=1 marks the evaluate that returned after release_event; finding it before
	// slShutdown shows that close waited.
	const size_t done = journal.find("slEvaluateFeature done released=1");
	ASSERT_NE(done, std::string::npos) << journal;
	EXPECT_LT(done, journal.find("slShutdown")) << journal;
	rt.ok = false; // closed here
	CloseHandle(entered);
	CloseHandle(release_event);
	CloseHandle(closed);
}

// --- swapchains -------------------------------------------------------------

// A swapchain as far as the module sees one: a counted interface.
class counted final : public IUnknown
{
public:
	HRESULT STDMETHODCALLTYPE
	QueryInterface(REFIID, void **out) override
	{
		*out = nullptr;
		// Always refuses, so the only usable methods are AddRef and Release.
		return E_NOINTERFACE;
	}
	// Release never deletes, since the object lives on the test's stack; refs only tracks the
	// count for the checks.
	ULONG STDMETHODCALLTYPE AddRef() override { return (ULONG)++refs; }
	ULONG STDMETHODCALLTYPE Release() override { return (ULONG)--refs; }
	long refs = 1; // the caller's
};

// Passes the counted object as a swapchain pointer; io is in-out and is replaced on upgrade or
// restore.
int32_t
swap(uint64_t handle, IUnknown **io, uint32_t restore, err_buf &e)
{
	return glimvex_dlss_swapchain_v1(handle, reinterpret_cast<IDXGISwapChain **>(io), restore, e.text, e.len);
}

TEST_F(DlssDevice, SwapchainUpgradeRestoreAndCloseOrder)
{
	counted original;
	IUnknown *sc = &original;
	err_buf e;
	// Before bind the upgrade is refused, and the caller's pointer and reference stay as they
	// were.
	EXPECT_EQ(swap(rt.handle, &sc, 0, e), 1);
	EXPECT_EQ(e.str(), "Bind device before upgrading swapchain");
	EXPECT_EQ(original.refs, 1);
	bind();

	ASSERT_EQ(swap(rt.handle, &sc, 0, e), 0) << e.str();
	IUnknown *upgraded = sc;
	EXPECT_NE(upgraded, &original);
	// The table's reference and Streamline's proxy's; the caller's is gone.
	EXPECT_EQ(original.refs, 2);
	// Upgrading the upgraded one again leaves the first upgrade in place.
	ASSERT_EQ(swap(rt.handle, &sc, 0, e), 0) << e.str();
	// The second call finds sc already in the table as an upgrade and hands it back, so Streamline
	// is asked to upgrade only once.
	EXPECT_EQ(sc, upgraded);
	EXPECT_EQ(rt.sl->calls("slUpgradeInterface").size(), 1u);

	// Close is refused while any upgraded swapchain is still in the table, and Streamline is not
	// shut down.
	EXPECT_EQ(glimvex_dlss_close_v1(rt.handle, e.text, e.len), 1);
	EXPECT_EQ(e.str(), "Restore DLSS swapchains before shutdown");
	EXPECT_TRUE(rt.sl->calls("slShutdown").empty());

	// Restore 1 swaps the upgraded pointer back to the original and drops the two references the
	// upgrade added.
	ASSERT_EQ(swap(rt.handle, &sc, 1, e), 0) << e.str();
	EXPECT_EQ(sc, &original);
	EXPECT_EQ(original.refs, 1); // back to the caller's one reference
	// Restoring what was never upgraded changes nothing.
	ASSERT_EQ(swap(rt.handle, &sc, 1, e), 0) << e.str();
	EXPECT_EQ(sc, &original);
	EXPECT_EQ(original.refs, 1);
}

TEST_F(DlssDevice, SwapchainRefusalsLeaveTheCallersInterface)
{
	bind();
	counted original;
	IUnknown *sc = &original;
	IUnknown *none = nullptr;
	err_buf e;
	// No pointer, a null interface and a restore value other than 0 or 1 each give the same
	// refusal.
	struct row
	{
		const char *label;
		IUnknown **io;
		uint32_t restore;
	} rows[] = {{"no pointer", nullptr, 0}, {"no interface", &none, 0}, {"restore 2", &sc, 2}};
	for (const row &r : rows) {
		EXPECT_EQ(swap(rt.handle, r.io, r.restore, e), 1) << r.label;
		EXPECT_EQ(e.str(), "Invalid DLSS swapchain") << r.label;
	}
	// 11 is Result::eErrorD3DAPI.
	rt.sl->set_result("slUpgradeInterface", 11);
	EXPECT_EQ(swap(rt.handle, &sc, 0, e), 1);
	EXPECT_EQ(e.str(), "Upgrade DLSS swapchain: Result::eErrorD3DAPI");
	// On a failed upgrade the caller's pointer and count are left as they were.
	EXPECT_EQ(sc, &original);
	EXPECT_EQ(original.refs, 1);
	rt.sl->reset();
	// The failed upgrade left no entry: close is not held up.
}

} // namespace
