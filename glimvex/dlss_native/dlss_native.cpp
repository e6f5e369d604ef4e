// The DLSS module's exports (glimvex_dlss_native.h) over Streamline, loaded
// at run time by dlss_trust.cpp.
//
// One lock guards the runtime: open, bind, finish-frame, swapchain,
// release-viewport and close hold it exclusively; configure and evaluate
// hold it shared across their calls into Streamline, so several viewports
// can be configured and evaluated at once while close waits for every call
// in flight before it unloads the interposer.
#include "glimvex_dlss_native.h"

#include "d3d_helpers.hpp"
#include "dlss_trust.h"
#include "streamline_abi.h"

#include <windows.h>
#include <d3d12.h>
#include <dxgi.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>

namespace glimvex_dlss {

namespace {

// The project identifier Streamline knows this module by.
const char k_project_id[] = "5b0e7c1d-93a4-4f62-8e1b-2c7d6a9f0e34";
const char k_engine_version[] = "GlimvexEnhanced";

// Hashes the pointer key's eight bytes with FNV-1a, lowest byte first: each byte is XORed into the
// running value, which is then multiplied by the prime, so every byte of the address affects the
// bucket.
struct fnv1a_hash
{
	size_t
	operator()(uintptr_t key) const
	{
		uint64_t h = 0xcbf29ce484222325ull;
		for (int i = 0; i < 8; i++) {
			h ^= (uint64_t)((key >> (8 * i)) & 0xff);
			h *= 0x100000001b3ull;
		}
		return (size_t)h;
	}
};

// Upgraded swapchain -> original (the table holds a reference on the
// original).
struct swapchain_table
{
	// Keyed by the address of the interface handed back to the caller; the value is the original
	// swapchain, on which the table holds one reference until a restore hands it back. The table
	// starts with 8 buckets.
	std::unordered_map<uintptr_t, IUnknown *, fnv1a_hash> entries{8};
	swapchain_table() { entries.max_load_factor(1.0f); }
};

// The process-wide DLSS state behind every export. The interposer module address doubles as the
// lifecycle handle, device holds one added reference while bound, and verify/verify_ctx decide how
// open_runtime checks the runtime files.
struct runtime
{
	std::shared_mutex lock;
	verified_runtime rt;
	ID3D12Device *device = nullptr;
	swapchain_table swapchains;
	verify_fn verify = &verify_signature;
	void *verify_ctx = nullptr;
};

runtime &
state()
{
	// A function-local static, so it is built on first use and its construction is thread-safe
	// under C++11 rules.
	static runtime r;
	return r;
}

[[noreturn]] void
fail(const std::string &text)
{
	// Every failure travels as an exception up to guarded, which turns it into the error text and
	// return code of the export.
	throw std::runtime_error(text);
}

// A Streamline call that returned an error: "<step>: <code name>".
void
check_step(sl::result r, const char *step)
{
	if (r != sl::k_ok) {
		fail(std::string(step) + ": " + sl::result_name(r));
	}
}

// Runs body and reports the outcome as a C return code: 0 on success, 1 on any exception. The
// error buffer is emptied first, so a successful call leaves an empty string. A message is
// truncated to len - 1 bytes and always NUL-terminated; for example, len 8 and "DLSS tags" gives
// "DLSS ta". A non-std exception returns 1 with the buffer left empty.
template <typename Fn>
int32_t
guarded(char *err, uint32_t len, Fn &&body)
{
	if (err != nullptr && len != 0) {
		err[0] = '\0';
	}
	const char *text = nullptr;
	std::string keep;
	try {
		body();
		return 0;
	} catch (const std::exception &e) {
		keep = e.what();
		text = keep.c_str();
	} catch (...) {
		text = nullptr;
	}
	if (err != nullptr && len != 0 && text != nullptr) {
		const size_t n = std::min<size_t>(std::strlen(text), len - 1);
		std::memcpy(err, text, n);
		err[n] = '\0';
	}
	return 1;
}

uint64_t
handle_of(const runtime &r)
{
	// Zero while no runtime is open, so a handle from a closed runtime or 0 never matches.
	return (uint64_t)(uintptr_t)r.rt.interposer;
}

void
require_open(const runtime &r, uint64_t handle)
{
	// An open runtime that is handed another value, such as the handle of an earlier open, is
	// refused as well.
	if (r.rt.interposer == nullptr || handle != handle_of(r)) {
		fail("Invalid DLSS lifecycle handle");
	}
}

// configure and evaluate name the runtime by the caller's handle: a handle
// that is not the open runtime (closed, or never opened) is refused rather
// than used to look up functions of a module that may be gone.
void
require_module(const runtime &r, uint64_t handle)
{
	// Handle 0 gets its own message before the generic lifecycle check.
	if (handle == 0) {
		fail("Null SDK module");
	}
	require_open(r, handle);
}

template <typename T>
T
entry(const runtime &r, const char *name)
{
	// Looked up again on every call instead of cached, so a lookup never outlives the module that
	// close unloads. A missing export fails with the export's name as the message.
	FARPROC p = GetProcAddress(r.rt.interposer, name);
	if (p == nullptr) {
		fail(name);
	}
	return reinterpret_cast<T>(reinterpret_cast<void *>(p));
}

template <typename T>
T
feature_function(const runtime &r, uint32_t feature, const char *name, const char *step)
{
	void *fn = nullptr;
	// A successful result that still yields no function is treated as a failure of the same step.
	check_step(entry<sl::pfn_get_feature_function>(r, "slGetFeatureFunction")(feature, name, &fn), step);
	if (fn == nullptr) {
		fail(step);
	}
	return reinterpret_cast<T>(fn);
}

void
log_callback(uint32_t type, const char *message)
{
	// Only warnings and errors reach stderr; every other log type is dropped.
	if (type != sl::log_warning && type != sl::log_error) {
		return;
	}
	std::fprintf(stderr, "dlss-sdk-%s: %s\n", type == sl::log_warning ? "warning" : "error",
	             message != nullptr ? message : "");
}

sl::viewport_handle
viewport(uint32_t id)
{
	sl::viewport_handle vp;
	vp.value = id;
	return vp;
}

// Host modes 1-4 (quality, balanced, performance, anti-aliasing only).
uint32_t
sdk_mode(uint32_t mode)
{
	// Index 0 (off) cannot be reached from configure, which accepts only modes 1 to 4.
	static const uint32_t k_modes[5] = {sl::dlss_off, sl::dlss_max_quality, sl::dlss_balanced,
	                                    sl::dlss_max_performance, sl::dlss_dlaa};
	return k_modes[mode];
}

void
configure(uint64_t handle, uint32_t viewport_id, uint32_t mode, uint32_t model, uint32_t width, uint32_t height,
          uint32_t *out_w, uint32_t *out_h)
{
	// Arguments are checked before the lock is taken, so bad input fails without touching the
	// runtime. Each side is limited to 1 to 16384, and model is 0 (preset K) or 1 (preset M).
	if (out_w == nullptr || out_h == nullptr || width == 0 || height == 0 || width > 16384 || height > 16384 ||
	    mode < 1 || mode > 4 || model > 1) {
		fail("Invalid DLSS configuration");
	}
	runtime &r = state();
	// Shared lock: other configure and evaluate calls can run at the same time, while close, which
	// needs the lock exclusively, waits.
	std::shared_lock<std::shared_mutex> hold(r.lock);
	require_module(r, handle);

	// Every field set, the header defaults this module overrides included
	// (HDR colour buffers default to true).
	sl::dlss_options o;
	o.mode = sdk_mode(mode);
	o.output_width = width;
	o.output_height = height;
	o.sharpness = 0.0f;
	o.pre_exposure = 1.0f;
	o.exposure_scale = 1.0f;
	o.color_buffers_hdr = sl::boolean::false_;
	o.indicator_invert_axis_x = sl::boolean::false_;
	o.indicator_invert_axis_y = sl::boolean::false_;
	// Model 1 uses preset M for every mode except ultra performance, which gets L; model 0 uses K
	// throughout. Ultra quality is always left at the SDK default.
	const uint32_t preset = model == 1 ? sl::preset_m : sl::preset_k;
	o.dlaa_preset = o.quality_preset = o.balanced_preset = o.performance_preset = preset;
	o.ultra_performance_preset = model == 1 ? sl::preset_l : sl::preset_k;
	o.ultra_quality_preset = sl::preset_default;
	o.use_auto_exposure = sl::boolean::false_;
	o.alpha_upscaling_enabled = sl::boolean::false_;

	auto optimal = feature_function<sl::pfn_dlss_get_optimal_settings>(
	    r, sl::k_feature_dlss, "slDLSSGetOptimalSettings", "slDLSSGetOptimalSettings");
	sl::dlss_optimal_settings settings;
	// The render size is asked for with the same options that are then applied, so the returned
	// size matches the mode in use.
	check_step(optimal(&o, &settings), "DLSS dimensions");

	auto set_options =
	    feature_function<sl::pfn_dlss_set_options>(r, sl::k_feature_dlss, "slDLSSSetOptions", "slDLSSSetOptions");
	const sl::viewport_handle vp = viewport(viewport_id);
	// The options are stored per viewport id; a later evaluate with the same id uses them.
	check_step(set_options(&vp, &o), "DLSS options");

	std::fprintf(stderr, "%s%u\n",
	             model == 1 ? "dlss-model: requested DLSS 4.5 preset M; mode="
	                        : "dlss-model: requested standard DLSS preset K; mode=",
	             mode);
	*out_w = settings.optimal_render_width;
	*out_h = settings.optimal_render_height;
}

// What each tagged resource must be, in record order (colour, depth, motion
// vectors, output, exposure, then the version-2 mask).
enum class extent_of
{
	// Render-size inputs, output-size result, or a 1x1 texture (exposure).
	render,
	output,
	one,
};

// What evaluate requires of one tagged resource: its format, which extent it must have, the D3D12
// state it must be in, whether it needs UAV usage, and the Streamline buffer type it is tagged as.
struct resource_rule
{
	DXGI_FORMAT format;
	extent_of extent;
	uint32_t state;
	bool unordered_access;
	uint32_t buffer_type;
};

// The index must match the resource order built in evaluate; only the output needs unordered
// access and UNORDERED_ACCESS state, and every other entry expects NON_PIXEL_SHADER_RESOURCE.
const resource_rule k_resource_rules[6] = {
    {DXGI_FORMAT_R8G8B8A8_UNORM, extent_of::render, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE, false,
     sl::buffer_scaling_input_color},
    {DXGI_FORMAT_R32_FLOAT, extent_of::render, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE, false,
     sl::buffer_depth},
    {DXGI_FORMAT_R32G32_FLOAT, extent_of::render, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE, false,
     sl::buffer_motion_vectors},
    {DXGI_FORMAT_R8G8B8A8_UNORM, extent_of::output, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, true,
     sl::buffer_scaling_output_color},
    {DXGI_FORMAT_R32_FLOAT, extent_of::one, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE, false,
     sl::buffer_exposure},
    {DXGI_FORMAT_R8_UNORM, extent_of::render, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE, false,
     sl::buffer_bias_current_color_hint},
};

// Used on the camera arrays of the frame record; any NaN or infinity rejects the whole frame.
template <size_t N>
bool
all_finite(const float (&v)[N])
{
	for (float x : v) {
		if (!std::isfinite(x)) {
			return false;
		}
	}
	return true;
}

void
evaluate(uint64_t handle, const glimvex_dlss_frame_v1 *f, void *mask, uint32_t mask_state)
{
	// The size field must equal the v1 record size exactly, so a record of another layout is
	// refused before any field is read.
	if (f == nullptr || f->size != GLIMVEX_DLSS_FRAME_V1_SIZE) {
		fail("DLSS frame ABI mismatch");
	}
	if (f->command_list == nullptr || f->render_width == 0 || f->render_height == 0 || f->output_width == 0 ||
	    f->output_height == 0 || f->reset_history > 1) {
		fail("Invalid DLSS frame");
	}
	if (!all_finite(f->view_to_clip) || !all_finite(f->clip_to_view) || !all_finite(f->clip_to_prev_clip) ||
	    !all_finite(f->prev_clip_to_clip) || !all_finite(f->camera_position) || !all_finite(f->camera_up) ||
	    !all_finite(f->camera_right) || !all_finite(f->camera_forward) || !all_finite(f->jitter_offset) ||
	    !all_finite(f->pinhole_offset)) {
		fail("Nonfinite camera input");
	}
	// The float just above pi: a field of view of exactly pi passes.
	const float fov_limit = std::bit_cast<float>(0x40490FDCu);
	// The comparisons are written negated so that a NaN in any field fails them too. Near must be
	// positive, and far must be finite and beyond near.
	if (!(f->near_plane > 0.0f) || !(f->far_plane > f->near_plane) || !std::isfinite(f->far_plane) ||
	    !(f->vertical_fov > 0.0f) || !(f->vertical_fov < fov_limit) || !(f->aspect_ratio > 0.0f) ||
	    !std::isfinite(f->aspect_ratio)) {
		fail("Invalid DLSS camera");
	}

	auto *list = static_cast<ID3D12GraphicsCommandList *>(f->command_list);
	hvn::d3d::com_ref<ID3D12Device> device;
	// The command list's device serves as the reference: every resource checked below must belong
	// to this same device.
	if (FAILED(list->GetDevice(__uuidof(ID3D12Device), reinterpret_cast<void **>(device.put()))) || !device) {
		fail("Cannot identify command device");
	}
	void *const resources[6] = {f->colour, f->depth, f->motion_vectors, f->output, f->exposure, mask};
	const uint32_t states[6] = {f->states[0], f->states[1], f->states[2], f->states[3], f->states[4], mask_state};
	// The mask is only present from the v2 export; v1 tags five resources.
	const uint32_t count = mask != nullptr ? 6 : 5;
	sl::extent extents[6];
	for (uint32_t i = 0; i < count; i++) {
		const resource_rule &rule = k_resource_rules[i];
		if (resources[i] == nullptr) {
			fail("Null DLSS resource");
		}
		// No two slots may name the same resource, for example depth passed again as the output.
		for (uint32_t j = 0; j < i; j++) {
			if (resources[j] == resources[i]) {
				fail("Aliased DLSS resources");
			}
		}
		// Example: a 1280x720 render to 2560x1440 requires colour, depth, motion vectors and mask
		// at 1280x720, the output at 2560x1440, and exposure at 1x1.
		uint32_t w = f->render_width, h = f->render_height;
		if (rule.extent == extent_of::output) {
			w = f->output_width;
			h = f->output_height;
		} else if (rule.extent == extent_of::one) {
			w = h = 1;
		}
		extents[i].width = w;
		extents[i].height = h;
		auto *res = static_cast<ID3D12Resource *>(resources[i]);
		const D3D12_RESOURCE_DESC d = res->GetDesc();
		// Each resource must be a single 2D texture: no array, one mip level, one sample, and
		// exactly the expected format and extent.
		if (d.Dimension != D3D12_RESOURCE_DIMENSION_TEXTURE2D || d.DepthOrArraySize != 1 || d.MipLevels != 1 ||
		    d.SampleDesc.Count != 1 || d.Format != rule.format || d.Width != w || d.Height != h) {
			fail("DLSS resource format/extent mismatch");
		}
		if (rule.unordered_access && (d.Flags & D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS) == 0) {
			fail("DLSS output lacks UAV usage");
		}
		// The state the caller declares must equal the rule's state; the actual resource state is
		// not queried.
		if (states[i] != rule.state) {
			fail("DLSS resource state mismatch");
		}
		hvn::d3d::com_ref<ID3D12Device> owner;
		if (FAILED(res->GetDevice(__uuidof(ID3D12Device), reinterpret_cast<void **>(owner.put()))) ||
		    owner.get() != device.get()) {
			fail("DLSS resource device mismatch");
		}
	}

	runtime &r = state();
	// Taken only after all input checks, which need no runtime. The handle check needs the lock,
	// because close can unload the interposer.
	std::shared_lock<std::shared_mutex> hold(r.lock);
	require_module(r, handle);

	// From the record's invalid-value defaults; the fields not named here
	// keep them.
	sl::constants c;
	std::memcpy(c.camera_view_to_clip.m, f->view_to_clip, sizeof(c.camera_view_to_clip.m));
	std::memcpy(c.clip_to_camera_view.m, f->clip_to_view, sizeof(c.clip_to_camera_view.m));
	std::memcpy(c.clip_to_prev_clip.m, f->clip_to_prev_clip, sizeof(c.clip_to_prev_clip.m));
	std::memcpy(c.prev_clip_to_clip.m, f->prev_clip_to_clip, sizeof(c.prev_clip_to_clip.m));
	// Indices 0, 5, 10 and 15 are the diagonal of the 4x4 matrix, so the lens transform is the
	// identity.
	for (int i = 0; i < 16; i++) {
		c.clip_to_lens_clip.m[i] = (i % 5) == 0 ? 1.0f : 0.0f;
	}
	std::memcpy(c.jitter_offset.v, f->jitter_offset, sizeof(c.jitter_offset.v));
	// Motion vectors are scaled by the inverse render size, e.g. at a render width of 1280 an x
	// value of 1280 becomes 1.0.
	c.mvec_scale.v[0] = 1.0f / (float)f->render_width;
	c.mvec_scale.v[1] = 1.0f / (float)f->render_height;
	std::memcpy(c.camera_pinhole_offset.v, f->pinhole_offset, sizeof(c.camera_pinhole_offset.v));
	std::memcpy(c.camera_pos.v, f->camera_position, sizeof(c.camera_pos.v));
	std::memcpy(c.camera_up.v, f->camera_up, sizeof(c.camera_up.v));
	std::memcpy(c.camera_right.v, f->camera_right, sizeof(c.camera_right.v));
	std::memcpy(c.camera_fwd.v, f->camera_forward, sizeof(c.camera_fwd.v));
	c.camera_near = f->near_plane;
	c.camera_far = f->far_plane;
	c.camera_fov = f->vertical_fov;
	c.camera_aspect_ratio = f->aspect_ratio;
	// Motion vectors are flagged as 2D, including camera motion, not jittered, and with ordinary
	// (non-inverted) depth.
	c.motion_vectors_invalid_value = -sl::k_invalid_float;
	c.depth_inverted = sl::boolean::false_;
	c.camera_motion_included = sl::boolean::true_;
	c.motion_vectors_3d = sl::boolean::false_;
	c.reset = f->reset_history ? sl::boolean::true_ : sl::boolean::false_;
	c.motion_vectors_jittered = sl::boolean::false_;

	const sl::viewport_handle vp = viewport(f->viewport_id);
	sl::frame_token *token = nullptr;
	// The token is tied to the caller's frame index. Constants, tags and evaluation below all use
	// this one token, in this order.
	check_step(entry<sl::pfn_get_new_frame_token>(r, "slGetNewFrameToken")(&token, &f->frame_index),
	           "DLSS frame token");
	if (token == nullptr) {
		fail("Null DLSS token");
	}
	check_step(entry<sl::pfn_set_constants>(r, "slSetConstants")(&c, token, &vp), "DLSS constants");

	// The tag records point into these local arrays, which only need to outlive this call because
	// the tags are valid until evaluate, made just below.
	sl::resource res[6];
	sl::resource_tag tags[6];
	for (uint32_t i = 0; i < count; i++) {
		res[i].type = sl::k_resource_tex2d;
		res[i].native = resources[i];
		res[i].state = states[i];
		res[i].flags = 0;
		tags[i].res = &res[i];
		// The buffer type comes from the same rule index as the checks above, so the tag order
		// follows the table.
		tags[i].type = k_resource_rules[i].buffer_type;
		tags[i].lifecycle = sl::lifecycle_valid_until_evaluate;
		tags[i].ext = extents[i];
	}
	check_step(entry<sl::pfn_set_tag_for_frame>(r, "slSetTagForFrame")(token, &vp, tags, count, list),
	           "DLSS tags");

	// The only extra input passed to evaluation is the viewport, which selects the options set by
	// configure.
	const sl::base_structure *inputs[1] = {&vp.base};
	check_step(
	    entry<sl::pfn_evaluate_feature>(r, "slEvaluateFeature")(sl::k_feature_dlss, token, inputs, 1, list),
	    "Evaluate DLSS");
}

void
open_runtime(const wchar_t *dir, uint64_t *out_handle)
{
	// Zeroed before anything else, so every failure leaves the caller holding 0, which no later
	// call accepts.
	if (out_handle != nullptr) {
		*out_handle = 0;
	}
	runtime &r = state();
	std::unique_lock<std::shared_mutex> hold(r.lock);
	// A second open while a runtime is loaded is refused; close must come first.
	if (dir == nullptr || out_handle == nullptr || r.rt.interposer != nullptr) {
		fail("Invalid or duplicate DLSS initialization");
	}
	if (!is_absolute_path(dir)) {
		fail("DLSS runtime path must be absolute");
	}
	const std::wstring canonical = canonical_directory(dir);
	// The directory is made canonical first, and the runtime is then loaded and checked through
	// the current verifier, the signature check unless the test hook replaced it.
	verified_runtime loaded = load_verified_runtime(canonical, r.verify, r.verify_ctx);

	const wchar_t *paths[1] = {loaded.directory.c_str()};
	const uint32_t features[1] = {sl::k_feature_dlss};
	sl::preferences p;
	p.show_console = false;
	p.log_level = sl::k_log_level_default;
	p.paths_to_plugins = paths;
	p.num_paths_to_plugins = 1;
	p.path_to_logs_and_data = nullptr;
	p.allocate_callback = nullptr;
	p.release_callback = nullptr;
	p.log_message_callback = &log_callback;
	// Manual hooking is why finish_frame calls the present hooks itself and swapchain upgrades
	// interfaces explicitly; resources are tagged per frame, matching the token-based tagging in
	// evaluate.
	p.flags = sl::k_pref_disable_cl_state_tracking | sl::k_pref_use_manual_hooking |
	          sl::k_pref_use_frame_based_resource_tagging;
	p.features_to_load = features;
	p.num_features_to_load = 1;
	p.application_id = 0;
	p.engine = sl::k_engine_custom;
	p.engine_version = k_engine_version;
	p.project_id = k_project_id;
	p.render_api = sl::k_render_api_d3d12;

	// Undoes the load when slInit is missing or fails, so a failed open leaves no module or
	// verified files behind and a later open can try again.
	auto unload = [&loaded] {
		FreeLibrary(loaded.interposer);
		release_verified_files(loaded);
	};
	FARPROC init = GetProcAddress(loaded.interposer, "slInit");
	if (init == nullptr) {
		unload();
		fail("slInit");
	}
	const sl::result result =
	    reinterpret_cast<sl::pfn_init>(reinterpret_cast<void *>(init))(&p, sl::k_sdk_version);
	if (result != sl::k_ok) {
		unload();
		check_step(result, "DLSS initialization");
	}
	// State is committed only after slInit succeeded; from here on handle_of returns the new
	// handle.
	r.rt = std::move(loaded);
	*out_handle = handle_of(r);
}

void
bind_device(uint64_t handle, ID3D12Device *device)
{
	runtime &r = state();
	std::unique_lock<std::shared_mutex> hold(r.lock);
	require_open(r, handle);
	if (device == nullptr) {
		fail("Null DLSS device");
	}
	// Binding the same device again is a no-op; binding a different one is refused until the
	// runtime is closed and opened again.
	if (r.device == device) {
		return;
	}
	if (r.device != nullptr) {
		fail("DLSS device change requires shutdown");
	}
	LUID luid = device->GetAdapterLuid();
	sl::adapter_info info;
	info.device_luid = reinterpret_cast<const uint8_t *>(&luid);
	info.device_luid_size_in_bytes = (uint32_t)sizeof(luid);
	// The adapter behind the device must support DLSS before the device is handed to Streamline.
	check_step(entry<sl::pfn_is_feature_supported>(r, "slIsFeatureSupported")(sl::k_feature_dlss, &info),
	           "DLSS adapter support");
	check_step(entry<sl::pfn_set_d3d_device>(r, "slSetD3DDevice")(device), "Bind DLSS device");
	// The added reference is held until close_runtime releases it.
	device->AddRef();
	r.device = device;
}

void
finish_frame(uint64_t handle)
{
	runtime &r = state();
	std::unique_lock<std::shared_mutex> hold(r.lock);
	require_open(r, handle);
	if (r.device == nullptr) {
		fail("Bind device before SDK frame-end");
	}
	// Calls Streamline's common before-present and after-present hooks directly, with no swapchain
	// and flags 0. A before-present hook that returns a negative value, or that asks to skip the
	// frame, fails the call.
	auto get = entry<sl::pfn_get_feature_function>(r, "slGetFeatureFunction");
	void *before = nullptr, *after = nullptr;
	check_step(get(sl::k_feature_common, "slHookPresent", &before), "SDK common before-present hook");
	check_step(get(sl::k_feature_common, "slHookAfterPresent", &after), "SDK common after-present hook");
	if (before == nullptr || after == nullptr) {
		fail("SDK frame-end hooks unavailable");
	}
	bool skip = false;
	if (reinterpret_cast<sl::pfn_hook_present>(before)(nullptr, 0, 0, &skip) < 0 || skip) {
		fail("SDK common before-present failed");
	}
	// Streamline's after-present hook takes only the present flags (no
	// swapchain): 0, as for the before-present hook.
	if (reinterpret_cast<sl::pfn_hook_after_present>(after)(0) < 0) {
		fail("SDK common after-present failed");
	}
}

void
swapchain(uint64_t handle, IDXGISwapChain **io, uint32_t restore)
{
	runtime &r = state();
	std::unique_lock<std::shared_mutex> hold(r.lock);
	require_open(r, handle);
	// Restore must be 0 (upgrade) or 1 (give back the original).
	if (io == nullptr || *io == nullptr || restore > 1) {
		fail("Invalid DLSS swapchain");
	}
	auto &table = r.swapchains.entries;
	IUnknown *given = reinterpret_cast<IUnknown *>(*io);
	const uintptr_t key = reinterpret_cast<uintptr_t>(given);
	auto it = table.find(key);
	if (restore == 1) {
		// Restoring a pointer that is not in the table does nothing, so an interface that was
		// never upgraded can be passed safely through a restore.
		if (it == table.end()) {
			return;
		}
		IUnknown *original = it->second;
		table.erase(it);
		*io = reinterpret_cast<IDXGISwapChain *>(original); // the table's reference passes to the caller
		// Drops the caller's reference to the upgraded interface that is being replaced.
		given->Release();
		return;
	}
	// An interface that is already a tracked upgrade is returned unchanged.
	if (it != table.end()) {
		return;
	}
	if (r.device == nullptr) {
		fail("Bind device before upgrading swapchain");
	}
	// The table takes its own reference on the original before the upgrade, under the original's
	// key; if the upgrade fails, both the entry and that reference are undone.
	given->AddRef();
	table.emplace(key, given);
	void *upgraded = given;
	const sl::result result = entry<sl::pfn_upgrade_interface>(r, "slUpgradeInterface")(&upgraded);
	if (result != sl::k_ok || upgraded == nullptr) {
		table.erase(key);
		given->Release();
		check_step(result != sl::k_ok ? result : sl::k_error_invalid_state, "Upgrade DLSS swapchain");
	}
	// When Streamline returns the same pointer, the entry keeps the original's key and the caller
	// keeps its own reference.
	const uintptr_t new_key = reinterpret_cast<uintptr_t>(upgraded);
	if (new_key != key) {
		if (table.count(new_key) != 0) {
			// Streamline handed back an interface we already track: undo.
			static_cast<IUnknown *>(upgraded)->Release();
			table.erase(key);
			given->Release();
			fail("Swapchain tracking collision");
		}
		// Re-keyed under the upgraded pointer, which is what restore and the caller will pass
		// later.
		table.erase(key);
		table.emplace(new_key, given);
		given->Release(); // the caller's reference to the original
	}
	*io = static_cast<IDXGISwapChain *>(upgraded);
}

void
release_viewport(uint64_t handle, uint32_t viewport_id)
{
	runtime &r = state();
	std::unique_lock<std::shared_mutex> hold(r.lock);
	require_open(r, handle);
	const sl::viewport_handle vp = viewport(viewport_id);
	// Frees Streamline's DLSS resources for this viewport id; a later configure can set it up
	// again.
	check_step(entry<sl::pfn_free_resources>(r, "slFreeResources")(sl::k_feature_dlss, &vp),
	           "Release DLSS viewport");
}

void
close_runtime(uint64_t handle)
{
	runtime &r = state();
	std::unique_lock<std::shared_mutex> hold(r.lock);
	require_open(r, handle);
	// Close is refused while any upgraded swapchain has not been restored, since the table holds
	// references tied to the runtime.
	if (!r.swapchains.entries.empty()) {
		fail("Restore DLSS swapchains before shutdown");
	}
	// If shutdown reports an error, the call throws here and the runtime stays open with its
	// device and module.
	check_step(entry<sl::pfn_shutdown>(r, "slShutdown")(), "DLSS shutdown");
	if (r.device != nullptr) {
		r.device->Release();
		r.device = nullptr;
	}
	FreeLibrary(r.rt.interposer);
	// Clearing the module makes handle_of return 0, so the old handle fails every later call and
	// open may run again.
	r.rt.interposer = nullptr;
	release_verified_files(r.rt);
	r.rt.directory.clear();
}

} // namespace

#ifdef GLIMVEX_DLSS_TEST_HOOKS
void
set_verifier_for_tests(verify_fn fn, void *ctx)
{
	runtime &r = state();
	std::unique_lock<std::shared_mutex> hold(r.lock);
	// Passing null restores the default signature check and clears the context.
	r.verify = fn != nullptr ? fn : &verify_signature;
	r.verify_ctx = fn != nullptr ? ctx : nullptr;
}
#endif

} // namespace glimvex_dlss

