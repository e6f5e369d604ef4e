// Stand-in for NVIDIA Streamline's programming interface, as the DLSS module
// uses it. Streamline and the DLSS runtime cannot be installed on our build
// and test machines, so this header describes, in our own words, the entry
// points the module binds by name from sl.interposer.dll, the records it
// fills and the result codes it reports; sl_interposer_standin.cpp implements
// them. Nothing here is taken from the real SDK: the records carry what the
// module hands over, in a layout of our own, and a build against the real
// SDK replaces this header with the SDK's.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t sl_result;

// Results: 0 is success, every other value an error the module reports by
// name (sl_result_name).
enum
{
	SL_OK = 0,
	SL_ERROR_IO = 1,
	SL_ERROR_DRIVER_OUT_OF_DATE = 2,
	SL_ERROR_OS_OUT_OF_DATE = 3,
	SL_ERROR_DEVICE_NOT_CREATED = 5,
	SL_ERROR_NO_SUPPORTED_ADAPTER = 6,
	SL_ERROR_ADAPTER_NOT_SUPPORTED = 7,
	SL_ERROR_NO_PLUGINS = 8,
	SL_ERROR_D3D_API = 11,
	SL_ERROR_NGX_FAILED = 15,
	SL_ERROR_MISSING_INPUT_PARAMETER = 20,
	SL_ERROR_NOT_INITIALIZED = 21,
	SL_ERROR_INVALID_PARAMETER = 25,
	SL_ERROR_MISSING_CONSTANTS = 26,
	SL_ERROR_FEATURE_MISSING = 31,
	SL_ERROR_FEATURE_NOT_SUPPORTED = 32,
	SL_ERROR_INVALID_STATE = 39,
};

// The text Streamline's result-to-text helper gives for a code.
static inline const char *
sl_result_name(sl_result r)
{
	switch (r) {
	case SL_OK: return "Result::eOk";
	case SL_ERROR_IO: return "Result::eErrorIO";
	case SL_ERROR_DRIVER_OUT_OF_DATE: return "Result::eErrorDriverOutOfDate";
	case SL_ERROR_OS_OUT_OF_DATE: return "Result::eErrorOSOutOfDate";
	case SL_ERROR_DEVICE_NOT_CREATED: return "Result::eErrorDeviceNotCreated";
	case SL_ERROR_NO_SUPPORTED_ADAPTER: return "Result::eErrorNoSupportedAdapterFound";
	case SL_ERROR_ADAPTER_NOT_SUPPORTED: return "Result::eErrorAdapterNotSupported";
	case SL_ERROR_NO_PLUGINS: return "Result::eErrorNoPlugins";
	case SL_ERROR_D3D_API: return "Result::eErrorD3DAPI";
	case SL_ERROR_NGX_FAILED: return "Result::eErrorNGXFailed";
	case SL_ERROR_MISSING_INPUT_PARAMETER: return "Result::eErrorMissingInputParameter";
	case SL_ERROR_NOT_INITIALIZED: return "Result::eErrorNotInitialized";
	case SL_ERROR_INVALID_PARAMETER: return "Result::eErrorInvalidParameter";
	case SL_ERROR_MISSING_CONSTANTS: return "Result::eErrorMissingConstants";
	case SL_ERROR_FEATURE_MISSING: return "Result::eErrorFeatureMissing";
	case SL_ERROR_FEATURE_NOT_SUPPORTED: return "Result::eErrorFeatureNotSupported";
	case SL_ERROR_INVALID_STATE: return "Result::eErrorInvalidState";
	default: return "Result::eUnknown";
	}
}

typedef uint32_t sl_feature;
#define SL_FEATURE_DLSS 0u
#define SL_FEATURE_COMMON 0xFFFFFFFFu

// SDK version value the caller was built against: 2.14.1.
#define SL_SDK_VERSION 0x0002000E0001FEDCull

// Every record starts with this header: which record it is, its version and
// an optional chain of further records.
typedef struct sl_header
{
	uint32_t type;
	uint32_t version;
	const void *next;
} sl_header;

