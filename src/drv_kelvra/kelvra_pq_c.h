// Our declarations of the maker's PQ runtime C interface: the two exports of
// KelvraPQ_runtime.dll, the 90-slot dispatch table, the creation records and
// result codes the plug-in passes and relies on. The plug-in never links the
// runtime: it loads it at run time (kelvra_pq_loader.h) and calls the slots
// through its stubs. The test stand-in of the runtime fills the same table from
// the same list, so both sides agree by construction.
#pragma once

#include "kvb_compiler.h"

#include <stdbool.h>
#include <stdint.h>

// Everything up to KVB_EXTERN_C_END gets C linkage when compiled as C++, so the C++ plug-in and C
// code see the same unmangled typedefs, enums and function-pointer types.
KVB_EXTERN_C_BEGIN

typedef int32_t pq_result;

// Zero and the positive codes are outcomes that are not failures, and every error code is
// negative, which is why callers test r < 0 or r >= 0 instead of comparing with PQ_SUCCESS.
#define PQ_SUCCESS 0
#define PQ_TIMEOUT 1
#define PQ_EVENT_UNAVAILABLE 2
// The negative codes grow downward from -1 to -12 with no gaps, so a new error takes -13.
#define PQ_ERROR_VALIDATION_FAILURE (-1)
#define PQ_ERROR_RUNTIME_FAILURE (-2)
#define PQ_ERROR_OUT_OF_MEMORY (-3)
// -4 is also the empty result the entry list gives slots 0 to 35 and 51 to 62.
#define PQ_ERROR_RUNTIME_UNAVAILABLE (-4)
#define PQ_ERROR_DEVICE_NOT_AVAILABLE (-5)
// A HANDLE-kind stub answers -6 when its first handle is null, without reaching the runtime.
#define PQ_ERROR_HANDLE_INVALID (-6)
#define PQ_ERROR_DISPLAY_NOT_FOUND (-7)
#define PQ_ERROR_FEATURE_NOT_SUPPORTED (-8)
#define PQ_ERROR_GRAPHICS_DEVICE_LOST (-9)
// -10 is the empty result of slots 40 to 50 and 67 to 89, the per-API weaver, connection,
// target-time, phase-snap and clock slots; the D3D11 snap path reads this value from
// pqWeaverSnapToPhase as "this runtime has no snap".
#define PQ_ERROR_FUNCTION_UNSUPPORTED (-10)
#define PQ_ERROR_API_VERSION_UNSUPPORTED (-11)
#define PQ_ERROR_LENS_NOT_AVAILABLE (-12)

// Versions: major in the top 16 bits, then minor (16) and patch (32).
#define PQ_MAKE_VERSION(major, minor, patch)                                                                           \
	(((uint64_t)(major) << 48) | ((uint64_t)(minor) << 32) | (uint64_t)(patch))
// Worked value: PQ_MAKE_VERSION(1, 0, 0) is 1 << 48, 0x0001000000000000, and PQ_MAKE_VERSION(1, 2,
// 3) would be 0x0001000200000003.
#define PQ_LOADER_VERSION PQ_MAKE_VERSION(1, 0, 0)

// Slots run from 0 to 89, and the highest number in the entry list is 89 (pqGetTimeUs), so every
// PQ_SLOT_ value indexes inside the table; unlisted numbers such as 6, 7, 9 and 12 have no PFN
// type or stub here.
#define PQ_DISPATCH_SLOT_COUNT 90
// 720, that is 90 slots of 8 bytes each, the pointer size of a 64-bit process.
#define PQ_DISPATCH_TABLE_SIZE (PQ_DISPATCH_SLOT_COUNT * 8)

// The runtime's two exports.
#define PQ_NEGOTIATE_EXPORT "pqNegotiateVersion"
// Looked up by name in the runtime module at load time, so the strings must match the exports
// exactly, case included.
#define PQ_DISPATCH_EXPORT "pqGetDispatchTable"
// Takes a version in the PQ_MAKE_VERSION layout, such as PQ_LOADER_VERSION, and answers with a
// pq_result.
typedef pq_result (*PFN_pqNegotiateVersion)(uint64_t loader_version);
// table is an array of void* slots for the runtime to fill, and table_size gives its size, in the
// same unit as PQ_DISPATCH_TABLE_SIZE.
typedef pq_result (*PFN_pqGetDispatchTable)(void **table, uint32_t table_size);