using namespace glimvex_dlss;

extern "C" {

GLIMVEX_DLSS_API int32_t
glimvex_dlss_open_v1(const wchar_t *runtime_dir, uint64_t *out_handle, char *err, uint32_t len)
{
	// Each export wraps its work in guarded, so no exception crosses the C boundary: 0 means
	// success, 1 means failure, with the message in err.
	return guarded(err, len, [&] { open_runtime(runtime_dir, out_handle); });
}

GLIMVEX_DLSS_API int32_t
glimvex_dlss_bind_device_v1(uint64_t handle, ID3D12Device *device, char *err, uint32_t len)
{
	return guarded(err, len, [&] { bind_device(handle, device); });
}

GLIMVEX_DLSS_API int32_t
glimvex_dlss_configure_v1(uint64_t handle, uint32_t viewport_id, uint32_t mode, uint32_t output_width,
                          uint32_t output_height, uint32_t *out_render_width, uint32_t *out_render_height, char *err,
                          uint32_t len)
{
	return guarded(err, len, [&] {
		// The v1 entry point always uses model 0, the standard preset K.
		configure(handle, viewport_id, mode, 0, output_width, output_height, out_render_width, out_render_height);
	});
}

GLIMVEX_DLSS_API int32_t
glimvex_dlss_configure_v2(uint64_t handle, uint32_t viewport_id, uint32_t mode, uint32_t model, uint32_t output_width,
                          uint32_t output_height, uint32_t *out_render_width, uint32_t *out_render_height, char *err,
                          uint32_t len)
{
	return guarded(err, len, [&] {
		configure(handle, viewport_id, mode, model, output_width, output_height, out_render_width,
		          out_render_height);
	});
}

GLIMVEX_DLSS_API int32_t
glimvex_dlss_evaluate_v1(uint64_t handle, const glimvex_dlss_frame_v1 *frame, char *err, uint32_t len)
{
	// A v1 frame carries no mask, so five resources are tagged.
	return guarded(err, len, [&] { evaluate(handle, frame, nullptr, 0); });
}

GLIMVEX_DLSS_API int32_t
glimvex_dlss_evaluate_v2(uint64_t handle, const glimvex_dlss_frame_v2 *frame, char *err, uint32_t len)
{
	return guarded(err, len, [&] {
		// The v2 record must carry a mask; without one the call fails rather than falling back to
		// five resources.
		if (frame == nullptr || frame->size != GLIMVEX_DLSS_FRAME_V2_SIZE || frame->mask == nullptr) {
			fail("DLSS rejection frame ABI/resource mismatch");
		}
		evaluate(handle, &frame->frame, frame->mask, frame->mask_state);
	});
}

GLIMVEX_DLSS_API int32_t
glimvex_dlss_finish_frame_v1(uint64_t handle, char *err, uint32_t len)
{
	return guarded(err, len, [&] { finish_frame(handle); });
}

GLIMVEX_DLSS_API int32_t
glimvex_dlss_swapchain_v1(uint64_t handle, IDXGISwapChain **sc, uint32_t restore, char *err, uint32_t len)
{
	return guarded(err, len, [&] { swapchain(handle, sc, restore); });
}

GLIMVEX_DLSS_API int32_t
glimvex_dlss_release_viewport_v1(uint64_t handle, uint32_t viewport_id, char *err, uint32_t len)
{
	return guarded(err, len, [&] { release_viewport(handle, viewport_id); });
}

GLIMVEX_DLSS_API int32_t
glimvex_dlss_close_v1(uint64_t handle, char *err, uint32_t len)
{
	return guarded(err, len, [&] { close_runtime(handle); });
}

} // extern "C"