enum
{
	SL_TYPE_PREFERENCES = 1,
	SL_TYPE_ADAPTER_INFO = 2,
	SL_TYPE_DLSS_OPTIONS = 3,
	SL_TYPE_DLSS_OPTIMAL_SETTINGS = 4,
	SL_TYPE_VIEWPORT = 5,
	SL_TYPE_CONSTANTS = 6,
	SL_TYPE_RESOURCE = 7,
	SL_TYPE_RESOURCE_TAG = 8,
};

typedef void (*sl_log_fn)(int32_t type, const char *message);

// Log message types handed to the log callback.
enum
{
	SL_LOG_INFO = 0,
	SL_LOG_WARNING = 1,
	SL_LOG_ERROR = 2,
};

typedef struct sl_preferences
{
	sl_header header; // SL_TYPE_PREFERENCES, version 1
	bool show_console;
	int32_t log_level;
	const wchar_t *const *plugin_paths;
	uint32_t plugin_path_count;
	const wchar_t *log_path;
	const wchar_t *data_path;
	void *allocate_callback;
	void *release_callback;
	sl_log_fn log_callback;
	uint64_t flags;
	const sl_feature *features;
	uint32_t feature_count;
	uint32_t application_id;
	int32_t engine;
	const char *engine_version;
	const char *project_id;
	int32_t render_api; // 1: D3D12
} sl_preferences;

typedef struct sl_adapter_info
{
	sl_header header; // SL_TYPE_ADAPTER_INFO, version 1
	const void *luid;
	uint32_t luid_size;
} sl_adapter_info;

typedef struct sl_viewport
{
	sl_header header; // SL_TYPE_VIEWPORT, version 1
	uint32_t value;
} sl_viewport;

// DLSS modes as the SDK numbers them.
enum
{
	SL_DLSS_MODE_OFF = 0,
	SL_DLSS_MODE_MAX_PERFORMANCE = 1,
	SL_DLSS_MODE_BALANCED = 2,
	SL_DLSS_MODE_MAX_QUALITY = 3,
	SL_DLSS_MODE_ULTRA_PERFORMANCE = 4,
	SL_DLSS_MODE_ULTRA_QUALITY = 5,
	SL_DLSS_MODE_DLAA = 6,
};

typedef struct sl_dlss_options
{
	sl_header header; // SL_TYPE_DLSS_OPTIONS, version 3
	uint32_t mode;
	uint32_t output_width;
	uint32_t output_height;
	float sharpness;
	float pre_exposure;
	float exposure_scale;
	bool colour_buffers_hdr;
	bool indicator_invert_x;
	bool indicator_invert_y;
	uint32_t preset_dlaa;
	uint32_t preset_quality;
	uint32_t preset_balanced;
	uint32_t preset_performance;
	uint32_t preset_ultra_performance;
	uint32_t preset_ultra_quality;
	bool use_auto_exposure;
	bool alpha_upscaling;
} sl_dlss_options;

typedef struct sl_dlss_optimal_settings
{
	sl_header header; // SL_TYPE_DLSS_OPTIMAL_SETTINGS, version 1
	uint32_t optimal_render_width;
	uint32_t optimal_render_height;
	float optimal_sharpness;
	uint32_t render_width_min;
	uint32_t render_height_min;
	uint32_t render_width_max;
	uint32_t render_height_max;
} sl_dlss_optimal_settings;

typedef enum sl_boolean
{
	SL_FALSE = 0,
	SL_TRUE = 1,
	SL_INVALID = 2,
} sl_boolean;

// What a constants field holds until it is set.
#define SL_INVALID_FLOAT 3.40282346638528859811704183484516925440e38f