// Structure types of the creation records.
enum pq_structure_type
{
	// Each creation record starts with one of these in its uint32_t type field, so the runtime can
	// tell the record kinds apart; 3 and 5 are not used here.
	PQ_TYPE_INSTANCE_CREATE_INFO = 1,
	PQ_TYPE_DISPLAY_CREATE_INFO = 2,
	PQ_TYPE_EYE_TRACKER_CREATE_INFO = 4,
	// One weaver type per graphics API; the D3D11 weaver builds its pq_weaver_create_info with 6
	// and passes it to pqCreateWeaverDX11.
	PQ_TYPE_WEAVER_D3D11_CREATE_INFO = 6,
	PQ_TYPE_WEAVER_D3D12_CREATE_INFO = 7,
	PQ_TYPE_WEAVER_GL_CREATE_INFO = 8,
	PQ_TYPE_WEAVER_VULKAN_CREATE_INFO = 9,
	PQ_TYPE_LENS_CREATE_INFO = 10,
	PQ_TYPE_SYSTEM_MONITOR_CREATE_INFO = 11,
};

// Handles are the runtime's; the plug-in only passes them back.
typedef struct pq_instance_T *pq_instance;
// Each handle is a pointer to a distinct incomplete struct, so passing, say, a pq_display where a
// pq_weaver is expected fails to compile, and no code here can look inside one.
typedef struct pq_display_T *pq_display;
typedef struct pq_eye_tracker_T *pq_eye_tracker;
typedef struct pq_weaver_T *pq_weaver;
typedef struct pq_lens_T *pq_lens;
typedef struct pq_system_monitor_T *pq_system_monitor;

// Unlike the other records, this one has api_version between next and reserved, so it cannot be
// passed where a pq_simple_create_info is expected.
typedef struct pq_instance_create_info
{
	uint32_t type; // PQ_TYPE_INSTANCE_CREATE_INFO
	// Pointer to a further record, or null; the D3D11 weaver passes null in its own record.
	const void *next;
	// In the PQ_MAKE_VERSION layout: major in bits 48 to 63, minor in 32 to 47, patch in 0 to 31.
	uint64_t api_version;
	uint64_t reserved[2];
} pq_instance_create_info;

// Display, lens, eye-tracker and system-monitor records carry nothing but
// their type.
typedef struct pq_simple_create_info
{
	// The same layout serves four record kinds, told apart only by type: 2, 4, 10 or 11.
	uint32_t type;
	const void *next;
	uint64_t reserved[2];
} pq_simple_create_info;

// A weaver's creation record: type, chain, the API's device objects, window.
typedef struct pq_weaver_create_info
{
	// One of the weaver types 6 to 9, matching the pqCreateWeaver slot it is passed to.
	uint32_t type;
	const void *next;
	// Up to four API objects; the D3D11 weaver fills only slot 0 with its immediate device
	// context, and aggregate initialisation leaves the other three null.
	void *device_objects[4];
	// The native window as an untyped pointer; the D3D11 weaver passes the window it was created
	// or re-bound with.
	void *window;
} pq_weaver_create_info;

// One eye-tracker sample or prediction (millimetres, runtime microseconds).
typedef struct pq_eye_prediction
{
	// Identifies the sample; time_us is on the runtime's microsecond clock, the one pqGetTimeUs
	// reads.
	uint64_t frame_id;
	uint64_t time_us;
	// Three coordinates per eye, x, y and z in that order.
	double left[3];
	double right[3];
} pq_eye_prediction;

// One system-monitor event; types 16 and 17 are user found and user lost.
typedef struct pq_system_event
{
	uint64_t time_us;
	// Compared with PQ_SYSTEM_EVENT_USER_FOUND and PQ_SYSTEM_EVENT_USER_LOST; other values are not
	// named here.
	uint32_t type;
} pq_system_event;

