// NVIDIA Streamline as the DLSS module calls it: the records, enums and
// entry points of the SDK version the module announces (2.14.1), declared
// here from the SDK's published record layouts (x64: every record starts
// with a 32-byte base of next pointer, structure GUID and structure
// version). Only what the module fills or calls is declared. The checks at
// the end pin every record's size and the field offsets the published
// layouts give, so a change here that would hand Streamline a record of
// another shape does not compile.
#pragma once

#include <cstddef>
#include <cstdint>

namespace glimvex_dlss::sl {

// The SDK version the module was written for, as slInit takes it:
// major << 48 | minor << 32 | patch << 16 | 0xFEDC.
constexpr uint64_t k_sdk_version = (2ull << 48) | (14ull << 32) | (1ull << 16) | 0xFEDCull;

// Results: 0 success, every other value an error the module reports by the
// name result_name() gives.
using result = int32_t;
constexpr result k_ok = 0;
constexpr result k_error_invalid_state = 38;

// The text of a result as Streamline's own result-to-text helper (which
// sl.interposer.dll does not export) writes it: "Result::eErrorIO", ...,
// "Unknown" for a value outside the 40 codes.
const char *
result_name(result r);

// A Windows GUID in memory.
struct struct_type
{
	uint32_t data1;
	uint16_t data2;
	uint16_t data3;
	uint8_t data4[8];
};

// The start of every record: an optional chain of further records, which
// record this is, and which version of it.
struct base_structure
{
	const base_structure *next;
	struct_type type;
	uint64_t version;
};

// A record's identity: the GUID and version the module fills in.
struct record_id
{
	struct_type type;
	uint64_t version;
};

constexpr record_id k_preferences = {{0x1ca10965, 0xbf8e, 0x432b, {0x8d, 0xa1, 0x67, 0x16, 0xd8, 0x79, 0xfb, 0x14}}, 1};
constexpr record_id k_dlss_options = {{0x6ac826e4, 0x4c61, 0x4101, {0xa9, 0x2d, 0x63, 0x8d, 0x42, 0x10, 0x57, 0xb8}},
                                      3};
constexpr record_id k_dlss_optimal_settings = {
    {0xef1d0957, 0xfd58, 0x4df7, {0xb5, 0x04, 0x8b, 0x69, 0xd8, 0xaa, 0x6b, 0x76}}, 1};
constexpr record_id k_constants = {{0xdcd35ad7, 0x4e4a, 0x4bad, {0xa9, 0x0c, 0xe0, 0xc4, 0x9e, 0xb2, 0x3a, 0xfe}}, 2};
constexpr record_id k_resource = {{0x3a9d70cf, 0x2418, 0x4b72, {0x83, 0x91, 0x13, 0xf8, 0x72, 0x1c, 0x72, 0x61}}, 1};
constexpr record_id k_resource_tag = {{0x4c6a5aad, 0xb445, 0x496c, {0x87, 0xff, 0x1a, 0xf3, 0x84, 0x5b, 0xe6, 0x53}},
                                      1};
constexpr record_id k_viewport_handle = {{0x171b6435, 0x9b3c, 0x4fc8, {0x99, 0x94, 0xfb, 0xe5, 0x25, 0x69, 0xaa, 0xa4}},
                                         1};
constexpr record_id k_adapter_info = {{0x0677315f, 0xa746, 0x4492, {0x9f, 0x42, 0xcb, 0x61, 0x42, 0xc9, 0xc3, 0xd4}},
                                      1};

// A base filled for a record of that identity, chained to nothing.
constexpr base_structure
base_of(const record_id &id)
{
	return base_structure{nullptr, id.type, id.version};
}

// Feature ids.
constexpr uint32_t k_feature_dlss = 0;
constexpr uint32_t k_feature_common = 0xFFFFFFFFu; // only to look up the present hooks

// A one-byte tri-state.
enum class boolean : uint8_t
{
	false_ = 0,
	true_ = 1,
	invalid = 2,
};

enum log_type : uint32_t
{
	log_info = 0,
	log_warning = 1,
	log_error = 2,
};

using log_callback = void (*)(uint32_t type, const char *message);

// Preferences flags.
constexpr uint64_t k_pref_disable_cl_state_tracking = 1ull << 0;
constexpr uint64_t k_pref_use_manual_hooking = 1ull << 2;
constexpr uint64_t k_pref_use_frame_based_resource_tagging = 1ull << 7;

constexpr uint32_t k_log_level_default = 1;
constexpr uint32_t k_engine_custom = 0;
constexpr uint32_t k_render_api_d3d12 = 1;

struct preferences
{
	base_structure base = base_of(k_preferences);
	bool show_console = false;
	uint32_t log_level = k_log_level_default;
	const wchar_t *const *paths_to_plugins = nullptr;
	uint32_t num_paths_to_plugins = 0;
	const wchar_t *path_to_logs_and_data = nullptr;
	void *allocate_callback = nullptr;
	void *release_callback = nullptr;
	log_callback log_message_callback = nullptr;
	uint64_t flags = 0x49;
	const uint32_t *features_to_load = nullptr;
	uint32_t num_features_to_load = 0;
	uint32_t application_id = 0;
	uint32_t engine = k_engine_custom;
	const char *engine_version = nullptr;
	const char *project_id = nullptr; // a GUID in its 36-character text form
	uint32_t render_api = k_render_api_d3d12;
};

// DLSS modes and presets.
enum dlss_mode : uint32_t
{
	dlss_off = 0,
	dlss_max_performance = 1,
	dlss_balanced = 2,
	dlss_max_quality = 3,
	dlss_ultra_performance = 4,
	dlss_ultra_quality = 5,
	dlss_dlaa = 6,
};

enum dlss_preset : uint32_t
{
	preset_default = 0,
	preset_k = 11,
	preset_l = 12,
	preset_m = 13,
};

constexpr uint32_t k_invalid_uint = 0xFFFFFFFFu;

struct dlss_options
{
	base_structure base = base_of(k_dlss_options);
	uint32_t mode = dlss_off;
	uint32_t output_width = k_invalid_uint;
	uint32_t output_height = k_invalid_uint;
	float sharpness = 0.0f;
	float pre_exposure = 1.0f;
	float exposure_scale = 1.0f;
	boolean color_buffers_hdr = boolean::true_;
	boolean indicator_invert_axis_x = boolean::false_;
	boolean indicator_invert_axis_y = boolean::false_;
	uint32_t dlaa_preset = preset_default;
	uint32_t quality_preset = preset_default;
	uint32_t balanced_preset = preset_default;
	uint32_t performance_preset = preset_default;
	uint32_t ultra_performance_preset = preset_default;
	uint32_t ultra_quality_preset = preset_default;
	boolean use_auto_exposure = boolean::false_;
	boolean alpha_upscaling_enabled = boolean::false_;
};

struct dlss_optimal_settings
{
	base_structure base = base_of(k_dlss_optimal_settings);
	uint32_t optimal_render_width = 0;
	uint32_t optimal_render_height = 0;
	float optimal_sharpness = 0.0f;
	uint32_t render_width_min = 0;
	uint32_t render_height_min = 0;
	uint32_t render_width_max = 0;
	uint32_t render_height_max = 0;
};

// FLT_MAX: what a constants field holds until it is set.
constexpr float k_invalid_float = 3.40282347e+38f;

struct float4x4
{
	float m[16] = {k_invalid_float, k_invalid_float, k_invalid_float, k_invalid_float,
	               k_invalid_float, k_invalid_float, k_invalid_float, k_invalid_float,
	               k_invalid_float, k_invalid_float, k_invalid_float, k_invalid_float,
	               k_invalid_float, k_invalid_float, k_invalid_float, k_invalid_float};
};

struct float2
{
	float v[2] = {k_invalid_float, k_invalid_float};
};

struct float3
{
	float v[3] = {k_invalid_float, k_invalid_float, k_invalid_float};
};

// Per-frame camera constants (row-major matrices).
struct constants
{
	base_structure base = base_of(k_constants);
	float4x4 camera_view_to_clip;
	float4x4 clip_to_camera_view;
	float4x4 clip_to_lens_clip;
	float4x4 clip_to_prev_clip;
	float4x4 prev_clip_to_clip;
	float2 jitter_offset;
	float2 mvec_scale;
	float2 camera_pinhole_offset;
	float3 camera_pos;
	float3 camera_up;
	float3 camera_right;
	float3 camera_fwd;
	float camera_near = k_invalid_float;
	float camera_far = k_invalid_float;
	float camera_fov = k_invalid_float; // radians
	float camera_aspect_ratio = k_invalid_float;
	float motion_vectors_invalid_value = k_invalid_float;
	boolean depth_inverted = boolean::invalid;
	boolean camera_motion_included = boolean::invalid;
	boolean motion_vectors_3d = boolean::invalid;
	boolean reset = boolean::invalid;
	boolean orthographic_projection = boolean::false_;
	boolean motion_vectors_dilated = boolean::false_;
	boolean motion_vectors_jittered = boolean::false_;
	float min_relative_linear_depth_object_separation = 40.0f; // added in version 2
};

// Resource types (one byte) and the buffer types a tag names.
constexpr uint8_t k_resource_tex2d = 0;

enum buffer_type : uint32_t
{
	buffer_depth = 0,
	buffer_motion_vectors = 1,
	buffer_scaling_input_color = 3,
	buffer_scaling_output_color = 4,
	buffer_exposure = 13,
	buffer_bias_current_color_hint = 29, // the "rejection" mask
};

enum resource_lifecycle : int32_t
{
	lifecycle_only_valid_now = 0,
	lifecycle_valid_until_present = 1,
	lifecycle_valid_until_evaluate = 2,
};

struct resource
{
	base_structure base = base_of(k_resource);
	uint8_t type = k_resource_tex2d;
	void *native = nullptr; // ID3D12Resource*
	void *memory = nullptr;
	void *view = nullptr;
	uint32_t state = 0xFFFFFFFFu; // D3D12_RESOURCE_STATES
	uint32_t width = 0;
	uint32_t height = 0;
	uint32_t native_format = 0;
	uint32_t mip_levels = 0;
	uint32_t array_layers = 0;
	uint64_t gpu_virtual_address = 0;
	uint32_t flags = 0; // the published layout leaves it uninitialised
	uint32_t usage = 0;
	uint32_t reserved = 0;
};

// A rectangle of a resource; all zero means the whole resource. Top comes
// before left.
struct extent
{
	uint32_t top = 0;
	uint32_t left = 0;
	uint32_t width = 0;
	uint32_t height = 0;
};

struct resource_tag
{
	base_structure base = base_of(k_resource_tag);
	resource *res = nullptr;
	uint32_t type = 0; // buffer_type
	int32_t lifecycle = lifecycle_only_valid_now;
	extent ext;
};

struct viewport_handle
{
	base_structure base = base_of(k_viewport_handle);
	uint32_t value = 0xFFFFFFFFu;
};

struct adapter_info
{
	base_structure base = base_of(k_adapter_info);
	const uint8_t *device_luid = nullptr;
	uint32_t device_luid_size_in_bytes = 0;
	void *vk_physical_device = nullptr;
};

// Streamline's frame token: created and owned by Streamline (it carries a
// virtual function table), only passed back by its address.
struct frame_token;

// Entry points looked up by name in sl.interposer.dll (extern "C", the x64
// convention; C++ references travel as pointers).
using pfn_init = result (*)(const preferences *pref, uint64_t sdk_version);
using pfn_shutdown = result (*)();
using pfn_is_feature_supported = result (*)(uint32_t feature, const adapter_info *adapter);
using pfn_set_d3d_device = result (*)(void *d3d_device);
using pfn_get_feature_function = result (*)(uint32_t feature, const char *name, void **function);
using pfn_get_new_frame_token = result (*)(frame_token **token, const uint32_t *frame_index);
using pfn_set_constants = result (*)(const constants *values, const frame_token *token,
                                     const viewport_handle *viewport);
using pfn_set_tag_for_frame = result (*)(const frame_token *token, const viewport_handle *viewport,
                                         const resource_tag *tags, uint32_t num_tags, void *cmd_buffer);
using pfn_evaluate_feature = result (*)(uint32_t feature, const frame_token *token, const base_structure **inputs,
                                        uint32_t num_inputs, void *cmd_buffer);
using pfn_upgrade_interface = result (*)(void **base_interface);
using pfn_free_resources = result (*)(uint32_t feature, const viewport_handle *viewport);

// Functions handed out by slGetFeatureFunction.
using pfn_dlss_get_optimal_settings = result (*)(const dlss_options *options, dlss_optimal_settings *settings);
using pfn_dlss_set_options = result (*)(const viewport_handle *viewport, const dlss_options *options);
// The common feature's present hooks return HRESULTs; the after-present
// hook takes only the present flags.
using pfn_hook_present = int32_t (*)(void *swapchain, uint32_t sync_interval, uint32_t flags, bool *skip);
using pfn_hook_after_present = int32_t (*)(uint32_t flags);

// Layout checks (x64).
static_assert(sizeof(struct_type) == 16 && alignof(struct_type) == 4);
static_assert(sizeof(base_structure) == 32 && offsetof(base_structure, type) == 8 &&
              offsetof(base_structure, version) == 24);
static_assert(sizeof(boolean) == 1);

static_assert(sizeof(preferences) == 144);
static_assert(offsetof(preferences, show_console) == 32);
static_assert(offsetof(preferences, log_level) == 36);
static_assert(offsetof(preferences, paths_to_plugins) == 40);
static_assert(offsetof(preferences, num_paths_to_plugins) == 48);
static_assert(offsetof(preferences, path_to_logs_and_data) == 56);
static_assert(offsetof(preferences, allocate_callback) == 64);
static_assert(offsetof(preferences, release_callback) == 72);
static_assert(offsetof(preferences, log_message_callback) == 80);
static_assert(offsetof(preferences, flags) == 88);
static_assert(offsetof(preferences, features_to_load) == 96);
static_assert(offsetof(preferences, num_features_to_load) == 104);
static_assert(offsetof(preferences, application_id) == 108);
static_assert(offsetof(preferences, engine) == 112);
static_assert(offsetof(preferences, engine_version) == 120);
static_assert(offsetof(preferences, project_id) == 128);
static_assert(offsetof(preferences, render_api) == 136);

static_assert(sizeof(dlss_options) == 88);
static_assert(offsetof(dlss_options, mode) == 32);
static_assert(offsetof(dlss_options, output_width) == 36);
static_assert(offsetof(dlss_options, output_height) == 40);
static_assert(offsetof(dlss_options, sharpness) == 44);
static_assert(offsetof(dlss_options, pre_exposure) == 48);
static_assert(offsetof(dlss_options, exposure_scale) == 52);
static_assert(offsetof(dlss_options, color_buffers_hdr) == 56);
static_assert(offsetof(dlss_options, indicator_invert_axis_x) == 57);
static_assert(offsetof(dlss_options, indicator_invert_axis_y) == 58);
static_assert(offsetof(dlss_options, dlaa_preset) == 60);
static_assert(offsetof(dlss_options, quality_preset) == 64);
static_assert(offsetof(dlss_options, balanced_preset) == 68);
static_assert(offsetof(dlss_options, performance_preset) == 72);
static_assert(offsetof(dlss_options, ultra_performance_preset) == 76);
static_assert(offsetof(dlss_options, ultra_quality_preset) == 80);
static_assert(offsetof(dlss_options, use_auto_exposure) == 84);
static_assert(offsetof(dlss_options, alpha_upscaling_enabled) == 85);

static_assert(sizeof(dlss_optimal_settings) == 64);
static_assert(offsetof(dlss_optimal_settings, optimal_render_width) == 32);
static_assert(offsetof(dlss_optimal_settings, optimal_render_height) == 36);
static_assert(offsetof(dlss_optimal_settings, optimal_sharpness) == 40);
static_assert(offsetof(dlss_optimal_settings, render_width_min) == 44);
static_assert(offsetof(dlss_optimal_settings, render_height_min) == 48);
static_assert(offsetof(dlss_optimal_settings, render_width_max) == 52);
static_assert(offsetof(dlss_optimal_settings, render_height_max) == 56);

static_assert(sizeof(constants) == 456);
static_assert(offsetof(constants, camera_view_to_clip) == 32);
static_assert(offsetof(constants, clip_to_camera_view) == 96);
static_assert(offsetof(constants, clip_to_lens_clip) == 160);
static_assert(offsetof(constants, clip_to_prev_clip) == 224);
static_assert(offsetof(constants, prev_clip_to_clip) == 288);
static_assert(offsetof(constants, jitter_offset) == 352);
static_assert(offsetof(constants, mvec_scale) == 360);
static_assert(offsetof(constants, camera_pinhole_offset) == 368);
static_assert(offsetof(constants, camera_pos) == 376);
static_assert(offsetof(constants, camera_up) == 388);
static_assert(offsetof(constants, camera_right) == 400);
static_assert(offsetof(constants, camera_fwd) == 412);
static_assert(offsetof(constants, camera_near) == 424);
static_assert(offsetof(constants, camera_far) == 428);
static_assert(offsetof(constants, camera_fov) == 432);
static_assert(offsetof(constants, camera_aspect_ratio) == 436);
static_assert(offsetof(constants, motion_vectors_invalid_value) == 440);
static_assert(offsetof(constants, depth_inverted) == 444);
static_assert(offsetof(constants, camera_motion_included) == 445);
static_assert(offsetof(constants, motion_vectors_3d) == 446);
static_assert(offsetof(constants, reset) == 447);
static_assert(offsetof(constants, orthographic_projection) == 448);
static_assert(offsetof(constants, motion_vectors_dilated) == 449);
static_assert(offsetof(constants, motion_vectors_jittered) == 450);
static_assert(offsetof(constants, min_relative_linear_depth_object_separation) == 452);

static_assert(sizeof(resource) == 112);
static_assert(offsetof(resource, type) == 32);
static_assert(offsetof(resource, native) == 40);
static_assert(offsetof(resource, memory) == 48);
static_assert(offsetof(resource, view) == 56);
static_assert(offsetof(resource, state) == 64);
static_assert(offsetof(resource, width) == 68);
static_assert(offsetof(resource, height) == 72);
static_assert(offsetof(resource, native_format) == 76);
static_assert(offsetof(resource, mip_levels) == 80);
static_assert(offsetof(resource, array_layers) == 84);
static_assert(offsetof(resource, gpu_virtual_address) == 88);
static_assert(offsetof(resource, flags) == 96);
static_assert(offsetof(resource, usage) == 100);
static_assert(offsetof(resource, reserved) == 104);

static_assert(sizeof(extent) == 16 && offsetof(extent, left) == 4 && offsetof(extent, width) == 8);
static_assert(sizeof(resource_tag) == 64);
static_assert(offsetof(resource_tag, res) == 32);
static_assert(offsetof(resource_tag, type) == 40);
static_assert(offsetof(resource_tag, lifecycle) == 44);
static_assert(offsetof(resource_tag, ext) == 48);

static_assert(sizeof(viewport_handle) == 40 && offsetof(viewport_handle, value) == 32);

static_assert(sizeof(adapter_info) == 56);
static_assert(offsetof(adapter_info, device_luid) == 32);
static_assert(offsetof(adapter_info, device_luid_size_in_bytes) == 40);
static_assert(offsetof(adapter_info, vk_physical_device) == 48);

} // namespace glimvex_dlss::sl