typedef struct sl_constants
{
	sl_header header; // SL_TYPE_CONSTANTS, version 2
	float camera_view_to_clip[16];
	float clip_to_camera_view[16];
	float clip_to_lens_clip[16];
	float clip_to_prev_clip[16];
	float prev_clip_to_clip[16];
	float jitter_offset[2];
	float mvec_scale[2];
	float camera_pinhole_offset[2];
	float camera_pos[3];
	float camera_up[3];
	float camera_right[3];
	float camera_fwd[3];
	float camera_near;
	float camera_far;
	float camera_fov;
	float camera_aspect_ratio;
	float motion_vectors_invalid_value;
	sl_boolean depth_inverted;
	sl_boolean camera_motion_included;
	sl_boolean motion_vectors_3d;
	sl_boolean reset;
	sl_boolean motion_vectors_jittered;
} sl_constants;

typedef struct sl_frame_token sl_frame_token; // opaque, owned by Streamline

typedef struct sl_resource
{
	sl_header header; // SL_TYPE_RESOURCE, version 1
	uint32_t kind;    // 0: texture
	void *native;     // ID3D12Resource*
	uint32_t state;   // D3D12_RESOURCE_STATES
} sl_resource;

typedef struct sl_extent
{
	uint32_t top;
	uint32_t left;
	uint32_t width;
	uint32_t height;
} sl_extent;

// Buffer types the module tags its resources with.
enum
{
	SL_BUFFER_DEPTH = 0,
	SL_BUFFER_MOTION_VECTORS = 1,
	SL_BUFFER_SCALING_INPUT_COLOR = 3,
	SL_BUFFER_SCALING_OUTPUT_COLOR = 4,
	SL_BUFFER_EXPOSURE = 13,
	SL_BUFFER_REACTIVE_MASK = 29,
};

// Resource lifecycles: 2 = valid until the evaluate call.
#define SL_LIFECYCLE_VALID_UNTIL_EVALUATE 2u

typedef struct sl_resource_tag
{
	sl_header header; // SL_TYPE_RESOURCE_TAG, version 1
	sl_resource *resource;
	uint32_t buffer_type;
	uint32_t lifecycle;
	sl_extent extent;
} sl_resource_tag;

// Entry points exported by sl.interposer.dll (looked up by name).
typedef sl_result (*PFN_slInit)(const sl_preferences *prefs, uint64_t sdk_version);
typedef sl_result (*PFN_slShutdown)(void);
typedef sl_result (*PFN_slIsFeatureSupported)(sl_feature feature, const sl_adapter_info *adapter);
typedef sl_result (*PFN_slSetD3DDevice)(void *d3d_device);
typedef sl_result (*PFN_slGetFeatureFunction)(sl_feature feature, const char *name, void **function);
typedef sl_result (*PFN_slGetNewFrameToken)(sl_frame_token **token, const uint32_t *frame_index);
typedef sl_result (*PFN_slSetConstants)(const sl_constants *values, const sl_frame_token *token,
                                        const sl_viewport *viewport);
typedef sl_result (*PFN_slSetTagForFrame)(const sl_frame_token *token, const sl_viewport *viewport,
                                          const sl_resource_tag *tags, uint32_t count, void *command_list);
typedef sl_result (*PFN_slEvaluateFeature)(sl_feature feature, const sl_frame_token *token, const sl_header **inputs,
                                           uint32_t input_count, void *command_list);
typedef sl_result (*PFN_slUpgradeInterface)(void **base_interface);
typedef sl_result (*PFN_slFreeResources)(sl_feature feature, const sl_viewport *viewport);

// Feature functions handed out by slGetFeatureFunction.
typedef sl_result (*PFN_slDLSSGetOptimalSettings)(const sl_dlss_options *options,
                                                  sl_dlss_optimal_settings *settings);
typedef sl_result (*PFN_slDLSSSetOptions)(const sl_viewport *viewport, const sl_dlss_options *options);
// Present hooks of the common feature: HRESULTs, negative on failure.
typedef int32_t (*PFN_slHookPresent)(void *swapchain, uint32_t sync_interval, uint32_t flags, bool *skip);
typedef int32_t (*PFN_slHookAfterPresent)(void *swapchain);

#ifdef __cplusplus
}
#endif