#define PQ_SYSTEM_EVENT_USER_FOUND 16u
#define PQ_SYSTEM_EVENT_USER_LOST 17u

// Display state of a ready display; connection state of a dead connection.
#define PQ_DISPLAY_STATE_READY 1
// Values for the int32_t states written by pqDisplayGetState and pqGetConnectionState; no other
// states are named here.
#define PQ_CONNECTION_STATE_DEAD 2

// Passed with a user_data pointer to pqEyeTrackerAddCallback/RemoveCallback and
// pqSystemMonitorAddCallback/RemoveCallback; the sample and event come as const pointers.
typedef void (*pq_eye_tracker_callback)(const pq_eye_prediction *sample, void *user_data);
typedef void (*pq_system_monitor_callback)(const pq_system_event *event, void *user_data);

/*
 * The slots the plug-in calls: X(slot, name, kind, empty result, parameters,
 * arguments). kind says what the stub does with a null first handle: HANDLE
 * answers PQ_ERROR_HANDLE_INVALID, DESTROY answers 0, SPECIAL stubs are
 * written out by hand (instance creation loads the runtime first; the clock
 * and the phase snap check their out pointers).
 */
#define KELVRA_PQ_ENTRIES(X)                                                                                           \
	X(0, pqCreateInstance, SPECIAL, -4, (const pq_instance_create_info *info, pq_instance *out), (info, out))          \
	X(1, pqDestroyInstance, DESTROY, -4, (pq_instance instance), (instance))                                           \
	X(2, pqInitialize, HANDLE, -4, (pq_instance instance), (instance))                                                 \
	X(3, pqGetRuntimeVersion, HANDLE, -4, (pq_instance instance, char *text, uint32_t size), (instance, text, size))   \
	X(4, pqCreateDisplay, HANDLE, -4, (pq_instance instance, const pq_simple_create_info *info, pq_display *out),      \
	  (instance, info, out))                                                                                           \
	X(5, pqDestroyDisplay, DESTROY, -4, (pq_display display), (display))                                               \
	X(8, pqDisplayGetPhysicalSize, HANDLE, -4, (pq_display display, float *width_cm, float *height_cm),              \
	  (display, width_cm, height_cm))                                                                                  \
	X(10, pqDisplayGetScreenRect, HANDLE, -4, (pq_display display, int64_t * rect4), (display, rect4))                \
	X(11, pqDisplayGetRecommendedViewSize, HANDLE, -4, (pq_display display, uint32_t * width, uint32_t * height),     \
	  (display, width, height))                                                                                        \
	X(13, pqDisplayGetState, HANDLE, -4, (pq_display display, int32_t * state), (display, state))                     \
	X(14, pqCreateEyeTracker, HANDLE, -4,                                                                              \
	  (pq_instance instance, const pq_simple_create_info *info, pq_eye_tracker *out), (instance, info, out))           \
	X(15, pqDestroyEyeTracker, DESTROY, -4, (pq_eye_tracker tracker), (tracker))                                       \
	X(16, pqEyeTrackerPredict, HANDLE, -4, (pq_eye_tracker tracker, uint64_t time_us, pq_eye_prediction *out),        \
	  (tracker, time_us, out))                                                                                         \
	X(17, pqEyeTrackerAddCallback, HANDLE, -4,                                                                         \
	  (pq_eye_tracker tracker, pq_eye_tracker_callback callback, void *user_data), (tracker, callback, user_data))      \
	X(18, pqEyeTrackerRemoveCallback, HANDLE, -4,                                                                      \
	  (pq_eye_tracker tracker, pq_eye_tracker_callback callback, void *user_data), (tracker, callback, user_data))      \
	X(26, pqDestroyWeaver, DESTROY, -4, (pq_weaver weaver), (weaver))                                                  \
	X(27, pqWeaverWeave, HANDLE, -4, (pq_weaver weaver, void *argument), (weaver, argument))                           \
	X(28, pqWeaverSetWindowHandle, HANDLE, -4, (pq_weaver weaver, void *window), (weaver, window))                     \
	X(29, pqWeaverSetLatency, HANDLE, -4, (pq_weaver weaver, uint64_t latency_us), (weaver, latency_us))               \
	X(30, pqWeaverGetLatency, HANDLE, -4, (pq_weaver weaver, uint64_t * latency_us), (weaver, latency_us))             \
	X(31, pqWeaverSetOption, HANDLE, -4, (pq_weaver weaver, int32_t value), (weaver, value))                           \
	X(32, pqWeaverEnableLateLatching, HANDLE, -4, (pq_weaver weaver, int32_t enable), (weaver, enable))                \
	X(33, pqWeaverGetLateLatching, HANDLE, -4, (pq_weaver weaver, int32_t * state), (weaver, state))                  \
	X(34, pqWeaverSetColorConversion, HANDLE, -4, (pq_weaver weaver, int32_t in_flag, int32_t out_flag),              \
	  (weaver, in_flag, out_flag))                                                                                     \
	X(35, pqWeaverGetPredictedEyePositions, HANDLE, -4, (pq_weaver weaver, float *left3, float *right3, void *extra),  \
	  (weaver, left3, right3, extra))                                                                                  \
	X(40, pqCreateWeaverDX11, HANDLE, -10, (pq_instance instance, const pq_weaver_create_info *info, pq_weaver *out),  \
	  (instance, info, out))                                                                                           \
	X(41, pqWeaverSetInputTextureDX11, HANDLE, -10,                                                                    \
	  (pq_weaver weaver, void *view, uint32_t width, uint32_t height, uint32_t format),                                \
	  (weaver, view, width, height, format))                                                                           \
	X(43, pqCreateWeaverDX12, HANDLE, -10, (pq_instance instance, const pq_weaver_create_info *info, pq_weaver *out),  \
	  (instance, info, out))                                                                                           \
	X(44, pqWeaverSetInputTextureDX12, HANDLE, -10,                                                                    \
	  (pq_weaver weaver, void *resource, uint32_t width, uint32_t height, uint32_t format),                            \
	  (weaver, resource, width, height, format))                                                                       \
	X(45, pqWeaverSetOutputFormatDX12, HANDLE, -10, (pq_weaver weaver, uint32_t format), (weaver, format))             \
	X(46, pqWeaverSetCommandListDX12, HANDLE, -10, (pq_weaver weaver, void *command_list), (weaver, command_list))     \
	X(47, pqWeaverSetViewportDX12, HANDLE, -10, (pq_weaver weaver, const float *viewport6), (weaver, viewport6))       \
	X(48, pqWeaverSetScissorRectDX12, HANDLE, -10,                                                                     \
	  (pq_weaver weaver, int32_t left, int32_t top, int32_t right, int32_t bottom), (weaver, left, top, right, bottom)) \
	X(49, pqCreateWeaverGL, HANDLE, -10, (pq_instance instance, const pq_weaver_create_info *info, pq_weaver *out),    \
	  (instance, info, out))                                                                                           \
	X(50, pqWeaverSetInputTextureGL, HANDLE, -10,                                                                      \
	  (pq_weaver weaver, uint32_t texture, uint32_t width, uint32_t height, uint32_t format),                          \
	  (weaver, texture, width, height, format))                                                                        \
	X(51, pqCreateLens, HANDLE, -4, (pq_instance instance, const pq_simple_create_info *info, pq_lens *out),           \
	  (instance, info, out))                                                                                           \
	X(52, pqDestroyLens, DESTROY, -4, (pq_lens lens), (lens))                                                          \
	X(53, pqLensEnable, HANDLE, -4, (pq_lens lens), (lens))                                                            \
	X(54, pqLensDisable, HANDLE, -4, (pq_lens lens), (lens))                                                           \
	X(55, pqLensGetState, HANDLE, -4, (pq_lens lens, uint8_t * state_3d, uint64_t a, uint64_t b), (lens, state_3d, a, b)) \
	X(59, pqCreateSystemMonitor, HANDLE, -4,                                                                           \
	  (pq_instance instance, const pq_simple_create_info *info, pq_system_monitor *out), (instance, info, out))        \
	X(60, pqDestroySystemMonitor, DESTROY, -4, (pq_system_monitor monitor), (monitor))                                 \
	X(61, pqSystemMonitorAddCallback, HANDLE, -4,                                                                      \
	  (pq_system_monitor monitor, pq_system_monitor_callback callback, void *user_data), (monitor, callback, user_data)) \
	X(62, pqSystemMonitorRemoveCallback, HANDLE, -4,                                                                   \
	  (pq_system_monitor monitor, pq_system_monitor_callback callback, void *user_data), (monitor, callback, user_data)) \
	X(67, pqCreateWeaverVulkan, HANDLE, -10,                                                                           \
	  (pq_instance instance, const pq_weaver_create_info *info, pq_weaver *out), (instance, info, out))                \
	X(68, pqWeaverSetInputViewTextureVulkan, HANDLE, -10,                                                              \
	  (pq_weaver weaver, uint64_t image_view, uint32_t width, uint32_t height, uint32_t format),                       \
	  (weaver, image_view, width, height, format))                                                                     \
	X(69, pqWeaverSetOutputFrameBufferVulkan, HANDLE, -10,                                                             \
	  (pq_weaver weaver, uint64_t framebuffer, uint32_t width, uint32_t height, uint32_t format),                      \
	  (weaver, framebuffer, width, height, format))                                                                    \
	X(70, pqWeaverSetCommandBufferVulkan, HANDLE, -10, (pq_weaver weaver, void *command_buffer),                       \
	  (weaver, command_buffer))                                                                                        \
	X(71, pqWeaverSetViewportVulkan, HANDLE, -10,                                                                      \
	  (pq_weaver weaver, int32_t left, int32_t top, int32_t right, int32_t bottom), (weaver, left, top, right, bottom)) \
	X(72, pqWeaverSetScissorRectVulkan, HANDLE, -10,                                                                   \
	  (pq_weaver weaver, int32_t left, int32_t top, int32_t right, int32_t bottom), (weaver, left, top, right, bottom)) \
	X(74, pqWeaverSnapToPhase, SPECIAL, -10,                                                                           \
	  (pq_weaver weaver, int32_t origin_x, int32_t origin_y, int32_t x, int32_t y, int32_t *out_x, int32_t *out_y),   \
	  (weaver, origin_x, origin_y, x, y, out_x, out_y))                                                                \
	X(79, pqWeaverWeaveSubmittedVulkan, HANDLE, -10, (pq_weaver weaver, uint64_t a, uint64_t b, uint64_t c),           \
	  (weaver, a, b, c))                                                                                               \
	X(80, pqGetConnectionState, HANDLE, -10, (pq_instance instance, int32_t * state), (instance, state))              \
	X(81, pqGetServiceGeneration, HANDLE, -10, (pq_instance instance, uint64_t * generation), (instance, generation))  \
	X(88, pqWeaverSetTargetTime, HANDLE, -10, (pq_weaver weaver, uint64_t target_us), (weaver, target_us))             \
	X(89, pqGetTimeUs, SPECIAL, -10, (pq_instance instance, uint64_t * out_us), (instance, out_us))

// One function-pointer type per slot: PFN_<name>.
#define KELVRA_PQ_PFN(slot, name, kind, empty, params, args) typedef pq_result(*PFN_##name) params;
// Each entry becomes, for example, typedef pq_result(*PFN_pqDestroyLens)(pq_lens lens); the params
// column already carries its parentheses, so the macro writes PFN_##name params with none of its
// own, and kind, empty and args are ignored here.
KELVRA_PQ_ENTRIES(KELVRA_PQ_PFN)
#undef KELVRA_PQ_PFN

// Slot numbers: PQ_SLOT_<name>.
#define KELVRA_PQ_SLOT(slot, name, kind, empty, params, args) PQ_SLOT_##name = slot,
enum pq_slot
{
	// Gives, for example, PQ_SLOT_pqGetTimeUs = 89; the values are sparse, so the number of
	// enumerators is not the table size, and PQ_DISPATCH_SLOT_COUNT bounds the table instead.
	KELVRA_PQ_ENTRIES(KELVRA_PQ_SLOT)
};
#undef KELVRA_PQ_SLOT

// Closes the C-linkage block that KVB_EXTERN_C_BEGIN opened.
KVB_EXTERN_C_END
